/*
 * Serves the page files, the bridge commands and an event stream over loopback HTTP, one thread
 * per connection. Each request passes the Host, Origin and token checks in handle, which picks the
 * route. Commands are posted to a single dispatcher thread while the connection thread waits on a
 * future for the reply; events travel from the outbox into per-listener queues that the /events
 * threads drain. listeners_mutex guards the listeners and held events, test_mutex the dialog
 * answers and the call log. listen must succeed before serve, because it supplies the socket, the
 * accepted Host and Origin values and the restart port.
 */
#include "devhost/devhost.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/bridge.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "devhost/http_int.hpp"
#include "devhost/page_files_int.hpp"
#include "net/net.hpp"
#include "site/server.hpp"

namespace ardeno::devhost {

namespace {

using bridge::json;
using ardeno::ojson;

constexpr net::AcceptLimits kAcceptLimits{128, 96};
constexpr auto kKeepAliveIdle = std::chrono::milliseconds(60000);
constexpr auto kEventsPing = std::chrono::milliseconds(15000);
// A listener that stops reading must not hold up the events of others; it is dropped when its queue
// is full, and each blocked write of its own thread gives up after a while.
constexpr auto kEventsSendTimeout = std::chrono::milliseconds(5000);
// A listener's queue is dropped whole at these limits, while the held queue below keeps going by
// discarding its oldest events.
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kMaxQueuedEventBytes = 4u << 20;
constexpr std::size_t kMaxHeldEvents = 10000;
constexpr std::size_t kMaxHeldEventBytes = 16u << 20;
// The call log is for tests that ask for it, and even then it must not grow without end.
constexpr std::size_t kMaxLoggedCalls = 1000;
constexpr std::size_t kMaxLoggedBytes = 4u << 20;

// On success r.text is already JSON and is pasted in unquoted, so text 42 gives
// {"ok":true,"v":42}. On failure it is plain text and has to be quoted and escaped; the replace
// handler turns invalid UTF-8 into a replacement character where dump would otherwise throw.
std::string envelope(const bridge::Reply& r) {
  if (r.ok) return "{\"ok\":true,\"v\":" + r.text + "}";
  return "{\"ok\":false,\"e\":" + json(r.text).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

// Runs every command on one thread, one after another, as the window's thread does.
class Dispatcher {
 public:
  Dispatcher() : thread_([this] { run(); }) {}
  // Jobs already queued still run before the join returns, since run leaves only once the queue is
  // empty. Whatever those jobs refer to must therefore outlive the dispatcher.
  ~Dispatcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate covers a post or a stop that came before the wait began, and spurious
      // wake-ups.
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The job runs unlocked so that other threads, and the job itself, can post meanwhile. It
      // must not throw: nothing here catches it, and an exception leaving a thread function ends
      // the process.
      lock.unlock();
      fn();
      // Destroys the job's captures while the mutex is free. Left to the end of the loop body they
      // would be destroyed under the lock, and a destructor that posts would deadlock.
      fn = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition variable, the queue and the flag exist before
  // the thread starts using them.
  std::thread thread_;
};

class ExecRestarter : public bridge::Restarter {
 public:
  ExecRestarter(std::vector<std::string> argv, std::string token) : argv_(std::move(argv)), token_(std::move(token)) {}
  void set_port(std::uint16_t p) { port_ = p; }

  // Replaces the process image and does not return: if execv fails, the process exits. set_port
  // must have run first, otherwise the new process is told port 0.
  void restart() override {
    // Same program, same arguments, but pinned to the port and token the page already knows.
    std::vector<std::string> args;
    // This is only the name the new process sees as argv[0]; the program executed is
    // /proc/self/exe, so the fallback need not be a real path.
    args.push_back(argv_.empty() ? std::string("ardeno-dev") : argv_[0]);
    for (std::size_t i = 1; i < argv_.size(); ++i) {
      // Both spellings of an earlier port are removed before the real one is appended. With port
      // 5000 bound, "--port 0 --x" becomes "--x --port 5000".
      if (argv_[i] == "--port" && i + 1 < argv_.size()) {
        ++i;
        continue;
      }
      if (argv_[i].starts_with("--port=")) continue;
      args.push_back(argv_[i]);
    }
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    std::vector<char*> raw;
    // The pointers refer into the strings of args, so args must not change from here on; the list
    // ends with the null that execv requires.
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::setenv("ARDENO_DEV_TOKEN", token_.c_str(), 1);
    // execv discards unflushed stdio buffers, so pending output has to be written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Every descriptor is close-on-exec, so the listening socket is free for the new process.
    ::execv("/proc/self/exe", raw.data());
    std::fprintf(stderr, "restart failed: %s\n", os_error_text(errno).c_str());
    std::fflush(stderr);
    ::_exit(0);
  }

 private:
  std::vector<std::string> argv_;
  std::string token_;
  std::uint16_t port_ = 0;
};

}  // namespace

struct DevHost::Impl {
  Options opts;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string host_value;
  std::string origin_value;

