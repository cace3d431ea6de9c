// The publish over libcurl against pyftpdlib on 127.0.0.1: the backup holds the remote site byte for
// byte, the remote folder ends equal to the build, and the connection's failures give their texts. The
// server refuses EPSV and names another address in its PASV replies, so every transfer here also
// shows that the data connection goes to the control connection's peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <random>

#include "site/ftp_fake.hpp"
#include "site/ftp_int.hpp"
#include "site/ftp_server.hpp"
#include "site/publish_fixture.hpp"

namespace ardeno::site::testing_ftp {
namespace {

// Publishes a staged site to a real FTP server process and compares the folders on both sides. A
// typical test writes a remote tree and a build, starts the server, saves the configuration and
// calls the publish; the result is then read from the server's root directly on disk, not through
// the client under test. The order matters: start_server puts the port into config_, so save() has
// to come after it.
const std::string kScript = std::string(ARDENO_SOURCE_DIR) + "/tests/site/ftp_server.py";

// A seed gives the same bytes on each run, because the standard fixes the sequence of
// std::mt19937; different seeds make mixed-up files show.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
// never listens and is closed before the return, so a connection there is refused. If bind or
// getsockname fails, the result is 0.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

class PublishFtp : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    root_ = work_ / "ftproot";
    fs::create_directories(root_ / "site");
    config_.ftp.password = kPassword;
  }

  // Each entry of locked becomes one --locked argument pair for the script. A test may call this
  // again after stopping the server; the port is read anew each time.
  void start_server(const std::vector<std::string>& locked = {}) {
    std::vector<std::string> extra = {"--pasv-elsewhere"};
    for (const auto& l : locked) extra.insert(extra.end(), {"--locked", l});
    ASSERT_TRUE(server_.start(kScript, root_, "web", kPassword, extra, work_ / "server.log"))
        << testing::read_bytes(work_ / "server.log");
    config_.ftp.port = server_.port();
  }

