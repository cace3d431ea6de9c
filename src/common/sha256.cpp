#include "common/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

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

std::string hex_of(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

Result<std::string> finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return fail("sha256 failed");
  return hex_of(md, n);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Ctx ctx = new_ctx();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  return finish(ctx.get()).value_or(std::string());
}

Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>* cancel) {
  return sha256_file(p, cancel, nullptr);
}

Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>* cancel, std::string* content) {
  const std::string open_error = format_text("open {}", {path_text(p)});
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused as not regular.
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail(open_error);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(open_error);
  const int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);

  Ctx ctx = new_ctx();
  if (!ctx) return fail("sha256 failed");
  constexpr std::size_t kBlock = 65536;
  std::vector<unsigned char> own;
  if (content) {
    content->clear();
    content->reserve(static_cast<std::size_t>(st.st_size) + kBlock);
  } else {
    own.resize(kBlock);
  }
  std::uint64_t reads = 1;
  for (;;) {
    unsigned char* at = own.data();
    if (content) {
      // Read straight into the kept bytes; a file that grew meanwhile is read as it now is.
      const std::size_t used = content->size();
      content->resize(used + kBlock);
      at = reinterpret_cast<unsigned char*>(content->data() + used);
    }
    const ssize_t n = ::read(f.fd, at, kBlock);
    const int err = errno;
    if (content) content->resize(content->size() - kBlock + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (err == EINTR) continue;
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), at, static_cast<std::size_t>(n)) != 1) return fail("sha256 failed");
    ++reads;
    if (reads % 64 == 0 && cancel && cancel->load(std::memory_order_relaxed)) return fail("cancelled");
  }
  return finish(ctx.get());
}

}  // namespace ardeno
