// The request channel: page requests in (checked against the key and the committed page, then the
// access gate), and replies and events out through the one ordered outbound queue.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "net/net.hpp"
#include "shell/gtk/app_int.hpp"

namespace ardeno::shell {
namespace detail {
namespace {

// A page message comes in through on_script_message, which checks it, stores WebKit's reply object
// in g_shell->replies under a fresh id and gives the command code a ReplyChannel carrying that id.
// An answer from the channel, like an event from emit_to_page, becomes an item in the outbound
// queue. wake_outbound schedules a drain on the main loop, and deliver then turns each item into a
// WebKit call, finding the stored reply by its id. Command code can thus answer long after the
// message handler has returned, without touching WebKit itself.
void deliver(const OutboundQueue::Item& item) {
  Shell& s = *g_shell;
  if (const auto* r = std::get_if<OutboundQueue::Reply>(&item)) {
    auto it = s.replies.find(r->id);
    if (it == s.replies.end()) return;
    // The entry is erased before WebKit is called, so an id is spent once and a second reply for
    // it stops at the lookup above.
    PendingReply p = it->second;
    s.replies.erase(it);
    std::string envelope;
    if (r->ok) {
      // The body is spliced in unquoted, so it must already be JSON text: a body of 5 gives
      // {"ok":true,"v":5}, and an empty one gives null.
      envelope = "{\"ok\":true,\"v\":" + (r->body.empty() ? std::string("null") : r->body) + "}";
    } else {
      // Error bodies are plain text, so they are quoted and escaped here; the replace handler
      // substitutes invalid UTF-8 where dump would otherwise throw.
      envelope = "{\"ok\":false,\"e\":" +
                 nlohmann::json(r->body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    }
    JSCValue* value = jsc_value_new_string(p.context, envelope.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
    // These two calls give back the references on_script_message took when it stored the entry.
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
    return;
  }
  const auto& e = std::get<OutboundQueue::Event>(item);
  // An event needs the view to run its script, so without one it is dropped; a reply needs just
  // its stored context.
  if (!s.view) return;
  std::string script = event_script(e.name, e.payload_json);
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean drain_outbound(gpointer) {
  if (g_shell && g_shell->outbound) g_shell->outbound->drain(deliver);
  return G_SOURCE_REMOVE;
}

}  // namespace

// g_idle_add_full may be called from any thread, which moves the drain to the main loop. Default
// priority keeps it from waiting behind redraws, as an ordinary idle callback would.
void wake_outbound() { g_idle_add_full(G_PRIORITY_DEFAULT, drain_outbound, nullptr, nullptr); }

}  // namespace detail

// The exchange lets the first answer through, whether ok or err, and drops later ones silently.
// The argument must be JSON text, since deliver does not quote it.
void ReplyChannel::ok(std::string json) {
  if (used_.exchange(true)) return;
  queue_->push_reply(id_, true, std::move(json));
}

void ReplyChannel::err(std::string text) {
  if (used_.exchange(true)) return;
  queue_->push_reply(id_, false, std::move(text));
}

// Returns once the event is queued, not when the page has seen it. The name is copied because the
// queued item can outlive the caller's view.
void emit_to_page(std::string_view name, std::string payload_json) {
  using detail::g_shell;
  if (g_shell && g_shell->outbound) g_shell->outbound->push_event(std::string(name), std::move(payload_json));
}

namespace detail {
namespace {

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
      // A missing payload becomes a default json value, which dumps as null, so the page still
      // gets valid JSON.
      nlohmann::json payload = args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json();
      emit_to_page(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return reply->ok("null");
    }
  } else if (f == "app") {
    if (c == "version") return reply->ok(nlohmann::json(g_shell->ctx.version).dump());
    if (c == "name") return reply->ok(nlohmann::json(g_shell->ctx.product_name).dump());
    if (c == "identifier") return reply->ok(nlohmann::json(g_shell->ctx.identifier).dump());
  } else if (f == "dialog") {
    // The dialog calls return at once and answer when the user responds. Returning here also
    // matters because not_found holds reply by reference, and reply is empty after the move.
    if (c == "open") return file_dialog(args, false, std::move(reply));
    if (c == "save") return file_dialog(args, true, std::move(reply));
    if (c == "message") return message_dialog(args, std::move(reply));
  } else if (f == "opener") {
    if (c == "open_url") {
      std::string url = str_or(args, "url");
      if (!url_in_scope(g_shell->ctx.access->scope_entries_for("opener"), url))
        return reply->err("Not allowed to open url " + url);
      return open_link(std::move(url), std::move(reply));
    }
  }
  // Shell functions the page never uses are granted but not provided.
  not_found();
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Shell& s = *g_shell;
  // Rejects the page's promise directly, before any id exists. Later failures go through the
  // channel instead and resolve the promise with an "ok":false envelope.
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
  // The type checks come first because get<std::string>() throws on a value that is not a string.
  if (!msg.is_object() || !msg.contains("k") || !msg["k"].is_string() || !msg.contains("t") || !msg["t"].is_string())
    return refuse("malformed request");
  // Only the top frame of our own page knows the key, and only a page from our origin may call.
  if (!net::constant_time_equal(msg["k"].get<std::string>(), s.key) || !is_page_uri(s.committed_uri))
    return refuse("request refused");

  std::string type = msg["t"].get<std::string>();
  if (type == "ready") {
    // Pairs with on_load_changed, which clears the flag when a load starts, so each new page has
    // to report ready again. The answer is a bare null, sent directly with no envelope.
    s.outbound->set_ready(true);
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  if (type != "invoke" || !msg.contains("c") || !msg["c"].is_string()) return refuse("malformed request");

  std::uint64_t id = s.next_reply++;
  // Both references keep the reply and its context alive after this handler returns, until deliver
  // releases them.
  s.replies[id] = PendingReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The channel gets a raw queue pointer, so the queue must outlive every channel.
  auto channel = std::make_shared<ReplyChannel>(s.outbound.get(), id);

  std::string name = msg["c"].get<std::string>();
  nlohmann::json args = msg.contains("a") ? msg["a"] : nlohmann::json::object();
  // The origin is built from the shell's own state, not from fields in the message, so a page
  // cannot name a different one for the gate.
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
      // name is copied, not moved, because the not-found text below still needs it; channel is
      // copied so that answered() can be asked afterwards.
      PageRequest req{name, std::move(args), "main", "main", std::move(d.entries), channel};
      if (!on_invoke(std::move(req)) && !channel->answered())
        channel->err(format_text("Command {} not found", {name}));
      break;
    }
  }
  return TRUE;
}

}  // namespace detail
}  // namespace ardeno::shell
