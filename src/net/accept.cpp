#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/text.hpp"
#include "net/net.hpp"

namespace ardeno::net {

// The book of open connections, shared by the accept loop and the connection threads. A socket is
// shut down for room only under the lock and only while its connection is in the book, and a
// connection leaves the book before its socket is closed, so a descriptor number the system has
// handed out again is never touched.
class Gate {
 public:
  explicit Gate(AcceptLimits limits) : limits_(limits) {}

  void set_limits(AcceptLimits limits) {
    {
      std::lock_guard lock(mutex_);
      limits_ = limits;
    }
    changed_.notify_all();
  }

  // Before accepting: waits while the total cap is reached and nothing can be closed for room.
  void wait_for_room() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return live() < limits_.max_connections || oldest_waiting(nullptr) != slots_.end(); });
  }

  // After accepting: makes room for the peer and enters the connection, or answers 0 when the peer
  // is at its own cap with nothing of its own to close.
  std::uint64_t admit(int fd, const std::string& peer) {
    std::unique_lock lock(mutex_);
    if (live_of(peer) >= limits_.max_per_peer && !close_for_room(&peer)) return 0;
    for (;;) {
      if (live() < limits_.max_connections || close_for_room(nullptr)) break;
      changed_.wait(lock);
    }
    std::uint64_t id = next_id_++;
    // Until its handler is answering, a new connection is one that waits for its request.
    slots_.emplace(id, Slot{fd, peer, true, false, Clock::now()});
    ++per_peer_[peer];
    lock.unlock();
    changed_.notify_all();
    return id;
  }

  void leave(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(id);
      if (it == slots_.end()) return;
      if (it->second.closed_for_room) --closed_for_room_;
      else if (--per_peer_[it->second.peer] == 0) per_peer_.erase(it->second.peer);
      slots_.erase(it);
    }
    changed_.notify_all();
  }

  // Answers false when the connection has already been closed for room.
  bool set_waiting(std::uint64_t id, bool waiting) {
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(id);
      if (it == slots_.end() || it->second.closed_for_room) return false;
      // A new connection has waited since it was admitted, whenever its thread gets to run.
      if (waiting && !it->second.waiting) it->second.since = Clock::now();
      it->second.waiting = waiting;
    }
    if (waiting) changed_.notify_all();  // the accept loop may now make room
    return true;
  }

  bool await_waiting(std::size_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
      return static_cast<std::size_t>(std::ranges::count_if(slots_, [](const auto& s) {
               return s.second.waiting && !s.second.closed_for_room;
             })) >= count;
    });
  }

  bool closed_for_room(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    return it != slots_.end() && it->second.closed_for_room;
  }

 private:
  struct Slot {
    int fd;
    std::string peer;
    bool waiting = false;
    bool closed_for_room = false;
    Clock::time_point since{};
  };

  // Connections still counted: those closed for room are on their way out.
  std::size_t live() const { return slots_.size() - closed_for_room_; }
  std::size_t live_of(const std::string& peer) const {
    auto it = per_peer_.find(peer);
    return it == per_peer_.end() ? 0 : it->second;
  }

  std::map<std::uint64_t, Slot>::iterator oldest_waiting(const std::string* peer) {
    auto best = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const Slot& s = it->second;
      if (!s.waiting || s.closed_for_room || (peer && s.peer != *peer)) continue;
      if (best == slots_.end() || s.since < best->second.since) best = it;
    }
    return best;
  }

  bool close_for_room(const std::string* peer) {
    auto it = oldest_waiting(peer);
    if (it == slots_.end()) return false;
    it->second.closed_for_room = true;
    ++closed_for_room_;
    if (--per_peer_[it->second.peer] == 0) per_peer_.erase(it->second.peer);
    // Wakes the connection's thread from its read; the thread closes the socket once it has left.
    ::shutdown(it->second.fd, SHUT_RDWR);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  AcceptLimits limits_;
  std::map<std::uint64_t, Slot> slots_;
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t closed_for_room_ = 0;
  std::uint64_t next_id_ = 1;
};

// ---- Connection -------------------------------------------------------------------------------------

class Connection::Waiting {
 public:
  explicit Waiting(Connection& c) : c_(c), ok_(c.gate_->set_waiting(c.id_, true)) {}
  ~Waiting() {
    if (ok_) c_.gate_->set_waiting(c_.id_, false);
  }
  bool ok() const { return ok_; }

 private:
  Connection& c_;
  bool ok_;
};

namespace {

constexpr std::string_view kClosedForRoom = "closed for room";

}  // namespace

Connection::Connection(std::shared_ptr<Gate> gate, std::uint64_t id, int fd, std::string peer)
    : gate_(std::move(gate)), id_(id), fd_(fd), peer_(std::move(peer)), accepted_at_(Clock::now()) {}

Connection::~Connection() {
  gate_->leave(id_);
  ::close(fd_);
}

Result<std::size_t> Connection::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll_until(&p, 1, deadline);
    if (r < 0) return fail(os_error_text(errno));
    if (r == 0) return fail("timed out");
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (gate_->closed_for_room(id_)) return fail(std::string(kClosedForRoom));
    if (n < 0) return fail(os_error_text(errno));
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

