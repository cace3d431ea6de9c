// The socket layer over real loopback sockets: a small server on the accept loop whose handler reports
// what the head reader made of the bytes a client sent.
#include "net/net.hpp"
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace ardeno::net {
namespace {

using namespace std::chrono_literals;
using testing::read_to_end;
using testing::round_trip;
int connect_to(std::uint16_t port) { return testing::connect_loopback(port); }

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
  // The server's own word that `count` connections wait, so each may give way to a new one. The
  // bound only keeps a server that never gets there from hanging the test.
  bool waiting(std::size_t count) { return loop_->await_waiting(count, Clock::now() + 60s); }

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
      out += describe(head);
      if (head && !head->fault.empty()) out += " (" + head->fault + ")";
      out += "\n";
      if (!head || !head->ended) break;
    }
    send_all(c.fd(), out);
  });
  const std::string kNul(1, '\0');
  struct Case {
    const char* name;
    std::string request, answer;
  } cases[] = {
      {"crlf", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "[GET / HTTP/1.1][Host: x] ended\n\n"},
      {"bare line feeds", "A\nB\n\n", "[A][B] ended (a line of the request head ends in LF without CR)\n\n"},
      {"one bare line feed", "A\r\nB\n\r\n", "[A][B] ended (a line of the request head ends in LF without CR)\n\n"},
      {"a CR inside a line", "A\r\nB\rC\r\n\r\n", std::string("[A][B\rC] ended (a CR without its LF in the request head)\n\n")},
      {"a NUL", "A\r\nB" + kNul + "C\r\n\r\n", "[A][B" + kNul + "C] ended (a NUL byte in the request head)\n\n"},
      {"the first fault is named", "A\nB" + kNul + "\r\n\r\n",
       "[A][B" + kNul + "] ended (a line of the request head ends in LF without CR)\n\n"},
      {"two heads", "A\r\n\r\nB\r\nC\r\n\r\n", "[A] ended\n[B][C] ended\n"},
      {"the end of the stream ends a head", "A\r\nB", "[A][B]\n"},
      {"nothing at all", "", "\n"},
      {"a blank first line is the request line", "\r\nA\r\n\r\n", "[][A] ended\n\n"},
      {"line at the bound", std::string(14, 'a') + "\r\n\r\n", "[" + std::string(14, 'a') + "] ended\n\n"},
      {"line over the bound", std::string(15, 'a') + "\r\n\r\n", " too large\n"},
      {"unended line over the bound", std::string(17, 'a'), " too large\n"},
      {"lines at the bound", "A\r\nB\r\nC\r\n\r\n", "[A][B][C] ended\n\n"},
      {"one line too many", "A\r\nB\r\nC\r\nD\r\n\r\n", "[A][B][C] too large\n"},
      {"bytes over the bound", "aaaaaaaaaaaaa\r\naaaaaaaaaaaaa\r\naaaaaaaaaaaaa\r\n\r\n",
       "[aaaaaaaaaaaaa][aaaaaaaaaaaaa] too large\n"},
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

// Sends a byte every 50 ms until the server answers, at most `most` bytes: the answer, or "" when
// none came. The bytes are chosen so that `most` of them never complete what the server reads, so
// an answer before then can only be the server's deadline cutting the peer off, however busy the
// machine (a deadline renewed by every byte would leave the peer dripping, unanswered, to the end).
std::string drip_until_answered(int fd, int most) {
  std::string answer;
  for (int drips = 0; drips < most && answer.empty(); ++drips) {
    send_all(fd, "x");
    pollfd p{fd, POLLIN, 0};
    if (poll_for(&p, 1, 50ms) > 0) answer = read_to_end(fd);
  }
  return answer;
}

// A body has its own deadline besides the wait for each read: a peer that sends a byte now and then
// is cut off as a dripping head is.
TEST(NetHeadReader, ADrippingBodyMeetsItsDeadline) {
  TestServer server({8, 8}, [](Connection& c) {
    auto head = c.read_head(Clock::now() + 10s, {});
    auto body = c.read_exact(1000, 10s, Clock::now() + 400ms);
    send_all(c.fd(), describe(head) + "|" + body.value_or("error: " + body.error()));
  });
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "P\r\n\r\n"));
  const std::string answer = drip_until_answered(fd, 999);  // one short of the body
  ::close(fd);
  EXPECT_EQ(answer, "[P] ended|error: timed out");
}

// One deadline for the whole head: a peer that sends a byte well within any per-read wait, again and
// again, is still cut off.
TEST(NetHeadReader, ADrippingPeerMeetsTheTotalDeadline) {
  TestServer server({8, 8}, [](Connection& c) {
    send_all(c.fd(), describe(c.read_head(c.accepted_at() + 400ms, {})));
  });
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const std::string answer = drip_until_answered(fd, 999);  // a line without its end, well inside its bound
  ::close(fd);
  EXPECT_EQ(answer, "error: timed out");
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

// A server that refuses "REFUSE" heads without reading what follows them, and reports how much of
// it was thrown away. Shared with the handlers, which may outlive a failed test.
struct Refuser : std::enable_shared_from_this<Refuser> {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::size_t> dropped;

  Handler handler(std::size_t cap) {
    return [self = shared_from_this(), cap](Connection& c) {
      auto head = c.read_head(Clock::now() + 20s, {});
      if (!head || head->lines.empty() || head->lines[0] != "REFUSE") return void(send_all(c.fd(), describe(head)));
      send_all(c.fd(), "refused");
      const std::size_t n = c.discard_until_closed(Clock::now() + 60s, cap);
      std::lock_guard lock(self->mutex);
      self->dropped.push_back(n);
      self->cv.notify_all();
    };
  }
  std::vector<std::size_t> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 30s, [&] { return dropped.size() >= count; });
    return dropped;
  }
};

