// The socket layer under both HTTP servers of the program (the loopback host and the local server):
// listening on 127.0.0.1, the accept loop with its caps, a request-head reader with a total deadline
// and size bounds, sending that survives a vanished peer, and the two secrets helpers (random keys
// and their constant-time comparison). Each server keeps its own routes and response bytes.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ardeno::net {

using Clock = std::chrono::steady_clock;

// ---- keys ----------------------------------------------------------------------------------------

// `bytes` bytes from the system's random source as lower-case hex (twice as many digits). The error
// is the system's text.
Result<std::string> random_hex(std::size_t bytes);

// Equality whose time depends only on the lengths, so a guesser learns nothing from how long a
// wrong key took to refuse.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- small socket steps ----------------------------------------------------------------------------

// poll() that resumes after a signal with the time that is left. Answers as poll() does (the number
// of ready descriptors, 0 at the deadline, -1 with errno set).
int poll_until(pollfd* fds, nfds_t count, Clock::time_point deadline);
int poll_for(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout);

// Writes every byte or answers false. MSG_NOSIGNAL: a peer that hung up costs a write error, never
// the process.
bool send_all(int fd, std::string_view bytes);

// Bounds each blocked write on the socket (a peer that stopped reading).
void set_send_timeout(int fd, std::chrono::milliseconds timeout);

// A listening TCP socket on 127.0.0.1, close-on-exec (a restarted program can bind the port again).
// Port 0 takes any free port; the answer says which. The error is the system's text alone, callers
// put their own step in front.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};
Result<Listening> listen_loopback(std::uint16_t port, int backlog);

// ---- the accept loop -------------------------------------------------------------------------------

// Connections are counted in total and per peer address. A connection that is only waiting for a
// request (from its accept until its handler has read it, or for its body, or for the next request
// on a kept-alive connection) holds its place weakly: when a cap is reached, the one of them that has waited longest is closed to make room,
// so peers that open connections and then drip bytes, or say nothing, cannot lock others out.
// Connections that are being answered are never closed for room.
struct AcceptLimits {
  std::size_t max_connections = 128;
  std::size_t max_per_peer = 64;
};

class Gate;

// One accepted connection, handed to the server's handler on a thread of its own. The socket is
// closed when the handler returns; a handler that closes it itself must not.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  Clock::time_point accepted_at() const { return accepted_at_; }

  // Waits until a byte is buffered or arrives. False at the deadline, at the end of the stream, on
  // an error, or when the connection was closed to make room.
  bool wait_readable(Clock::time_point deadline);

  // A request head: lines up to the first empty one ("\n" or "\r\n"), line endings removed. The end
  // of the stream also ends the head (`ended` then stays false; with nothing read, `lines` is empty).
  // A line longer than max_line, more lines than max_lines or more bytes than max_bytes stop the
  // reading with `too_large` set. Bytes after the head stay buffered for the body or the next head.
  // Every byte must arrive by the deadline: a peer that trickles bytes cannot hold the connection.
  // Errors: "timed out", "closed for room", or the system's text of a failed read.
  struct HeadLimits {
    std::size_t max_line = 8192;
    std::size_t max_lines = 101;
    std::size_t max_bytes = 64 * 1024;
  };
  struct Head {
    std::vector<std::string> lines;
    bool ended = false;
    bool too_large = false;
    // The first byte that HTTP readers disagree on, in words: a NUL, a CR that ends no line, a line
    // ended by LF alone. Empty when there is none; the lines are read either way.
    std::string fault;
  };
  Result<Head> read_head(Clock::time_point deadline, const HeadLimits& limits);

  // Exactly n bytes (a body), each read waiting at most `idle` and the last arriving by `by`, so a
  // peer that sends a byte now and then cannot hold the connection either. Errors as read_head, and
  // "closed" when the stream ends first.
  Result<std::string> read_exact(std::size_t n, std::chrono::milliseconds idle,
                                 Clock::time_point by = Clock::time_point::max());

  // Writes every byte or answers false. While the peer does not take them (its buffers are full) the
  // connection waits at most `idle` for room each time, and waits as a connection waiting for a
  // request does: a peer that asks and never reads gives way when room is needed instead of pinning
  // a thread. False also when the connection was closed for room or the peer left.
  bool send(std::string_view bytes, std::chrono::milliseconds idle);

  // Whether the peer has closed its side, checked without waiting.
  bool peer_closed();

  // After an answer to a request whose body was not read: closing now, with request bytes unread,
  // would reset the connection and could destroy the answer before the peer reads it. So this
  // half-closes and throws away what still arrives until the peer closes, `max_bytes` have come or
  // the deadline passes; nothing is kept. Waits as a connection waiting for a request, so it gives
  // way when room is needed. Answers how many bytes it threw away.
  std::size_t discard_until_closed(Clock::time_point deadline, std::size_t max_bytes);

 private:
  friend class AcceptLoop;
  Connection(std::shared_ptr<Gate> gate, std::uint64_t id, int fd, std::string peer);

  // Marks the connection as one that may be closed to make room, for one read.
  class Waiting;
  Result<std::size_t> fill(Clock::time_point deadline);

  std::shared_ptr<Gate> gate_;
  std::uint64_t id_;
  int fd_;
  std::string peer_;
  Clock::time_point accepted_at_;
  std::string buf_;
  std::size_t pos_ = 0;
};

using Handler = std::function<void(Connection&)>;
// Answers a connection refused for its peer's cap, before it is closed (may be empty: close only).
using Refuse = std::function<void(int fd)>;

// Accepts connections on the listening socket and runs the handler for each on a detached thread.
// At the total cap it waits (more connections wait in the listen queue) unless a waiting connection
// can be closed for room; a peer at its own cap with nothing to close is refused. Returns only when
// the listening socket fails, with the system's text.
class AcceptLoop {
 public:
  AcceptLoop(int listen_fd, AcceptLimits limits);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Applies from the next connection on; any thread.
  void set_limits(AcceptLimits limits);

  // Waits until at least `count` connections wait (for a request, a body, or room for their answer),
  // so that each of them may give way to a new one; false at the deadline. For tests of a server,
  // which wait for this state rather than for time before they ask a connection to give way.
  bool await_waiting(std::size_t count, Clock::time_point deadline);

  Status run(const Handler& handle, const Refuse& refuse = {});

 private:
  int listen_fd_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace ardeno::net
