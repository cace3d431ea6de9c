// The socket layer over real loopback sockets: a small server on the accept loop whose handler reports
// what the head reader made of the bytes a client sent.
#include "net/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace ardeno::net {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string round_trip(std::uint16_t port, std::string_view bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

// What a head came to, as one line of text.
std::string describe(const Result<Connection::Head>& head) {
  if (!head) return "error: " + head.error();
  std::string out;
  for (const auto& line : head->lines) out += "[" + line + "]";
  if (head->ended) out += " ended";
  if (head->too_large) out += " too large";
  return out;
}

// A server on the accept loop, stopped by shutting its listening socket down.
class TestServer {
 public:
  TestServer(AcceptLimits limits, Handler handle, Refuse refuse = {}) {
    auto l = listen_loopback(0, 64);
    EXPECT_TRUE(l.has_value()) << l.error();
    listening_ = *l;
    loop_ = std::make_unique<AcceptLoop>(listening_.fd, limits);
    thread_ = std::thread([this, handle = std::move(handle), refuse = std::move(refuse)] {
      ended_ = loop_->run(handle, refuse);
    });
  }
  ~TestServer() {
    ::shutdown(listening_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listening_.fd);
  }
  std::uint16_t port() const { return listening_.port; }

 private:
  Listening listening_;
  std::unique_ptr<AcceptLoop> loop_;
  Status ended_;
  std::thread thread_;
};

