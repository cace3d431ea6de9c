// contact.php: valid PHP for any title and address, and its behaviour under PHP's own server with a
// sendmail that only writes the mail to a file: the method check, the share link check against the
// baked-in host, the length limits, and what reaches a mail header.
#include "site/mail_script.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/process.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_catalogue.hpp"

// Checks the generated contact.php in three steps: its string helpers alone, then php -l and a run
// of the script's head on hostile values, then real requests to a PHP server. The PhpServer
// fixture writes the script and a stub sendmail, starts PHP on a loopback port and waits until it
// accepts connections. A test builds a body with form and passes it to send, which empties the
// mail folder first, so mails() shows what the latest request caused. parse_mail and header then
// take a captured mail apart. The environment declared here is handed on to the PHP process.
extern char** environ;

namespace ardeno::site {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A host comes out in lower case without scheme, user part, port or path, and unusable bytes are
// dropped rather than refused: "ex ample.org" becomes "example.org", and the two bytes of the u
// umlaut vanish to leave "bcher.example".
TEST(MailScript, SiteHostAndPhpQuoting) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"https://www.Example.org/", "www.example.org"},
      {"  http://example.org:8080/path?q#f  ", "example.org"},
      {"https://user:pw@photos.example.org", "photos.example.org"},
      {"example.org/portfolio", "example.org"},
      {"//cdn.example.org/x", "cdn.example.org"},
      {"https://ex ample.org\r\n/", "example.org"},
      {"https://exa'mple.org", "example.org"},
      {"https://b\xc3\xbc\x63her.example/", "bcher.example"},
      {"", ""},
      {"https:///nohost", ""},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(site_host(url), host) << url;

  // In a single-quoted PHP string just the backslash and the apostrophe are special. Doubling the
  // first and dropping the second means no value can escape or close the quote: a backslash
  // followed by an apostrophe loses the apostrophe and is written as two backslashes. The explicit
  // length 7 carries the text past its inner NUL.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"O'Brien", "'OBrien'"},
      {"ends in \\", R"('ends in \\')"},
      {"\\'", R"('\\')"},
      {std::string("a\r\nb\0c", 7), "'abc'"},
      {"?> <?php echo 1;", "'?> <?php echo 1;'"},
      {"Zoë \"$x\"", "'Zoë \"$x\"'"},
  };
  for (const auto& [text, want] : quoted) EXPECT_EQ(php_quoted(text), want) << text;
}

// The same value goes into title, address and site URL, so one round tries all three places where
// configuration enters the script.
TEST(MailScript, HostileValuesStillMakeValidPhp) {
  TempDir dir;
  const std::vector<std::string> hostile = {
      "O'Brien",
      "ends in a backslash \\",
      "\\'; system('id'); //",
      "'; } ?><?php echo 'owned'; /*",
      "?>\n<?php phpinfo();",
      std::string("nul\0byte", 8),
      "line\r\nBcc: victim@example.net",
      "$site {$to} ${x} \\n",
      "\xff\xfe not UTF-8",
      "Zoë’s 写真",
  };
  int n = 0;
  for (const auto& value : hostile) {
    SiteConfig c;
    c.site_title = value;
    c.contact_email = value;
    c.site_url = "https://" + value + "/";
    fs::path file = dir / ("contact-" + std::to_string(n++) + ".php");
    testing::write_bytes(file, mail_script(c));
    // The -l switch parses without running anything, so this step proves the syntax alone; what
    // the values turn into is checked by the second run below.
    auto r = run_process({"php", {"-l", file.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exited_ok()) << value << "\n" << r->out << r->err;
    // The values arrive as written, less CR, LF, NUL and apostrophes: run the script's head (the three
    // assignments, one line each) and print them back as hex.
    const std::string text = testing::read_bytes(file);
    // Each round moves head_end to the start of the next line, so the prefix ends right after the
    // fifth line end. The count has to follow any change to the lines at the top of the script.
    std::size_t head_end = 0;
    for (int line = 0; line < 5; ++line) head_end = text.find('\n', head_end) + 1;
    // n has already been raised by then, so contact-0.php goes with head-1.php.
    fs::path head = dir / ("head-" + std::to_string(n) + ".php");
    // Hex keeps the comparison exact for bytes that are not UTF-8, and the one blank between the
    // two values cannot be mistaken for part of either.
    testing::write_bytes(head, text.substr(0, head_end) + "echo bin2hex($to), ' ', bin2hex($site);\n");
    auto values = run_process({"php", {"-f", head.string()}});
    ASSERT_TRUE(values) << values.error();
    std::string kept;
    for (char ch : value)
      if (ch != '\r' && ch != '\n' && ch != '\0' && ch != '\'') kept += ch;
    std::string hex;
    // The unsigned type matters: 0xff must give the indexes 15 and 15, while a negative char would
    // shift to a negative index. The digits are lower case because bin2hex writes them so.
    for (unsigned char ch : kept) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[ch >> 4];
      hex += kHex[ch & 15];
    }
    EXPECT_EQ(values->out, hex + " " + hex) << value << "\n" << values->err;
  }
}

// ---- under php -S ---------------------------------------------------------------------------------

struct HttpReply {
  // Stays 0 when no connection or no HTTP status line was had, which no expected status equals.
  int status = 0;
  std::string body;
};

// Percent-encodes every byte outside the unreserved set, so CR, LF, & and = inside a value reach
// PHP as data. A CR is 0x0D, whose halves 0 and 13 give %0D; a blank becomes %20, not a plus sign.
std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
  return out;
}

