// The desktop shell: one GTK window with the native menu bar above a WebKit web view that shows the
// program's own page from the ardeno:// scheme. Everything here runs on the window's thread except
// what is marked otherwise; other threads reach the page only through the outbound queue.
#include "shell/gtk/app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "net/net.hpp"

extern const char kPageInterfaceScript[];

namespace ardeno::shell {
namespace {

constexpr std::string_view kHandlerName = "ardeno";
constexpr int kRestartExitCode = 2147483647;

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

  std::unique_ptr<OutboundQueue> outbound;
  std::map<std::uint64_t, PendingReply> replies;
  std::uint64_t next_reply = 1;
  std::string committed_uri;

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> loop_running{false};
  int exit_code = 0;
};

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

// ---- outbound delivery -------------------------------------------------------------------------

void deliver(const OutboundQueue::Item& item) {
  Shell& s = *g_shell;
  if (const auto* r = std::get_if<OutboundQueue::Reply>(&item)) {
    auto it = s.replies.find(r->id);
    if (it == s.replies.end()) return;
    PendingReply p = it->second;
    s.replies.erase(it);
    std::string envelope;
    if (r->ok) {
      envelope = "{\"ok\":true,\"v\":" + (r->body.empty() ? std::string("null") : r->body) + "}";
    } else {
      envelope = "{\"ok\":false,\"e\":" +
                 nlohmann::json(r->body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    }
    JSCValue* value = jsc_value_new_string(p.context, envelope.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
    return;
  }
  const auto& e = std::get<OutboundQueue::Event>(item);
  if (!s.view) return;
  std::string script = event_script(e.name, e.payload_json);
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean drain_outbound(gpointer) {
  if (g_shell && g_shell->outbound) g_shell->outbound->drain(deliver);
  return G_SOURCE_REMOVE;
}

void wake_outbound() { g_idle_add_full(G_PRIORITY_DEFAULT, drain_outbound, nullptr, nullptr); }

}  // namespace

void ReplyChannel::ok(std::string json) {
  if (used_.exchange(true)) return;
  queue_->push_reply(id_, true, std::move(json));
}

void ReplyChannel::err(std::string text) {
  if (used_.exchange(true)) return;
  queue_->push_reply(id_, false, std::move(text));
}

void emit_to_page(std::string_view name, std::string payload_json) {
  if (g_shell && g_shell->outbound) g_shell->outbound->push_event(std::string(name), std::move(payload_json));
}

namespace {

// ---- dialogs and the opener ----------------------------------------------------------------------

std::string str_or(const nlohmann::json& o, const char* key, std::string fallback = {}) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return fallback;
}

bool bool_or(const nlohmann::json& o, const char* key, bool fallback = false) {
  if (o.is_object() && o.contains(key) && o[key].is_boolean()) return o[key].get<bool>();
  return fallback;
}

struct FileDialogCall {
  std::shared_ptr<ReplyChannel> reply;
  bool multiple = false;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<FileDialogCall*>(data);
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (call->multiple) {
      result = nlohmann::json::array();
      for (GSList* f = files; f; f = f->next) result.push_back(utf8_lossy(static_cast<char*>(f->data)));
    } else if (files) {
      result = utf8_lossy(static_cast<char*>(files->data));
    }
    g_slist_free_full(files, g_free);
  }
  call->reply->ok(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  delete call;
  g_object_unref(dialog);
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str_or(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& ext : f["extensions"])
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void file_dialog(const nlohmann::json& args, bool save, std::shared_ptr<ReplyChannel> reply) {
  nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
  bool directory = !save && bool_or(options, "directory");
  bool multiple = !save && bool_or(options, "multiple");
  std::string title = str_or(options, "title", save ? "Save" : directory ? "Choose a folder" : "Open");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(g_shell->window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string start = str_or(options, "defaultPath");
  if (!start.empty()) {
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    else if (save) gtk_file_chooser_set_current_name(chooser, start.c_str());
    else gtk_file_chooser_set_filename(chooser, start.c_str());
  }
  add_filters(chooser, options);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new FileDialogCall{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  // show(), not run(): the window's loop keeps serving the page while the dialog is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<std::shared_ptr<ReplyChannel>*>(data);
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  (*reply)->ok(yes ? "true" : "false");
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(const nlohmann::json& args, std::shared_ptr<ReplyChannel> reply) {
  std::string message = str_or(args, "message");
  std::string title = str_or(args, "title", std::string(kProductName));
  std::string kind = str_or(args, "kind", "info");
  std::string buttons = str_or(args, "buttons", "Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                        : buttons == "Ok" ? GTK_MESSAGE_INFO
                                          : GTK_MESSAGE_QUESTION;
  GtkButtonsType bt = buttons == "YesNo" ? GTK_BUTTONS_YES_NO : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_DESTROY_WITH_PARENT, type, bt,
                                             "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Enter answers yes, as the browser's own confirm does.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), bt == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new std::shared_ptr<ReplyChannel>(std::move(reply)));
  gtk_widget_show(dialog);
}

// Opens a URL with the system's handler: xdg-open with the URL as its one argument, no shell.
Status open_with_system(const std::string& url) {
  if (url.empty() || url[0] == '-') return fail("Not allowed to open url " + url);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  // GLib closes every descriptor above 2 in the child and reaps it.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "cannot start xdg-open";
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

// ---- shell functions -----------------------------------------------------------------------------

void run_shell_command(const GateDecision& d, std::string_view name, const nlohmann::json& args,
                       std::shared_ptr<ReplyChannel> reply) {
  const std::string& f = d.family;
  const std::string& c = d.command;
  auto not_found = [&] { reply->err(format_text("Command {} not found", {name})); };
  if (f == "event") {
    if (c == "listen" || c == "unlisten") return reply->ok("null");  // listeners live in the page
    if (c == "emit" || c == "emit_to") {
      std::string event = str_or(args, "event");
      if (event.empty()) return reply->err("event name must not be empty");
      nlohmann::json payload = args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json();
      emit_to_page(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return reply->ok("null");
    }
  } else if (f == "app") {
    if (c == "version") return reply->ok(nlohmann::json(g_shell->ctx.version).dump());
    if (c == "name") return reply->ok(nlohmann::json(g_shell->ctx.product_name).dump());
    if (c == "identifier") return reply->ok(nlohmann::json(g_shell->ctx.identifier).dump());
  } else if (f == "dialog") {
    if (c == "open") return file_dialog(args, false, std::move(reply));
    if (c == "save") return file_dialog(args, true, std::move(reply));
    if (c == "message") return message_dialog(args, std::move(reply));
  } else if (f == "opener") {
    if (c == "open_url") {
      std::string url = str_or(args, "url");
      if (!url_in_scope(g_shell->ctx.access->scope_entries_for("opener"), url))
        return reply->err("Not allowed to open url " + url);
      auto st = open_with_system(url);
      return st ? reply->ok("null") : reply->err(st.error());
    }
  }
  // Shell functions the page never uses are granted but not provided.
  not_found();
}

// ---- the request channel -------------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Shell& s = *g_shell;
  auto refuse = [&](const char* text) {
    webkit_script_message_reply_return_error_message(reply, text);
    return TRUE;
  };
  nlohmann::json msg;
  {
    char* json = jsc_value_to_json(value, 0);
    if (!json) return refuse("malformed request");
    auto parsed = parse_json_bounded(json);
    g_free(json);
    if (!parsed) return refuse("malformed request");
    msg = std::move(*parsed);
  }
  if (!msg.is_object() || !msg.contains("k") || !msg["k"].is_string() || !msg.contains("t") || !msg["t"].is_string())
    return refuse("malformed request");
  // Only the top frame of our own page knows the key, and only a page from our origin may call.
  if (!net::constant_time_equal(msg["k"].get<std::string>(), s.key) || !is_page_uri(s.committed_uri))
    return refuse("request refused");

  std::string type = msg["t"].get<std::string>();
  if (type == "ready") {
    s.outbound->set_ready(true);
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  if (type != "invoke" || !msg.contains("c") || !msg["c"].is_string()) return refuse("malformed request");

  std::uint64_t id = s.next_reply++;
  s.replies[id] = PendingReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  auto channel = std::make_shared<ReplyChannel>(s.outbound.get(), id);

  std::string name = msg["c"].get<std::string>();
  nlohmann::json args = msg.contains("a") ? msg["a"] : nlohmann::json::object();
  RequestOrigin origin{"main", "main", true, s.committed_uri};

  // Test runs only: a restart asked for from a worker thread, as the catalogue move does.
  // The new process inherits the environment, so the marker keeps it from restarting again.
  if (s.probe_script && name == "__probe_restart__") {
    if (std::getenv("ARDENO_SHELL_PROBE_RESTARTED")) {
      channel->err("restarted once already");
    } else {
      ::setenv("ARDENO_SHELL_PROBE_RESTARTED", "1", 1);
      std::thread([] { restart_app(); }).detach();
    }
    return TRUE;
  }

  GateDecision d = gate_request(*s.ctx.access, name, origin);
  switch (d.route) {
    case GateDecision::Route::refused:
      channel->err(d.error);
      break;
    case GateDecision::Route::shell_command:
      run_shell_command(d, name, args, channel);
      break;
    case GateDecision::Route::own_command: {
      PageRequest req{name, std::move(args), "main", "main", std::move(d.entries), channel};
      if (!on_invoke(std::move(req)) && !channel->answered())
        channel->err(format_text("Command {} not found", {name}));
      break;
    }
  }
  return TRUE;
}

// ---- the page scheme ---------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageFile> file;
  if (is_page_uri(uri) || uri == kPageOrigin) file = lookup_page(path ? path : "/");
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = file->bytes.size();
  auto* heap = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // WebKit takes the MIME type alone here; the charset travels in the header.
  std::string mime = file->content_type.substr(0, file->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation lock -------------------------------------------------------------------------

bool opens_with_system(std::string_view uri) {
  return url_in_scope(g_shell->ctx.access->scope_entries_for("opener"), uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window; a link the user clicked goes to the system instead.
  if (webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      opens_with_system(uri))
    (void)open_with_system(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) {
    g_shell->outbound->set_ready(false);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    g_shell->committed_uri = uri ? uri : "";
  }
}

// ---- menu bar ----------------------------------------------------------------------------------

std::string gtk_mnemonic(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '&') out += '_';
    else if (c == '_') out += "__";
    else out += c;
  }
  return out;
}

bool to_gtk_accel(const Accelerator& a, guint* key, GdkModifierType* mods) {
  int m = 0;
  if (a.ctrl) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  *mods = static_cast<GdkModifierType>(m);
  if (a.key.size() == 1) {
    *key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(a.key[0])));
  } else {
    *key = GDK_KEY_F1 + static_cast<guint>(std::atoi(a.key.c_str() + 1) - 1);
  }
  return *key != 0;
}

gboolean emit_menu_action(gpointer data) {
  auto* id = static_cast<std::string*>(data);
  // The id as a JSON string; a failure to deliver is not reported anywhere.
  emit_to_page("menu-action", nlohmann::json(*id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  delete id;
  return G_SOURCE_REMOVE;
}

void on_own_item(GtkMenuItem*, gpointer data) {
  // Posted to the loop, not handled inside the menu's own processing.
  g_idle_add(emit_menu_action, new std::string(*static_cast<std::string*>(data)));
}

void on_standard_item(GtkMenuItem*, gpointer data) {
  auto kind = static_cast<MenuEntryKind>(GPOINTER_TO_INT(data));
  Shell& s = *g_shell;
  const char* editing = nullptr;
  switch (kind) {
    case MenuEntryKind::undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuEntryKind::redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuEntryKind::cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuEntryKind::copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuEntryKind::paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuEntryKind::select_all: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case MenuEntryKind::minimize: gtk_window_iconify(GTK_WINDOW(s.window)); return;
    case MenuEntryKind::maximize: gtk_window_maximize(GTK_WINDOW(s.window)); return;
    case MenuEntryKind::fullscreen:
      if (s.fullscreen) gtk_window_unfullscreen(GTK_WINDOW(s.window));
      else gtk_window_fullscreen(GTK_WINDOW(s.window));
      return;
    case MenuEntryKind::quit:
      s.exit_code = 0;
      gtk_main_quit();
      return;
    default: return;
  }
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  webkit_web_view_execute_editing_command(s.view, editing);
}

GtkWidget* build_app_menu(const std::vector<Menu>& model, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& menu : model) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(gtk_mnemonic(menu.title).c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    for (const MenuEntry& e : menu.entries) {
      if (e.kind == MenuEntryKind::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = e.kind == MenuEntryKind::own ? gtk_menu_item_new_with_label(e.label.c_str())
                                                     : gtk_menu_item_new_with_mnemonic(gtk_mnemonic(e.label).c_str());
      if (e.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        if (to_gtk_accel(*e.accelerator, &key, &mods)) {
          if (e.accelerator_bound)
            gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
          else
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
        }
      }
      if (e.kind == MenuEntryKind::own) {
        auto* id = new std::string(e.id);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_own_item), id,
                              [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
      } else {
        g_signal_connect(item, "activate", G_CALLBACK(on_standard_item), GINT_TO_POINTER(static_cast<int>(e.kind)));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// The setup step: runs once, right after the window exists.
void setup_app(Shell& s) {
  GtkWidget* bar = build_app_menu(app_menu_model(), s.accel);
  gtk_box_pack_start(GTK_BOX(s.box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(s.box), bar, 0);
  gtk_widget_show_all(bar);
}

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

std::string invoke_key_script(const std::string& key) {
  std::string script = kPageInterfaceScript;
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
  std::string interface_script = invoke_key_script(s.key);
  WebKitUserScript* script =
      webkit_user_script_new(interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (s.probe_script) {
    WebKitUserScript* probe = webkit_user_script_new(s.probe_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, page_only, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                        nullptr));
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
  Result<AppContext> result = fail("not run");
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_app_context();
  return nullptr;
}

AppContext build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  ContextJob job;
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

void restart_app() {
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
  g_main_thread = pthread_self();
  LaunchInfo launch = capture_launch(argc, argv);

  // 1. The catalogue before anything of the shell exists.
  if (auto st = db::init(); !st) die("FATAL: failed to init SQLite: " + st.error(), 1);

  // 2-7. The shell and what it is configured with.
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

  // 8. The configuration, on its own thread with a large stack.
  shell->ctx = build_context_on_own_thread();

  // 9. The window system, the window, then the setup step.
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
