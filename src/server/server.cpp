#include "server/server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "catalogue/catalogue.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "net/net.hpp"

namespace ardeno::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- shared state -------------------------------------------------------------------------------

std::mutex g_origin_mutex;
std::string g_origin{kDefaultPageOrigin};

std::mutex g_limits_mutex;
ServerLimits g_limits;

ServerLimits current_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

std::mutex g_start_mutex;
std::atomic<std::uint32_t> g_port{0};  // 0 until started; the system never hands out port 0
// The first path segment of every route, so that other local users, who can reach the port but
// cannot read our replies, cannot fetch originals. Written once, before the port is published.
std::string g_key;
std::atomic<net::AcceptLoop*> g_loop{nullptr};  // lives as long as the process

net::AcceptLimits accept_limits(const ServerLimits& l) {
  return net::AcceptLimits{static_cast<std::size_t>(std::max(l.max_connections, 1)), l.max_per_peer};
}

// ---- small pure helpers -------------------------------------------------------------------------

// Decodes one code point of text that is known to be valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The second whitespace-separated word of the request line, or "/" when there is none.
std::string_view second_word(std::string_view line) {
  int word = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t start = i;
    bool space = is_unicode_space(next_code_point(line, i));
    if (space) continue;
    std::size_t end = i;
    while (end < line.size()) {
      std::size_t at = end;
      if (is_unicode_space(next_code_point(line, end))) {
        end = at;
        break;
      }
    }
    if (++word == 2) return line.substr(start, end - start);
    i = end;
  }
  return "/";
}

// The request's path without its query and leading slashes.
std::string request_path(std::string_view request_line) {
  std::string_view path = second_word(request_line);
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

// What follows the key segment ("index.html" for the root), or nothing when the key is not there.
std::optional<std::string> keyed_route(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos || !net::constant_time_equal(path.substr(0, slash), g_key)) return std::nullopt;
  path.remove_prefix(slash + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return "index.html";
  return std::string(path);
}

// Paths that could leave the staging folder or confuse a file name: parent steps, drive-style colons,
// a leading backslash, and NUL or other control bytes.
bool forbidden_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find(':') != std::string_view::npos) return true;
  if (!path.empty() && path.front() == '\\') return true;
  for (char ch : path) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// An unsigned 64-bit decimal: optional "+", digits only, within range.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A signed 64-bit decimal: optional sign, one or more digits, nothing else, within range.
std::optional<std::int64_t> parse_id(std::string_view s) {
  const bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  if (neg && s.starts_with('+')) return std::nullopt;  // one sign at the most
  const auto mag = parse_u64(s);
  if (!mag) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (*mag > kMax + 1) return std::nullopt;
    return *mag == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*mag);
  }
  if (*mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*mag);
}

struct Range {
  int status;  // 200, 206 or 416
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Only the first "bytes=" range is honoured; anything unreadable falls back to the whole file or the
// end of it, which is what a media element needs to keep playing.
Range resolve_range(std::uint64_t len, const std::optional<std::string>& value) {
  if (!value) return {200, 0, len - 1};
  std::string_view v = *value;
  if (!v.starts_with("bytes=")) return {206, 0, len - 1};
  v.remove_prefix(6);
  std::string_view a = v, b;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    a = v.substr(0, dash);
    b = v.substr(dash + 1);
  } else {
    b = {};
  }
  Range r{206, 0, len - 1};
  if (a.empty()) {
    std::uint64_t n = parse_u64(trim_unicode(b)).value_or(0);
    r.first = n <= len ? len - n : 0;
  } else {
    r.first = parse_u64(trim_unicode(a)).value_or(0);
    if (auto last = parse_u64(trim_unicode(b))) r.last = std::min(*last, len - 1);
  }
  if (r.first > r.last || r.first >= len) return {416, 0, 0};
  return r;
}

std::string extension_lower(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower(ext);
}