  // Listeners of /events. Delivery only queues (never writes to a socket), so neither other
  // listeners nor command replies, which leave through the same outbox, wait for a slow reader.
  struct Listener {
    // Created and closed by the listener's connection thread; the other fields are guarded by
    // listeners_mutex.
    int wake = -1;  // eventfd: something was queued, or the listener was dropped
    std::deque<std::string> queue;
    std::size_t bytes = 0;
    bool dropped = false;
  };
  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::deque<std::string> held;  // events emitted while nobody listened
  std::size_t held_bytes = 0;

  std::shared_ptr<bridge::Outbox> outbox;
  std::shared_ptr<ExecRestarter> restarter;
  bridge::App app;
  // Declared after app and outbox, so it is destroyed before them and the jobs it finishes while
  // stopping still find both alive.
  std::unique_ptr<Dispatcher> dispatcher;

  std::mutex test_mutex;
  std::deque<json> open_answers;
  std::deque<json> confirm_answers;
  bool record_calls = false;
  std::deque<std::string> calls;  // each entry the JSON text of {"cmd": ..., "args": ...}
  std::size_t call_bytes = 0;

  // The outbox callback keeps this pointer, so an Impl must stay at one address; DevHost holds it
  // through a unique_ptr.
  explicit Impl(Options o) : opts(std::move(o)) {
    restarter = std::make_shared<ExecRestarter>(opts.argv, opts.token);
    outbox = std::make_shared<bridge::Outbox>(
        [this](const std::string& name, const std::string& payload) { deliver_event(name, payload); });
    app.events = outbox;
    app.restarter = restarter;
    dispatcher = std::make_unique<Dispatcher>();
  }

  // ---- events ---------------------------------------------------------------------------------

  static std::string sse_block(const std::string& name, const std::string& payload) {
    return "event: " + name + "\ndata: " + payload + "\n\n";
  }

  // Adds one to the eventfd counter, so several wakes before a read merge into one. The result is
  // ignored because a full counter is already readable.
  static void wake(const Listener& l) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(l.wake, &one, sizeof one);
  }

  void deliver_event(const std::string& name, const std::string& payload) {
    std::string block = sse_block(name, payload);
    std::lock_guard lock(listeners_mutex);
    bool any = false;
    for (auto& l : listeners) {
      if (l->dropped) continue;
      // Bytes count only what the thread has not yet taken. With 4,194,000 bytes queued, a
      // 500-byte block would make 4,194,500, above the limit of 4,194,304, and the listener is
      // dropped.
      if (l->queue.size() >= kMaxQueuedEvents || l->bytes + block.size() > kMaxQueuedEventBytes) {
        l->dropped = true;  // it has stopped reading; its thread ends the stream
      } else {
        l->bytes += block.size();
        l->queue.push_back(block);
        any = true;
      }
      // A dropped listener is woken too, otherwise its thread would notice the flag only after the
      // next ping interval.
      wake(*l);
    }
    // Also true when the only listeners were dropped just now or earlier; the event then waits for
    // the next one to connect.
    if (!any) {
      // Oldest events go first until the new one fits. The empty check ends the loop for a block
      // larger than the whole limit, which is then held alone.
      while (!held.empty() && (held.size() >= kMaxHeldEvents || held_bytes + block.size() > kMaxHeldEventBytes)) {
        held_bytes -= held.front().size();
        held.pop_front();
      }
      // The size has to be added before the move below empties the block.
      held_bytes += block.size();
      held.push_back(std::move(block));
    }
  }