// GoogleTest builds a new fixture for each test, so each one gets its own folder, port and PHP
// process.
class PhpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before the stub sendmail first runs, since the stub counts the files
    // in it to pick a name: an empty folder gives mail-0.
    mails_ = dir_ / "mails";
    fs::create_directories(mails_);
    fs::create_directories(dir_ / "www");
    // The mail as PHP hands it to sendmail, one file per mail.
    testing::write_bytes(dir_ / "sendmail.sh",
                         "#!/bin/sh\nn=$(ls '" + mails_.string() + "' | wc -l)\ncat > '" + mails_.string() +
                             "/mail-'$n\n");
    SiteConfig c;
    c.site_url = " https://www.example.org/ ";
    c.site_title = "O'Brien";
    c.contact_email = "owner@example.org";
    testing::write_bytes(dir_ / "www" / "contact.php", mail_script(c));

    port_ = testing::unused_loopback_port();
    ASSERT_NE(port_, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string sendmail = "sendmail_path=/bin/sh " + (dir_ / "sendmail.sh").string();
    std::vector<std::string> args = {"php", "-d", sendmail, "-d", "display_errors=stderr",
                                     "-S", listen, "-t", (dir_ / "www").string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must neither change nor go out of scope
    // before the spawn. The closing null marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "php.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added. Standard output has to be the log already
    // when it is copied to standard error, or PHP's messages would go to the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "php", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "php could not start";
    // Wait for the listener; the bound is only there so a broken php cannot hang the suite, and is
    // one that a busy machine's slow start stays far inside.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!connects() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends when the time is up, so this last try tells the two cases apart and shows
    // PHP's log on failure.
    ASSERT_TRUE(connects()) << testing::read_bytes(dir_ / "php.log");
  }

  // Runs even after a failed ASSERT in SetUp. pid_ is still -1 if PHP was never spawned, and kill
  // with -1 would signal every process the user may signal, hence the check. Waiting for the child
  // makes sure that it has ended before dir_ is destroyed.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  int connect_fd() const { return testing::connect_loopback(port_, 30); }
  bool connects() const {
    int fd = connect_fd();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  // host: the Host header to send, or nullopt for an HTTP/1.0 request without one.
  HttpReply send(std::string_view method, const std::optional<std::string>& host, const std::string& body = "") {
    // Leftover mails would be counted for this request. Emptying the folder also makes the stub
    // start again at mail-0.
    for (const auto& e : fs::directory_iterator(mails_)) fs::remove(e.path());
    // HTTP/1.1 demands a Host header, so the case without one has to go out as HTTP/1.0.
    std::string req = std::string(method) + " /contact.php " + (host ? "HTTP/1.1" : "HTTP/1.0") + "\r\n";
    if (host) req += "Host: " + *host + "\r\n";
    // The reply is read until the server closes the connection, so without this header the receive
    // loop could wait on a connection kept open.
    req += "Connection: close\r\n";
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    int fd = connect_fd();
    if (fd < 0) return {};
    // A send may take just part of the request, so the rest is sent again from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the test program.
    for (std::string_view rest = req; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    HttpReply r;
    // The status code starts at offset 9, right after "HTTP/1.1 " with its blank.
    if (raw.starts_with("HTTP/1.")) r.status = std::atoi(raw.c_str() + 9);
    // The body is taken as it came, after the first empty line; a chunked reply would not be
    // decoded.
    if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) r.body = raw.substr(end + 4);
    return r;
  }

  // PHP's mail function waits for sendmail to exit, so a mail is complete on disk once the reply
  // has been read. Folder order is unspecified, so callers look at the content only after making
  // sure there is exactly one mail.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(mails_)) out.push_back(testing::read_bytes(e.path()));
    return out;
  }

  TempDir dir_;
  fs::path mails_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The header block of a captured mail, its lines without line ends, and its body.
struct Mail {
  std::vector<std::string> headers;
  std::string body;
};
// Accepts LF and CR LF line ends alike, and the first empty line ends the headers. A folded header
// is not joined, so its continuation would appear as a line of its own.
Mail parse_mail(const std::string& raw) {
  Mail m;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t eol = raw.find('\n', pos);
    if (eol == std::string::npos) eol = raw.size();
    std::string line = raw.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = eol + 1;
    if (line.empty()) break;
    m.headers.push_back(line);
  }
  // After a last header line without a line end, pos is one past the size, where substr would
  // throw; the body then stays empty.
  if (pos < raw.size()) m.body = raw.substr(pos);
  // PHP ends the message with a line end of its own.
  if (m.body.ends_with("\r\n")) m.body.resize(m.body.size() - 2);
  return m;
}
// Returns the first match, with the name compared case by case. The marker for a missing header
// differs from an empty one, so the two cannot be confused in a failed comparison.
std::string header(const Mail& m, std::string_view name) {
  for (const auto& h : m.headers)
    if (h.starts_with(std::string(name) + ": ")) return h.substr(name.size() + 2);
  return "<none>";
}