// Sends everything it can; a peer that closes ends the sending with an error, which is expected here.
std::thread send_in_background(int fd, std::string bytes) {
  return std::thread([fd, bytes = std::move(bytes)] {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
}

// A refusal made before the request's body was read: the peer that is still sending reads the whole
// answer; what it sends meanwhile is thrown away up to the cap, never kept, until it closes.
TEST(NetConnection, ARefusedPeerReadsTheAnswerWhileItsRestIsThrownAway) {
  auto refuser = std::make_shared<Refuser>();
  constexpr std::size_t kCap = 256 * 1024;
  TestServer server({8, 8}, refuser->handler(kCap));

  // Sending far more than the cap: the answer arrives whole, and exactly the cap is thrown away
  // after the first read's buffer.
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  std::thread sender = send_in_background(fd, "REFUSE\n\n" + std::string(8u << 20, 'x'));
  EXPECT_EQ(read_to_end(fd), "refused");
  EXPECT_EQ(refuser->wait_for(1), std::vector<std::size_t>{kCap});
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);

  // A peer that stops sending and closes ends the discarding before the cap and the deadline.
  fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "REFUSE\n\n" + std::string(1000, 'x')));
  EXPECT_EQ(read_to_end(fd), "refused");
  ::close(fd);
  const auto dropped = refuser->wait_for(2);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_LT(dropped[1], 1000u);
}

// While it throws bytes away the connection only waits, so it gives way when room is needed.
TEST(NetConnection, ADiscardingConnectionGivesWayToANewOne) {
  auto refuser = std::make_shared<Refuser>();
  TestServer server({1, 1}, refuser->handler(1u << 20));
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "REFUSE\n\nxx"));
  EXPECT_EQ(read_to_end(fd), "refused");  // half-closed by the server, which now discards
  EXPECT_EQ(round_trip(server.port(), "GET\n\n"), "[GET] ended");
  EXPECT_EQ(refuser->wait_for(1).size(), 1u);
  ::close(fd);
}

// Waiting for a body, or for the next request on a kept connection, is waiting too: such a connection
// gives way as one that waits for its head does. The handler says where it is before it waits, so
// the new connection comes once the server says that one waits.
TEST(NetAcceptLoop, ConnectionsWaitingForABodyOrTheNextRequestGiveWay) {
  TestServer server({1, 1}, [](Connection& c) {
    auto head = c.read_head(Clock::now() + 20s, {});
    if (!head || head->lines.empty()) return;
    if (head->lines[0] == "BODY") {
      send_all(c.fd(), "reading a body\n");
      auto body = c.read_exact(100, 60s);
      send_all(c.fd(), body ? "a body" : body.error());
    } else if (head->lines[0] == "KEEP") {
      send_all(c.fd(), "kept\n");
      send_all(c.fd(), c.wait_readable(Clock::now() + 60s) ? "a request" : "given way");
    } else {
      send_all(c.fd(), describe(head));
    }
  });
  struct Case {
    const char* what;
    std::string request, said;
  } cases[] = {
      {"a body begun", "BODY\n\nsome of it", "reading a body"},
      {"a kept connection", "KEEP\n\n", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.request));
    EXPECT_EQ(first_line(fd), c.said);
    ASSERT_TRUE(server.waiting(1)) << "the connection never waited";
    EXPECT_EQ(round_trip(server.port(), "GET\n\n"), "[GET] ended");
    EXPECT_EQ(read_to_end(fd), "");  // closed for room, without a word
    ::close(fd);
  }
}

// A peer that asks and then does not read its answer: while the answer waits for room the connection
// waits too, so it gives way to a new one instead of pinning its place and its thread.
TEST(NetConnection, AnAnswerThePeerDoesNotReadGivesWay) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  // Room for two, one each: the second connection from here is let in only by closing the first.
  TestServer server({2, 1}, [outcome](Connection& c) {
    auto head = c.read_head(Clock::now() + 20s, {});
    if (!head || head->lines.empty()) return;
    if (head->lines[0] != "ANSWER") return void(send_all(c.fd(), describe(head)));
    send_all(c.fd(), "answering\n");
    const bool sent = c.send(std::string(std::size_t(64) << 20, 'x'), 60s);
    outcome->set_value(sent ? "sent" : "gave way");
  });
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "ANSWER\n\n"));
  EXPECT_EQ(first_line(fd), "answering");  // and nothing more is read
  // While the answer still fits in the socket's buffers the writer is busy, not waiting; once the
  // buffers are full it waits for room, and then a new connection is let in in its place.
  ASSERT_TRUE(server.waiting(1)) << "the unread answer never waited for room";
  EXPECT_EQ(round_trip(server.port(), "GET\n\n"), "[GET] ended");
  auto done = outcome->get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), "gave way");
  ::close(fd);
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
