// The site configuration's JSON: the writer and the two readers. Pure, so the fuzz target links it alone.
#include "site/config.hpp"

#include <array>
#include <functional>
#include <limits>
#include <utility>

#include "common/json_bounded.hpp"
#include "common/json_words.hpp"

namespace ardeno::site {

namespace {

using json = nlohmann::json;

// ---- one tree for both readers ------------------------------------------------------------------
// nlohmann's objects keep one value per key, but the stored text must have its repeats seen, in the
// order of the text. So both readers walk this tree: the text reader builds it from the parser's
// events, the value reader from the bridge's object (whose keys come in byte order).

struct Member;

struct Node {
  enum class Kind : std::uint8_t { Scalar, Array, Object };
  Kind kind = Kind::Scalar;
  json scalar;  // null, boolean, number or string
  std::vector<Node> items;
  std::vector<Member> members;  // repeats kept
};

struct Member {
  std::string key;
  Node value;
};

// Deeper than any record here; bounds the recursion of both readers on outside input.
constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kTooDeep = "recursion limit exceeded";

class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return put(json(nullptr)); }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." without the tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    error_ = std::string(what);
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the open object's last key.
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  bool put(json v) {
    Node* n = slot();
    n->kind = Node::Kind::Scalar;
    n->scalar = std::move(v);
    return true;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = std::string(kTooDeep);
      return false;
    }
    Node* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};

Result<Node> tree_of_value(const json& v, std::size_t depth = 0) {
  if (depth > kMaxDepth) return fail(std::string(kTooDeep));
  Node n;
  if (v.is_object()) {
    n.kind = Node::Kind::Object;
    n.members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto child = tree_of_value(it.value(), depth + 1);
      if (!child) return fail(child.error());
      n.members.push_back(Member{it.key(), std::move(*child)});
    }
  } else if (v.is_array()) {
    n.kind = Node::Kind::Array;
    n.items.reserve(v.size());
    for (const auto& e : v) {
      auto child = tree_of_value(e, depth + 1);
      if (!child) return fail(child.error());
      n.items.push_back(std::move(*child));
    }
  } else {
    n.scalar = v;
  }
  return n;
}

// ---- reading ------------------------------------------------------------------------------------

std::string found(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    case Node::Kind::Scalar: break;
  }
  return found_text(n.scalar);
}

std::unexpected<std::string> type_error(const Node& n, std::string_view expected) {
  return fail(invalid_type(found(n), expected));
}
std::unexpected<std::string> value_error(const Node& n, std::string_view expected) {
  return fail(invalid_value(found(n), expected));
}

Status read_text(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::Scalar || !n.scalar.is_string()) return type_error(n, "a string");
  out = n.scalar.get<std::string>();
  return {};
}

Status read_bool(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Scalar || !n.scalar.is_boolean()) return type_error(n, "a boolean");
  out = n.scalar.get<bool>();
  return {};
}

// A whole number that fits T; `expected` names T in the error.
template <class T>
Status read_integer(const Node& n, T& out, std::string_view expected) {
  if (n.kind != Node::Kind::Scalar) return type_error(n, expected);
  const json& v = n.scalar;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (std::cmp_greater(u, std::numeric_limits<T>::max())) return value_error(n, expected);
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (!std::in_range<T>(i)) return value_error(n, expected);
    out = static_cast<T>(i);
    return {};
  }
  return type_error(n, expected);
}

Status read_port(const Node& n, std::uint16_t& out) { return read_integer(n, out, "u16"); }
Status read_i64(const Node& n, std::int64_t& out) { return read_integer(n, out, "i64"); }

std::string too_long(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

// One field of a record: its key, how its value is read into the record and how it is written out.
// The readers and the writer share one list, so a field's key and place are written once.
template <class Rec>
struct Field {
  std::string_view key;
  std::function<Status(const Node&, Rec&)> read;
  std::function<ojson(const Rec&)> write;
};

// A member that reads with `read` and is written as its plain JSON value.
template <class Rec, class T>
Field<Rec> member_field(std::string_view key, T Rec::*member, Status (*read)(const Node&, T&)) {
  return {key, [member, read](const Node& n, Rec& r) { return read(n, r.*member); },
          [member](const Rec& r) { return ojson(r.*member); }};
}
template <class Rec>
Field<Rec> text_field(std::string_view key, std::string Rec::*member) {
  return member_field(key, member, read_text);
}
template <class Rec>
Field<Rec> bool_field(std::string_view key, bool Rec::*member) {
  return member_field(key, member, read_bool);
}

// The fields in their declaration order.
template <class Rec>
ojson write_record(const Rec& rec, const std::vector<Field<Rec>>& fields) {
  ojson j = ojson::object();
  for (const auto& f : fields) j[std::string(f.key)] = f.write(rec);
  return j;
}

// A record whose missing fields keep their defaults: from an object (unknown keys skipped, a known key
// twice refused) or from an array of the fields in declaration order (a shorter one leaves the rest
// at their defaults). The first failure ends the reading.
template <class Rec>
Result<Rec> read_record(const Node& n, std::string_view expected, const std::vector<Field<Rec>>& fields, Rec rec) {
  if (n.kind == Node::Kind::Array) {
    for (std::size_t i = 0; i < n.items.size() && i < fields.size(); ++i)
      if (auto s = fields[i].read(n.items[i], rec); !s) return fail(s.error());
    if (n.items.size() > fields.size()) return fail(too_long(n.items.size()));
    return rec;
  }
  if (n.kind != Node::Kind::Object) return type_error(n, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : n.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return fail("duplicate field `" + key + "`");
      seen[i] = true;
      if (auto s = fields[i].read(value, rec); !s) return fail(s.error());
      break;
    }
  }
  return rec;
}

