// Argument reading. The detail texts follow the wording the page has always shown for bad arguments:
// "invalid type: <what was found>, expected <kind>" and "invalid value: integer `n`, expected <kind>".
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "bridge/bridge.hpp"
#include "common/result.hpp"

namespace ardeno::bridge {

namespace {

// A float as the reader words it: shortest digits that read back the same, never in exponent form,
// always with a decimal point ("3.0", "100000000000000000000000.0").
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
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string type_error(const json& v, std::string_view expected) {
  return "invalid type: " + found_text(v) + ", expected " + std::string(expected);
}

std::string value_error(const json& v, std::string_view expected) {
  return "invalid value: " + found_text(v) + ", expected " + std::string(expected);
}

Result<std::int64_t> to_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(value_error(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  return fail(type_error(v, "i64"));
}

Result<std::uint64_t> to_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return fail(value_error(v, "usize"));
    return static_cast<std::uint64_t>(i);
  }
  return fail(type_error(v, "usize"));
}

Result<ArgValue> convert(const json& v, Kind kind) {
  switch (kind) {
    case Kind::Int: {
      auto r = to_i64(v);
      if (!r) return fail(r.error());
      return ArgValue(*r);
    }
    case Kind::Count: {
      auto r = to_count(v);
      if (!r) return fail(r.error());
      return ArgValue(*r);
    }
    case Kind::Num:
      if (!v.is_number()) return fail(type_error(v, "f64"));
      return ArgValue(v.get<double>());
    case Kind::Bool:
      if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case Kind::Text:
      if (!v.is_string()) return fail(type_error(v, "a string"));
      return ArgValue(v.get<std::string>());
    case Kind::IntList: {
      if (!v.is_array()) return fail(type_error(v, "a sequence"));
      std::vector<std::int64_t> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        auto r = to_i64(e);
        if (!r) return fail(r.error());
        out.push_back(*r);
      }
      return ArgValue(std::move(out));
    }
    case Kind::TextList: {
      if (!v.is_array()) return fail(type_error(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_string()) return fail(type_error(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case Kind::SiteConfig:
      // The site configuration's reader has rules of its own; it gets the value as sent.
      return ArgValue(v);
    case Kind::App:
      return ArgValue(std::monostate{});
  }
  return fail("unknown argument kind");
}

}  // namespace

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

Result<ArgValue> read_arg(std::string_view command, const ArgSpec& spec, const Payload& payload) {
  if (spec.kind == Kind::App) return ArgValue(std::monostate{});
  auto wrap = [&](std::string_view detail) {
    return fail(format_text("invalid args `{}` for command `{}`: {}", {spec.key, command, detail}));
  };
  if (payload.is_bytes())
    return wrap(format_text("command {} expected a value for key {} but the IPC call used a bytes payload",
                            {command, spec.key}));
  const json* body = payload.as_json();
  const json* found = nullptr;
  if (body && body->is_object()) {
    auto it = body->find(std::string(spec.key));
    if (it != body->end()) found = &*it;
  }
  if (!found) {
    if (spec.optional) return ArgValue(std::monostate{});
    return wrap(format_text("command {} missing required key {}", {command, spec.key}));
  }
  if (found->is_null() && spec.optional) return ArgValue(std::monostate{});
  auto v = convert(*found, spec.kind);
  if (!v) return wrap(v.error());
  return v;
}

// ---- Args -------------------------------------------------------------------------------------

const ArgValue& Args::get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  throw std::logic_error("command " + command_ + " takes no argument " + std::string(key));
}

namespace {
template <class T>
const T& must(const ArgValue& v, std::string_view key) {
  if (auto p = std::get_if<T>(&v)) return *p;
  throw std::logic_error("argument " + std::string(key) + " read as the wrong kind");
}
template <class T>
std::optional<T> maybe(const ArgValue& v, std::string_view key) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return must<T>(v, key);
}
}  // namespace

std::int64_t Args::i64(std::string_view key) const { return must<std::int64_t>(get(key), key); }
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const { return maybe<std::int64_t>(get(key), key); }
std::optional<std::uint64_t> Args::opt_count(std::string_view key) const {
  return maybe<std::uint64_t>(get(key), key);
}
double Args::num(std::string_view key) const { return must<double>(get(key), key); }
std::optional<double> Args::opt_num(std::string_view key) const { return maybe<double>(get(key), key); }
bool Args::flag(std::string_view key) const { return must<bool>(get(key), key); }
const std::string& Args::text(std::string_view key) const { return must<std::string>(get(key), key); }
std::optional<std::string> Args::opt_text(std::string_view key) const { return maybe<std::string>(get(key), key); }
const std::vector<std::int64_t>& Args::ints(std::string_view key) const {
  return must<std::vector<std::int64_t>>(get(key), key);
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return must<std::vector<std::string>>(get(key), key);
}
const json& Args::value(std::string_view key) const { return must<json>(get(key), key); }

}  // namespace ardeno::bridge
