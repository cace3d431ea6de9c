// The FTP session on libcurl: one easy handle per session, so every command after the login goes over
// the same control connection. libcurl is held to plain FTP, passive data connections (the address in
// a PASV reply ignored in favour of the control connection's peer) and binary transfers.
//
// The session keeps its current folder itself and names every file by its absolute path (libcurl's
// "no CWD" method): a fetch or store is then one command, whatever folder the server last entered.
// CWD is still sent to the server, as the test of whether an entry is a folder. The absolute paths
// start only from a folder the server named: until PWD has answered with one, nothing but a
// relative CWD is sent.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "publish/names_int.hpp"
#include "publish/session_int.hpp"
#include "publish/texts_int.hpp"

namespace ardeno::publish::detail {

namespace {

// Listings beyond this are not a website's folder; the walk treats them as unreadable.
constexpr std::uint64_t kListingLimit = std::size_t(64) << 20;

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
  CurlFtpSession(const site::FtpConfig& c, const PublishLimits& limits, const PublishDeadline* deadline)
      : password_(c.password), limits_(limits), deadline_(deadline) {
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
    // A server that drips its data, or is slow with a reply, ends the publish instead of holding it
    // (and every build) for ever. A reply that drips counts whole: the limit runs from the command.
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    curl_easy_setopt(h_, CURLOPT_SERVER_RESPONSE_TIMEOUT, limits.reply_seconds);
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
  Status open(const site::FtpConfig& c) {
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
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The step that got no answer, when the connection itself was made.
      std::string text = timeout_text();
      curl_off_t connected = 0;
      if (text.empty() && curl_easy_getinfo(h_, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0)
        text = format_text(kNoGreeting, {c.host, std::to_string(c.port), std::to_string(limits_.reply_seconds)});
      return fail(text.empty() ? where : text);
    }
    if (rc != CURLE_OK) return fail(where);
    // Where the login landed, when the server said so with a path; otherwise the folder stays unknown
    // (cur_ empty) and is never guessed.
    char* entry = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && entry[0] == '/')
      cur_ = folder_path("/", entry);
    else
      cur_.clear();
    logged_in_ = true;
    return {};
  }

  Status cwd(std::string_view dir) override {
    if (cur_.empty() && !dir.starts_with('/')) {
      // From a folder the server has not named, only the server can resolve a relative name.
      if (auto r = command("CWD " + std::string(dir)); !r) return r;
      stack_.push_back(cur_);
      return {};
    }
    const std::string target = folder_path(cur_, dir);
    if (auto r = command("CWD " + target); !r) return r;
    stack_.push_back(cur_);
    cur_ = target;
    return {};
  }

