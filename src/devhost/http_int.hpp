// A small HTTP/1.1 reader and writer over one connected socket: enough for the loopback host, with every
// line, header block and body bounded. Internal to the dev host.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.hpp"

namespace ardeno::devhost {

inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxHeadLines = 1000;
inline constexpr auto kHeadTimeout = std::chrono::milliseconds(10000);
inline constexpr auto kBodyIdle = std::chrono::milliseconds(30000);
// The whole body, however its bytes are spaced: the largest one at half a megabyte a second.
inline constexpr auto kBodyTimeout = std::chrono::milliseconds(130000);
// How long an answer waits for a peer that does not read it.
inline constexpr auto kSendIdle = std::chrono::milliseconds(30000);
// What a refused request may still send before its connection closes, thrown away unread.
inline constexpr auto kDiscardWait = std::chrono::milliseconds(2000);
inline constexpr std::size_t kMaxDiscardBytes = 1u << 20;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw, without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::size_t body_length = 0;  // as the head announces it; the body is read only once the head passed
  std::string body;
  bool keep_alive = true;

  const std::string* header(std::string_view lower_name) const;
  std::optional<std::string> query_param(std::string_view name) const;
};

// Why a request could not be read: the peer left or stayed idle (status 0; nothing to answer, the
// connection just closes), or an HTTP status to answer with the text before closing.
struct ReadError {
  int status = 0;
  std::string text;
};

// One request after another on a connection of the socket layer.
class Connection {
 public:
  explicit Connection(net::Connection& conn) : conn_(conn) {}

  using ReadResult = std::expected<HttpRequest, ReadError>;

  int fd() const { return conn_.fd(); }

  // Reads the next request's head, with the length of the body that follows it. Its first byte must
  // come by `first_byte_by`; from then on the whole head must arrive within kHeadTimeout, however
  // the peer spaces its bytes. A head that another reader could split differently (a NUL, a CR or LF
  // that is not one CR LF, a continued header line, a header name that is not a token), a body that is
  // not plainly framed (no single Content-Length of digits, or a Transfer-Encoding) or is longer than
  // kMaxBodyBytes is an error to answer with 400 (413 for the size).
  ReadResult read_head(net::Clock::time_point first_byte_by);

  // The body the head announced, into `r.body`.
  bool read_body(HttpRequest& r);

  // Writes everything or reports false: the peer is gone, took nothing for `idle`, or was closed to
  // make room while it did not read.
  bool write_all(std::string_view bytes, std::chrono::milliseconds idle = kSendIdle);

  bool respond(int status, std::string_view content_type, std::string_view body, bool keep_alive,
               std::string_view extra_headers = {});

  // Answers with a plain text and ends the connection. With `unread` (request bytes that will never be
  // read may still come), what the peer sends is thrown away for a short while first, so that it
  // reads the answer rather than a reset.
  void respond_and_close(int status, std::string_view text, bool unread);

  // True when the peer has closed its side (checked without blocking).
  bool peer_closed();

 private:
  net::Connection& conn_;
};

// A whole response: status line, the headers every answer carries, the extra ones, the body.
std::string http_response(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                          std::string_view extra_headers = {});

std::string_view status_reason(int status);
std::string percent_decode(std::string_view s);

}  // namespace ardeno::devhost
