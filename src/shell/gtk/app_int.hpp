// Private to the window half of the shell: the one shell record and what its pieces (start-up and
// the window, the request channel, the page scheme and navigation, the menu bar, the dialogs) call
// in each other. Everything here runs on the window's thread unless marked otherwise.
#pragma once

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/gtk/app.hpp"

namespace ardeno::shell::detail {

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

struct Shell {
  AppContext ctx;
  LaunchInfo launch;
  std::string key;
  std::optional<std::string> probe_script;  // test runs only: ARDENO_SHELL_PROBE

  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  bool fullscreen = false;
  std::string last_folder;  // where the last file chooser was answered; the next one starts there

  std::unique_ptr<OutboundQueue> outbound;
  std::map<std::uint64_t, PendingReply> replies;
  std::uint64_t next_reply = 1;
  std::string committed_uri;

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> loop_running{false};
  int exit_code = 0;
};

extern Shell* g_shell;
extern pthread_t g_main_thread;

[[noreturn]] void die(std::string_view line, int code);
bool is_page_uri(std::string_view uri);
std::string str_or(const nlohmann::json& o, const char* key, std::string fallback = {});
bool bool_or(const nlohmann::json& o, const char* key, bool fallback = false);

// Opens a link with the system's handler, off the window's thread (the helper may take a moment to
// answer); the reply, when given, gets the outcome.
void open_link(std::string url, std::shared_ptr<ReplyChannel> reply = nullptr);

// dialogs.cpp
void file_dialog(const nlohmann::json& args, bool save, std::shared_ptr<ReplyChannel> reply);
void message_dialog(const nlohmann::json& args, std::shared_ptr<ReplyChannel> reply);

// channel.cpp
void wake_outbound();
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer);

// scheme.cpp
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);

// menu_bar.cpp
void setup_app(Shell& s);

}  // namespace ardeno::shell::detail
