/*
 * Reads requests from and writes answers to one net::Connection, which does the socket work and
 * enforces the time limits. For each request the caller runs read_head, which checks the framing
 * and records the body's length, then read_body, then respond. Body bytes left unread would be
 * taken for the next request's head, so a caller that skips read_body for an announced body has to
 * end the connection. Answers are built whole by http_response and sent through write_all, so its
 * false result is the one sign that a peer did not take them.
 */
#include <algorithm>

#include "common/text.hpp"
#include "devhost/http_int.hpp"

namespace ardeno::devhost {

// The comparison is exact, so the name must be passed in lower case, as read_head stores it. Of
// repeated headers the first is found. The pointer leads into `headers` and lasts only while that
// vector is unchanged.
const std::string* HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

// Splits the raw query first and decodes each piece afterwards, so an encoded separator stays
// inside its value: in "a=1%262&b", a gives "1&2" and b, having no '=', gives an empty string. The
// first match wins, and nullopt means the name does not occur.
std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace {

// A header name: the characters HTTP allows in a token, nothing else.
bool is_token(std::string_view s) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // all_of accepts an empty name; read_head has already refused a colon at position 0 when it
  // asks.
  return std::ranges::all_of(s, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           kMarks.find(ch) != std::string_view::npos;
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Connection::ReadResult Connection::read_head(net::Clock::time_point first_byte_by) {
  // A status of 0 only closes: the peer left or stayed idle and there is nobody to answer.
  auto stop = [](int status, std::string text) { return std::unexpected(ReadError{status, std::move(text)}); };
  // Waiting for the first byte apart from the head keeps the idle time between requests out of
  // kHeadTimeout.
  if (!conn_.wait_readable(first_byte_by)) return stop(0, "no request");
  auto head = conn_.read_head(net::Clock::now() + kHeadTimeout,
                              net::Connection::HeadLimits{kMaxHeadBytes, kMaxHeadLines, kMaxHeadBytes});
  if (!head) return stop(0, head.error());  // timed out, or the connection was needed for another
  if (head->too_large) return stop(431, "request head too large");
  if (!head->ended) return stop(0, "closed before the head was complete");
  if (!head->fault.empty()) return stop(400, head->fault);

  HttpRequest out;
  std::string_view line = head->lines.front();
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // For "GET / HTTP/1.1" the spaces are at 3 and 5, leaving a target of 5-3-1 = 1 character. With
  // a single space both searches meet at the same position, and the line has no version.
  if (sp1 == std::string_view::npos || sp2 == sp1) return stop(400, "bad request line");
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return stop(400, "bad HTTP version");
  if (out.target.empty() || out.target.front() != '/') return stop(400, "bad request target");
  auto qpos = out.target.find('?');
  // The '?' is looked for before decoding, so a %3F remains part of the path instead of starting a
  // query.
  out.path = percent_decode(std::string_view(out.target).substr(0, qpos));
  if (qpos != std::string::npos) out.query = out.target.substr(qpos + 1);

  for (std::size_t i = 1; i < head->lines.size(); ++i) {
    std::string_view h = head->lines[i];
    // A line that continues the one before, or a name with a space before its colon, is read as
    // another header by some readers and as none by others: the body's length would be in doubt.
    if (h.starts_with(' ') || h.starts_with('\t')) return stop(400, "a header line continued on the next line");
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return stop(400, "bad header");
    if (!is_token(h.substr(0, colon))) return stop(400, "bad header name");
    out.headers.emplace_back(ascii_lower(h.substr(0, colon)), std::string(trim_ows(h.substr(colon + 1))));
  }

  // HTTP/1.1 stays open by default and HTTP/1.0 closes. The Connection header overrides either,
  // and keep-alive wins if both words appear because it is tested last.
  out.keep_alive = version == "HTTP/1.1";
  if (auto c = out.header("connection")) {
    std::string v = ascii_lower(*c);
    if (v.find("close") != std::string::npos) out.keep_alive = false;
    if (v.find("keep-alive") != std::string::npos) out.keep_alive = true;
  }
  if (out.header("transfer-encoding"))
    return stop(400, "Transfer-Encoding is not accepted: send a body with one Content-Length");
  // Two lengths could be read one way here and another way by whatever stands in front of us.
  const auto lengths = std::ranges::count_if(out.headers, [](const auto& h) { return h.first == "content-length"; });
  if (lengths > 1) return stop(400, "more than one Content-Length");
  if (auto cl = out.header("content-length")) {
    // Must come before the conversion: at most 12 digits and nothing else means stoull cannot
    // throw or overflow. Without the header, body_length stays 0.
    if (cl->empty() || cl->size() > 12 || cl->find_first_not_of("0123456789") != std::string::npos)
      return stop(400, "bad Content-Length");
    out.body_length = std::stoull(*cl);
    if (out.body_length > kMaxBodyBytes) return stop(413, "request body too large");
  }
  return out;
}

// Needs the body_length that read_head set. kBodyIdle and kBodyTimeout both bound the wait, the
// second for the body as a whole. On failure r.body is left untouched.
bool Connection::read_body(HttpRequest& r) {
  auto body = conn_.read_exact(r.body_length, kBodyIdle, net::Clock::now() + kBodyTimeout);
  if (!body) return false;
  r.body = std::move(*body);
  return true;
}

void Connection::respond_and_close(int status, std::string_view text, bool unread) {
  // Discarding makes sense only after the answer went out, hence the short circuit. The socket is
  // not closed here; the caller must stop using the connection.
  if (respond(status, "text/plain; charset=utf-8", std::string(text) + "\n", false) && unread)
    conn_.discard_until_closed(net::Clock::now() + kDiscardWait, kMaxDiscardBytes);
}

bool Connection::write_all(std::string_view bytes, std::chrono::milliseconds idle) { return conn_.send(bytes, idle); }

// `extra_headers` goes in verbatim between the fixed headers, so each line in it must end with its
// own CR LF. Content-Length counts the bytes of the body, not its characters.
std::string http_response(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                          std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += extra_headers;
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += body;
  return out;
}

bool Connection::respond(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                         std::string_view extra_headers) {
  return write_all(http_response(status, content_type, body, keep_alive, extra_headers));
}

bool Connection::peer_closed() { return conn_.peer_closed(); }

// A status missing from this table is still sent, with the reason "Unknown".
std::string_view status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Decodes once, so "%252F" becomes "%2F". A '%' without two hex digits after it is kept as it
// stands: "%2Fa%zz%4" becomes "/a%zz%4". A '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace ardeno::devhost
