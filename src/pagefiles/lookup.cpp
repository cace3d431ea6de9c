/*
 * Turns a requested path into a decompressed page file with its content type. lookup passes the
 * built-in table to lookup_in, which makes a short list of candidate paths, brings each into key
 * form and searches the table for it from the front. The first match that decompresses is the
 * answer. No state is kept between calls, so each lookup decompresses again.
 */
#include "pagefiles/pagefiles.hpp"

#include <brotli/decode.h>

#include <array>

namespace ardeno::pagefiles {

namespace detail {
// Generated at build time from web/ and the pdf.js package.
extern const StoredFile kStoredFiles[];
extern const std::size_t kStoredFileCount;
}  // namespace detail

std::span<const StoredFile> stored_files() {
  return {detail::kStoredFiles, detail::kStoredFileCount};
}

std::string normalise_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  // Splits at either slash: "a//./b\c" gives "/a/b/c", while ".." stays an ordinary component.
  // When the last part is done, i is size + 1, which ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string_view content_type_for(std::string_view key) {
  struct Kind { std::string_view ext, type; };
  static constexpr std::array<Kind, 8> kinds{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& k : kinds) {
    // The length test comes first because the subtraction would wrap around for a key shorter than
    // the extension.
    if (key.size() >= k.ext.size() && key.substr(key.size() - k.ext.size()) == k.ext) return k.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buf{};
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  // Only this value repeats the loop. The whole input is offered at once, so a decoder asking for
  // more has met a truncated stream, and the loop ends in failure.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  // Trailing bytes after a complete stream mean the entry is not what was stored.
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<PageFile> lookup_in(std::span<const StoredFile> table, std::string_view path) {
  std::string p(path);
  // Without its final slash "/docs/" can also match "/docs.html"; "/" becomes empty and reaches
  // "/index.html" as the third candidate.
  if (!p.empty() && p.back() == '/') p.pop_back();
  const std::array<std::string, 4> candidates{p, p + ".html", p + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    const std::string key = normalise_key(candidate);
    for (const auto& file : table) {
      if (file.key != key) continue;
      if (auto bytes = decompress(file.brotli)) {
        return PageFile{key, std::move(*bytes), content_type_for(key)};
      }
      break;  // damaged: try the next candidate
    }
  }
  return std::nullopt;
}

std::optional<PageFile> lookup(std::string_view path) { return lookup_in(stored_files(), path); }

}  // namespace ardeno::pagefiles
