// The FTP session on libcurl: one easy handle per session, so every command after the login goes over
// the same control connection. libcurl is held to plain FTP, passive data connections (the address in
// a PASV reply ignored in favour of the control connection's peer) and binary transfers.
//
// The session keeps its current folder itself and names every file by its absolute path (libcurl's
// "no CWD" method): a fetch or store is then one command, whatever folder the server last entered.
// CWD is still sent to the server, as the test of whether an entry is a folder.
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "site/ftp_int.hpp"

namespace ardeno::site {

namespace {

// Listings beyond this are not a website's folder; the walk treats them as unreadable.
constexpr std::size_t kListingLimit = std::size_t(64) << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every byte but the unreserved ones and "/" percent-encoded: a ";type=" in a name must not switch
// libcurl's transfer type, and "?" or "#" must stay part of the path.
std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A host name or address that can stand in a URL as it is; anything else would let the host text
// carry a path, credentials or another port.
bool plain_host(std::string_view host) {
  for (unsigned char c : host) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == ':' || c == '[' || c == ']')
      continue;
    return false;
  }
  return !host.empty();
}

// "/a/b/" joined with a name or a path; always ends in "/".
std::string folder_path(const std::string& cur, std::string_view dir) {
  std::string out;
  if (!dir.starts_with('/')) out.append(cur);
  if (out.empty()) out.push_back('/');
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    if (j > i) out.append(dir.substr(i, j - i)).append("/");
    i = j + 1;
  }
  return out;
}

class CurlFtpSession final : public FtpSession {
 public:
  explicit CurlFtpSession(const FtpConfig& c) : password_(c.password) {
    global_init();
    h_ = curl_easy_init();
    m_ = curl_multi_init();
    if (!m_ && h_) {
      curl_easy_cleanup(h_);
      h_ = nullptr;
    }
    std::string host = c.host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    base_ = "ftp://" + host + ":" + std::to_string(c.port);
    if (!h_) return;
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Credentials by option, never in the URL, so no error text of libcurl can carry them.
    curl_easy_setopt(h_, CURLOPT_USERNAME, c.username.c_str());
    curl_easy_setopt(h_, CURLOPT_PASSWORD, c.password.c_str());
    curl_easy_setopt(h_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    curl_easy_setopt(h_, CURLOPT_FTPPORT, nullptr);
    curl_easy_setopt(h_, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(h_, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(h_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h_, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE));
    curl_easy_setopt(h_, CURLOPT_TRANSFERTEXT, 0L);
    // The length is not asked for before each fetch: one command less per file.
    curl_easy_setopt(h_, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // A data connection that stalls for two minutes ends the step instead of holding the publish.
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    // The server's replies, for error texts; commands sent (the PASS line among them) are not kept.
    curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h_, CURLOPT_DEBUGFUNCTION, &CurlFtpSession::on_debug);
    curl_easy_setopt(h_, CURLOPT_DEBUGDATA, this);
  }

  ~CurlFtpSession() override { close(); }

  CurlFtpSession(const CurlFtpSession&) = delete;
  CurlFtpSession& operator=(const CurlFtpSession&) = delete;

  // Logs in, learns the login folder and sets the binary type.
  Status open(const FtpConfig& c) {
    const std::string where = format_text("connect to {}:{}", {c.host, std::to_string(c.port)});
    if (!h_ || !plain_host(c.host)) return fail(where);
    // USER and PASS are lines of the control connection: a line break in either would add a command.
    if (unsendable_name(c.username) || unsendable_name(c.password)) return fail("FTP login failed");
    curl_slist* type = curl_slist_append(nullptr, "TYPE I");
    CURLcode rc = perform(base_ + "/", [&] {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h_, CURLOPT_QUOTE, type);
    });
    curl_easy_setopt(h_, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(type);
    if (rc == CURLE_LOGIN_DENIED) return fail("FTP login failed");
    if (rc == CURLE_QUOTE_ERROR) return fail(error_text(rc));
    if (rc != CURLE_OK) return fail(where);
    // Paths are absolute from here on; a server that would not say where the login landed is taken
    // to have put us at its root.
    char* entry = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && entry[0] == '/')
      cur_ = folder_path("/", entry);
    else
      cur_.assign(1, '/');
    return {};
  }

  Status cwd(std::string_view dir) override {
    const std::string target = folder_path(cur_, dir);
    if (auto r = command("CWD " + target); !r) return r;
    stack_.push_back(cur_);
    cur_ = target;
    return {};
  }

  Status cdup() override {
    // The server's own folder does not matter to later commands, which name absolute paths.
    if (!stack_.empty()) {
      cur_ = stack_.back();
      stack_.pop_back();
    } else if (cur_.size() > 1) {
      cur_.pop_back();
      cur_.erase(cur_.rfind('/') + 1);
    }
    return {};
  }

  Result<std::vector<std::string>> nlst() override {
    std::string listing;
    bool too_long = false;
    const Sink collect = [&](std::string_view bytes) -> Status {
      if (listing.size() + bytes.size() > kListingLimit) {
        too_long = true;
        return fail("listing too long");
      }
      listing.append(bytes);
      return {};
    };
    CURLcode rc = perform(url_of(cur_), [&] {
      curl_easy_setopt(h_, CURLOPT_DIRLISTONLY, 1L);
      set_sink(collect);
    });
    if (too_long) return fail("listing too long");
    if (rc != CURLE_OK) return fail(error_text(rc));
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < listing.size()) {
      std::size_t j = listing.find('\n', i);
      if (j == std::string::npos) j = listing.size();
      std::string line = listing.substr(i, j - i);
      if (line.ends_with('\r')) line.pop_back();
      if (!line.empty()) out.push_back(std::move(line));
      i = j + 1;
    }
    return out;
  }