Result<Social> read_social(const Node& n) {
  constexpr std::string_view kExpected = "struct Social";
  static const std::array<std::string_view, 3> kKeys = {"name", "url", "icon"};
  std::array<std::string, 3> values;
  if (n.kind == Node::Kind::Array) {
    for (std::size_t i = 0; i < n.items.size() && i < kKeys.size(); ++i)
      if (auto s = read_text(n.items[i], values[i]); !s) return fail(s.error());
    if (n.items.size() < kKeys.size())
      return fail("invalid length " + std::to_string(n.items.size()) + ", expected struct Social with 3 elements");
    if (n.items.size() > kKeys.size()) return fail(too_long(n.items.size()));
  } else if (n.kind == Node::Kind::Object) {
    std::array<bool, 3> seen{};
    for (const auto& [key, value] : n.members) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] != key) continue;
        if (seen[i]) return fail("duplicate field `" + key + "`");
        seen[i] = true;
        if (auto s = read_text(value, values[i]); !s) return fail(s.error());
        break;
      }
    }
    // No defaults here: the first missing key, in declaration order, is named.
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (!seen[i]) return fail("missing field `" + std::string(kKeys[i]) + "`");
  } else {
    return type_error(n, kExpected);
  }
  return Social{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

Status read_socials(const Node& n, std::vector<Social>& out) {
  if (n.kind != Node::Kind::Array) return type_error(n, "a sequence");
  std::vector<Social> list;
  list.reserve(n.items.size());
  for (const auto& item : n.items) {
    auto s = read_social(item);
    if (!s) return fail(s.error());
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

ojson socials_json(const std::vector<Social>& socials) {
  ojson list = ojson::array();
  for (const auto& s : socials) {
    ojson o = ojson::object();
    o["name"] = s.name;
    o["url"] = s.url;
    o["icon"] = s.icon;
    list.push_back(std::move(o));
  }
  return list;
}

Status read_ids(const Node& n, std::vector<std::int64_t>& out) {
  if (n.kind != Node::Kind::Array) return type_error(n, "a sequence");
  std::vector<std::int64_t> list(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i)
    if (auto s = read_i64(n.items[i], list[i]); !s) return s;
  out = std::move(list);
  return {};
}

const std::vector<Field<FtpConfig>>& ftp_fields() {
  static const std::vector<Field<FtpConfig>> fields = {
      text_field("host", &FtpConfig::host),
      member_field("port", &FtpConfig::port, read_port),
      text_field("username", &FtpConfig::username),
      text_field("password", &FtpConfig::password),
      text_field("remote_dir", &FtpConfig::remote_dir),
  };
  return fields;
}

const std::vector<Field<SiteConfig>>& site_fields() {
  using C = SiteConfig;
  static const std::vector<Field<C>> fields = {
      text_field("template", &C::template_id),
      text_field("site_url", &C::site_url),
      text_field("site_title", &C::site_title),
      text_field("tagline", &C::tagline),
      text_field("photographer_name", &C::photographer_name),
      text_field("about_text", &C::about_text),
      text_field("portrait_path", &C::portrait_path),
      text_field("contact_email", &C::contact_email),
      text_field("contact_phone", &C::contact_phone),
      {"socials", [](const Node& n, C& r) { return read_socials(n, r.socials); },
       [](const C& r) { return socials_json(r.socials); }},
      text_field("accent_color", &C::accent_color),
      text_field("font_heading", &C::font_heading),
      text_field("font_body", &C::font_body),
      bool_field("show_captions", &C::show_captions),
      text_field("watermark_text", &C::watermark_text),
      member_field("collection_ids", &C::collection_ids, read_ids),
      {"ftp",
       [](const Node& n, C& r) -> Status {
         auto f = read_record(n, "struct FtpConfig", ftp_fields(), FtpConfig{});
         if (!f) return fail(f.error());
         r.ftp = std::move(*f);
         return {};
       },
       [](const C& r) { return write_record(r.ftp, ftp_fields()); }},
      bool_field("backup_before_publish", &C::backup_before_publish),
  };
  return fields;
}

Result<SiteConfig> read_site_config(const Node& root) {
  return read_record(root, "struct SiteConfig", site_fields(), default_site_config());
}

}  // namespace

SiteConfig default_site_config() { return SiteConfig{}; }

ojson to_json(const SiteConfig& c) { return write_record(c, site_fields()); }

std::string site_config_to_json(const SiteConfig& c) {
  // Texts come from JSON strings or from the page, so they are UTF-8; replace rather than throw if not.
  return to_json(c).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<SiteConfig> site_config_from_json(std::string_view text) {
  TreeBuilder builder;
  if (auto parsed = parse_json_events_bounded(text, builder, kMaxDepth); !parsed) return fail(parsed.error());
  return read_site_config(builder.root());
}

Result<SiteConfig> site_config_from_value(const json& value) {
  auto tree = tree_of_value(value);
  if (!tree) return fail(tree.error());
  return read_site_config(*tree);
}

}  // namespace ardeno::site
