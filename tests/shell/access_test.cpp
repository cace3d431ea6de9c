/*
 * Checks which callers may run which commands. The permission catalogue is resolved into a table
 * of grants keyed "plugin:family|command", and a request is judged against it by command name,
 * window and webview labels, and page origin. Most tests read one shared authority built from the
 * application context, so their counts and refusals describe the grants the application really
 * has. The last test fills a small table by hand to reach cases such as remote pages and denied
 * commands. Adding or removing a permission means changing both its family's row and the totals.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/shell.hpp"

namespace ardeno::shell {
namespace {

// The context is built on the first call and kept until the process ends, so the returned
// reference stays valid across tests and the resolution runs once.
const AccessAuthority& authority() {
  static const auto ctx = build_app_context();
  EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error());
  return *ctx->access;
}

// The first two fields are the window and webview labels; the third says whether the page is a
// local one, and the URL follows.
RequestOrigin main_local() { return {"main", "main", true, "ardeno://localhost/index.html"}; }

// A name without "plugin:" takes the own_command route and a granted plugin name the shell_command
// route. A request that passes has an empty error, and a refusal names the full command as it was
// sent.
TEST(ShellGate, DecidesEachRequest) {
  struct Case {
    std::string name;
    RequestOrigin origin;
    GateDecision::Route route;
    std::string error;
  };
  // Still a local page, so a refusal here comes from the labels alone.
  RequestOrigin other_window{"settings", "settings", true, "ardeno://localhost/index.html"};
  // Same labels as the main window, so a refusal here comes from the origin alone.
  RequestOrigin remote{"main", "main", false, "https://example.org/"};
  // The same command appears with several origins to isolate what decides: "plugin:event|listen"
  // passes from main, but not from settings or a remote page. "plugin:event" has no bar and so no
  // command part, and is refused under its whole name. The channel fetch command passes from the
  // settings window, where the event grant does not reach.
  const Case cases[] = {
      {"list_photos", main_local(), GateDecision::Route::own_command, ""},
      // Unknown own names pass the gate; the router's refusal then gives the not-found text.
      {"no_such_command", main_local(), GateDecision::Route::own_command, ""},
      {"plugin:event|listen", main_local(), GateDecision::Route::shell_command, ""},
      {"plugin:event|listen", other_window, GateDecision::Route::refused,
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin:app|version", main_local(), GateDecision::Route::shell_command, ""},
      {"plugin:window|close", main_local(), GateDecision::Route::refused,
       "Command plugin:window|close not allowed by ACL"},
      {"plugin:opener|open_path", main_local(), GateDecision::Route::refused,
       "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:webview|create_webview_window", main_local(), GateDecision::Route::refused,
       "Command plugin:webview|create_webview_window not allowed by ACL"},
      // A family that does not exist is refused by the access check, not reported as not found.
      {"plugin:nosuch|thing", main_local(), GateDecision::Route::refused,
       "Command plugin:nosuch|thing not allowed by ACL"},
      {"plugin:event", main_local(), GateDecision::Route::refused, "Command plugin:event not allowed by ACL"},
      // Every grant is for local pages only.
      {"plugin:event|listen", remote, GateDecision::Route::refused, "Command plugin:event|listen not allowed by ACL"},
      {"list_photos", remote, GateDecision::Route::refused, "Command list_photos not allowed by ACL"},
      {std::string(kChannelFetchCommand), other_window, GateDecision::Route::shell_command, ""},
  };
  for (const Case& c : cases) {
    GateDecision d = gate_request(authority(), c.name, c.origin);
    // The window label is in the message because one command name occurs in several rows.
    EXPECT_EQ(d.route, c.route) << c.name << " from " << c.origin.window_label;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

// When two grants name the same command, both entries stay in the list and are not merged, so its
// size counts grants and not distinct commands. Here version has two identical entries, while
// message has one.
TEST(ShellGate, SplitsFamilyAndCommandAndKeepsDoubledEntries) {
  GateDecision d = gate_request(authority(), "plugin:app|version", main_local());
  EXPECT_EQ(d.family, "app");
  EXPECT_EQ(d.command, "version");
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0], d.entries[1]);
  EXPECT_EQ(d.entries[0].window_patterns, std::vector<std::string>{"main"});
  EXPECT_TRUE(d.entries[0].webview_patterns.empty());
  EXPECT_FALSE(d.entries[0].scope_id);

  d = gate_request(authority(), "plugin:dialog|open", main_local());
  EXPECT_EQ(d.entries.size(), 2u);
  d = gate_request(authority(), "plugin:dialog|message", main_local());
  EXPECT_EQ(d.entries.size(), 1u);
}

// Ties the catalogue to the resolved table, family by family and then in total. The granted column
// counts command keys, not permissions, so it can be lower than the default members: a member that
// names no command, such as opener's allow-default-urls, adds a scope but no key.
TEST(ShellCatalogue, CountsPerFamily) {
  FamilyTable families = permission_families();
  ASSERT_EQ(families.size(), 13u);
  struct Count {
    std::string family;
    std::size_t permissions;
    std::size_t default_members;
    std::size_t granted;
  };
  const Count counts[] = {
      {"core", 0, 9, 0},        {"core:app", 30, 8, 8},     {"core:event", 8, 4, 4},   {"core:image", 10, 5, 5},
      {"core:menu", 44, 22, 22}, {"core:path", 16, 8, 8},   {"core:resources", 2, 1, 1}, {"core:tray", 24, 12, 12},
      {"core:webview", 36, 4, 4}, {"core:window", 156, 28, 28}, {"dialog", 10, 3, 3},  {"opener", 7, 3, 2},
      {"updater", 8, 4, 4},
  };
  const ResolvedAccess& r = authority().resolved();
  std::size_t total_permissions = 0, total_granted = 0;
  for (const Count& c : counts) {
    // A missing family makes at() throw. Thirteen distinct names found here, with the size check
    // above, mean that no family is left uncounted.
    const PermissionManifest& m = families.at(c.family);
    EXPECT_EQ(m.permissions.size(), c.permissions) << c.family;
    ASSERT_TRUE(m.default_set) << c.family;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), c.default_members) << c.family;
    EXPECT_TRUE(m.named_sets.empty());
    // Keys use the short family name, so "core:app" is counted under "plugin:app|". The closing
    // bar keeps a family from also counting the keys of a longer name that starts the same way.
    std::string prefix = "plugin:" + short_family(c.family) + "|";
    std::size_t granted = 0;
    for (const auto& [key, entries] : r.allowed) granted += key.starts_with(prefix) ? 1 : 0;
    // The core row is left out of both this check and the sum, so the granted total is that of the
    // twelve other families.
    if (c.family != "core") {
      EXPECT_EQ(granted, c.granted) << c.family;
    }
    total_permissions += c.permissions;
    total_granted += c.family == "core" ? 0 : granted;
  }
  EXPECT_EQ(total_permissions, 351u);
  EXPECT_EQ(total_granted, 101u);
  // The twelve counts add up to 101 and the table holds 101 keys, so no grant lies outside the
  // counted families.
  EXPECT_EQ(r.allowed.size(), 101u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_TRUE(r.command_scopes.empty());
  // With this flag false, an own name that does not exist, such as no_such_command above, still
  // passes the gate.
  EXPECT_FALSE(r.own_commands_checked);

  // Exactly two keys hold two entries.
  std::set<std::string> doubled;
  // Testing for "not one" also catches a key left with an empty list, which would then show up in
  // the set.
  for (const auto& [key, entries] : r.allowed)
    if (entries.size() != 1) doubled.insert(key);
  EXPECT_EQ(doubled, (std::set<std::string>{"plugin:app|version", "plugin:dialog|open"}));
}

// An identifier is "allow-" or "deny-" plus the command with its underscores turned into dashes:
// allow-internal-toggle-maximize gives internal_toggle_maximize. The dialog and opener checks
// below hold the exceptions, where the command can't be derived from the identifier.
TEST(ShellCatalogue, NamingRuleAndExceptions) {
  FamilyTable families = permission_families();
  const Permission& p = families.at("core:window").permissions.at("allow-internal-toggle-maximize");
  EXPECT_EQ(p.commands_allowed, std::vector<std::string>{"internal_toggle_maximize"});
  EXPECT_TRUE(p.commands_denied.empty());
  const Permission& d = families.at("core:window").permissions.at("deny-set-title");
  EXPECT_EQ(d.commands_denied, std::vector<std::string>{"set_title"});
  // The same identifier lives in several families.
  EXPECT_TRUE(families.at("core:resources").permissions.contains("allow-close"));
  // An identifier is unique within its family alone, so a lookup needs both names.
  EXPECT_TRUE(families.at("core:window").permissions.contains("allow-close"));

  // The lists are filled in the table's own iteration order, so these checks fix that order,
  // alphabetical by identifier, as well as the contents.
  std::vector<std::string> dialog_order, opener_order;
  for (const auto& [id, perm] : families.at("dialog").permissions) dialog_order.push_back(id);
  for (const auto& [id, perm] : families.at("opener").permissions) opener_order.push_back(id);
  EXPECT_EQ(dialog_order, (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open",
                                                    "allow-save", "deny-ask", "deny-confirm", "deny-message",
                                                    "deny-open", "deny-save"}));
  // By the naming rule this would deny a command called confirm; it denies message instead.
  EXPECT_EQ(families.at("dialog").permissions.at("deny-confirm").commands_denied,
            std::vector<std::string>{"message"});
  EXPECT_EQ(opener_order, (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                                    "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                                                    "deny-reveal-item-in-dir"}));
  // This permission grants no command and adds four URL patterns to the family's scope. Its denied
  // scope is absent, which is distinct from an empty list.
  const Permission& urls = families.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  ASSERT_TRUE(urls.scope_allowed);
  EXPECT_EQ(urls.scope_allowed->size(), 4u);
  EXPECT_FALSE(urls.scope_denied);

  // No "set_" window command and no deny permission is granted.
  for (const auto& [key, entries] : authority().resolved().allowed) {
    // Setters such as set_title exist in the catalogue, so this guards against one slipping into
    // the grants.
    EXPECT_FALSE(key.starts_with("plugin:window|set_")) << key;
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
  }
}

// The four patterns cover http, https, mailto and tel. A URL that matches none of them is out of
// scope, without needing a deny entry.
TEST(ShellCatalogue, OpenerScopeAllowsOnlyFourSchemes) {
  ScopeEntries scope = authority().scope_entries_for("opener");
  ASSERT_EQ(scope.allow.size(), 4u);
  EXPECT_EQ(scope.allow[0], (nlohmann::json{{"url", "mailto:*"}}));
  EXPECT_TRUE(scope.deny.empty());
  for (std::string_view ok : {"https://example.org/a?b#c", "http://x", "mailto:a@b.c", "tel:+4412345"})
    EXPECT_TRUE(url_in_scope(scope, ok)) << ok;
  for (std::string_view bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", "ardeno://localhost/"})
    EXPECT_FALSE(url_in_scope(scope, bad)) << bad;
  EXPECT_TRUE(authority().scope_entries_for(kAppAclKey).allow.empty());
}

// A pattern must cover the whole text, so "main" matches neither "main2" nor "mai".
TEST(ShellGlob, MatchesWholeLabels) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // A star may match nothing, and it crosses slashes and dots, which URL patterns rely on. A
  // question mark takes exactly one character, so "ma?n" fails on "man". A closing bracket placed
  // first in a set is an ordinary member, and a backslash makes the next character literal.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false},   {"main", "mai", false},   {"*", "", true},
      {"m*n", "main", true},      {"m*n", "mainx", false},    {"ma?n", "main", true},   {"ma?n", "man", false},
      {"[mn]ain", "nain", true},  {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},   {"[]]", "]", true},
      {"\\*", "*", true},         {"\\*", "a", false},        {"*.*", "a.b", true},     {"https://*", "https://a/b", true},
  };
  for (const Case& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // An unclosed set and a trailing backslash have nothing to match against, so compile gives no
  // glob and its result must be tested before use.
  EXPECT_FALSE(Glob::compile("[abc"));
  EXPECT_FALSE(Glob::compile("abc\\"));
  // A window pattern that does not compile stops the resolution.
  EXPECT_FALSE(resolve_access(permission_families(), main_window_permissions(), {"[main"}));
}

TEST(ShellGate, WindowAndWebviewPatterns) {
  // A grant whose webview pattern matches lets the request in even when the window pattern does not.
  ResolvedAccess r;
  // The entry's fields are the scope id, the window patterns, the webview patterns and the origin
  // it applies to. The origin pair is either local with no URL, or remote with a URL pattern.
  r.allowed["plugin:event|emit"] = {GrantEntry{std::nullopt, {"main"}, {"view-*"}, {true, ""}}};
  r.allowed["plugin:event|listen"] = {GrantEntry{std::nullopt, {"*"}, {}, {false, "https://ok.example/*"}}};
  r.denied["plugin:event|unlisten"] = {GrantEntry{std::nullopt, {"*"}, {}, {true, ""}}};
  r.allowed["plugin:event|unlisten"] = {GrantEntry{std::nullopt, {"*"}, {}, {true, ""}}};
  auto a = create_access_authority(permission_families(), r);
  ASSERT_TRUE(a);
  // The window label "other" fails the pattern "main", but "view-1" matches "view-*", and one
  // match is enough. Once the webview label becomes "x", neither matches and the request is
  // refused.
  RequestOrigin o{"other", "view-1", true, ""};
  EXPECT_TRUE(a->find_grant_entries("plugin:event|emit", o.window_label, o.webview_label, o));
  o.webview_label = "x";
  EXPECT_FALSE(a->find_grant_entries("plugin:event|emit", o.window_label, o.webview_label, o));
  // The window pattern "*" accepts both remote requests, so the URL pattern alone decides between
  // them.
  RequestOrigin remote{"w", "w", false, "https://ok.example/page"};
  EXPECT_TRUE(a->find_grant_entries("plugin:event|listen", "w", "w", remote));
  remote.url = "https://bad.example/page";
  EXPECT_FALSE(a->find_grant_entries("plugin:event|listen", "w", "w", remote));
  // The denied table wins over the allowed one.
  RequestOrigin local{"main", "main", true, ""};
  EXPECT_FALSE(a->find_grant_entries("plugin:event|unlisten", "main", "main", local));
}

}  // namespace
}  // namespace ardeno::shell
