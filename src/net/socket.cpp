/*
 * Wraps the plain socket calls so that interrupted waits and partial writes stay out of the
 * callers' way. Waits run against a fixed deadline, writes loop until no byte is left, and a
 * listening socket is either handed over to the caller, who then owns it, or closed again on
 * failure.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/text.hpp"
#include "net/net.hpp"

namespace ardeno::net {

int poll_until(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: cut to whole milliseconds, a remaining 0.4 ms would become 0 and poll would
    // report the deadline early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int r = ::poll(fds, count, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int poll_for(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout) {
  return poll_until(fds, count, Clock::now() + timeout);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<Listening> listen_loopback(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // getsockname writes the bound address back into addr, which is how port 0 turns into the real
  // number.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return Listening{fd, ntohs(addr.sin_port)};
}

}  // namespace ardeno::net
