// The page scheme, answered only from the page files stored in the program, and the navigation lock
// that keeps the window on them.
#include "pagefiles/pagefiles.hpp"
#include "shell/gtk/app_int.hpp"

namespace ardeno::shell::detail {

// ---- the page scheme ---------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<pagefiles::PageFile> file;
  if (is_page_uri(uri) || uri == kPageOrigin) file = pagefiles::lookup(path ? path : "/");
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A page's own policy admits the scripts the window places into it.
  if (file->content_type.starts_with("text/html"))
    file->bytes = with_script_hashes(std::move(file->bytes), g_shell->ctx.script_hashes.for_page(path ? path : "/"));
  gsize size = file->bytes.size();
  auto* heap = new std::string(std::move(file->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // WebKit takes the MIME type alone here; the charset travels in the header.
  const std::string content_type(file->content_type);
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

namespace {

// ---- navigation lock -------------------------------------------------------------------------

bool opens_with_system(std::string_view uri) {
  return url_in_scope(g_shell->ctx.access->scope_entries_for("opener"), uri);
}

}  // namespace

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
    open_link(uri);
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

}  // namespace ardeno::shell::detail