// Replies are compared with these texts in full, so anything else printed by the script, such as a
// PHP warning, fails the test.
constexpr const char* kSent = R"({"ok":true})";
constexpr const char* kRefused = R"({"ok":false})";

// HTTP itself forbids a body in the answer to HEAD; for GET and PUT it is the script that has to
// leave it empty.
TEST_F(PhpServer, OnlyPostIsAnswered) {
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    auto r = send(method, "www.example.org");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(mails().empty());
  }
}

TEST_F(PhpServer, ShareLinkMustBeOnTheSitesHostWhateverHostIsSent) {
  struct Case {
    const char* name;
    std::optional<std::string> host_header;
    std::string url;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"foreign url, matching Host", "evil.test", "http://evil.test/p.jpg", kRefused},
      {"foreign url, site Host", "www.example.org", "http://evil.test/p.jpg", kRefused},
      {"foreign url, no Host", std::nullopt, "http://evil.test/p.jpg", kRefused},
      {"foreign url, Host site", "site", "http://evil.test/p.jpg", kRefused},
      {"user part naming the site", "evil.test", "http://example.org@evil.test/p.jpg", kRefused},
      {"site url, foreign Host", "evil.test", "https://example.org/images/p.jpg", kSent},
      {"site url, no Host", std::nullopt, "https://www.example.org/images/p.jpg", kSent},
      {"site url in capitals", "evil.test", "HTTPS://WWW.EXAMPLE.ORG/p.jpg", kSent},
      {"not http", "www.example.org", "ftp://example.org/p.jpg", kRefused},
      {"not a url", "www.example.org", "example.org/p.jpg", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", c.host_header,
                  form({{"kind", "share"}, {"to", "friend@example.net"}, {"msg", "Look"}, {"url", c.url}, {"cap", "Dune"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    // The answer alone would not show that a refused request sent nothing, so the mails are
    // counted too. The string_view makes this a comparison of text, not of pointers.
    EXPECT_EQ(mails().size(), std::string_view(c.answer) == kSent ? 1u : 0u);
  }
}

TEST_F(PhpServer, ShareMailCarriesTheTitleWithoutItsApostropheAndTheBakedSender) {
  // The foreign Host header must leave no trace in the sender, and the blanks around the friend's
  // address must be trimmed before it becomes the To header.
  auto r = send("POST", "evil.test",
                form({{"kind", "share"}, {"to", " friend@example.net "}, {"msg", "Look at this"},
                      {"url", "https://example.org/p.jpg"}, {"cap", "Dune at dawn"}}));
  ASSERT_EQ(r.body, kSent);
  auto all = mails();
  ASSERT_EQ(all.size(), 1u);
  Mail m = parse_mail(all[0]);
  EXPECT_EQ(header(m, "To"), "friend@example.net");
  EXPECT_EQ(header(m, "Subject"), "Photo from OBrien");
  EXPECT_EQ(header(m, "From"), "website@www.example.org");
  EXPECT_EQ(header(m, "Reply-To"), "owner@example.org");
  EXPECT_EQ(m.body, "Look at this\n\nDune at dawn\n\nhttps://example.org/p.jpg\n\n--\nShared via OBrien");
}

TEST_F(PhpServer, LengthLimits) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* answer;
  };
  // One length sits at its limit while the other stays at 10, so a refusal can come only from the
  // field being tried.
  auto share = [](std::size_t msg, std::size_t cap) {
    return std::vector<std::pair<std::string, std::string>>{{"kind", "share"},
                                                            {"to", "friend@example.net"},
                                                            {"msg", std::string(msg, 'm')},
                                                            {"url", "https://example.org/p.jpg"},
                                                            {"cap", std::string(cap, 'c')}};
  };
  auto contact_text = [](std::string message) {
    return std::vector<std::pair<std::string, std::string>>{
        {"name", "Ann"}, {"email", "ann@example.net"}, {"message", std::move(message)}};
  };
  auto contact = [&](std::size_t message) { return contact_text(std::string(message, 'q')); };
  auto ticks = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xe2\x9c\x93";
    return s;
  };
  // The limits are exclusive: 1999 bytes pass and 2000 do not for note and caption, and likewise
  // 9999 and 10000 for an enquiry.
  const std::vector<Case> cases = {
      {"note 1999", share(1999, 10), kSent},      {"note 2000", share(2000, 10), kRefused},
      {"caption 1999", share(10, 1999), kSent},   {"caption 2000", share(10, 2000), kRefused},
      {"enquiry 9999", contact(9999), kSent},     {"enquiry 10000", contact(10000), kRefused},
      // Bytes, not characters: 3333 check marks are 9999 bytes, 3334 are 10002.
      {"enquiry of 3333 marks", contact_text(ticks(3333)), kSent},
      {"enquiry of 3334 marks", contact_text(ticks(3334)), kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "www.example.org", form(c.fields));
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(mails().size(), std::string_view(c.answer) == kSent ? 1u : 0u);
  }
}