  // Runs on the listener's own connection thread: writes what its queue holds, pings when quiet, and
  // ends when the peer leaves, a write fails or the listener was dropped.
  void serve_events(Connection& c) {
    auto me = std::make_shared<Listener>();
    me->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (me->wake < 0) {
      c.respond(503, "text/plain; charset=utf-8", "no event stream available\n", false);
      return;
    }
    net::set_send_timeout(c.fd(), kEventsSendTimeout);
    {
      // Taking the held events and registering happen under one lock. Between two separate locks,
      // a new event could land in held again and miss this listener.
      std::lock_guard lock(listeners_mutex);
      me->queue.swap(held);
      me->bytes = held_bytes;
      held_bytes = 0;
      listeners.push_back(me);
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
    // The stream has no Content-Length, so its end is the closing of the connection. Lines that
    // start with a colon are comments, which event stream clients skip.
    bool open = c.write_all(head + ": connected\n\n");
    while (open) {
      std::deque<std::string> out;
      {
        // The queue is swapped out under the lock and written without it, so a slow peer never
        // blocks deliver_event. Being dropped discards whatever was still queued.
        std::lock_guard lock(listeners_mutex);
        if (me->dropped) break;
        out.swap(me->queue);
        me->bytes = 0;
      }
      for (const auto& block : out)
        if (!(open = c.write_all(block))) break;
      if (!open) break;
      // An event queued after the swap is not missed: its wake leaves the eventfd readable, so
      // this poll returns at once.
      pollfd p[2] = {{c.fd(), POLLIN | POLLRDHUP, 0}, {me->wake, POLLIN, 0}};
      int r = net::poll_for(p, 2, kEventsPing);
      if (r < 0) break;
      if (r == 0) {
        open = c.write_all(": ping\n\n");
        continue;
      }
      // The counter is reset before the queue is taken on the next round. In the reverse order, a
      // wake arriving in between could be cleared with its event still waiting.
      if (p[1].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(me->wake, &count, sizeof count);
      }
      if (p[0].revents) {
        char tmp[512];
        // Zero bytes means the peer closed its side. EAGAIN and EINTR only mean there is nothing
        // to read now, so the stream goes on.
        ssize_t n = ::recv(c.fd(), tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        // A client has nothing to say on this stream; what it sends is ignored.
      }
    }
    {
      // Once erased under the lock, deliver_event can no longer reach this listener, so the
      // eventfd can be closed without a later write hitting a reused descriptor number.
      std::lock_guard lock(listeners_mutex);
      std::erase(listeners, me);
    }
    ::close(me->wake);
  }

  // ---- requests -------------------------------------------------------------------------------

  bool authorised(const HttpRequest& r) const {
    if (auto a = r.header("authorization")) {
      std::string_view v = *a;
      if (v.starts_with("Bearer ")) return net::constant_time_equal(v.substr(7), opts.token);
      return false;
    }
    if (auto q = r.query_param("token")) return net::constant_time_equal(*q, opts.token);
    return false;
  }

  void log_call(const std::string& cmd, const json& args) {
    std::lock_guard lock(test_mutex);
    if (!record_calls) return;
    std::string entry = json{{"cmd", cmd}, {"args", args}}.dump(-1, ' ', false, json::error_handler_t::replace);
    // The replacement entry is built from the old one's size before it is overwritten, so
    // omitted_bytes counts the full JSON text, command name included.
    if (entry.size() > kMaxLoggedBytes) {
      // Too large to keep: the call is still seen, with the size of what it carried.
      entry = json{{"cmd", cmd}, {"args", nullptr}, {"omitted_bytes", entry.size()}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
    }
    while (!calls.empty() && (calls.size() >= kMaxLoggedCalls || call_bytes + entry.size() > kMaxLoggedBytes)) {
      call_bytes -= calls.front().size();
      calls.pop_front();
    }
    call_bytes += entry.size();
    calls.push_back(std::move(entry));
  }

  // Waits for a reply while watching the peer: a client that gave up frees its connection thread.
  std::optional<bridge::Reply> await(Connection& c, std::future<bridge::Reply>& fut) {
    while (fut.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
      if (c.peer_closed()) return std::nullopt;
    return fut.get();
  }

  bool serve_ipc(Connection& c, const HttpRequest& r, const std::string& name) {
    bridge::Payload payload;
    auto ctype = r.header("content-type");
    if (ctype && ascii_lower(*ctype).starts_with("application/octet-stream")) {
      payload = bridge::Payload::of_bytes(r.body);
      log_call(name, json(nullptr));
    } else {
      json v;  // an empty body carries no arguments
      if (!r.body.empty()) {
        auto parsed = parse_json_bounded(r.body);
        if (!parsed) return c.respond(400, "text/plain; charset=utf-8", parsed.error() + "\n", r.keep_alive);
        v = std::move(*parsed);
      }
      log_call(name, v);
      payload = bridge::Payload::of_json(std::move(v));
    }

    // Shared because std::promise cannot be copied, and because the reply may arrive after this
    // function has returned for a peer that left.
    auto promise = std::make_shared<std::promise<bridge::Reply>>();
    auto fut = promise->get_future();
    bridge::ReplyHandle reply = outbox->reply_handle([promise](bridge::Reply rep) { promise->set_value(std::move(rep)); });
    dispatcher->post([this, name, payload = std::move(payload), reply]() mutable {
      bridge::Request req{name, std::move(payload), reply, app};
      // False means no route took the command, so it is answered here; without a reply the client
      // would wait until it gave up.
      if (!bridge::route_command(std::move(req))) reply.send(bridge::reply_error(bridge::not_found_text(name)));
    });
    auto rep = await(c, fut);
    if (!rep) return false;
    // A command that fails still gets status 200; the envelope's ok field carries the outcome.
    return c.respond(200, "application/json", envelope(*rep), r.keep_alive);
  }

  static Result<json> body_json(const HttpRequest& r) {
    if (r.body.empty()) return json(nullptr);
    return parse_json_bounded(r.body);
  }

  bool serve_shell(Connection& c, const HttpRequest& r, const std::string& fn) {
    auto args = body_json(r);
    if (!args) return c.respond(400, "text/plain; charset=utf-8", args.error() + "\n", r.keep_alive);
    // Logged before the name is checked, so unknown functions appear too. log_call takes and
    // releases test_mutex itself, so it must not be called with that mutex held.
    log_call("shell:" + fn, *args);
    bridge::Reply rep;
    if (fn == "version") {
      rep = bridge::reply_value(ojson(ARDENO_VERSION));
    } else if (fn == "dialog_open" || fn == "dialog_confirm") {
      std::lock_guard lock(test_mutex);
      auto& q = fn == "dialog_open" ? open_answers : confirm_answers;
      json answer = fn == "dialog_open" ? json(nullptr) : json(false);  // cancelled / "no" when nothing queued
      if (!q.empty()) {
        answer = std::move(q.front());
        q.pop_front();
      }
      rep = bridge::Reply{true, answer.dump(-1, ' ', false, json::error_handler_t::replace)};
    } else if (fn == "dialog_message" || fn == "opener_open") {
      rep = bridge::reply_value(ojson(nullptr));
    } else {
      return c.respond(404, "text/plain; charset=utf-8", "no such shell function\n", r.keep_alive);
    }
    return c.respond(200, "application/json", envelope(rep), r.keep_alive);
  }

  bool serve_test(Connection& c, const HttpRequest& r) {
    const auto ok = [&](const json& v) {
      return c.respond(200, "application/json", "{\"ok\":true,\"v\":" + v.dump() + "}", r.keep_alive);
    };
    const auto bad = [&](std::string_view why) {
      return c.respond(400, "text/plain; charset=utf-8", std::string(why) + "\n", r.keep_alive);
    };
    if (r.method == "GET" && r.path == "/__test/calls") {
      std::string list = "[";
      {
        // Entries are already JSON text and are joined as they are. The lock ends before the
        // response is written, so a slow client does not hold up logging.
        std::lock_guard lock(test_mutex);
        for (const auto& entry : calls) {
          if (list.size() > 1) list += ',';
          list += entry;
        }
      }
      list += ']';
      return c.respond(200, "application/json", "{\"ok\":true,\"v\":" + list + "}", r.keep_alive);
    }
    if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
    auto parsed = body_json(r);
    if (!parsed) return bad(parsed.error());
    const json& body = *parsed;
    if (r.path == "/__test/emit") {
      // The payload goes out with its keys in the order the test wrote them.
      auto ordered = parse_ordered_json_bounded(r.body);
      if (!ordered) return bad(ordered.error());
      ojson& ev = *ordered;
      if (!ev.is_object() || !ev.contains("event") || !ev["event"].is_string()) return bad("need {\"event\": name}");
      outbox->emit(ev["event"].get<std::string>(), ev.value("payload", ojson(nullptr)));
      outbox->flush();  // the caller may read /events as soon as this answers
      return ok(json(nullptr));
    }
    if (r.path == "/__test/dialog") {
      if (!body.is_object() || !body.contains("kind")) return bad("need {\"kind\": ..., \"answer\": ...}");
      std::string kind = body.value("kind", "");
      std::lock_guard lock(test_mutex);
      if (kind == "open") open_answers.push_back(body.value("answer", json(nullptr)));
      else if (kind == "confirm") confirm_answers.push_back(body.value("answer", json(false)));
      else return bad("kind is open or confirm");
      return ok(json(nullptr));
    }
    if (r.path == "/__test/calls/record") {
      std::lock_guard lock(test_mutex);
      // Anything but an object with an "on" key switches recording on. Switching it off keeps the
      // calls already logged.
      record_calls = !body.is_object() || body.value("on", true);
      return ok(json(nullptr));
    }
    if (r.path == "/__test/calls/clear") {
      std::lock_guard lock(test_mutex);
      calls.clear();
      call_bytes = 0;
      return ok(json(nullptr));
    }
    if (r.path == "/__test/restart") {
      // The answer goes out first, and the 100 ms pause gives it time to leave before exec closes
      // the socket. The thread holds its own reference to the restarter and none to this object.
      bool sent = ok(json(nullptr));
      std::thread([rs = restarter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rs->restart();
      }).detach();
      return sent;
    }
    return c.respond(404, "text/plain; charset=utf-8", "no such test control\n", r.keep_alive);
  }

  // Answers one request; false closes the connection.
  bool handle(Connection& c, const HttpRequest& r) {
    auto host = r.header("host");
    auto origin = r.header("origin");
    // A second Host could name another server to a proxy in front of us; only one, ours, is accepted.
    auto hosts = std::ranges::count_if(r.headers, [](const auto& h) { return h.first == "host"; });
    // The count is tested first, so host is dereferenced only when the header exists. Matching is
    // exact: for port 8080, "localhost:8080" is refused. A missing Origin is accepted, as plain
    // navigation and many non-browser clients send none.
    if (hosts != 1 || *host != host_value || (origin && *origin != origin_value)) {
      c.respond(403, "text/plain; charset=utf-8", "forbidden\n", false);
      return false;
    }
    const std::string& path = r.path;
    // Page files stay outside the token check, so the browser can load the page and its resources
    // by plain GET.
    bool guarded = path.starts_with("/ipc/") || path == "/events" || path.starts_with("/shell/") ||
                   path.starts_with("/__test/");
    if (guarded && !authorised(r))
      return c.respond(401, "text/plain; charset=utf-8", "missing or wrong token\n", r.keep_alive) && r.keep_alive;

    if (path.starts_with("/ipc/")) {
      if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
      return serve_ipc(c, r, path.substr(5)) && r.keep_alive;
    }
    if (path == "/events") {
      if (r.method != "GET") return c.respond(405, "text/plain; charset=utf-8", "GET only\n", false) && false;
      serve_events(c);
      return false;
    }
    if (path.starts_with("/shell/")) {
      if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
      return serve_shell(c, r, path.substr(7)) && r.keep_alive;
    }
    if (path.starts_with("/__test/")) return serve_test(c, r) && r.keep_alive;

    if (r.method != "GET")
      return c.respond(405, "text/plain; charset=utf-8", "GET only\n", r.keep_alive) && r.keep_alive;
    auto file = page_file(path);
    if (!file) return c.respond(404, "text/plain; charset=utf-8", "not found\n", r.keep_alive) && r.keep_alive;
    return c.respond(200, file->content_type, file->body, r.keep_alive) && r.keep_alive;
  }

  void serve_connection(net::Connection& nc) {
    // Turns off the batching of small writes, which could delay short replies and events.
    int one = 1;
    ::setsockopt(nc.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection c(nc);
    HttpRequest req;
    ReadError err;
    // The first request is due soon after the connection opens; later ones may wait for the page.
    net::Clock::time_point first_byte_by = nc.accepted_at() + kHeadTimeout;
    for (;;) {
      if (!c.read_request(req, err, first_byte_by)) {
        // A zero status means there is nothing to tell the peer, and the connection just ends.
        if (err.status) c.respond(err.status, "text/plain; charset=utf-8", err.text + "\n", false);
        return;
      }
      // An exception from a handler ends this connection with a 500 instead of leaving the
      // connection thread's function.
      try {
        if (!handle(c, req)) return;
      } catch (const std::exception& e) {
        c.respond(500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", false);
        return;
      }
      // The idle time starts after the answer is finished, so a long command does not use up the
      // next request's wait.
      first_byte_by = net::Clock::now() + kKeepAliveIdle;
    }
  }
};

DevHost::DevHost(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
DevHost::~DevHost() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

Result<std::uint16_t> DevHost::listen() {
  auto l = net::listen_loopback(impl_->opts.port, 128);
  if (!l) return fail("bind 127.0.0.1:" + std::to_string(impl_->opts.port), l.error());
  impl_->listen_fd = l->fd;
  impl_->port = l->port;
  // Built from the port actually bound, since the requested one may be 0. handle compares each
  // request with these two strings.
  impl_->host_value = "127.0.0.1:" + std::to_string(impl_->port);
  impl_->origin_value = "http://" + impl_->host_value;
  // Videos and PDFs stream from the local media server to pages of this origin.
  site::set_page_origin(impl_->origin_value);
  impl_->restarter->set_port(impl_->port);
  return impl_->port;
}

void DevHost::serve() {
  Impl* impl = impl_.get();
  net::AcceptLoop loop(impl->listen_fd, kAcceptLimits);
  auto ended = loop.run([impl](net::Connection& c) { impl->serve_connection(c); },
                        [](int fd) {
                          net::send_all(fd, http_response(503, "text/plain; charset=utf-8", "too many connections\n", false));
                        });
  if (!ended) std::fprintf(stderr, "accept: %s\n", ended.error().c_str());
}

}  // namespace ardeno::devhost
