/*
 * Computes SHA-256 digests with OpenSSL and returns them as hex text. Each hash takes a started
 * context from new_ctx, feeds it bytes and ends it through finish. A file is either read whole
 * into the caller's string and hashed from there, or hashed block by block as it is read. The
 * in-memory hash reports failure as an empty string, the file hash as an error Result.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/files.hpp"
#include "common/text.hpp"

namespace ardeno {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx new_ctx() {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return ctx;
}

// Writes the high nibble first, so the byte 0x3F becomes "3f".
std::string hex_of(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

// Ends the digest: the context takes no more data until it is initialised again.
Result<std::string> finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return fail("sha256 failed");
  return hex_of(md, n);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Ctx ctx = new_ctx();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  return finish(ctx.get()).value_or(std::string());
}

Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>* cancel) {
  return sha256_file(p, cancel, nullptr, 0);
}

Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>* cancel, std::string* content,
                                std::uint64_t max_content) {
  auto f = open_regular(p);
  if (!f) return fail(format_text("open {}", {path_text(p)}));
  Ctx ctx = new_ctx();
  if (!ctx) return fail("sha256 failed");
  // The cancel flag is not tested on this path.
  if (content) {
    // Read once, kept for the caller; the limit keeps a huge file from being held whole.
    if (auto r = read_whole(*f, *content, max_content); !r) return fail(r.error());
    if (EVP_DigestUpdate(ctx.get(), content->data(), content->size()) != 1) return fail("sha256 failed");
    return finish(ctx.get());
  }
  std::uint64_t blocks = 1;  // counted as the reads were, the first flag test at the 63rd block
  auto fed = read_stream(*f, kStreamBlock, [&](std::string_view block) -> Status {
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) return fail("sha256 failed");
    // The block is hashed before the flag is looked at, so a file of fewer than 63 blocks
    // completes even with cancel set.
    if (++blocks % 64 == 0 && cancel && cancel->load(std::memory_order_relaxed)) return fail("cancelled");
    return {};
  });
  if (!fed) return fail(fed.error());
  return finish(ctx.get());
}

}  // namespace ardeno