std::string_view media_type(const fs::path& file) {
  std::string raw = file.extension().string();
  if (!is_valid_utf8(raw)) return "application/octet-stream";
  std::string ext = extension_lower(file);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "mp4" || ext == "m4v" || ext == "mov" || ext == "insv") return "video/mp4";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

std::string_view tearsheet_type(const fs::path& file) {
  std::string ext = extension_lower(file);
  if (ext == "pdf") return "application/pdf";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

// The site's own files are named by the build, so the table compares with exact case.
std::string_view static_type(std::string_view path) {
  std::string_view ext = path;
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) ext = path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css";
  if (ext == "js") return "application/javascript";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "application/octet-stream";
}

// ---- file access --------------------------------------------------------------------------------

Result<std::string> read_all(const Fd& fd) {
  std::string out;
  if (auto r = read_whole(fd, out); !r) return fail(r.error());
  return out;
}

// A file of the staging folder, resolved so that neither ".." nor a symbolic link can lead out of it.
Result<std::string> read_staged(const fs::path& staging, const std::string& rel) {
  Fd dir(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));
  auto f = open_regular_at(dir.get(), rel.c_str(), true);
  if (!f && f.error() == ENOSYS) {
    // Kernels before openat2: resolve both and compare, which is racy only against our own build.
    std::error_code ec;
    fs::path root = fs::canonical(staging, ec);
    if (ec) return fail(ec.message());
    fs::path target = fs::canonical(staging / rel, ec);
    if (ec) return fail(ec.message());
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (r != root.end()) return fail("outside the staging folder");
    f = open_regular_at(AT_FDCWD, target.c_str(), false);
  }
  if (!f) return fail(open_error_text(f.error()));
  return read_all(*f);
}

// ---- socket output ------------------------------------------------------------------------------

using net::send_all;

bool write_http_response(int fd, std::uint16_t status, std::string_view type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  head.append("Content-Type: ").append(type).append("\r\n");
  head.append("Access-Control-Allow-Origin: ").append(page_origin()).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  if (!send_all(fd, head)) return false;
  return send_all(fd, body);
}

constexpr std::string_view kMedia404 = "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void serve_media_range(int out, std::int64_t photo_id, const std::optional<std::string>& range) {
  auto original = catalogue::original_path(photo_id);
  if (!original) return void(send_all(out, kMedia404));
  const fs::path& file = *original;
  std::string_view type = media_type(file);
  auto f = open_regular_at(AT_FDCWD, file.c_str(), false);
  if (!f) return void(send_all(out, kMedia404));
  struct stat st{};
  if (::fstat(f->get(), &st) != 0 || st.st_size <= 0) return void(send_all(out, kMedia404));
  auto len = static_cast<std::uint64_t>(st.st_size);

  Range r = resolve_range(len, range);
  std::string L = std::to_string(len);
  std::string origin = page_origin();
  std::string head;
  if (r.status == 416) {
    head = "HTTP/1.1 416 X\r\nContent-Range: bytes */" + L + "\r\nConnection: close\r\n\r\n";
    send_all(out, head);
    return;
  }
  if (r.status == 200) {
    head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nAccess-Control-Allow-Origin: " + origin +
           "\r\nAccept-Ranges: bytes\r\nContent-Length: " + L + "\r\nConnection: close\r\n\r\n";
  } else {
    head = "HTTP/1.1 206 Partial Content\r\nContent-Type: " + std::string(type) +
           "\r\nAccess-Control-Allow-Origin: " + origin + "\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
           std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + L +
           "\r\nContent-Length: " + std::to_string(r.last - r.first + 1) + "\r\nConnection: close\r\n\r\n";
  }
  if (!send_all(out, head)) return;
  ::lseek(f->get(), static_cast<off_t>(r.first), SEEK_SET);
  // Streamed through one buffer so a large video never sits in memory whole.
  static constexpr std::size_t kChunk = 65536;
  auto buf = std::make_unique<char[]>(kChunk);
  std::uint64_t left = r.last - r.first + 1;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    ssize_t n = ::read(f->get(), buf.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!send_all(out, std::string_view(buf.get(), static_cast<std::size_t>(n)))) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

