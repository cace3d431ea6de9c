// The application shell's pure half: identity and window configuration, the permission catalogue and
// the request gate, the menu model, the ordered outbound queue and the restart helpers. Nothing here
// touches GTK, so all of it runs in the unit tests; the window code under gtk/ builds on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::shell {

// ---- identity ---------------------------------------------------------------------------------

inline constexpr std::string_view kProductName = "Tolvanic Ardeno";
inline constexpr std::string_view kVersion = ARDENO_VERSION;  // from the build
inline constexpr std::string_view kIdentifier = "io.tolvanic.ardeno";
inline constexpr std::string_view kPackageName = "tolvanic-ardeno-desktop";

// The page origin: the custom scheme answered only from the embedded page files.
inline constexpr std::string_view kScheme = "ardeno";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "ardeno://localhost";

// ---- shell-style globs over labels and URLs ----------------------------------------------------

// A compiled glob: "*" any run of characters, "?" one character, "[...]" a class with ranges and
// "!" or "^" negation, "\" escapes the next character. Matched against the whole text.
class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

// ---- permission catalogue ---------------------------------------------------------------------

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in stored order; "family:id" across families
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte order of identifier
  std::map<std::string, PermissionSet> named_sets;
};

using FamilyTable = std::map<std::string, PermissionManifest>;

struct GrantContext {
  bool local = true;
  std::string remote_url_pattern;  // only for remote grants
  bool operator==(const GrantContext&) const = default;
};

struct GrantEntry {
  std::optional<std::int64_t> scope_id;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  GrantContext context;
  bool operator==(const GrantEntry&) const = default;
};

using GrantTable = std::map<std::string, std::vector<GrantEntry>>;

struct ScopeEntries {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The whole built-in family table: 13 families, 351 permissions.
FamilyTable permission_families();

// The permissions the window "main" holds, as the capability lists them.
std::vector<std::string> main_window_permissions();

struct ResolvedAccess {
  GrantTable allowed;
  GrantTable denied;
  std::map<std::int64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> family_scopes;  // keyed by short family ("opener")
  bool own_commands_checked = false;
};

// Resolves a capability (window patterns and permission references) against the family table.
Result<ResolvedAccess> resolve_access(const FamilyTable& families, const std::vector<std::string>& permissions,
                                      const std::vector<std::string>& window_patterns);

// "core:event" -> "event"; other keys stay as they are.
std::string short_family(std::string_view family_key);

// ---- the request gate -------------------------------------------------------------------------

struct RequestOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // loaded from the page origin
  std::string url;     // the page URL, used for remote grants
};

// The shell's own channel-fetch command: always allowed by the gate (the shell has no channels to
// fetch, so it then answers "Command {} not found").
inline constexpr std::string_view kChannelFetchCommand = "plugin:__ardeno_channel__|fetch";
inline constexpr std::string_view kAppAclKey = "__app-acl__";

class AccessAuthority;

// Builds the run-time holder of the tables; fails when a window or webview pattern does not compile.
Result<AccessAuthority> create_access_authority(FamilyTable families, ResolvedAccess resolved);

class AccessAuthority {
 public:

  std::optional<std::vector<GrantEntry>> find_grant_entries(std::string_view key, std::string_view window,
                                                            std::string_view webview,
                                                            const RequestOrigin& origin) const;
  // The family's scope entries; a command without family has none.
  ScopeEntries scope_entries_for(std::string_view family_key) const;
  const FamilyTable& families() const { return families_; }
  const ResolvedAccess& resolved() const { return resolved_; }

 private:
  friend Result<AccessAuthority> create_access_authority(FamilyTable families, ResolvedAccess resolved);
  FamilyTable families_;
  ResolvedAccess resolved_;
  // Window and webview patterns, compiled once per grant key, in table order.
  std::map<std::string, std::vector<std::pair<std::vector<Glob>, std::vector<Glob>>>> compiled_;
};

struct GateDecision {
  enum class Route { own_command, shell_command, refused };
  Route route = Route::refused;
  std::string family;   // short family for shell commands ("event")
  std::string command;  // command within the family ("listen")
  std::vector<GrantEntry> entries;
  std::string error;  // for refused
};

// Decides one request. Own commands from local pages pass unchecked; shell commands need a grant.
GateDecision gate_request(const AccessAuthority& authority, std::string_view name, const RequestOrigin& origin);

// True when an URL is inside the opener's scope (allow patterns match and no deny pattern does).
bool url_in_scope(const ScopeEntries& scope, std::string_view url);

// ---- the built-in configuration ---------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title{kProductName};
  int width = 1600;
  int height = 1000;
  int min_width = 900;
  int min_height = 600;
  bool center = true;
  bool drag_drop_enabled = false;
  bool resizable = true;
  bool fullscreen = false;
  bool maximized = false;
};

// ---- script hashes ------------------------------------------------------------------------------

// The content-security-policy source expression of one script: "'sha256-" + the Base64 of its
// SHA-256 + "'", 53 characters.
std::string script_hash_source(std::string_view script);

