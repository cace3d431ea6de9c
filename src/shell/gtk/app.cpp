// The desktop shell: one GTK window with the native menu bar above a WebKit web view that shows the
// program's own page from the ardeno:// scheme. This file holds the start-up, the window and the
// ending; the request channel, the page scheme, the menu bar and the dialogs sit beside it. Everything
// runs on the window's thread except what is marked otherwise; other threads reach the page only
// through the outbound queue.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "shell/gtk/app_int.hpp"

extern const char kPageInterfaceScript[];

namespace ardeno::shell {
namespace detail {

Shell* g_shell = nullptr;
pthread_t g_main_thread;

[[noreturn]] void die(std::string_view line, int code) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(code);
}

bool is_page_uri(std::string_view uri) {
  // Compared exactly: the scheme, "//", the host and the path's slash, nothing else before the path.
  return uri.starts_with(std::string(kPageOrigin) + "/");
}

std::string str_or(const nlohmann::json& o, const char* key, std::string fallback) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return fallback;
}

bool bool_or(const nlohmann::json& o, const char* key, bool fallback) {
  if (o.is_object() && o.contains(key) && o[key].is_boolean()) return o[key].get<bool>();
  return fallback;
}

void open_link(std::string url, std::shared_ptr<ReplyChannel> reply) {
  // The system opener waits a moment for its helper's answer; the window must not.
  std::thread([url = std::move(url), reply = std::move(reply)] {
    static SystemOpener opener;
    auto st = opener.open(url);
    if (!reply) return;
    if (st) reply->ok("null");
    else reply->err(st.error());
  }).detach();
}

namespace {

constexpr std::string_view kHandlerName = "ardeno";
constexpr int kRestartExitCode = 2147483647;

// ---- window ------------------------------------------------------------------------------------

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  g_shell->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer) {
  g_shell->window = nullptr;
  g_shell->view = nullptr;
  if (g_shell->loop_running) gtk_main_quit();
}

std::string with_invoke_key(std::string script, const std::string& key) {
  const std::string placeholder = "__ARDENO_INVOKE_KEY__";
  auto at = script.find(placeholder);
  if (at != std::string::npos) script.replace(at, placeholder.size(), key);
  return script;
}

void create_window(Shell& s) {
  const WindowConfig& wc = s.ctx.windows.front();

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s.ctx.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                             32 * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  // The page is dark: the menu bar and the native dialogs take the theme's dark variant to match it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(s.window), wc.resizable);
  gtk_window_set_role(GTK_WINDOW(s.window), wc.label.c_str());
  s.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(s.window), s.accel);
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  g_signal_connect(s.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);

  s.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(s.window), s.box);

  // Page storage (local storage, caches) lives under the user's data and cache folders.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), s.ctx.identifier.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), s.ctx.identifier.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::ardeno", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kHandlerName).c_str(),
                                                                         nullptr);
  const gchar* page_only[] = {"ardeno://localhost/*", nullptr};
  std::string interface_script = with_invoke_key(kPageInterfaceScript, s.key);
  WebKitUserScript* script =
      webkit_user_script_new(interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (s.probe_script) {
    // Test runs only: the probe knows the key and runs in every frame at every address, so a test can
    // send a request with the right key from a place the gate must refuse.
    std::string probe_text = with_invoke_key(*s.probe_script, s.key);
    WebKitUserScript* probe = webkit_user_script_new(probe_text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }

  // The viewer's player starts as it opens, sound and all: the page is the program's own, and the
  // default policy would hold back any video with a sound track until it is clicked again.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                        "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (s.probe_script) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  gtk_box_pack_end(GTK_BOX(s.box), GTK_WIDGET(s.view), TRUE, TRUE, 0);
  gtk_widget_show_all(s.window);
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  std::string start = std::string(kPageOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(s.view, start.c_str());
}

// ---- configuration thread ----------------------------------------------------------------------

struct ContextJob {
  ScriptHashes hashes;
  Result<AppContext> result = fail("not run");
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_app_context(std::move(job->hashes));
  return nullptr;
}

AppContext build_context_on_own_thread(ScriptHashes hashes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  ContextJob job;
  job.hashes = std::move(hashes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) die("unable to create thread with 8MiB stack: " + os_error_text(rc), 101);
  pthread_setname_np(thread, "app-context-gen");
  pthread_join(thread, nullptr);
  if (!job.result) die("FATAL: the generated application context failed during creation: " + job.result.error(), 101);
  return std::move(*job.result);
}

// ---- ending --------------------------------------------------------------------------------------

gboolean quit_for_restart(gpointer) {
  g_shell->exit_code = kRestartExitCode;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Releases what the shell keeps for the page and the window.
void exit_cleanup() {
  if (!g_shell) return;
  if (g_shell->window) gtk_widget_destroy(g_shell->window);
  g_shell->window = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

[[noreturn]] void start_again_and_exit() {
  std::fflush(stdout);
  std::fflush(stderr);
  (void)spawn_again(g_shell->launch);  // the old process ends with 0 whether or not this worked
  std::_Exit(0);
}


}  // namespace
}  // namespace detail


void restart_app() {
  using namespace detail;
  if (!g_shell) std::_Exit(0);
  if (pthread_equal(pthread_self(), g_main_thread)) {
    exit_cleanup();
    start_again_and_exit();
  }
  g_shell->restart_requested = true;
  g_idle_add(quit_for_restart, nullptr);
  for (;;) pause();
}

void run_app(int argc, char** argv) {
  using namespace detail;
  g_main_thread = pthread_self();
  LaunchInfo launch = capture_launch(argc, argv);

  // The catalogue opens first: one that cannot be opened ends the program before any window shows.
  if (auto st = db::init(); !st) die("FATAL: failed to init SQLite: " + st.error(), 1);

  // The shell's own state: the per-process key every request of the page must carry, the probe
  // script of a test run, and the queue that carries replies and events back to the window's thread.
  auto* shell = new Shell();
  shell->launch = std::move(launch);
  shell->key = random_key();
  if (const char* probe = std::getenv("ARDENO_SHELL_PROBE"); probe && *probe) {
    auto text = read_file(probe);
    if (!text) die("FATAL: failed to run the application: " + text.error(), 101);
    shell->probe_script = std::move(*text);
  }
  shell->outbound = std::make_unique<OutboundQueue>(wake_outbound);
  g_shell = shell;
  connect_commands(*shell->outbound);

  // The configuration, built on a thread of its own with a large stack, with the hashes of the
  // scripts the window places into pages (they carry this process's key, so they are known only now).
  ScriptHashes hashes;
  hashes.global.push_back(script_hash_source(with_invoke_key(kPageInterfaceScript, shell->key)));
  if (shell->probe_script) hashes.global.push_back(script_hash_source(with_invoke_key(*shell->probe_script, shell->key)));
  shell->ctx = build_context_on_own_thread(std::move(hashes));

  // The window system, then the window, then the setup step; without a display the program ends on
  // the shell's fatal path (exit 101).
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    die(std::string("FATAL: failed to run the application: cannot open display ") +
            (display && *display ? display : "(none)"),
        101);
  }
  g_set_prgname(std::string(kIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  create_window(*shell);
  setup_app(*shell);
  // The window is up: the search index of an older catalogue is filled behind it.
  db::fill_search_index_in_background();

  shell->loop_running = true;
  gtk_main();
  shell->loop_running = false;

  if (shell->restart_requested) {
    exit_cleanup();
    start_again_and_exit();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(shell->exit_code == kRestartExitCode ? 0 : shell->exit_code);
}

}  // namespace ardeno::shell