void serve_tearsheet(int out, std::string_view id_text) {
  auto no_file = [&] { write_http_response(out, 404, "text/plain", "no tearsheet file"); };
  auto id = parse_id(id_text);
  if (!id) return no_file();
  std::string stored;
  {
    db::Guard g = db::conn().lock();
    auto p = tearsheet_file_path(*g, *id);
    if (!p) return no_file();
    stored = std::move(*p);
  }
  fs::path file(stored);
  auto f = open_regular_at(AT_FDCWD, file.c_str(), false);
  if (!f) return no_file();
  auto bytes = read_all(*f);
  if (!bytes) return no_file();
  write_http_response(out, 200, tearsheet_type(file), *bytes);
}

void serve_static(int out, const std::string& path) {
  auto staging = site_staging_dir();
  if (!staging) return void(write_http_response(out, 500, "text/plain", "no staging dir"));
  auto bytes = read_staged(*staging, path);
  if (!bytes) return void(write_http_response(out, 404, "text/plain", "not found"));
  write_http_response(out, 200, static_type(path), *bytes);
}

// ---- socket input -------------------------------------------------------------------------------

struct RequestHead {
  std::string line;
  std::optional<std::string> range;
  std::optional<std::string> host;
  int hosts = 0;
};

// One deadline for the whole head, counted from the accept, so a client that trickles bytes cannot
// hold a connection open indefinitely. Nothing is answered to a head that breaks a bound, is not
// UTF-8 or does not arrive in time.
Result<RequestHead> read_request(net::Connection& c, const ServerLimits& limits) {
  net::Connection::HeadLimits bounds;
  bounds.max_line = limits.max_line;
  bounds.max_lines = static_cast<std::size_t>(limits.max_header_lines) + 1;
  bounds.max_bytes = limits.max_head_bytes;
  auto head = c.read_head(c.accepted_at() + limits.head_timeout, bounds);
  if (!head) return fail(head.error());
  if (head->too_large) return fail("head too large");
  RequestHead req;
  for (std::size_t i = 0; i < head->lines.size(); ++i) {
    const std::string& line = head->lines[i];
    if (!is_valid_utf8(line)) return fail("not UTF-8");
    if (i == 0) {
      req.line = line;
      continue;
    }
    std::string lower = ascii_lower(line);
    std::string_view v = lower;
    if (v.starts_with("range:")) {
      req.range = std::string(trim_unicode(v.substr(6)));
    } else if (v.starts_with("host:")) {
      req.host = std::string(trim_unicode(v.substr(5)));
      ++req.hosts;
    }
  }
  return req;
}

// False when the request could not be read and nothing was answered.
bool preview_connection(net::Connection& c, const ServerLimits& limits) {
  const int fd = c.fd();
  auto req = read_request(c, limits);
  if (!req) return false;
  // A page elsewhere could reach a loopback port through a rebound name; only our own address counts,
  // and only once.
  std::string expected_host = "127.0.0.1:" + std::to_string(g_port.load());
  std::optional<std::string> keyed;
  if (req->hosts == 1 && req->host == expected_host) keyed = keyed_route(request_path(req->line));
  if (!keyed || forbidden_path(*keyed)) {
    write_http_response(fd, 403, "text/plain", "forbidden");
    return true;
  }
  const std::string route = std::move(*keyed);
  if (std::string_view p = route; p.starts_with("media/")) {
    if (auto id = parse_id(p.substr(6))) serve_media_range(fd, *id, req->range);
    else write_http_response(fd, 404, "text/plain", "bad media id");
  } else if (p.starts_with("tsfile/")) {
    serve_tearsheet(fd, p.substr(7));
  } else if (req->line.starts_with("POST")) {
    // The preview cannot run the site's mail script; its forms read this and show their preview note.
    write_http_response(fd, 200, "application/json", R"({"ok":false,"preview":true})");
  } else {
    serve_static(fd, route);
  }
  return true;
}

