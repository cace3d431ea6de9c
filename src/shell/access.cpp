// The access control of page requests: glob matching of labels, the resolution of a window's
// permissions into grant tables, and the gate every request meets before any handler runs.
#include <functional>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace ardeno::shell {

// ---- Glob ------------------------------------------------------------------------------------

namespace {

// Index just past the class that starts at pattern[i] == '[', or npos when it never closes.
std::size_t class_end(std::string_view p, std::size_t i) {
  // A leading '!' or '^' is stepped over first, so the ']' in "[!]a]" still counts as a member and
  // the class closes at the last bracket.
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size() && p[j] != ']') {
    // An escaped character can't close the class: in "[a\]b]" the scan jumps over "\]" and stops
    // at the final ']'.
    if (p[j] == '\\' && j + 1 < p.size()) ++j;
    ++j;
  }
  return j < p.size() ? j + 1 : std::string_view::npos;
}

// Tests one byte against the members and ranges of a class. Bytes are compared as unsigned, so
// those above 0x7F sort after ASCII, and a range written backwards, such as "z-a", matches
// nothing.
bool class_matches(std::string_view cls, char c) {
  // cls is the text between '[' and ']'
  std::size_t i = 0;
  bool negate = false;
  if (i < cls.size() && (cls[i] == '!' || cls[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < cls.size()) {
    char lo = cls[i];
    if (lo == '\\' && i + 1 < cls.size()) lo = cls[++i];
    else if (lo == ']' && !first) break;
    first = false;
    ++i;
    char hi = lo;
    // A '-' makes a range only when something follows it. In "a-z", lo is 'a' and hi becomes 'z';
    // in "a-" the dash is the last byte and is read as a member on its own next time round.
    if (i + 1 < cls.size() && cls[i] == '-') {
      hi = cls[i + 1];
      if (hi == '\\' && i + 2 < cls.size()) {
        hi = cls[i + 2];
        // An escaped upper end takes one byte more, so "a-\z" moves on by three bytes from the
        // dash instead of two.
        ++i;
      }
      i += 2;
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)) hit = true;
  }
  return hit != negate;
}

// Matches the whole text, byte by byte, without recursion. No character is special to '*' or '?',
// so both match '/' and ':' too. The pattern must have passed Glob::compile: an unclosed class
// would make class_end return npos, which the arithmetic below can't take.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        // Remembers where the pattern goes on after the star and where the star's run starts; the
        // star first tries to match nothing. A later star overwrites this, since only the latest
        // one ever needs retrying.
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        std::size_t end = class_end(p, pi);
        // The text between the brackets: for "[abc]" at pi 0, end is 5 and the length 5 - 0 - 2 =
        // 3.
        if (class_matches(p.substr(pi + 1, end - pi - 2), t[ti])) {
          pi = end;
          ++ti;
          continue;
        }
      } else {
        if (pc == '\\' && pi + 1 < p.size()) pc = p[++pi];
        if (pc == t[ti]) {
          ++pi;
          ++ti;
          continue;
        }
      }
    }
    // Reached on a mismatch or when the pattern runs out before the text. With a star behind, it
    // swallows one more byte and matching resumes after it: "a*b" on "aabab" first meets a 'b' at
    // index 2, finds text left over, and retries until the 'b' at index 4 ends both.
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

// Checks the syntax once and keeps the pattern as text; matching walks that text each time.
Result<Glob> Glob::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return fail("invalid glob pattern " + std::string(pattern) + ": trailing escape");
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t end = class_end(pattern, i);
      if (end == std::string_view::npos)
        return fail("invalid glob pattern " + std::string(pattern) + ": unclosed character class");
      // Lands on the closing ']' so that the loop's own increment steps past the class.
      i = end - 1;
    }
  }
  Glob g;
  g.pattern_ = std::string(pattern);
  return g;
}

bool Glob::matches(std::string_view text) const { return glob_match(pattern_, text); }

// ---- resolution ------------------------------------------------------------------------------

std::string short_family(std::string_view family_key) {
  // "core:window" becomes "window"; a family without the prefix keeps its name. Command keys and
  // scope tables both use this short form.
  constexpr std::string_view core = "core:";
  if (family_key.starts_with(core)) return std::string(family_key.substr(core.size()));
  return std::string(family_key);
}

