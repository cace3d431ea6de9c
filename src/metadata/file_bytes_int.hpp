// Internal to the metadata readers: reading a file's metadata bytes and walking JPEG segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ardeno::metadata::detail {

inline std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}
inline std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{be16(s, at)} << 16) | be16(s, at + 2);
}

inline bool is_jpeg(std::string_view f) {
  return f.size() >= 4 && static_cast<unsigned char>(f[0]) == 0xFF && static_cast<unsigned char>(f[1]) == 0xD8;
}

// Markers that stand alone, without a length.
inline bool standalone_marker(unsigned char m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD9); }

// Calls fn(marker, payload) for each length-bearing segment before the start of scan, payload being
// the bytes after the two length bytes. Stops at the first segment that does not fit, at a byte
// that is not a marker, when at most four bytes remain, or when fn answers false.
template <class Fn>
void walk_jpeg_segments(std::string_view f, Fn&& fn) {
  std::size_t pos = 2;
  while (pos + 4 < f.size() && static_cast<unsigned char>(f[pos]) == 0xFF) {
    const auto m = static_cast<unsigned char>(f[pos + 1]);
    if (standalone_marker(m)) {
      pos += 2;
      continue;
    }
    if (m == 0xDA) return;
    const std::size_t len = be16(f, pos + 2);
    if (len < 2 || pos + 2 + len > f.size()) return;
    if (!fn(m, f.substr(pos + 4, len - 2))) return;
    pos += 2 + len;
  }
}

// The bytes a metadata reader needs, from a regular file only (a FIFO must not block a scan): for a
// JPEG everything up to its start of scan, since no reader looks further, for other files all of
// it, up to 64 MiB. None when the file cannot be opened or read.
std::optional<std::string> read_metadata_bytes(const std::filesystem::path& p);

}  // namespace ardeno::metadata::detail
