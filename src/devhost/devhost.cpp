#include "devhost/devhost.hpp"
#include "site/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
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
#include "common/text.hpp"
#include "devhost/http.hpp"
#include "devhost/page_files.hpp"

namespace ardeno::devhost {

namespace {

using bridge::json;
using ardeno::ojson;

constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kMaxHeldEvents = 10000;
constexpr auto kKeepAliveIdle = std::chrono::milliseconds(60000);
constexpr auto kEventsPing = std::chrono::milliseconds(15000);

bool token_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

class ExecRestarter : public bridge::Restarter {
 public:
  ExecRestarter(std::vector<std::string> argv, std::string token) : argv_(std::move(argv)), token_(std::move(token)) {}
  void set_port(std::uint16_t p) { port_ = p; }

  void restart() override {
    // Same program, same arguments, but pinned to the port and token the page already knows.
    std::vector<std::string> args;
    args.push_back(argv_.empty() ? std::string("ardeno-dev") : argv_[0]);
    for (std::size_t i = 1; i < argv_.size(); ++i) {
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
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::setenv("ARDENO_DEV_TOKEN", token_.c_str(), 1);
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

  // Listeners of /events. Their sockets are written only by the outbox's delivery thread and, for
  // pings, under the same lock, so blocks never interleave.
  struct Listener {
    int fd;
    bool dead = false;
  };
  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::deque<std::string> held;  // events emitted while nobody listened

  std::shared_ptr<bridge::Outbox> outbox;
  std::shared_ptr<ExecRestarter> restarter;
  bridge::App app;
  std::unique_ptr<Dispatcher> dispatcher;

  std::mutex test_mutex;
  std::deque<json> open_answers;
  std::deque<json> confirm_answers;
  std::vector<json> calls;

  std::mutex conn_mutex;
  std::size_t connections = 0;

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

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void deliver_event(const std::string& name, const std::string& payload) {
    std::string block = sse_block(name, payload);
    std::lock_guard lock(listeners_mutex);
    bool any = false;
    for (auto& l : listeners) {
      if (l->dead) continue;
      if (!send_all(l->fd, block)) {
        l->dead = true;
        ::shutdown(l->fd, SHUT_RDWR);  // wakes its connection thread, which then leaves
        continue;
      }
      any = true;
    }
    if (!any) {
      if (held.size() >= kMaxHeldEvents) held.pop_front();
      held.push_back(std::move(block));
    }
  }

  void serve_events(Connection& c) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
    // A listener that stops reading must not hold up every other event and reply.
    timeval tv{5, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto me = std::make_shared<Listener>(Listener{c.fd()});
    {
      std::lock_guard lock(listeners_mutex);
      if (!c.write_all(head + ": connected\n\n")) return;
      while (!held.empty()) {
        if (!send_all(c.fd(), held.front())) return;
        held.pop_front();
      }
      listeners.push_back(me);
    }
    for (;;) {
      pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
      int r = ::poll(&p, 1, static_cast<int>(kEventsPing.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        char tmp[512];
        ssize_t n = ::recv(c.fd(), tmp, sizeof tmp, 0);
        if (n <= 0) break;
        continue;  // a client has nothing to say on this stream; ignore it
      }
      std::lock_guard lock(listeners_mutex);
      if (me->dead || !send_all(c.fd(), ": ping\n\n")) break;
    }
    std::lock_guard lock(listeners_mutex);
    me->dead = true;
    std::erase(listeners, me);
  }

  // ---- requests -------------------------------------------------------------------------------

  bool authorised(const HttpRequest& r) const {
    if (auto a = r.header("authorization")) {
      std::string_view v = *a;
      if (v.starts_with("Bearer ")) return token_equal(v.substr(7), opts.token);
      return false;
    }
    if (auto q = r.query_param("token")) return token_equal(*q, opts.token);
    return false;
  }

  void log_call(std::string cmd, const json& args) {
    std::lock_guard lock(test_mutex);
    calls.push_back(json{{"cmd", std::move(cmd)}, {"args", args}});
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
        v = json::parse(r.body, nullptr, false);
        if (v.is_discarded()) return c.respond(400, "text/plain; charset=utf-8", "body is not JSON\n", r.keep_alive);
      }
      log_call(name, v);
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

  json body_json(const HttpRequest& r) {
    if (r.body.empty()) return json(nullptr);
    return json::parse(r.body, nullptr, false);
  }

  bool serve_shell(Connection& c, const HttpRequest& r, const std::string& fn) {
    json args = body_json(r);
    if (args.is_discarded()) return c.respond(400, "text/plain; charset=utf-8", "body is not JSON\n", r.keep_alive);
    log_call("shell:" + fn, args);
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
      std::lock_guard lock(test_mutex);
      return ok(json(calls));
    }
    if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
    json body = body_json(r);
    if (body.is_discarded()) return bad("body is not JSON");
    if (r.path == "/__test/emit") {
      // The payload goes out with its keys in the order the test wrote them.
      ojson ev = ojson::parse(r.body, nullptr, false);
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
    if (r.path == "/__test/calls/clear") {
      std::lock_guard lock(test_mutex);
      calls.clear();
      return ok(json(nullptr));
    }
    if (r.path == "/__test/restart") {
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
    if (!host || *host != host_value || (origin && *origin != origin_value)) {
      c.respond(403, "text/plain; charset=utf-8", "forbidden\n", false);
      return false;
    }
    const std::string& path = r.path;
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

  void serve_connection(int fd) {
    Connection c(fd);
    HttpRequest req;
    ReadError err;
    for (;;) {
      if (!c.read_request(req, err, kKeepAliveIdle)) {
        if (err.status) c.respond(err.status, "text/plain; charset=utf-8", err.text + "\n", false);
        return;
      }
      try {
        if (!handle(c, req)) return;
      } catch (const std::exception& e) {
        c.respond(500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", false);
        return;
      }
    }
  }
};

DevHost::DevHost(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
DevHost::~DevHost() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

Result<std::uint16_t> DevHost::listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(impl_->opts.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    int e = errno;
    ::close(fd);
    return fail("bind 127.0.0.1:" + std::to_string(impl_->opts.port), os_error_text(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->host_value = "127.0.0.1:" + std::to_string(impl_->port);
  impl_->origin_value = "http://" + impl_->host_value;
  // Videos and PDFs stream from the local media server to pages of this origin.
  site::set_page_origin(impl_->origin_value);
  impl_->restarter->set_port(impl_->port);
  return impl_->port;
}

void DevHost::serve() {
  Impl* impl = impl_.get();
  for (;;) {
    int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::fprintf(stderr, "accept: %s\n", os_error_text(errno).c_str());
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(impl->conn_mutex);
      if (impl->connections >= kMaxConnections) {
        Connection c(fd);
        c.respond(503, "text/plain; charset=utf-8", "too many connections\n", false);
        continue;
      }
      ++impl->connections;
    }
    std::thread([impl, fd] {
      impl->serve_connection(fd);
      std::lock_guard lock(impl->conn_mutex);
      --impl->connections;
    }).detach();
  }
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // no randomness: the caller refuses to start
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace ardeno::devhost
