// A small HTTP/1.1 reader and writer over one connected socket: enough for the loopback host, with every
// line, header block and body bounded. Internal to the dev host.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardeno::devhost {

inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw, without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool keep_alive = true;

  const std::string* header(std::string_view lower_name) const;
  std::optional<std::string> query_param(std::string_view name) const;
};

// What went wrong reading a request: closed (the peer left or stayed idle; nothing to answer), or an
// HTTP status to answer before closing.
struct ReadError {
  int status = 0;  // 0: just close
  std::string text;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Reads the next request; waits at most `idle` for its first byte.
  bool read_request(HttpRequest& out, ReadError& err, std::chrono::milliseconds idle);

  // Writes everything or reports false (the peer is gone).
  bool write_all(std::string_view bytes);

  bool respond(int status, std::string_view content_type, std::string_view body, bool keep_alive,
               std::string_view extra_headers = {});

  // True when the peer has closed its side (checked without blocking).
  bool peer_closed();

 private:
  bool fill(std::chrono::milliseconds wait);
  int fd_;
  std::string buf_;
};

std::string_view status_reason(int status);
std::string percent_decode(std::string_view s);

}  // namespace ardeno::devhost