bool Connection::wait_readable(Clock::time_point deadline) {
  if (pos_ < buf_.size()) return true;
  Waiting w(*this);
  if (!w.ok()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll_until(&p, 1, deadline) <= 0) return false;
  return !gate_->closed_for_room(id_);
}

Result<Connection::Head> Connection::read_head(Clock::time_point deadline, const HeadLimits& limits) {
  Waiting w(*this);
  if (!w.ok()) return fail(std::string(kClosedForRoom));
  Head head;
  std::size_t total = 0;
  auto take_line = [&](std::size_t end) {
    std::string line = buf_.substr(pos_, end - pos_);
    pos_ = end;
    const bool lf = !line.empty() && line.back() == '\n';
    if (lf) line.pop_back();
    const bool crlf = lf && !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    if (head.fault.empty()) {
      // Bytes that other readers of HTTP split or end lines at differently are noted, not dropped.
      if (line.find('\0') != std::string::npos) head.fault = "a NUL byte in the request head";
      else if (line.find('\r') != std::string::npos) head.fault = "a CR without its LF in the request head";
      else if (lf && !crlf) head.fault = "a line of the request head ends in LF without CR";
    }
    return line;
  };
  for (;;) {
    std::size_t lf = buf_.find('\n', pos_);
    if (lf == std::string::npos) {
      std::size_t pending = buf_.size() - pos_;
      if (pending > limits.max_line || total + pending > limits.max_bytes) {
        head.too_large = true;
        return head;
      }
      auto got = fill(deadline);
      if (!got) return fail(got.error());
      if (*got == 0) {
        // The end of the stream ends the head; a last line without its line feed still counts.
        if (pending > 0) head.lines.push_back(take_line(buf_.size()));
        return head;
      }
      continue;
    }
    std::size_t len = lf + 1 - pos_;
    total += len;
    if (len > limits.max_line || total > limits.max_bytes) {
      head.too_large = true;
      return head;
    }
    // The first line is the request line even when blank; a later blank line ends the head.
    bool first = head.lines.empty() && total == len;
    std::string line = take_line(lf + 1);
    if (line.empty() && !first) {
      head.ended = true;
      buf_.erase(0, pos_);
      pos_ = 0;
      return head;
    }
    if (head.lines.size() >= limits.max_lines) {
      head.too_large = true;
      return head;
    }
    head.lines.push_back(std::move(line));
  }
}

Result<std::string> Connection::read_exact(std::size_t n, std::chrono::milliseconds idle, Clock::time_point by) {
  Waiting w(*this);
  if (!w.ok()) return fail(std::string(kClosedForRoom));
  while (buf_.size() - pos_ < n) {
    auto got = fill(std::min(Clock::now() + idle, by));
    if (!got) return fail(got.error());
    if (*got == 0) return fail("closed");
  }
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  buf_.erase(0, pos_);
  pos_ = 0;
  return out;
}

bool Connection::send(std::string_view bytes, std::chrono::milliseconds idle) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    Waiting w(*this);
    if (!w.ok()) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (poll_until(&p, 1, Clock::now() + idle) <= 0 || gate_->closed_for_room(id_)) return false;
  }
  return true;
}

bool Connection::peer_closed() {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

std::size_t Connection::discard_until_closed(Clock::time_point deadline, std::size_t max_bytes) {
  buf_.clear();
  pos_ = 0;
  std::size_t dropped = 0;
  // Waiting before the peer sees the end of its answer: a peer that comes back at once finds this
  // connection ready to give way, not holding its place.
  Waiting w(*this);
  if (!w.ok()) return dropped;
  ::shutdown(fd_, SHUT_WR);
  char sink[16384];
  while (dropped < max_bytes) {
    pollfd p{fd_, POLLIN, 0};
    if (poll_until(&p, 1, deadline) <= 0 || gate_->closed_for_room(id_)) break;
    ssize_t n = ::recv(fd_, sink, std::min(sizeof sink, max_bytes - dropped), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  return dropped;
}

// ---- AcceptLoop -------------------------------------------------------------------------------------

AcceptLoop::AcceptLoop(int listen_fd, AcceptLimits limits)
    : listen_fd_(listen_fd), gate_(std::make_shared<Gate>(limits)) {}

AcceptLoop::~AcceptLoop() = default;

void AcceptLoop::set_limits(AcceptLimits limits) { gate_->set_limits(limits); }

bool AcceptLoop::await_waiting(std::size_t count, Clock::time_point deadline) {
  return gate_->await_waiting(count, deadline);
}

Status AcceptLoop::run(const Handler& handle, const Refuse& refuse) {
  auto shared_handle = std::make_shared<Handler>(handle);
  for (;;) {
    gate_->wait_for_room();
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: pause so the loop does not spin, then go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return fail(os_error_text(err));
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    std::string peer = text;

    std::uint64_t id = gate_->admit(fd, peer);
    if (id == 0) {
      if (refuse) refuse(fd);
      ::close(fd);
      continue;
    }
    try {
      std::thread([gate = gate_, id, fd, peer = std::move(peer), shared_handle] {
        Connection c(gate, id, fd, peer);
        (*shared_handle)(c);
      }).detach();
    } catch (const std::system_error&) {
      gate_->leave(id);
      ::close(fd);
    }
  }
}

}  // namespace ardeno::net
