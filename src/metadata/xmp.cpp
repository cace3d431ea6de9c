// XMP: three values found by plain text search in the first XMP packet of a JPEG. The packet is
// not parsed as XML on purpose: the values written by cameras and editors are found this way, and
// a search cannot be led astray by the packet's structure.
#include <algorithm>
#include <charconv>
#include <limits>

#include "common/text.hpp"
#include "metadata/file_bytes_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::metadata {

namespace {

// The APP1 identifier of XMP in JPEG: the namespace URI and one NUL.
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);

std::optional<std::string> attribute_then_element(std::string_view packet, std::string_view name) {
  if (auto v = xmp_attribute_value(packet, name)) return v;
  return xmp_element_value(packet, name);
}

// A signed 64-bit decimal: optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // out of range
  return v;
}

bool contains_ascii_nocase(std::string_view haystack, std::string_view lowered_needle) {
  if (lowered_needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + lowered_needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < lowered_needle.size()) {
      char c = haystack[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowered_needle[k]) break;
      ++k;
    }
    if (k == lowered_needle.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> xmp_attribute_value(std::string_view packet, std::string_view name) {
  std::string needle(name);
  needle += "=\"";
  const auto at = packet.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const auto end = packet.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(packet.substr(start, end - start));
}

std::optional<std::string> xmp_element_value(std::string_view packet, std::string_view name) {
  std::string open = "<", close = "</";
  open.append(name).append(">");
  close.append(name).append(">");
  const auto at = packet.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + open.size();
  const auto end = packet.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(packet.substr(start, end - start));
}

XmpFields parse_xmp_packet(std::string_view packet) {
  XmpFields out;
  if (!is_valid_utf8(packet)) return out;
  if (auto text = attribute_then_element(packet, "xmp:Rating")) {
    if (auto v = parse_i64(trim_unicode(*text))) out.rating = std::clamp<std::int64_t>(*v, 0, 5);
  }
  if (auto text = attribute_then_element(packet, "xmp:Label")) {
    const auto trimmed = trim_unicode(*text);
    if (!trimmed.empty()) out.label = std::string(trimmed);
  }
  // Lower-casing only ASCII gives the same answer as full Unicode lower-casing here: no other
  // character lowers to a letter of these two words without adding a combining mark.
  out.is_360 = contains_ascii_nocase(packet, "gpano:projectiontype") && contains_ascii_nocase(packet, "equirectangular");
  return out;
}

XmpFields xmp_fields_from_jpeg(std::string_view file) {
  XmpFields out;
  if (!detail::is_jpeg(file)) return out;
  detail::walk_jpeg_segments(file, [&](unsigned char m, std::string_view payload) {
    if (m == 0xE1 && payload.size() > kXmpId.size() && payload.substr(0, kXmpId.size()) == kXmpId) {
      out = parse_xmp_packet(payload.substr(kXmpId.size()));
      return false;
    }
    return true;
  });
  return out;
}

XmpFields read_xmp_fields(const std::filesystem::path& p) {
  auto bytes = detail::read_metadata_bytes(p);
  if (!bytes) return {};
  return xmp_fields_from_jpeg(*bytes);
}

}  // namespace ardeno::metadata
