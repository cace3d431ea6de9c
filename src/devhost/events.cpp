// The /events stream: Server-Sent Events in emit order, one bounded queue per listener.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "devhost/devhost_int.hpp"
#include "net/net.hpp"

namespace ardeno::devhost::detail {

namespace {

constexpr auto kEventsPing = std::chrono::milliseconds(15000);
// A listener that stops reading must not hold up the events of others; it is dropped when its queue
// is full, and each blocked write of its own thread gives up after a while.
constexpr auto kEventsSendTimeout = std::chrono::milliseconds(5000);
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kMaxQueuedEventBytes = 4u << 20;
constexpr std::size_t kMaxHeldEvents = 10000;
constexpr std::size_t kMaxHeldEventBytes = 16u << 20;

std::string sse_block(const std::string& name, const std::string& payload) {
  return "event: " + name + "\ndata: " + payload + "\n\n";
}

}  // namespace

struct EventHub::Listener {
  int wake = -1;  // eventfd: something was queued, or the listener was dropped
  std::deque<std::string> queue;
  std::size_t bytes = 0;
  bool dropped = false;
};

namespace {

void wake(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

void EventHub::deliver(const std::string& name, const std::string& payload) {
  std::string block = sse_block(name, payload);
  std::lock_guard lock(mutex_);
  bool any = false;
  for (auto& l : listeners_) {
    if (l->dropped) continue;
    if (l->queue.size() >= kMaxQueuedEvents || l->bytes + block.size() > kMaxQueuedEventBytes) {
      l->dropped = true;  // it has stopped reading; its thread ends the stream
    } else {
      l->bytes += block.size();
      l->queue.push_back(block);
      any = true;
    }
    wake(l->wake);
  }
  if (!any) {
    while (!held_.empty() && (held_.size() >= kMaxHeldEvents || held_bytes_ + block.size() > kMaxHeldEventBytes)) {
      held_bytes_ -= held_.front().size();
      held_.pop_front();
    }
    held_bytes_ += block.size();
    held_.push_back(std::move(block));
  }
}

void EventHub::serve(Connection& c) {
  auto me = std::make_shared<Listener>();
  me->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (me->wake < 0) {
    c.respond(503, "text/plain; charset=utf-8", "no event stream available\n", false);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    me->queue.swap(held_);
    me->bytes = held_bytes_;
    held_bytes_ = 0;
    listeners_.push_back(me);
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
  bool open = c.write_all(head + ": connected\n\n", kEventsSendTimeout);
  while (open) {
    std::deque<std::string> out;
    {
      std::lock_guard lock(mutex_);
      if (me->dropped) break;
      out.swap(me->queue);
      me->bytes = 0;
    }
    for (const auto& block : out)
      if (!(open = c.write_all(block, kEventsSendTimeout))) break;
    if (!open) break;
    pollfd p[2] = {{c.fd(), POLLIN | POLLRDHUP, 0}, {me->wake, POLLIN, 0}};
    int r = net::poll_for(p, 2, kEventsPing);
    if (r < 0) break;
    if (r == 0) {
      open = c.write_all(": ping\n\n", kEventsSendTimeout);
      continue;
    }
    if (p[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(me->wake, &count, sizeof count);
    }
    if (p[0].revents) {
      char tmp[512];
      ssize_t n = ::recv(c.fd(), tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      // A client has nothing to say on this stream; what it sends is ignored.
    }
  }
  {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, me);
  }
  ::close(me->wake);
}

}  // namespace ardeno::devhost::detail
