// Argument reading. The detail texts follow the wording the page has always shown for bad arguments:
// "invalid type: <what was found>, expected <kind>" and "invalid value: integer `n`, expected <kind>".
#include <limits>
#include <stdexcept>

#include "bridge/bridge.hpp"
#include "common/json_words.hpp"
#include "common/result.hpp"
#include "site/config.hpp"

namespace ardeno::bridge {

namespace {

std::string type_error(const json& v, std::string_view expected) { return invalid_type(found_text(v), expected); }

std::string value_error(const json& v, std::string_view expected) { return invalid_value(found_text(v), expected); }

// A whole number outside the signed range is a bad value, while a float, even 3.0, is a bad type.
Result<std::int64_t> to_i64(const json& v) {
  // is_number_integer is also true for unsigned numbers, so the second test is needed to leave
  // only signed storage here. Unsigned ones go on to the range check, which lets
  // 9223372036854775807 through and refuses 9223372036854775808 before the cast could wrap it.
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
  // The JSON parser stores non-negative integers as unsigned, but a value built in code from a
  // signed int arrives here: 5 is accepted and -1 is refused.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return fail(value_error(v, "usize"));
    return static_cast<std::uint64_t>(i);
  }
  return fail(type_error(v, "usize"));
}

// Errors leave here as bare details; read_arg adds the key and command around them.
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
      // Integers count as numbers too, so 3 is accepted and becomes 3.0.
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
        // The first bad element refuses the whole list, and its error describes that element, not
        // the list. An empty array gives an empty list.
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
    case Kind::SiteConfig: {
      // Read here so a bad record is refused like any other bad argument; the body reads it again.
      auto r = site::site_config_from_value(v);
      if (!r) return fail(r.error());
      // The JSON itself is passed on, not the parsed record, which is why this kind is read back
      // through Args::value.
      return ArgValue(v);
    }
    case Kind::App:
      return ArgValue(std::monostate{});
  }
  return fail("unknown argument kind");
}

}  // namespace

// The order of the checks matters. App takes nothing from the payload, so it succeeds even with a
// bytes payload, while for every other kind bytes are refused, optional or not.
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
  // A body that isn't an object ends up here as well, and is treated as if the key were missing.
  if (!found) {
    if (spec.optional) return ArgValue(std::monostate{});
    return wrap(format_text("command {} missing required key {}", {command, spec.key}));
  }
  // An explicit null counts as absent only for an optional argument; for a required one it goes to
  // convert, where a required Int, for example, reports a type error.
  if (found->is_null() && spec.optional) return ArgValue(std::monostate{});
  auto v = convert(*found, spec.kind);
  if (!v) return wrap(v.error());
  return v;
}

// ---- Args -------------------------------------------------------------------------------------

const ArgValue& Args::get(std::string_view key) const {
  // An absent optional must still be listed under its key, holding monostate; a key that isn't
  // listed at all throws instead of reading as absent.
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  throw std::logic_error("command " + command_ + " takes no argument " + std::string(key));
}

namespace {
template <class T>
const T& must(const ArgValue& v, std::string_view key) {
  // The stored alternative must match exactly, with no conversion between number kinds: a Count
  // read through i64, or an Int read through num, throws. The reference points into the stored
  // value.
  if (auto p = std::get_if<T>(&v)) return *p;
  throw std::logic_error("argument " + std::string(key) + " read as the wrong kind");
}
template <class T>
std::optional<T> maybe(const ArgValue& v, std::string_view key) {
  // Monostate is what read_arg stores for a missing or null optional. Anything else must still be
  // of type T, so a wrong kind throws and doesn't pass for absent.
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
// Flags, lists and JSON values have no optional reader, so one that holds monostate throws here.
bool Args::flag(std::string_view key) const { return must<bool>(get(key), key); }
// The reference stays valid only as long as this object's stored values do, whereas opt_text
// returns its own copy.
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
