// The loopback host's routes: the checks every request passes, the commands, the shell functions and
// the page files; events and test controls have files of their own.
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
#include "devhost/devhost_int.hpp"
#include "devhost/http_int.hpp"
#include "net/net.hpp"
#include "pagefiles/pagefiles.hpp"
#include "server/server.hpp"

namespace ardeno::devhost {

using detail::ExecRestarter;

namespace {

using bridge::json;
using ardeno::ojson;

constexpr net::AcceptLimits kAcceptLimits{128, 96};
constexpr auto kKeepAliveIdle = std::chrono::milliseconds(60000);

std::string envelope(const bridge::Reply& r) {
  if (r.ok) return "{\"ok\":true,\"v\":" + r.text + "}";
  return "{\"ok\":false,\"e\":" + json(r.text).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

// Runs every command on one thread, one after another, as the window's thread does.
class Dispatcher {
 public:
  Dispatcher() : thread_([this] { run(); }) {}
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
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct DevHost::Impl {
  Options opts;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string host_value;
  std::string origin_value;

  std::shared_ptr<bridge::Outbox> outbox;
  std::shared_ptr<ExecRestarter> restarter;
  bridge::App app;
  std::unique_ptr<Dispatcher> dispatcher;

  detail::EventHub events;
  std::unique_ptr<detail::TestControls> tests;

  explicit Impl(Options o) : opts(std::move(o)) {
    restarter = std::make_shared<ExecRestarter>(opts.argv, opts.token);
    outbox = std::make_shared<bridge::Outbox>(
        [this](const std::string& name, const std::string& payload) { events.deliver(name, payload); });
    app.events = outbox;
    app.restarter = restarter;
    dispatcher = std::make_unique<Dispatcher>();
    tests = std::make_unique<detail::TestControls>(outbox, restarter);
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
      tests->log_call(name, json(nullptr));
    } else {
      json v;  // an empty body carries no arguments
      if (!r.body.empty()) {
        auto parsed = parse_json_bounded(r.body);
        if (!parsed) return c.respond(400, "text/plain; charset=utf-8", parsed.error() + "\n", r.keep_alive);
        v = std::move(*parsed);
      }
      tests->log_call(name, v);
      payload = bridge::Payload::of_json(std::move(v));
    }

    auto promise = std::make_shared<std::promise<bridge::Reply>>();
    auto fut = promise->get_future();
    bridge::ReplyHandle reply = outbox->reply_handle([promise](bridge::Reply rep) { promise->set_value(std::move(rep)); });
    dispatcher->post([this, name, payload = std::move(payload), reply]() mutable {
      bridge::Request req{name, std::move(payload), reply, app};
      if (!bridge::route_command(std::move(req))) reply.send(bridge::reply_error(bridge::not_found_text(name)));
    });
    auto rep = await(c, fut);
    if (!rep) return false;
    return c.respond(200, "application/json", envelope(*rep), r.keep_alive);
  }

  bool serve_shell(Connection& c, const HttpRequest& r, const std::string& fn) {
    auto args = detail::body_json(r);
    if (!args) return c.respond(400, "text/plain; charset=utf-8", args.error() + "\n", r.keep_alive);
    tests->log_call("shell:" + fn, *args);
    bridge::Reply rep;
    if (fn == "version") {
      rep = bridge::reply_value(ojson(ARDENO_VERSION));
    } else if (fn == "dialog_open" || fn == "dialog_confirm") {
      // Cancelled / "no" when nothing is queued.
      const json answer = fn == "dialog_open" ? tests->next_answer("open", json(nullptr))
                                              : tests->next_answer("confirm", json(false));
      rep = bridge::Reply{true, answer.dump(-1, ' ', false, json::error_handler_t::replace)};
    } else if (fn == "dialog_message" || fn == "opener_open") {
      rep = bridge::reply_value(ojson(nullptr));
    } else {
      return c.respond(404, "text/plain; charset=utf-8", "no such shell function\n", r.keep_alive);
    }
    return c.respond(200, "application/json", envelope(rep), r.keep_alive);
  }

  struct Refusal {
    int status;
    std::string_view text;
  };

  // The checks a request passes on its head alone, before a byte of its body is read, so a peer
  // without the token cannot make the host hold a body: our one Host, no foreign Origin, the token
  // where the route needs it; the page files take only a GET without a body.
  std::optional<Refusal> refusal(const HttpRequest& r) const {
    auto host = r.header("host");
    auto origin = r.header("origin");
    // A second Host could name another server to a proxy in front of us; only one, ours, is accepted.
    auto hosts = std::ranges::count_if(r.headers, [](const auto& h) { return h.first == "host"; });
    if (hosts != 1 || *host != host_value || (origin && *origin != origin_value)) return Refusal{403, "forbidden"};
    const std::string& path = r.path;
    if (path.starts_with("/ipc/") || path == "/events" || path.starts_with("/shell/") || path.starts_with("/__test/"))
      return authorised(r) ? std::nullopt : std::optional(Refusal{401, "missing or wrong token"});
    if (r.method != "GET") return Refusal{405, "GET only"};
    if (r.body_length > 0) return Refusal{413, "request body too large"};
    return std::nullopt;
  }

  // Answers one request that passed its checks; false closes the connection.
  bool handle(Connection& c, const HttpRequest& r) {
    const std::string& path = r.path;
    if (path.starts_with("/ipc/")) {
      if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
      return serve_ipc(c, r, path.substr(5)) && r.keep_alive;
    }
    if (path == "/events") {
      if (r.method != "GET") return c.respond(405, "text/plain; charset=utf-8", "GET only\n", false) && false;
      events.serve(c);
      return false;
    }
    if (path.starts_with("/shell/")) {
      if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
      return serve_shell(c, r, path.substr(7)) && r.keep_alive;
    }
    if (path.starts_with("/__test/")) return tests->serve(c, r) && r.keep_alive;

    // The page files stored in the program, served exactly as stored: the page's script finds this
    // host by itself (no shell interface in the window, a token in the address).
    auto file = pagefiles::lookup(path);
    if (!file) return c.respond(404, "text/plain; charset=utf-8", "not found\n", r.keep_alive) && r.keep_alive;
    return c.respond(200, file->content_type, file->bytes, r.keep_alive) && r.keep_alive;
  }

  void serve_connection(net::Connection& nc) {
    int one = 1;
    ::setsockopt(nc.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection c(nc);
    // The first request is due soon after the connection opens; later ones may wait for the page.
    net::Clock::time_point first_byte_by = nc.accepted_at() + kHeadTimeout;
    for (;;) {
      auto read = c.read_head(first_byte_by);
      if (!read) {
        // Whatever followed the head is unread, so the connection cannot go on.
        if (read.error().status) c.respond_and_close(read.error().status, read.error().text, true);
        return;
      }
      HttpRequest& req = *read;
      if (auto no = refusal(req)) {
        // The body of a refused request is never read; with one announced, the connection ends.
        if (no->status == 403 || req.body_length > 0 || !req.keep_alive) {
          c.respond_and_close(no->status, no->text, req.body_length > 0);
          return;
        }
        if (!c.respond(no->status, "text/plain; charset=utf-8", std::string(no->text) + "\n", true)) return;
      } else {
        if (!c.read_body(req)) return;
        try {
          if (!handle(c, req)) return;
        } catch (const std::exception& e) {
          c.respond(500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", false);
          return;
        }
      }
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
  impl_->host_value = "127.0.0.1:" + std::to_string(impl_->port);
  impl_->origin_value = "http://" + impl_->host_value;
  // Videos and PDFs stream from the local media server to pages of this origin.
  server::set_page_origin(impl_->origin_value);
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

namespace ardeno::devhost::detail {

Result<json> body_json(const HttpRequest& r) {
  if (r.body.empty()) return json(nullptr);
  return parse_json_bounded(r.body);
}

}  // namespace ardeno::devhost::detail