TEST_F(PhpServer, LineBreakInANameNeverReachesAHeader) {
  const std::string name = "Eve\r\nBcc: victim@example.net\nX-Extra: 1";
  auto r = send("POST", "www.example.org",
                form({{"name", name}, {"email", "eve@example.net"}, {"message", "Hello\r\nthere"}}));
  ASSERT_EQ(r.body, kSent);
  auto all = mails();
  ASSERT_EQ(all.size(), 1u);
  Mail m = parse_mail(all[0]);
  // A line break that survived in the name would make the text after it a header line of its own,
  // which is why the starts of lines are checked.
  for (const auto& h : m.headers) {
    EXPECT_FALSE(h.starts_with("Bcc")) << all[0];
    EXPECT_FALSE(h.starts_with("X-Extra")) << all[0];
  }
  EXPECT_EQ(header(m, "To"), "owner@example.org");
  // CR and LF are each replaced by one blank, so the CR LF after Eve leaves two and the lone LF
  // before X-Extra leaves one.
  EXPECT_EQ(header(m, "Subject"), "Website enquiry from Eve  Bcc: victim@example.net X-Extra: 1");
  EXPECT_EQ(header(m, "From"), "website@www.example.org");
  EXPECT_EQ(header(m, "Reply-To"), "eve@example.net");
  EXPECT_EQ(m.body, "Hello\r\nthere\n\nFrom: " + name + " <eve@example.net>") << "the body keeps the name as sent";
}

TEST_F(PhpServer, ContactFormRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* answer;
  };
  // Only the exact text "share" selects the share form, so "Share" is handled as an enquiry. PHP
  // turns a field called name[] into an array, which must be refused and not used as text. A name
  // made of blanks counts as empty.
  const std::vector<Case> cases = {
      {"no kind is an enquiry", {{"name", "Ann"}, {"email", "ann@example.net"}, {"message", "Hi"}}, kSent},
      {"kind other than share", {{"kind", "Share"}, {"name", "Ann"}, {"email", "ann@example.net"}, {"message", "Hi"}}, kSent},
      {"name only spaces", {{"name", " \t\n"}, {"email", "ann@example.net"}, {"message", "Hi"}}, kRefused},
      {"no message", {{"name", "Ann"}, {"email", "ann@example.net"}}, kRefused},
      {"bad address", {{"name", "Ann"}, {"email", "ann@example.net\r\nBcc: x@example.net"}, {"message", "Hi"}}, kRefused},
      {"field as array", {{"name[]", "Ann"}, {"email", "ann@example.net"}, {"message", "Hi"}}, kRefused},
      {"share with bad friend address", {{"kind", "share"}, {"to", "not-an-address"}, {"url", "https://example.org/p.jpg"}},
       kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("POST", "www.example.org", form(c.fields));
    // A refusal is still answered with 200; the body and the number of mails are what tell it from
    // success.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(mails().size(), std::string_view(c.answer) == kSent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ardeno::site