TEST(NetHeadReader, ReadsLinesWithinTheirBounds) {
  Connection::HeadLimits limits;
  limits.max_line = 16;
  limits.max_lines = 3;
  limits.max_bytes = 40;
  TestServer server({8, 8}, [limits](Connection& c) {
    std::string out;
    // Two heads in a row, so what stays buffered after the first is seen too.
    for (int i = 0; i < 2; ++i) {
      auto head = c.read_head(Clock::now() + 10s, limits);
      out += describe(head) + "\n";
      if (!head || !head->ended) break;
    }
    send_all(c.fd(), out);
  });
  struct Case {
    const char* name;
    std::string request, answer;
  } cases[] = {
      {"crlf", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "[GET / HTTP/1.1][Host: x] ended\n\n"},
      {"bare line feeds", "A\nB\n\n", "[A][B] ended\n\n"},
      {"two heads", "A\r\n\r\nB\r\nC\r\n\r\n", "[A] ended\n[B][C] ended\n"},
      {"the end of the stream ends a head", "A\r\nB", "[A][B]\n"},
      {"nothing at all", "", "\n"},
      {"a blank first line is the request line", "\r\nA\r\n\r\n", "[][A] ended\n\n"},
      {"line at the bound", std::string(14, 'a') + "\r\n\r\n", "[" + std::string(14, 'a') + "] ended\n\n"},
      {"line over the bound", std::string(15, 'a') + "\r\n\r\n", " too large\n"},
      {"unended line over the bound", std::string(17, 'a'), " too large\n"},
      {"lines at the bound", "A\nB\nC\n\n", "[A][B][C] ended\n\n"},
      {"one line too many", "A\nB\nC\nD\n\n", "[A][B][C] too large\n"},
      {"bytes over the bound", "aaaaaaaaaaaaaa\naaaaaaaaaaaaaa\naaaaaaaaaaaaaa\n\n", "[aaaaaaaaaaaaaa][aaaaaaaaaaaaaa] too large\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(server.port(), c.request), c.answer) << c.name;
}

TEST(NetHeadReader, BodyBytesFollowTheHead) {
  TestServer server({8, 8}, [](Connection& c) {
    auto head = c.read_head(Clock::now() + 10s, {});
    auto body = c.read_exact(5, 10s);
    auto more = c.read_exact(1, 10s);
    send_all(c.fd(), describe(head) + "|" + body.value_or("error: " + body.error()) + "|" +
                         more.value_or("error: " + more.error()));
  });
  EXPECT_EQ(round_trip(server.port(), "P\r\n\r\nhello"), "[P] ended|hello|error: closed");
}

// One deadline for the whole head: a peer that sends a byte well within any per-read wait, again and
// again, is still cut off.
TEST(NetHeadReader, ADrippingPeerMeetsTheTotalDeadline) {
  TestServer server({8, 8}, [](Connection& c) {
    send_all(c.fd(), describe(c.read_head(c.accepted_at() + 400ms, {})));
  });
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  std::string answer;
  int drips = 0;
  for (; drips < 100 && answer.empty(); ++drips) {
    send_all(fd, "x");
    pollfd p{fd, POLLIN, 0};
    if (poll_for(&p, 1, 50ms) > 0) answer = read_to_end(fd);
  }
  ::close(fd);
  EXPECT_EQ(answer, "error: timed out");
  EXPECT_LT(drips, 100);
}

// Shared state of the handlers below: connections sending "HOLD" are busy until released.
struct Holds {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int holding = 0;

  void hold() {
    std::unique_lock lock(mutex);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  void wait_holding(int n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 20s, [&] { return holding >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

Handler hold_or_answer(std::shared_ptr<Holds> holds) {
  return [holds](Connection& c) {
    auto head = c.read_head(Clock::now() + 20s, {});
    if (head && !head->lines.empty() && head->lines[0] == "HOLD") {
      send_all(c.fd(), "holding\n");
      holds->hold();
    }
    send_all(c.fd(), describe(head));
  };
}

std::string first_line(int fd) {
  std::string out;
  char ch;
  while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') out += ch;
  return out;
}

// A peer at its cap with every connection busy is refused; busy connections are never closed for room.
TEST(NetAcceptLoop, APeerAtItsCapIsRefused) {
  auto holds = std::make_shared<Holds>();
  TestServer server({8, 2}, hold_or_answer(holds), [](int fd) { send_all(fd, "refused"); });
  int a = connect_to(server.port());
  int b = connect_to(server.port());
  send_all(a, "HOLD\n\n");
  send_all(b, "HOLD\n\n");
  EXPECT_EQ(first_line(a), "holding");
  EXPECT_EQ(first_line(b), "holding");
  EXPECT_EQ(round_trip(server.port(), "GET\n\n"), "refused");
  holds->release();
  EXPECT_EQ(read_to_end(a), "[HOLD] ended");
  EXPECT_EQ(read_to_end(b), "[HOLD] ended");
  ::close(a);
  ::close(b);
}

// Connections that only wait for a request give way, the longest waiting first, so peers that open
// connections and say nothing cannot lock others out, however many they open.
TEST(NetAcceptLoop, WaitingConnectionsGiveWayToNewOnes) {
  auto holds = std::make_shared<Holds>();
  TestServer server({4, 3}, hold_or_answer(holds));
  int busy = connect_to(server.port());
  send_all(busy, "HOLD\n\n");
  EXPECT_EQ(first_line(busy), "holding");

  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(connect_to(server.port()));
    ASSERT_GE(idle.back(), 0);
    send_all(idle.back(), "G");  // a head begun and never finished
  }
  EXPECT_EQ(round_trip(server.port(), "GET\n\n"), "[GET] ended");
  // All but the latest were closed for room, without an answer.
  for (std::size_t i = 0; i + 1 < idle.size(); ++i) EXPECT_EQ(read_to_end(idle[i]), "") << i;
  holds->release();
  EXPECT_EQ(read_to_end(busy), "[HOLD] ended");
  ::close(busy);
  for (int fd : idle) ::close(fd);
}

TEST(NetSockets, SendingToAPeerThatLeftFailsWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_FALSE(send_all(pair[0], "hello"));  // without MSG_NOSIGNAL, SIGPIPE would end the test run
  ::close(pair[0]);
}

TEST(NetKeys, RandomHexAndConstantTimeEquality) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto key = random_hex(16);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(random_hex(0).value_or("x"), "");

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
      {"Abc", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace ardeno::net
