// A send of twenty 50 MB originals streams them: the process's resident memory grows by far less
// than one original. The peer is a bare socket that counts and drops the body, so its own buffers
// do not blur the figure; the originals are sparse files, so the disk is not filled either.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "db/db.hpp"
#include "service/service.hpp"
#include "service/service_fixture.hpp"
#include "support/proc_status.hpp"

namespace ardeno::service {
namespace {

constexpr std::uint64_t kFileBytes = 50ull << 20;
constexpr int kFiles = 20;

// One connection: reads the head, then Content-Length bytes into a fixed buffer, and answers.
class CountingSink {
 public:
  CountingSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("sink socket");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingSink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t body_bytes() const { return body_.load(); }

 private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[64 * 1024];
    std::string head;
    std::size_t end = std::string::npos;
    std::uint64_t got = 0;
    while (end == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
      end = head.find("\r\n\r\n");
    }
    std::uint64_t want = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) want = std::stoull(head.substr(at + 16));
    if (end != std::string::npos) got = head.size() - (end + 4);
    while (got < want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    body_ = got;
    const std::string reply = "{\"message\":\"Queued\"}";
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> body_{0};
};

using UploadMemory = testing::ServiceTest;

TEST_F(UploadMemory, TwentyLargeOriginalsStreamWithoutGrowingResidentMemory) {
  ASSERT_TRUE(seal_and_store_token());
  testing::TempDir originals;
  CorvaneSendRequest req;
  CountingSink sink;
  req.base_url = sink.base();
  req.token = "t";
  req.subject = "big";
  for (int i = 0; i < kFiles; ++i) {
    const auto p = originals.path() / ("big" + std::to_string(i) + ".jpg");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFileBytes)), 0);
    ::close(fd);
    req.photos.push_back({p, p.filename().string(), std::nullopt});
  }

  // The peak is reset to the present, so what follows is measured alone (where the kernel allows it).
  const std::uint64_t before = testing::proc_status_kib("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t peak_before = testing::proc_status_kib("VmHWM");

  auto r = corvane_send_upload(req);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"message":"Queued"})");
  EXPECT_GT(sink.body_bytes(), kFiles * kFileBytes);

  const std::uint64_t peak = testing::proc_status_kib("VmHWM");
  const std::uint64_t base = std::max(before, peak_before);
  const std::uint64_t growth_kb = peak > base ? peak - base : 0;
  RecordProperty("rss_growth_kb", std::to_string(growth_kb));
  EXPECT_LT(growth_kb, 20u * 1024) << "resident memory grew by " << growth_kb << " kB";
}

}  // namespace
}  // namespace ardeno::service