Result<ResolvedAccess> resolve_access(const FamilyTable& families, const std::vector<std::string>& permissions,
                                      const std::vector<std::string>& window_patterns) {
  for (const std::string& w : window_patterns)
    if (auto g = Glob::compile(w); !g) return fail(g.error());

  ResolvedAccess out;
  GrantEntry entry;
  // This one entry is copied under every command granted below; its other fields keep their
  // defaults.
  entry.window_patterns = window_patterns;

  // A std::function because the lambda calls itself for the members of a set.
  std::function<Status(std::string_view, int)> resolve = [&](std::string_view ref, int depth) -> Status {
    // References from the caller start at depth 0, so a chain may reach depth 8. The limit also
    // ends a set that contains itself.
    if (depth > 8) return fail("permission sets nest too deeply at " + std::string(ref));
    // The last colon splits the reference, as a family may hold one itself:
    // "core:window:allow-close" gives family "core:window" and id "allow-close".
    std::size_t colon = ref.rfind(':');
    if (colon == std::string_view::npos) return fail("permission " + std::string(ref) + " names no family");
    std::string family(ref.substr(0, colon));
    std::string id(ref.substr(colon + 1));
    auto fam = families.find(family);
    if (fam == families.end()) return fail("unknown permission family " + family);
    const PermissionManifest& m = fam->second;

    // Sets are looked up before single permissions, so a set hides a permission with the same id.
    const PermissionSet* set = nullptr;
    if (m.default_set && id == m.default_set->identifier) set = &*m.default_set;
    else if (auto s = m.named_sets.find(id); s != m.named_sets.end()) set = &s->second;
    if (set) {
      for (const std::string& member : set->members) {
        // A member without a colon belongs to the set's own family; one with a colon is taken as a
        // full reference.
        std::string full = member.find(':') == std::string::npos ? family + ":" + member : member;
        if (auto st = resolve(full, depth + 1); !st) return st;
      }
      return {};
    }
    auto perm = m.permissions.find(id);
    if (perm == m.permissions.end()) return fail("unknown permission " + std::string(ref));
    const Permission& p = perm->second;
    std::string prefix = "plugin:" + short_family(family) + "|";
    for (const std::string& c : p.commands_allowed) out.allowed[prefix + c].push_back(entry);
    for (const std::string& c : p.commands_denied) out.denied[prefix + c].push_back(entry);
    if (p.scope_allowed || p.scope_denied) {
      // Scopes are pooled per family, not per command: entries from several permissions of a
      // family add up in one list.
      ScopeEntries& scope = out.family_scopes[short_family(family)];
      if (p.scope_allowed) scope.allow.insert(scope.allow.end(), p.scope_allowed->begin(), p.scope_allowed->end());
      if (p.scope_denied) scope.deny.insert(scope.deny.end(), p.scope_denied->begin(), p.scope_denied->end());
    }
    return {};
  };

  for (const std::string& ref : permissions)
    if (auto st = resolve(ref, 0); !st) return fail(st.error());
  return out;
}

// ---- the authority ---------------------------------------------------------------------------

Result<AccessAuthority> create_access_authority(FamilyTable families, ResolvedAccess resolved) {
  AccessAuthority a;
  for (const GrantTable* table : {&resolved.allowed, &resolved.denied}) {
    for (const auto& [key, entries] : *table) {
      auto& compiled = a.compiled_[key];
      if (!compiled.empty()) continue;  // the allowed table's patterns decide; denial needs none
      for (const GrantEntry& e : entries) {
        std::vector<Glob> windows, webviews;
        for (const std::string& w : e.window_patterns) {
          auto g = Glob::compile(w);
          if (!g) return fail(g.error());
          windows.push_back(std::move(*g));
        }
        for (const std::string& w : e.webview_patterns) {
          auto g = Glob::compile(w);
          if (!g) return fail(g.error());
          webviews.push_back(std::move(*g));
        }
        // One pair per grant entry, in the same order, because find_grant_entries pairs the two
        // lists by index.
        compiled.emplace_back(std::move(windows), std::move(webviews));
      }
    }
  }
  // Moved only now, as the loop above reads the tables through pointers into `resolved`.
  a.families_ = std::move(families);
  a.resolved_ = std::move(resolved);
  return a;
}

