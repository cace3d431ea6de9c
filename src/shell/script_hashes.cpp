// The hashes of the scripts the shell places into pages, and a page's content security policy
// extended with them.
#include <cctype>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "shell/shell.hpp"

namespace ardeno::shell {
namespace {

// Turns scripts into content security policy hash sources and writes them into policies, either
// plain policy text or the meta tags of an HTML page. For a page, each meta tag is located, its
// attributes are read as offsets, and a matching policy value is extended and spliced back in
// place. The parsing helpers return views or offsets into the caller's text, so they hold only
// until that text changes. An empty hash list leaves the input as it was.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, hence the casts to unsigned char for bytes above
  // 127.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result is a view into the same text, which extend_script_sources relies on when it subtracts
// data pointers.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A directive's name, the text before its first white space.
std::string_view directive_name(std::string_view directive) {
  std::size_t end = 0;
  while (end < directive.size() && !is_space(directive[end])) ++end;
  return directive.substr(0, end);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of one attribute inside a tag's text (quoted or not), as its start and length.
std::optional<std::pair<std::size_t, std::size_t>> attribute(std::string_view tag, std::string_view name) {
  // Offsets are relative to the tag text, without quotes. For content="a b" at offset 0 the result
  // is start 9 and length 3. The first attribute of the name wins.
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    std::size_t start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    std::string_view key = tag.substr(start, i - start);
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') {
      // A stray '>' gives an empty name and would otherwise hold the scan at the same place
      // forever.
      if (key.empty()) ++i;
      continue;
    }
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    std::size_t vstart = i, vlen = 0;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      const char q = tag[i];
      vstart = ++i;
      while (i < tag.size() && tag[i] != q) ++i;
      vlen = i - vstart;
      if (i < tag.size()) ++i;
    } else {
      while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>') ++i;
      vlen = i - vstart;
    }
    if (iequals(key, name)) return std::pair{vstart, vlen};
  }
  return std::nullopt;
}

}  // namespace

// The policy syntax wants the Base64 of the raw digest, so the hex text is first turned back into
// bytes: 64 digits become 32 bytes, then 44 characters.
std::string script_hash_source(std::string_view script) {
  const std::string hex = sha256_hex(script);
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "'sha256-" + base64_encode(digest) + "'";
}

std::vector<std::string> ScriptHashes::for_page(std::string_view path) const {
  std::vector<std::string> out = global;
  // The map's transparent comparison lets a string_view be looked up without building a string. A
  // path not listed gets the global hashes alone.
  if (auto it = per_page.find(path); it != per_page.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string extend_script_sources(std::string_view policy, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string added;
  for (const auto& h : hashes) {
    added += ' ';
    added += h;
  }
  // Directives are separated by ";"; the first of a name is the one that counts.
  std::vector<std::string_view> directives;
  // Empty pieces are kept, so "a;b;" splits into "a", "b" and "", and joining them again restores
  // the last semicolon.
  for (std::size_t start = 0;;) {
    const std::size_t end = policy.find(';', start);
    directives.push_back(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::optional<std::size_t> script_src, default_src;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    const std::string name = lower(directive_name(trim(directives[i])));
    if (name == "script-src" && !script_src) script_src = i;
    if (name == "default-src" && !default_src) default_src = i;
  }
  // With neither directive scripts are unrestricted, and adding a script-src would start blocking
  // them.
  if (!script_src && !default_src) return std::string(policy);
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += ';';
    std::string_view d = directives[i];
    if (script_src && i == *script_src) {
      // Keep the text around the directive as it was written; add right after its last source.
      const std::string_view t = trim(d);
      const std::size_t lead = static_cast<std::size_t>(t.data() - d.data());
      out += std::string(d.substr(0, lead)) + std::string(t) + added + std::string(d.substr(lead + t.size()));
    } else {
      out += d;
    }
  }
  if (!script_src) {
    // No script-src: scripts fall back to default-src, so a script-src with its sources takes over.
    const std::string_view t = trim(directives[*default_src]);
    // The default-src stays as written for other resource types. "default-src 'self';" becomes
    // "default-src 'self'; script-src 'self'" followed by the hashes.
    const std::string_view sources = trim(t.substr(directive_name(t).size()));
    std::string tail = "script-src";
    if (!sources.empty()) {
      tail += ' ';
      tail += sources;
    }
    tail += added;
    // Trailing separators go first so the join leaves no empty directive. The view points into
    // out, so it is copied before out is assigned.
    std::string_view kept = out;
    while (!kept.empty() && (is_space(kept.back()) || kept.back() == ';')) kept.remove_suffix(1);
    out = std::string(kept) + "; " + tail;
  }
  return out;
}

std::string with_script_hashes(std::string html, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return html;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = std::string::npos;
    // The next "<meta", without regard to case.
    for (std::size_t i = at; i + 5 <= html.size(); ++i)
      if (html[i] == '<' && iequals(std::string_view(html).substr(i + 1, 4), "meta") &&
          (i + 5 == html.size() || is_space(html[i + 5]) || html[i + 5] == '/' || html[i + 5] == '>')) {
        open = i;
        break;
      }
    if (open == std::string::npos) return html;
    const std::size_t close = html.find('>', open);
    if (close == std::string::npos) return html;
    const std::string_view tag = std::string_view(html).substr(open + 5, close - open - 5);
    const auto equiv = attribute(tag, "http-equiv");
    const auto content = attribute(tag, "content");
    // Set before the checks, so a tag that is passed over is not found again.
    at = close + 1;
    if (!equiv || !content || !iequals(tag.substr(equiv->first, equiv->second), "Content-Security-Policy")) continue;
    const std::size_t start = open + 5 + content->first;
    const std::string extended = extend_script_sources(std::string_view(html).substr(start, content->second), hashes);
    html.replace(start, content->second, extended);
    // Moves past the tag by the growth of the value: with close at 60 and a value growing from 18
    // to 72 characters, the search resumes at 115.
    at = close + 1 + extended.size() - content->second;
  }
}

}  // namespace ardeno::shell
