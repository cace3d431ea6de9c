/*
 * Words a JSON value for an error message. found_text picks the form by the value's type, sending
 * floats through float_text and strings through debug_quote; its result can then go to
 * invalid_type or invalid_value as the found part. No state is kept between calls.
 */
#include "common/json_words.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace ardeno {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned cp = 0;
    if (c < 0x20 || c == 0x7f) {
      cp = c;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      cp = static_cast<unsigned char>(text[i + 1]);  // C1 controls
      ++i;
    } else {
      // Bytes of other UTF-8 sequences pass through one by one, so accented letters stay readable.
      out += static_cast<char>(c);
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  // Shortest round-trip digits come in scientific form; spell them out positionally.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a "+" is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 1234.5 arrives as 1.2345e+03: digits "12345", exp 3, point 4, giving "1234.5".
  int point = exp + 1;  // digits before the decimal point
  // 0.00015 is 1.5e-04, so point is -3 and three zeros go before "15".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Zeros fill up to the point: 1e+23 has one digit and point 24, so 23 zeros follow. Zero
    // itself gives "0.0".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string found_text(const nlohmann::json& v) {
  using vt = nlohmann::json::value_t;
  switch (v.type()) {
    case vt::null:
      return "null";
    case vt::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case vt::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // The parser stores non-negative integers as unsigned; reading them as int64_t would turn
    // values above its maximum negative.
    case vt::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case vt::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case vt::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case vt::array:
      return "sequence";
    case vt::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

}  // namespace ardeno