  // The server's own name for its current folder; an absolute one becomes the session's.
  Result<std::string> pwd() override {
    if (auto r = command("PWD"); !r) return fail(std::move(r.error()));
    // 257 "/a ""quoted"" name" is the current directory.
    const auto open = answer_.find('"');
    if (open == std::string::npos) return fail(format_text("no folder named in the reply to PWD: {}", {answer_}));
    std::string path;
    std::size_t i = open + 1;
    for (; i < answer_.size(); ++i) {
      if (answer_[i] != '"') {
        path += answer_[i];
      } else if (i + 1 < answer_.size() && answer_[i + 1] == '"') {
        path += '"';
        ++i;
      } else {
        break;
      }
    }
    if (i >= answer_.size()) return fail(format_text("no folder named in the reply to PWD: {}", {answer_}));
    if (path.starts_with('/')) cur_ = folder_path("/", path);
    return path;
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

  Result<RemoteListing> list(std::uint64_t most) override {
    if (auto r = usable(); !r) return fail(std::move(r.error()));
    if (!no_mlsd_) {
      ListingReader mlsd(ListingReader::Form::mlsd, most);
      CURLcode rc = listing("MLSD", mlsd);
      if (mlsd.over()) return RemoteListing{{}, true};
      if (rc == CURLE_OK) {
        ListingReader list(ListingReader::Form::list, most);
        CURLcode lrc = listing("LIST", list);
        if (list.over()) return RemoteListing{{}, true};
        std::string list_error;
        if (lrc != CURLE_OK) {
          list_error = error_text(lrc);
          if (lost_) return fail(std::move(list_error));
        }
        auto confirmed = confirm_kinds(std::move(mlsd.entries()), lrc == CURLE_OK ? &list.entries() : nullptr,
                                       list_error, deadline_);
        if (!confirmed) return fail(give_up(std::move(confirmed.error())));
        return RemoteListing{std::move(*confirmed), false};
      }
      const bool unknown_verb = reply_.starts_with("500") || reply_.starts_with("502");
      std::string error = error_text(rc);
      if (lost_ || !unknown_verb) return fail(std::move(error));
      no_mlsd_ = true;  // not understood: LIST from now on
    }
    ListingReader list(ListingReader::Form::list, most);
    CURLcode rc = listing("LIST", list);
    if (list.over()) return RemoteListing{{}, true};
    if (rc != CURLE_OK) return fail(error_text(rc));
    // A listing of another form (DOS, say) would read as an empty folder: it is no listing.
    if (list.odd_line())
      return fail(format_text("LIST answered in a form that cannot be read: {}", {scrub(list.odd_line()->substr(0, 200))}));
    return RemoteListing{std::move(list.entries()), false};
  }

  Result<std::uint64_t> size(std::string_view name) override {
    if (auto r = usable(); !r) return fail(std::move(r.error()));
    // SIZE is answered in binary type only, and a listing leaves the type ASCII (libcurl sets the type
    // it needs again before each transfer of its own).
    std::vector<std::string> first;
    if (!binary_) first.push_back("TYPE I");
    if (auto r = command("SIZE " + cur_ + std::string(name), first); !r) return fail(std::move(r.error()));
    binary_ = true;
    // "213 1234"
    std::uint64_t n = 0;
    const std::string_view digits = std::string_view(answer_).substr(std::min<std::size_t>(4, answer_.size()));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!answer_.starts_with("213 ") || ec != std::errc() || end == digits.data() ||
        (end != digits.data() + digits.size() && *end != ' '))
      return fail(scrub(answer_));
    return n;
  }

  Status retrieve(std::string_view name, const Sink& sink) override {
    if (auto r = usable(); !r) return r;
    CURLcode rc = perform(url_of(cur_ + std::string(name)), [&] { set_sink(sink); });
    binary_ = rc == CURLE_OK;  // libcurl set TYPE I for it
    if (rc != CURLE_OK) return fail(error_text(rc));
    return {};
  }

  Status store(std::string_view name, const Source& source) override {
    if (auto r = usable(); !r) return r;
    CURLcode rc = perform(url_of(cur_ + std::string(name)), [&] {
      curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
      opens_data();
      source_ = &source;
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, &CurlFtpSession::on_read);
      curl_easy_setopt(h_, CURLOPT_READDATA, this);
    });
    source_ = nullptr;
    binary_ = rc == CURLE_OK;
    if (rc != CURLE_OK) return fail(error_text(rc));
    return {};
  }

  Result<bool> has_file(std::string_view path) override {
    answer_.clear();
    // MDTM rather than SIZE: SIZE may be refused (550) while the listings have left the type ASCII.
    auto r = path_command("MDTM ", path);
    if (r && answer_.starts_with("213")) return true;
    if (!r && !lost_ && answer_.starts_with("550")) return false;
    return fail(r ? scrub(answer_) : std::move(r.error()));
  }

  Status dele(std::string_view name) override { return path_command("DELE ", name); }
  Status mkd(std::string_view name) override { return path_command("MKD ", name); }
  Status rmd(std::string_view name) override { return path_command("RMD ", name); }

  Status quit() override {
    close();
    return {};
  }

  bool lost() const override { return lost_; }

 private:
  // Nothing is sent once the session is lost, nor named by a path before the folder is known.
  Status usable() const {
    if (lost_) return fail(lost_text_);
    if (cur_.empty()) return fail(std::string(kUnknownFolder));
    return {};
  }