// The hashes of the scripts the shell itself places into pages: those of every page, and those of
// single pages by path (none today). They serve only to extend a page's script sources.
struct ScriptHashes {
  std::vector<std::string> global;
  std::map<std::string, std::vector<std::string>, std::less<>> per_page;
  // The global hashes followed by those listed for the page.
  std::vector<std::string> for_page(std::string_view path) const;
};

// A content security policy with the hashes added to the sources that govern scripts: its
// "script-src", or else a "script-src" made from its "default-src". A policy that restricts no
// script comes back unchanged, as does one with no hashes to add.
std::string extend_script_sources(std::string_view policy, const std::vector<std::string>& hashes);
// An HTML page whose Content-Security-Policy meta tags are extended as above.
std::string with_script_hashes(std::string html, const std::vector<std::string>& hashes);

struct AppContext {
  std::string product_name{kProductName};
  std::string version{kVersion};
  int version_major = ARDENO_VERSION_MAJOR, version_minor = ARDENO_VERSION_MINOR, version_patch = ARDENO_VERSION_PATCH;
  std::string identifier{kIdentifier};
  std::string package_name{kPackageName};
  std::vector<WindowConfig> windows;
  std::vector<std::string> icon_files;
  nlohmann::ordered_json plugins;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  std::shared_ptr<const AccessAuthority> access;
  ScriptHashes script_hashes;
};

// Builds the whole record around the script hashes the caller computed; fails only when the
// built-in access data does not resolve.
Result<AppContext> build_app_context(ScriptHashes script_hashes = {});

// The update feed's built-in address and the release key come from the updater itself
// (service::kDefaultUpdateEndpoint, service::kUpdatePublicKey), so the two cannot drift apart.

// ---- menu model -------------------------------------------------------------------------------

enum class MenuEntryKind {
  own, separator, undo, redo, cut, copy, paste, select_all, minimize, maximize, fullscreen, quit
};

struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // "N", "F5"
  std::string display() const;  // "Ctrl+Shift+N"
};

// Reads "CmdOrCtrl+Shift+N" and "F5".
Result<Accelerator> parse_accelerator(std::string_view text);

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::separator;
  std::string id;     // own items only
  std::string label;  // "&" marks the mnemonic
  std::optional<Accelerator> accelerator;
  bool accelerator_bound = false;  // false: shown only, so the page keeps the keystroke
};

struct Menu {
  std::string title;  // "&File"
  std::vector<MenuEntry> entries;
};

// The eight menus, left to right.
std::vector<Menu> app_menu_model();

// A label in the toolkit's mnemonic form: "&" marks the mnemonic as "_", a literal "_" is doubled.
std::string mnemonic_label(std::string_view label);

// What an item shows: its label in mnemonic form (own items have no mnemonic, so their "&" stays
// literal) and its accelerator as the menu writes it ("Ctrl+Shift+N"), empty without one.
struct MenuItemText {
  std::string label;
  std::string accelerator;
};
MenuItemText menu_item_text(const MenuEntry& entry);

// ---- ordered outbound queue -------------------------------------------------------------------

// Replies and events to the page, in the order they were produced, from any thread. The window's
// thread drains it; events wait until the page has said it is ready, replies never wait.
class OutboundQueue {
 public:
  struct Reply {
    std::uint64_t id;
    bool ok;
    std::string body;  // JSON text when ok, else the error text
  };
  struct Event {
    std::string name;
    std::string payload_json;
  };
  using Item = std::variant<Reply, Event>;

  // wake is called (from any thread) whenever a drain is needed; it must schedule drain() on the
  // window's thread. It is called at most once per pending drain.
  explicit OutboundQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void push_reply(std::uint64_t id, bool ok, std::string body);
  void push_event(std::string name, std::string payload_json);

  // Window's thread: hands each deliverable item, in order, to deliver.
  void drain(const std::function<void(const Item&)>& deliver);
  // Window's thread: the page signalled it is ready (true) or a new page started loading (false).
  void set_ready(bool ready);
  bool ready() const;

 private:
  void push(Item item);
  mutable std::mutex mutex_;
  std::deque<Item> pending_;
  std::deque<Event> held_;
  bool ready_ = false;
  bool wake_pending_ = false;
  std::function<void()> wake_;
};

// The script that delivers one event to the page: only serialised JSON goes into it.
std::string event_script(std::string_view name, std::string_view payload_json);

// ---- restart ----------------------------------------------------------------------------------

// What a restart needs, captured at start-up: the executable (resolved before an update can rename
// another file over it) and the arguments after the program name.
struct LaunchInfo {
  std::string executable;
  std::string argv0;
  std::vector<std::string> args;
};

LaunchInfo capture_launch(int argc, char** argv);

// Starts the executable with the same arguments, with no descriptor but 0, 1 and 2 inherited, and
// without waiting for it. Returns the child's pid.
Result<int> spawn_again(const LaunchInfo& launch);

// A per-process random key as 64 hex digits.
std::string random_key();

}  // namespace ardeno::shell