  // A remote site worth backing up: nested folders, bytes that a text transfer would change, a file
  // larger than any buffer on the way, and names that a URL would otherwise read as something else.
  void put_remote_site() {
    auto put = [&](const std::string& rel, const std::string& bytes) { testing::write_bytes(root_ / "site" / rel, bytes); };
    put("index.html", "<html>old</html>\r\n");
    put("contact.php", "<?php // old\n");
    put("images/summer/a.jpg", random_bytes(300'000, 1));
    // The length is passed because the text holds a NUL: built from the pointer alone, it would
    // end after four bytes instead of seven.
    put("images/summer/b.jpg", std::string("\r\n\n\r\0\x1a\xff", 7));
    put("thumbs/summer/a.jpg", random_bytes(20'000, 2));
    put("big.bin", random_bytes(6'000'000, 3));
    put("odd names/a b;type=a.txt", "semicolon");
    put("odd names/100%.txt", "percent");
    put("odd names/hash#?.txt", "hash");
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, \xaf
    // would swallow the c of "code".
    put("odd names/\xc3\xbc" "n\xc3\xaf" "code.txt", "unicode");
    fs::create_directories(root_ / "site" / "empty");
    testing::write_bytes(root_ / "other" / "keep.txt", "outside the site");
  }

  // Stages 3 + 2 * images files, which is where the expected upload counts come from: 6 images
  // give 15 files, 20 give 43. Sizes and seeds shift with i, so a picture stored under another's
  // name is noticed.
  void put_build(int images) {
    put_staged("index.html", "<html>new</html>");
    put_staged("contact.php", "<?php // new\n");
    put_staged("assets/portrait.jpg", random_bytes(50'000, 4));
    for (int i = 0; i < images; ++i) {
      put_staged("images/g/" + std::to_string(i) + ".jpg", random_bytes(40'000 + i, 10 + i));
      put_staged("thumbs/g/" + std::to_string(i) + ".jpg", random_bytes(4'000 + i, 100 + i));
    }
  }

  static constexpr const char* kPassword = "pw-Zq81-secret";
  // Members are destroyed in reverse order, so server_ goes before work_, the folder that holds
  // its root and log.
  testing::TempDir work_;
  fs::path root_;
  FtpServerProcess server_;
};

TEST_F(PublishFtp, BackupHoldsTheRemoteSiteAndTheRemoteEndsEqualToTheBuild) {
  put_remote_site();
  put_build(6);
  start_server();
  save();
  // Taken before the publish replaces the remote folder, as the record to compare the backup with.
  const auto before = flatten_local(root_ / "site");

  ::testing::internal::CaptureStderr();
  auto r = publish_site_body(emit(), build());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error() << "\n" << err;

  EXPECT_EQ(flatten_local(r->backed_up_to), before);
  EXPECT_EQ(flatten_local(root_ / "site"), flatten_local(staging()));
  EXPECT_EQ(testing::read_bytes(root_ / "other" / "keep.txt"), "outside the site");
  EXPECT_EQ(r->uploaded, 15u);
  EXPECT_EQ(lines_.back(), "done: Published 15 files. Backup saved locally.");
  EXPECT_EQ(err, "");
  for (const auto& l : lines_) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
}

TEST_F(PublishFtp, LoginAtTheServerRootWithoutRemoteFolder) {
  testing::write_bytes(root_ / "old.txt", "old");
  put_build(1);
  start_server();
  // With an empty remote_dir the login folder itself is the site, so everything under root_ is
  // backed up and replaced, including the site folder that SetUp made.
  config_.ftp.remote_dir = "";
  save();
  auto r = publish_site_body(emit(), build());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_bytes(fs::path(r->backed_up_to) / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(root_ / "old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "site"));  // emptied and removed: it was part of the old site
  EXPECT_EQ(flatten_local(root_), flatten_local(staging()));
}

TEST_F(PublishFtp, WrongPasswordIsALoginFailureAndThePasswordShowsNowhere) {
  testing::write_bytes(root_ / "site" / "index.html", "stays");
  start_server();
  // A wrong one, and one that would smuggle a command onto the control connection.
  for (const std::string password : {"Wrong-Pass-7731", "Wrong-Pass-7731\r\nDELE site/index.html"}) {
    config_.ftp.password = password;
    save();
    lines_.clear();
    ::testing::internal::CaptureStderr();
    auto r = publish_site_body(emit(), build());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FTP login failed");
    // The second password begins with the first, so this one search string finds a leak of either.
    EXPECT_EQ(err.find("Wrong-Pass-7731"), std::string::npos) << err;
    for (const auto& l : lines_) EXPECT_EQ(l.find("Wrong-Pass-7731"), std::string::npos) << l;
  }
  // The file survives only if the DELE line inside the second password was not carried out as a
  // command.
  EXPECT_EQ(testing::read_bytes(root_ / "site" / "index.html"), "stays");
}

TEST_F(PublishFtp, RefusedConnectionNamesHostAndPortOnly) {
  config_.ftp.port = closed_port();
  save();
  auto r = publish_site_body(emit(), build());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connect to 127.0.0.1:" + std::to_string(config_.ftp.port));
}

TEST_F(PublishFtp, AFolderWithoutPermissionIsSkippedAndStays) {
  put_remote_site();
  testing::write_bytes(root_ / "site" / "locked" / "secret.txt", "private");
  put_build(1);
  start_server({(root_ / "site" / "locked").string()});
  save();

  auto r = publish_site_with(emit(), build(), ftp_connect, warn());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(warned_.size(), 2u);
  EXPECT_TRUE(warned_[0].starts_with("backup: failed to fetch locked: 550 ")) << warned_[0];
  EXPECT_TRUE(warned_[1].starts_with("clean: failed to delete locked: 550 ")) << warned_[1];
  EXPECT_FALSE(fs::exists(fs::path(r->backed_up_to) / "locked"));
  EXPECT_EQ(testing::read_bytes(root_ / "site" / "locked" / "secret.txt"), "private");
  auto remote = flatten_local(root_ / "site");
  // The locked folder is the one permitted difference; without its entries the remote side must
  // equal the build.
  remote.erase("locked/");
  remote.erase("locked/secret.txt");
  EXPECT_EQ(remote, flatten_local(staging()));
}

TEST_F(PublishFtp, ServerKilledMidUploadGivesAClearErrorAndTheNextPublishCompletes) {
  put_remote_site();
  put_build(20);
  start_server();
  config_.backup_before_publish = false;
  save();

  // Passes the event on first, so that lines_ has it too, then stops the server from inside the
  // publish. With 43 files to send, the fifth leaves many outstanding.
  auto kill_at_fifth = [this](std::string_view name, const ojson& payload) {
    emit()(name, payload);
    if (payload.at("message") == "Uploaded 5 files...") server_.stop();
  };
  auto r = publish_site_body(kill_at_fifth, build());
  ASSERT_FALSE(r);
  // The next step after the kill may be a transfer or a change of folder, so either prefix is
  // accepted.
  EXPECT_TRUE(r.error().starts_with("upload ") || r.error().starts_with("cwd ")) << r.error();
  EXPECT_EQ(r.error().find(kPassword), std::string::npos);

  start_server();
  save();
  lines_.clear();
  auto again = publish_site_body(emit(), build());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(flatten_local(root_ / "site"), flatten_local(staging()));
  // The count is the full 3 + 2 * 20, so files that arrived before the kill are sent again, not
  // skipped.
  EXPECT_EQ(again->uploaded, 43u);
}

TEST_F(PublishFtp, SessionCommandsAnswerWithTheServersReply) {
  put_remote_site();
  start_server();
  auto s = ftp_connect(config_.ftp);
  ASSERT_TRUE(s) << s.error();
  FtpSession& ftp = **s;
  // Later steps depend on the session's current folder: the refused cwd must leave it at site for
  // retrieve to find index.html, and cdup must return there from "odd names" for rmd to find
  // empty.
  ASSERT_TRUE(ftp.cwd("site"));
  auto names = ftp.nlst();
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"big.bin", "contact.php", "empty", "images", "index.html", "odd names", "thumbs"}));
  // A file is no folder; the refusal is the server's own line, and the session goes on.
  auto not_folder = ftp.cwd("index.html");
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().starts_with("550 ")) << not_folder.error();
  auto missing = ftp.dele("no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("550 ")) << missing.error();
  std::string got;
  // Appends, because the content may arrive in several pieces; the empty Status reports success
  // for each.
  ASSERT_TRUE(ftp.retrieve("index.html", [&](std::string_view b) -> Status {
    got.append(b);
    return {};
  }));
  EXPECT_EQ(got, "<html>old</html>\r\n");
  ASSERT_TRUE(ftp.cwd("odd names"));
  ASSERT_TRUE(ftp.cdup());
  ASSERT_TRUE(ftp.rmd("empty"));
  EXPECT_FALSE(fs::exists(root_ / "site" / "empty"));
  EXPECT_TRUE(ftp.quit());
}

}  // namespace
}  // namespace ardeno::site::testing_ftp