  Status retrieve(std::string_view name, const Sink& sink) override {
    CURLcode rc = perform(url_of(cur_ + std::string(name)), [&] { set_sink(sink); });
    if (rc != CURLE_OK) return fail(error_text(rc));
    return {};
  }

  Status store(std::string_view name, const Source& source) override {
    CURLcode rc = perform(url_of(cur_ + std::string(name)), [&] {
      curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
      source_ = &source;
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, &CurlFtpSession::on_read);
      curl_easy_setopt(h_, CURLOPT_READDATA, this);
    });
    source_ = nullptr;
    if (rc != CURLE_OK) return fail(error_text(rc));
    return {};
  }

  Status dele(std::string_view name) override { return command("DELE " + cur_ + std::string(name)); }
  Status mkd(std::string_view name) override { return command("MKD " + cur_ + std::string(name)); }
  Status rmd(std::string_view name) override { return command("RMD " + cur_ + std::string(name)); }

  Status quit() override {
    close();
    return {};
  }

 private:
  std::string url_of(const std::string& absolute) const {
    // "ftp://host:port/" + "/abs/path": the doubled slash makes the path absolute for libcurl.
    return base_ + "/" + encode_path(absolute);
  }

  // One command on the control connection, without a transfer. It is sent as a quote that may fail
  // ("*"), because libcurl drops the connection after a failed quote, and the walk's folder test
  // fails on every file; the server's reply to it decides instead.
  Status command(const std::string& line) {
    if (unsendable_name(line))
      return fail(format_text("{}: a name with CR, LF or NUL cannot be sent over FTP", {shown_name(line)}));
    const std::string quoted = "*" + line;
    curl_slist* list = curl_slist_append(nullptr, quoted.c_str());
    if (!list) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    sent_ = line.substr(0, line.find(' ') + 1);
    answer_.clear();
    CURLcode rc = perform(base_ + "/", [&] {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h_, CURLOPT_QUOTE, list);
    });
    if (h_) curl_easy_setopt(h_, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(list);
    sent_.clear();
    if (rc != CURLE_OK) return fail(error_text(rc));
    if (answer_.empty()) return fail(format_text("no reply to {}", {line.substr(0, line.find(' '))}));
    if (answer_[0] != '2') return fail(scrub(answer_));
    return {};
  }

  void set_sink(const Sink& sink) {
    sink_ = &sink;
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlFtpSession::on_write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
  }

  // Runs one transfer with the options that setup adds, then puts the per-transfer options back.
  template <class Setup>
  CURLcode perform(const std::string& url, Setup setup) {
    if (!h_) return CURLE_FAILED_INIT;
    errbuf_[0] = '\0';
    reply_.clear();
    sink_ = nullptr;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h_, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlFtpSession::on_discard);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    setup();
    CURLcode rc = run();
    sink_ = nullptr;
    return rc;
  }

  // One transfer through the session's own multi handle, which keeps the connection between
  // transfers. libcurl 7.88 starts an FTP data connection only when its wait times out (up to a
  // second per file when it waits alone), so the wait between steps is kept short; sockets with
  // something to do still end it at once.
  CURLcode run() {
    if (curl_multi_add_handle(m_, h_) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (int running = 1; running;) {
      if (curl_multi_perform(m_, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (!running) break;
      long timeout = -1;
      curl_multi_timeout(m_, &timeout);
      const int wait = (timeout < 0 || timeout > kLongestWaitMs) ? kLongestWaitMs : static_cast<int>(timeout);
      if (curl_multi_poll(m_, nullptr, 0, wait, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_) rc = msg->data.result;
    curl_multi_remove_handle(m_, h_);
    return rc;
  }

  // libcurl says QUIT when it lets the connection go, which the multi handle's cleanup does.
  void close() {
    if (h_) curl_easy_cleanup(h_);
    if (m_) curl_multi_cleanup(m_);
    h_ = nullptr;
    m_ = nullptr;
  }

  // The server's refusal when there was one ("550 Permission denied."), else libcurl's own text.
  std::string error_text(CURLcode rc) const {
    std::string text;
    if (!reply_.empty() && (reply_[0] == '4' || reply_[0] == '5')) {
      text = reply_;
    } else {
      text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    return scrub(text);
  }

  // Neither libcurl nor the server has a reason to repeat the password; if one does, it goes no further.
  std::string scrub(std::string text) const {
    if (!password_.empty())
      for (std::size_t at; (at = text.find(password_)) != std::string::npos;) text.replace(at, password_.size(), "***");
    return utf8_lossy(text);
  }

  // Reads the server's replies only. Of the commands sent (the PASS line among them) nothing is kept:
  // only whether the one awaited by command() has gone out, so its final reply line can be told apart.
  static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* s = static_cast<CurlFtpSession*>(self);
    std::string_view bytes(data, size);
    if (type == CURLINFO_HEADER_OUT) {
      s->awaiting_ = !s->sent_.empty() && bytes.starts_with(s->sent_);
      return 0;
    }
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (line.empty()) return 0;
    const bool final_line = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ';
    if (s->awaiting_ && final_line) {
      s->answer_ = line;
      s->awaiting_ = false;
    }
    s->reply_ = std::move(line);
    return 0;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlFtpSession*>(self);
    const size_t bytes = size * n;
    if (!s->sink_ || !(*s->sink_)(std::string_view(data, bytes))) return 0;  // libcurl stops the transfer
    return bytes;
  }

  static size_t on_discard(char*, size_t size, size_t n, void*) { return size * n; }

  static size_t on_read(char* buf, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlFtpSession*>(self);
    if (!s->source_) return CURL_READFUNC_ABORT;
    auto got = (*s->source_)(buf, size * n);
    if (!got) return CURL_READFUNC_ABORT;
    return *got;
  }

  static constexpr int kLongestWaitMs = 2;
  CURL* h_ = nullptr;
  CURLM* m_ = nullptr;
  std::string base_;
  std::string password_;
  std::string cur_ = "/";
  std::vector<std::string> stack_;
  std::string reply_;   // the last reply line of the current transfer
  std::string sent_;    // the verb (with its space) that command() waits on
  std::string answer_;  // the final reply line to it
  bool awaiting_ = false;
  const Sink* sink_ = nullptr;
  const Source* source_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Result<std::unique_ptr<FtpSession>> ftp_connect(const FtpConfig& c) {
  auto s = std::make_unique<CurlFtpSession>(c);
  if (auto r = s->open(c); !r) return fail(std::move(r.error()));
  return std::unique_ptr<FtpSession>(std::move(s));
}

}  // namespace ardeno::site
