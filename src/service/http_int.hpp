// Private to the service area: the HTTP client under the link, one libcurl handle per call. Every
// handle speaks http and https only, plain http only to this computer, follows no redirect, sends
// no header of ours but the bearer token, keeps no cookie and outlives no call.
#pragma once

#include <cstdint>
#include <expected>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/result.hpp"
#include "service/service.hpp"

namespace ardeno::service::detail {

// A reply larger than this is not read on: the link's replies are small records.
inline constexpr std::size_t kMaxReplyBytes = std::size_t(16) << 20;

struct HttpReply {
  long status = 0;
  std::string body;
  bool body_too_large = false;  // the body stopped at kMaxReplyBytes
};

enum class HttpFailure {
  Build,  // no client could be made: the text alone is the answer
  Send,   // no reply: connection, TLS, time limit, a refused URL or header value, a failed read
};

struct HttpError {
  HttpFailure kind;
  std::string text;  // never holds the token
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// One part of a multipart form: `data`, or for a file part `file_size` bytes of `file`. A file is
// opened only when the body reaches it and closed when its bytes are sent, so a send of thousands
// of originals holds one descriptor at a time and never more than a read buffer of their bytes.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::optional<std::filesystem::path> file;
  std::uint64_t file_size = 0;

  // While the body is sent.
  Fd fd;
  std::uint64_t sent = 0;
  std::string read_error;  // why the file's bytes stopped, in place of the client's own text
};

// Refuses what the link must never reach: a scheme other than http and https, and plain http to a
// host that is not this computer (localhost, 127.0.0.0/8, ::1). The text names the reason.
Status check_url(std::string_view url);

HttpResult<HttpReply> http_get(std::string_view url, std::string_view token, const Limits& limits);
// POSTs the parts as multipart/form-data, in order. Limited by limits.connect and limits.stall only.
HttpResult<HttpReply> http_post_form(std::string_view url, std::string_view token, std::vector<FormPart>& parts,
                                     const Limits& limits);

// How an update download is held to time, and whom it trusts.
struct FetchOptions {
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  std::chrono::milliseconds total{0};  // none when 0: a large package takes as long as it takes
  // Given up when fewer than one byte a second moved for this long.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::filesystem::path ca_file;  // tests: the only certificate authority trusted; empty: the system's
  // The largest body taken (none when 0): one that announces more is refused before its first byte,
  // one without a length is cut where it passes this. Either answers `too_large` as HttpFailure::Build.
  std::uint64_t max_bytes = 0;
  std::string too_large;
};

// A GET over https alone (plain http is refused before anything is sent), with no header of ours and
// no redirect. The body is handed to `sink` piece by piece as it arrives, so nothing holds all of it;
// an error from `sink` stops the transfer and is the answer, as HttpFailure::Build (its text alone).
// Answers the status otherwise.
HttpResult<long> https_fetch(std::string_view url, const FetchOptions& options,
                             const std::function<Status(std::string_view)>& sink);

// The body as any JSON value, or kDecodeFailed with the cause. Depth and size are bounded first.
Result<nlohmann::json> decode_json(const HttpReply& reply);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_with_reason(long status);

}  // namespace ardeno::service::detail
