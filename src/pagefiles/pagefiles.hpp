#pragma once
// The page files stored inside the executable, Brotli-compressed at build time, and the lookup that
// turns a requested path into one of them. Free of GTK, so the window and the loopback host share it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardeno::pagefiles {

struct StoredFile {
  std::string_view key;                  // begins with "/", e.g. "/main.js"
  std::span<const std::uint8_t> brotli;  // the file's bytes, Brotli-compressed
};

struct PageFile {
  std::string key;                // the stored key that answered
  std::string bytes;              // decompressed content
  std::string_view content_type;  // from the key's extension
};

// Every stored file, in build order.
std::span<const StoredFile> stored_files();

// Finds the file for a requested URL path (without query or fragment). Tries the path, then the path
// with ".html", then with "/index.html", then "index.html", so unknown paths get the page itself.
// A stored file that does not decompress counts as absent. Nothing only when even "/index.html" fails.
std::optional<PageFile> lookup(std::string_view path);
std::optional<PageFile> lookup_in(std::span<const StoredFile> table, std::string_view path);

// "/" followed by the path's components split at "/" and "\", empty and "." components dropped.
std::string normalise_key(std::string_view path);

std::string_view content_type_for(std::string_view key);

// Whole-buffer decompression; nothing on damaged input.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed);

}  // namespace ardeno::pagefiles