void preview_connection_thread(net::Connection& c) {
  ServerLimits limits = current_limits();
  net::set_send_timeout(c.fd(), limits.send_timeout);
  // A form's body is never read; it is thrown away after the answer so that closing does not reset
  // the connection before the client has read the answer.
  if (preview_connection(c, limits)) c.discard_until_closed(Clock::now() + std::chrono::seconds(2), 1u << 20);
}

}  // namespace

void set_page_origin(std::string origin) {
  std::lock_guard lock(g_origin_mutex);
  g_origin = std::move(origin);
}

std::string page_origin() {
  std::lock_guard lock(g_origin_mutex);
  return g_origin;
}

void set_server_limits(const ServerLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
  if (auto* loop = g_loop.load()) loop->set_limits(accept_limits(limits));
}

std::optional<std::uint16_t> local_server_port() {
  std::uint32_t p = g_port.load();
  if (p == 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

Result<std::uint16_t> start_preview_server() {
  if (auto p = local_server_port()) return *p;
  std::lock_guard lock(g_start_mutex);
  if (auto p = local_server_port()) return *p;

  auto key = net::random_hex(16);
  if (!key) return fail("preview server: no random key", key.error());
  auto listening = net::listen_loopback(0, SOMAXCONN);
  if (!listening) return fail("preview server: bind failed", listening.error());
  g_key = std::move(*key);
  // The port is recorded before the first connection can be handled: the Host check reads it.
  g_port.store(listening->port);
  net::AcceptLoop* loop = nullptr;
  {
    // Under the lock, so that limits set meanwhile reach the loop.
    std::lock_guard lock(g_limits_mutex);
    loop = new net::AcceptLoop(listening->fd, accept_limits(g_limits));
    g_loop.store(loop);
  }
  try {
    // The loop ends only when the listening socket fails; the server then stays silent.
    std::thread([loop] { (void)loop->run(preview_connection_thread); }).detach();
  } catch (const std::system_error& e) {
    g_loop.store(nullptr);
    delete loop;
    ::close(listening->fd);
    g_port.store(0);
    return fail("preview server: bind failed", e.what());
  }
  return listening->port;
}

Result<std::string> local_server_root() {
  auto port = start_preview_server();
  if (!port) return fail(port.error());
  return "http://127.0.0.1:" + std::to_string(*port) + "/" + g_key + "/";
}

Result<fs::path> site_staging_dir() {
  auto dir = db::catalogue_dir();
  if (!dir) return fail(dir.error());
  return *dir / "site_build";
}

Result<std::string> tearsheet_file_path(db::Connection& c, std::int64_t tearsheet_id) {
  auto st = c.row_by_id("SELECT file_path FROM tearsheets WHERE id = ?1", tearsheet_id);
  if (!st) return fail(st.error());
  if (st->is_null(0)) return fail("tearsheet has no stored file");
  return st->text(0);
}

Result<std::string> media_url(std::int64_t photo_id) {
  auto root = local_server_root();
  if (!root) return fail(root.error());
  return *root + "media/" + std::to_string(photo_id);
}

Result<std::string> tearsheet_file_url(std::int64_t tearsheet_id) {
  auto root = local_server_root();
  if (!root) return fail(root.error());
  return *root + "tsfile/" + std::to_string(tearsheet_id);
}

Result<PreviewOpened> preview_site(const UrlOpener& open_url) {
  auto dir = db::catalogue_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  if (!fs::is_regular_file(*dir / "site_build" / "index.html", ec)) return fail(std::string(kNoBuildYet));
  auto root = local_server_root();
  if (!root) return fail(root.error());
  auto opened = open_url(*root);
  return PreviewOpened{*root, opened ? std::string() : opened.error()};
}

}  // namespace ardeno::server