std::optional<std::vector<GrantEntry>> AccessAuthority::find_grant_entries(std::string_view key,
                                                                           std::string_view window,
                                                                           std::string_view webview,
                                                                           const RequestOrigin& origin) const {
  std::string k(key);
  // A denial covers the whole command, whatever window or origin its entry names, and outweighs
  // every grant.
  if (resolved_.denied.contains(k)) return std::nullopt;
  auto it = resolved_.allowed.find(k);
  if (it == resolved_.allowed.end()) return std::nullopt;
  // at() finds the key because create_access_authority makes a compiled list for each key of the
  // allowed table.
  const auto& compiled = compiled_.at(k);
  std::vector<GrantEntry> kept;
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    const GrantEntry& e = it->second[i];
    // Local grants serve only local pages and remote grants only remote ones; the latter must
    // match the page's address as well.
    if (e.context.local != origin.local) continue;
    if (!e.context.local) {
      auto url_glob = Glob::compile(e.context.remote_url_pattern);
      if (!url_glob || !url_glob->matches(origin.url)) continue;
    }
    const auto& [windows, webviews] = compiled[i];
    // Either label is enough: a matching webview pattern grants the request without the window
    // patterns being tried.
    bool hit = false;
    for (const Glob& g : webviews) hit = hit || g.matches(webview);
    if (!hit)
      for (const Glob& g : windows) hit = hit || g.matches(window);
    if (hit) kept.push_back(e);
  }
  // No surviving entry is reported like an unknown command, so a returned list is never empty.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Expects the short family name, as resolve_access stores it; a family without scopes yields empty
// lists.
ScopeEntries AccessAuthority::scope_entries_for(std::string_view family_key) const {
  auto it = resolved_.family_scopes.find(std::string(family_key));
  if (it == resolved_.family_scopes.end()) return {};
  return it->second;
}

// ---- the gate --------------------------------------------------------------------------------

GateDecision gate_request(const AccessAuthority& authority, std::string_view name, const RequestOrigin& origin) {
  GateDecision d;
  constexpr std::string_view plugin = "plugin:";
  bool shell_command = name.starts_with(plugin);
  if (shell_command) {
    std::string_view rest = name.substr(plugin.size());
    std::size_t bar = rest.find('|');
    // "plugin:window|close" splits into "window" and "close". Without a bar, the whole rest is the
    // family and the command stays empty.
    d.family = std::string(rest.substr(0, bar));
    d.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  }

  if (!shell_command && origin.local && !authority.resolved().own_commands_checked) {
    d.route = GateDecision::Route::own_command;
    return d;
  }
  if (name == kChannelFetchCommand) {
    d.route = GateDecision::Route::shell_command;
    return d;
  }
  // Looked up by the full name, the form resolve_access builds its keys in. Those keys all start
  // with "plugin:", so in such a table one of the program's own commands finds no grant and is
  // refused.
  auto entries = authority.find_grant_entries(name, origin.window_label, origin.webview_label, origin);
  if (!entries) {
    d.route = GateDecision::Route::refused;
    d.error = format_text("Command {} not allowed by ACL", {name});
    return d;
  }
  d.entries = std::move(*entries);
  d.route = shell_command ? GateDecision::Route::shell_command : GateDecision::Route::own_command;
  return d;
}

bool url_in_scope(const ScopeEntries& scope, std::string_view url) {
  auto matches = [&](const std::vector<nlohmann::json>& list) {
    for (const nlohmann::json& e : list) {
      if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
      auto g = Glob::compile(e["url"].get<std::string>());
      if (g && g->matches(url)) return true;
    }
    return false;
  };
  // An address needs a match in the allow list and none in the deny list; an empty allow list
  // admits nothing. With "app:*" allowed and "app:x*" denied, "app:y" passes and "app:xy" does
  // not.
  return matches(scope.allow) && !matches(scope.deny);
}

}  // namespace ardeno::shell