  // One listing command of the current folder, read as it arrives. Listings beyond kListingLimit
  // bytes are not a website's folder: the walk treats them as unreadable.
  CURLcode listing(const char* verb, ListingReader& reader) {
    std::uint64_t bytes = 0;
    bool too_long = false;
    const Sink read = [&](std::string_view piece) -> Status {
      bytes += piece.size();
      if (bytes > kListingLimit) {
        too_long = true;
        return fail("listing too long");
      }
      if (!reader.add(piece)) return fail("too many entries");
      return {};
    };
    CURLcode rc = perform(url_of(cur_), [&] {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, verb);
      set_sink(read);
    });
    binary_ = false;
    if (too_long) return CURLE_FILESIZE_EXCEEDED;
    if (rc == CURLE_OK) reader.finish();
    return rc;
  }

  std::string url_of(const std::string& absolute) const {
    // "ftp://host:port/" + "/abs/path": the doubled slash makes the path absolute for libcurl.
    return base_ + "/" + encode_path(absolute);
  }

  Status path_command(const char* verb, std::string_view name) {
    if (auto r = usable(); !r) return r;
    return command(verb + cur_ + std::string(name));
  }

  // One command on the control connection, without a transfer. It is sent as a quote that may fail
  // ("*"), because libcurl drops the connection after a failed quote, and the walk's folder test
  // fails on every file; the server's reply to it decides instead.
  Status command(const std::string& line, const std::vector<std::string>& first = {}) {
    if (unsendable_name(line))
      return fail(format_text("{}: a name with CR, LF or NUL cannot be sent over FTP", {shown_name(line)}));
    if (lost_) return fail(lost_text_);
    curl_slist* list = nullptr;
    for (const auto& before : first) list = curl_slist_append(list, ("*" + before).c_str());
    curl_slist* all = curl_slist_append(list, ("*" + line).c_str());
    if (!all) {
      curl_slist_free_all(list);
      return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    list = all;
    const auto space = line.find(' ');
    sent_ = space == std::string::npos ? line : line.substr(0, space + 1);
    answer_.clear();
    // An absolute path in the address, so libcurl itself sends no CWD after the quote.
    CURLcode rc = perform(url_of("/"), [&] {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h_, CURLOPT_QUOTE, list);
    });
    if (h_) curl_easy_setopt(h_, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(list);
    sent_.clear();
    if (rc != CURLE_OK || !closed_.empty()) return fail(error_text(rc));
    if (answer_.empty()) return fail(format_text("no reply to {}", {line.substr(0, line.find(' '))}));
    if (answer_[0] != '2') return fail(scrub(answer_));
    return {};
  }

  // A transfer's data connection, to the port a passive reply names, that is neither taken nor
  // refused is given up at the reply limit. (libcurl counts its connection time from the start of
  // the transfer; the login of a new control connection keeps libcurl's own, longer bound, as each
  // of its replies has the reply limit already.)
  void opens_data() { curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, limits_.reply_seconds); }

  void set_sink(const Sink& sink) {
    opens_data();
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
    data_opening_ = false;
    sink_ = nullptr;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h_, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, 0L);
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
    // The deadline moves as the backup's bytes arrive, so it is looked at between steps.
    if (deadline_ && deadline_->passed()) {
      deadline_hit_ = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    if (curl_multi_add_handle(m_, h_) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (int running = 1; running;) {
      if (deadline_ && deadline_->passed()) {
        deadline_hit_ = true;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      if (curl_multi_perform(m_, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (!running) break;
      if (!closed_.empty()) {
        // The server said it closes the connection: nothing is waited for on it.
        rc = CURLE_RECV_ERROR;
        break;
      }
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
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_ && !deadline_hit_) rc = msg->data.result;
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

  // Which time limit ended a transfer: the publish's deadline, a reply not in time (the step named),
  // or data under the low-speed limit; empty when nothing was awaited nor moving.
  std::string timeout_text() const {
    if (deadline_hit_ && deadline_) return deadline_->text();
    if (data_opening_) return format_text(kNoDataConnection, {std::to_string(limits_.reply_seconds)});
    // While a reply is awaited no byte moves, so the shorter of the two limits is the one that ended it.
    if (!waiting_verb_.empty() && limits_.reply_seconds <= limits_.low_speed_seconds)
      return format_text(kNoAnswer, {waiting_verb_, std::to_string(limits_.reply_seconds)});
    if (!got_reply_) return {};
    return format_text(kTooSlow, {std::to_string(limits_.low_speed_bytes), std::to_string(limits_.low_speed_seconds)});
  }

  // The server's refusal when there was one ("550 Permission denied."), else libcurl's own text. A
  // time limit gives up the session.
  std::string error_text(CURLcode rc) {
    if (!closed_.empty()) return give_up(format_text(kConnectionClosed, {scrub(closed_)}));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      std::string text = timeout_text();
      if (text.empty())
        text = format_text(kTooSlow, {std::to_string(limits_.low_speed_bytes), std::to_string(limits_.low_speed_seconds)});
      return give_up(std::move(text));
    }
    std::string text;
    if (!reply_.empty() && (reply_[0] == '4' || reply_[0] == '5')) {
      text = reply_;
    } else {
      text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    return scrub(text);
  }

  // Ends the session with `text` as the error of everything after.
  std::string give_up(std::string text) {
    lost_ = true;
    lost_text_ = std::move(text);
    close();
    return lost_text_;
  }

  // Neither libcurl nor the server has a reason to repeat the password; if one does, it goes no further.
  std::string scrub(std::string text) const {
    if (!password_.empty())
      for (std::size_t at; (at = text.find(password_)) != std::string::npos;) text.replace(at, password_.size(), "***");
    return utf8_lossy(text);
  }

  // Reads the server's replies only. Of the commands sent (the PASS line among them) nothing is kept
  // but the verb, for a reply that does not come, and whether the one awaited by command() has gone
  // out, so its final reply line can be told apart.
  static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* s = static_cast<CurlFtpSession*>(self);
    std::string_view bytes(data, size);
    if (type == CURLINFO_HEADER_OUT) {
      s->data_opening_ = false;
      s->awaiting_ = !s->sent_.empty() && bytes.starts_with(s->sent_);
      const auto end = bytes.find_first_of(" \r\n");
      s->waiting_verb_ = utf8_lossy(bytes.substr(0, std::min<std::size_t>(end, 8)));
      return 0;
    }
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (line.empty()) return 0;
    const bool final_line = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ';
    s->got_reply_ = true;
    // 421: the server is closing the connection, whatever the command was; after the login nothing
    // more can be done on it.
    if (final_line && line.starts_with("421") && s->logged_in_ && s->closed_.empty()) s->closed_ = line;
    if (final_line) s->waiting_verb_.clear();  // a preliminary reply too: data follows, under the low-speed limit
    // After a passive reply libcurl opens the data connection before it sends the next command.
    if (final_line) s->data_opening_ = line.starts_with("227") || line.starts_with("229");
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
  PublishLimits limits_;
  const PublishDeadline* deadline_ = nullptr;
  bool deadline_hit_ = false;
  std::string waiting_verb_;  // the command whose final reply has not come yet
  bool got_reply_ = false;  // the server has said something (its greeting at least)
  bool data_opening_ = false;  // a passive reply came; its data connection is not open yet
  bool no_mlsd_ = false;
  bool binary_ = true;       // the type is I: the login set it, and no listing has set it back since
  bool logged_in_ = false;
  std::string closed_;       // the server's 421 reply, once it came
  bool lost_ = false;
  std::string lost_text_;
  std::string cur_;  // the current folder with a final "/", empty while the server has not named it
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

Result<std::unique_ptr<FtpSession>> ftp_connect(const site::FtpConfig& c, const PublishLimits& limits,
                                                const PublishDeadline* deadline) {
  auto s = std::make_unique<CurlFtpSession>(c, limits, deadline);
  if (auto r = s->open(c); !r) return fail(std::move(r.error()));
  return std::unique_ptr<FtpSession>(std::move(s));
}

}  // namespace ardeno::publish::detail
