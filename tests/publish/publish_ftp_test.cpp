// The publish over libcurl against pyftpdlib on 127.0.0.1: the backup holds the remote site byte for
// byte, the remote folder ends equal to the build, and the connection's failures give their texts. The
// server refuses EPSV and names another address in its PASV replies, so every transfer here also
// shows that the data connection goes to the control connection's peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "common/text.hpp"

#include "publish/ftp_fake.hpp"
#include "publish/ftp_server.hpp"
#include "publish/publish_fixture.hpp"
#include "support/loopback_client.hpp"
#include "support/proc_status.hpp"

namespace ardeno::publish::testing_ftp {
namespace {

const std::string kScript = std::string(ARDENO_SOURCE_DIR) + "/tests/publish/ftp_server.py";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class PublishFtp : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    root_ = work_ / "ftproot";
    fs::create_directories(root_ / "site");
    config_.ftp.password = kPassword;
  }

  void start_server(const std::vector<std::string>& locked = {}) {
    std::vector<std::string> extra;
    for (const auto& l : locked) extra.insert(extra.end(), {"--locked", l});
    start_server_with(extra);
  }
  // With the options of ftp_server.py that make it misbehave.
  void start_server_with(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "--pasv-elsewhere");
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
    put("images/summer/b.jpg", std::string("\r\n\n\r\0\x1a\xff", 7));
    put("thumbs/summer/a.jpg", random_bytes(20'000, 2));
    put("big.bin", random_bytes(6'000'000, 3));
    put("odd names/a b;type=a.txt", "semicolon");
    put("odd names/100%.txt", "percent");
    put("odd names/hash#?.txt", "hash");
    put("odd names/\xc3\xbc" "n\xc3\xaf" "code.txt", "unicode");
    fs::create_directories(root_ / "site" / "empty");
    testing::write_bytes(root_ / "other" / "keep.txt", "outside the site");
  }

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
  testing::TempDir work_;
  fs::path root_;
  FtpServerProcess server_;
};

TEST_F(PublishFtp, BackupHoldsTheRemoteSiteAndTheRemoteEndsEqualToTheBuild) {
  put_remote_site();
  put_build(6);
  start_server();
  save();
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
    EXPECT_EQ(err.find("Wrong-Pass-7731"), std::string::npos) << err;
    for (const auto& l : lines_) EXPECT_EQ(l.find("Wrong-Pass-7731"), std::string::npos) << l;
  }
  EXPECT_EQ(testing::read_bytes(root_ / "site" / "index.html"), "stays");
}

TEST_F(PublishFtp, RefusedConnectionNamesHostAndPortOnly) {
  config_.ftp.port = testing::unused_loopback_port();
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
  EXPECT_TRUE(warned_.empty());
  const auto named = [&](const std::string& start) {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(named("backup: Could not back up locked: 550 "));
  // The server's reply ends its sentence: the line adds no second period.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "clean: Left locked on the server: 550 Not enough privileges."),
            lines_.end());
  EXPECT_EQ(lines_.back(),
            "done: Published 5 files. Backup saved locally. 1 file could not be backed up and was left on the server.");
  EXPECT_FALSE(fs::exists(fs::path(r->backed_up_to) / "locked"));
  EXPECT_EQ(testing::read_bytes(root_ / "site" / "locked" / "secret.txt"), "private");
  auto remote = flatten_local(root_ / "site");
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

  auto kill_at_fifth = [this](std::string_view name, const ojson& payload) {
    emit()(name, payload);
    if (payload.at("message") == "Uploaded 5 files...") server_.stop();
  };
  auto r = publish_site_body(kill_at_fifth, build());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("upload ") || r.error().starts_with("cwd ")) << r.error();
  EXPECT_EQ(r.error().find(kPassword), std::string::npos);

  start_server();
  save();
  lines_.clear();
  auto again = publish_site_body(emit(), build());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(flatten_local(root_ / "site"), flatten_local(staging()));
  EXPECT_EQ(again->uploaded, 43u);
}

// (a) Names that are ordinary on Linux but not on Windows, and a file the server will not give out:
// afterwards each file of the old site is in the backup or still on the server.
TEST_F(PublishFtp, EveryOldFileIsInTheBackupOrStillOnTheServer) {
  testing::write_bytes(root_ / "site" / "a\\b.txt", "backslash");
  testing::write_bytes(root_ / "site" / "c:d.txt", "colon");
  testing::write_bytes(root_ / "site" / "index.html", "old page");
  testing::write_bytes(root_ / "site" / "private" / "secret.txt", "cannot be read");
  put_build(1);
  start_server_with({"--no-read", (root_ / "site" / "private").string()});
  save();
  const auto before = flatten_local(root_ / "site");

  auto r = publish_site_with(emit(), build(), ftp_connect, warn());
  ASSERT_TRUE(r) << r.error();
  const auto backup = flatten_local(r->backed_up_to);
  const auto after = flatten_local(root_ / "site");
  for (const auto& [rel, bytes] : before) {
    if (rel.ends_with("/")) continue;
    const bool saved = backup.contains(rel) && backup.at(rel) == bytes;
    const bool kept = after.contains(rel) && after.at(rel) == bytes;
    EXPECT_TRUE(saved || kept) << rel;
  }
  EXPECT_EQ(backup.at("a\\b.txt"), "backslash");
  EXPECT_EQ(backup.at("c:d.txt"), "colon");
  EXPECT_FALSE(after.contains("a\\b.txt"));
  EXPECT_EQ(after.at("private/secret.txt"), "cannot be read");
  EXPECT_EQ(lines_.back(),
            "done: Published 5 files. Backup saved locally. 1 file could not be backed up and was left on the server.");
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "clean: Left private/secret.txt on the server: it is not in the backup."),
            lines_.end());
}

// (b) A link inside the site folder to a folder outside it is neither walked nor emptied, whether the
// listing comes from MLSD (which this server answers with the target's type) or from LIST.
TEST_F(PublishFtp, ALinkOutOfTheSiteFolderIsNeverWalked) {
  for (const bool mlsd : {true, false}) {
    for (const bool backup : {true, false}) {
      SCOPED_TRACE(std::string(mlsd ? "MLSD" : "LIST") + (backup ? ", backup" : ", no backup"));
      testing::write_bytes(root_ / "keep" / "private.txt", "not the site's");
      testing::write_bytes(root_ / "site" / "index.html", "old");
      if (!fs::is_symlink(root_ / "site" / "up")) fs::create_directory_symlink("../keep", root_ / "site" / "up");
      put_build(1);
      start_server_with(mlsd ? std::vector<std::string>{} : std::vector<std::string>{"--no-mlsd"});
      config_.backup_before_publish = backup;
      save();
      lines_.clear();
      auto r = publish_site_with(emit(), build(), ftp_connect, warn());
      server_.stop();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(testing::read_bytes(root_ / "keep" / "private.txt"), "not the site's");
      EXPECT_TRUE(fs::is_symlink(root_ / "site" / "up"));
      if (backup) {
        EXPECT_FALSE(fs::exists(fs::path(r->backed_up_to) / "up"));
      }
      EXPECT_NE(std::find(lines_.begin(), lines_.end(), "clean: Left up on the server: a link is not followed."),
                lines_.end());
    }
  }
}

// (c) The login lands in /home/u of a server that will not name it: nothing outside /home/u, and
// nothing inside it, is touched. A server that names it gets /home/u published.
TEST_F(PublishFtp, AnUnnamedLoginFolderIsNeverTakenForTheRoot) {
  testing::write_bytes(root_ / "top.txt", "root file");
  testing::write_bytes(root_ / "srv" / "data.txt", "service data");
  testing::write_bytes(root_ / "home" / "u" / "index.html", "old page");
  testing::write_bytes(root_ / "home" / "u" / "sub" / "x.txt", "old");
  put_build(1);
  struct Case {
    std::string pwd;  // "" answers PWD as usual
    std::string remote_dir;
    bool backup;
  };
  const Case refused[] = {{"refuse", "/", true}, {"refuse", "/", false}, {"refuse", "", true},
                          {"relative", "/", true}, {"relative", "", false}};
  for (const auto& c : refused) {
    SCOPED_TRACE("pwd " + c.pwd + ", remote_dir '" + c.remote_dir + "', backup " + std::to_string(c.backup));
    start_server_with({"--login-dir", "/home/u", "--pwd", c.pwd});
    config_.ftp.remote_dir = c.remote_dir;
    config_.backup_before_publish = c.backup;
    save();
    const auto before = flatten_local(root_);
    auto r = publish_site_with(emit(), build(), ftp_connect, warn());
    server_.stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUnknownFolder);
    EXPECT_EQ(flatten_local(root_), before);
  }

  start_server_with({"--login-dir", "/home/u"});
  config_.ftp.remote_dir = "/";
  config_.backup_before_publish = true;
  save();
  auto r = publish_site_with(emit(), build(), ftp_connect, warn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_bytes(fs::path(r->backed_up_to) / "sub" / "x.txt"), "old");
  EXPECT_EQ(flatten_local(root_ / "home" / "u"), flatten_local(staging()));
  EXPECT_EQ(testing::read_bytes(root_ / "top.txt"), "root file");
  EXPECT_EQ(testing::read_bytes(root_ / "srv" / "data.txt"), "service data");
}

// (d) A server that drips, an endless tree and an endless file: each publish ends with its own text
// within the small bounds set here, and nothing on the server is deleted.
TEST_F(PublishFtp, HostileServersEndThePublishWithinItsBounds) {
  testing::write_bytes(root_ / "site" / "index.html", "old page");
  testing::write_bytes(root_ / "site" / "forever.bin", "looks small");
  fs::create_directories(root_ / "site" / "deep");
  put_build(1);
  PublishLimits quick;
  quick.low_speed_seconds = 1;
  PublishLimits few = quick;
  few.max_entries = 50;
  PublishLimits disk = quick;
  disk.min_free_bytes = 1'000'000;
  disk.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 1'000'000 + 200'000; };
  struct Case {
    std::string what;
    std::vector<std::string> options;
    PublishLimits limits;
    bool backup;
    std::string text;
  };
  // A file without a listed size sent faster than the publish's floor rate earns it no time: the
  // deadline ends it well before the free-space floor would.
  PublishLimits unknown_size = quick;
  unknown_size.publish_base = std::chrono::seconds(2);
  unknown_size.min_free_bytes = 1'000'000;
  unknown_size.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 1'000'000 + 3'000'000; };
  std::uint64_t staged = 0;
  for (const auto& e : fs::recursive_directory_iterator(staging()))
    if (e.is_regular_file()) staged += e.file_size();
  const std::string slow = "The FTP server sent less than 1024 bytes a second for 1 seconds, so the publish stopped.";
  const std::vector<Case> cases = {
      {"drip, backup", {"--drip"}, quick, true, slow},
      {"drip, no backup", {"--drip"}, quick, false, slow},
      {"endless tree, backup", {"--endless-tree", "/site/deep"}, few, true, format_text(kTooManyEntries, {"50"})},
      {"endless tree, no backup", {"--endless-tree", "/site/deep"}, few, false, format_text(kTooManyEntries, {"50"})},
      {"endless file", {"--endless-file", "forever.bin"}, disk, true, format_text(kDiskTooFull, {"1000000 bytes"})},
      {"endless file at 200 kB/s", {"--endless-file", "forever.bin", "--rate", "200000"}, unknown_size, true,
       PublishDeadline(unknown_size, staged).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_server_with(c.options);
    config_.backup_before_publish = c.backup;
    save();
    const auto before = flatten_local(root_);
    auto r = publish_site_with(emit(), build(), ftp_connect, warn(), c.limits);
    server_.stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(flatten_local(root_), before);
  }
}

// A site folder of 200,000 entries (MLSD and LIST agree) ends the walk at the entry cap as soon as
// its listing shows more, and the publish holds less than that listing's own bytes meanwhile. (Each
// entry against every other took minutes of a full core before, and a whole listing was held twice.)
TEST_F(PublishFtp, AListingPastTheEntryCapEndsTheWalkInBoundedMemory) {
  constexpr int kEntries = 200'000;
  // The MLSD listing alone: "type=file;size=40000;modify=20260101120000;perm=radfw;unique=803g1a2b3;
  // photo-0012345.jpg" and its line end, for each entry.
  constexpr std::uint64_t kMlsdBytes = 18'130'096;
  put_build(1);
  start_server_with({"--many", "/site", std::to_string(kEntries)});
  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "backup" : "no backup");
    config_.backup_before_publish = backup;
    save();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t before = std::max(testing::proc_status_kib("VmRSS"), testing::proc_status_kib("VmHWM"));
    auto r = publish_site_with(emit(), build(), ftp_connect, warn());
    const std::uint64_t peak = testing::proc_status_kib("VmHWM");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), format_text(kTooManyEntries, {"100000"}));
    const std::uint64_t growth = peak > before ? peak - before : 0;
    RecordProperty("rss_growth_kb", std::to_string(growth));
    testing::expect_memory_within("growth of a publish over a listing of 200,000 entries", growth, kMlsdBytes / 1024);
  }
}

// Everything below the server's root but the site folder.
std::map<std::string, std::string> outside_site(const fs::path& root) {
  auto all = flatten_local(root);
  std::erase_if(all, [](const auto& kv) { return kv.first.starts_with("site/") || kv.first.starts_with("site@"); });
  return all;
}

// Links in the site folder and servers that misbehave, with the backup on and off: nothing outside
// the site folder changes, a file the backup could not save is not written over, and a server too
// slow to answer ends the publish with the limit it passed. A server whose RMD takes a whole folder
// loses nothing the clean left in it, and a store the server kept short is no success. A row with an
// error expects the site folder unchanged too (unless it says otherwise); a row without one expects
// the build published around what was left alone.
TEST_F(PublishFtp, LinksAndMisbehavingServersChangeNothingOutsideTheSiteNorWhatTheBackupLacks) {
  const auto link = [this](const std::string& target, const std::string& name) {
    fs::create_symlink(target, root_ / "site" / name);
  };
  const auto put = [this](const std::string& rel, const std::string& bytes) { testing::write_bytes(root_ / rel, bytes); };
  PublishLimits quick;
  quick.reply_seconds = 1;
  PublishLimits short_publish;
  short_publish.reply_seconds = 5;
  short_publish.publish_base = std::chrono::seconds(1);
  short_publish.publish_bytes_per_second = std::uint64_t(1) << 40;
  // A transfer that drips: the deadline ends it before the low-speed limit would, as it is looked at
  // during a transfer too.
  PublishLimits dripping = short_publish;
  dripping.low_speed_seconds = 5;
  // A data connection that never opens ends at the reply limit, well before the publish's time.
  PublishLimits short_waits = quick;
  short_waits.publish_base = std::chrono::seconds(4);
  // A backup slower than the base time alone allows: its bytes give it the time it needs.
  PublishLimits by_bytes;
  by_bytes.publish_base = std::chrono::seconds(1);
  by_bytes.publish_bytes_per_second = 100'000;
  const std::string not_plain = "{} on the server is not a plain file or folder ({}), so nothing was changed on the "
                                "server. Remove it there and publish again.";
  struct Row {
    std::string what;
    std::function<void()> remote;
    std::vector<std::string> options;
    std::vector<bool> backups;
    PublishLimits limits;
    std::string error;  // "" for a publish that completes
    bool site_kept = true;  // with an error: the publish stopped before changing the site folder
    std::vector<std::string> kept = {};  // entries of the site folder that a publish that completes leaves as they were
  };
  const std::string dos_index = "12-17-26  11:09PM                    8 index.html";
  const std::vector<Row> rows = {
      {"link 'a -> b' to a sibling folder, MLSD",
       [&] {
         put("keep2/precious.txt", "precious");
         link("../keep2", "a -> b");
       },
       {}, {true, false}, {}, ""},
      {"link 'a -> b' to a sibling folder, LIST only",
       [&] {
         put("keep2/precious.txt", "precious");
         link("../keep2", "a -> b");
       },
       {"--no-mlsd"}, {true, false}, {}, ""},
      {"link 'up', MLSD with LIST refused",
       [&] {
         put("keep/private.txt", "private");
         link("../keep", "up");
       },
       {"--list-refused"}, {true, false}, {}, ""},
      {"link 'up', MLSD with a DOS-form LIST",
       [&] {
         put("keep/private.txt", "private");
         link("../keep", "up");
       },
       {"--list-dos"}, {true, false}, {}, ""},
      {"index.html refused (550)", [&] { put("site/index.html", "old page"); }, {"--retr-refused", "index.html"},
       {true}, {}, format_text(kNotBackedUp, {"index.html", "550 Failed to open file."})},
      {"index.html cut half-way (426)", [&] { put("site/index.html", "old page"); }, {"--retr-cut", "index.html"},
       {true}, {}, format_text(kNotBackedUp, {"index.html", "426 Internal error; transfer aborted."})},
      {"LIST only, in the DOS form", [&] { put("site/index.html", "old page"); }, {"--no-mlsd", "--list-dos"},
       {true}, {},
       format_text(kNotBackedUp,
                   {"images/g/0.jpg", "the site folder could not be listed: LIST answered in a form that cannot be "
                                      "read: " + dos_index})},
      {"site folder listings refused (425)", [&] { put("site/index.html", "old page"); }, {"--unlistable", "/site"},
       {true}, {},
       format_text(kNotBackedUp,
                   {"images/g/0.jpg", "the site folder could not be listed: 425 Can't open data connection."})},
      {"index.html and images link outside, MLSD",
       [&] {
         put("keep/important.html", "important");
         put("keep3/old.jpg", "old image");
         link("../keep/important.html", "index.html");
         link("../keep3", "images");
       },
       {}, {true, false}, {}, format_text(not_plain, {"images", "a link is not followed"})},
      {"index.html and images link outside, LIST only",
       [&] {
         put("keep/important.html", "important");
         put("keep3/old.jpg", "old image");
         link("../keep/important.html", "index.html");
         link("../keep3", "images");
       },
       {"--no-mlsd"}, {true, false}, {}, format_text(not_plain, {"images", "a link is not followed"})},
      {"index.html links outside, MLSD",
       [&] {
         put("keep/important.html", "important");
         link("../keep/important.html", "index.html");
       },
       {}, {true, false}, {}, format_text(not_plain, {"index.html", "a link is not followed"})},
      {"index.html sent half, then success (226)", [&] { put("site/index.html", "old page"); },
       {"--retr-short", "index.html"}, {true}, {},
       format_text(kNotBackedUp, {"index.html", "it arrived with 4 bytes, not the 8 listed"})},
      {"site folder listings refused (425), images links outside",
       [&] {
         put("keep3/old.jpg", "old image");
         link("../keep3", "images");
       },
       {"--unlistable", "/site"}, {false}, {},
       format_text(kNotListed, {"The site folder", "425 Can't open data connection."})},
      {"a folder written into lists none of its files, MLSD",
       [&] { put("site/images/g/0.jpg", "old image"); }, {"--list-hides", "/site/images/g"}, {true}, {},
       format_text(kNotBackedUp, {"images/g/0.jpg", std::string(kHiddenFromListing)})},
      {"a folder written into lists none of its files, LIST only",
       [&] { put("site/images/g/0.jpg", "old image"); }, {"--no-mlsd", "--list-hides", "/site/images/g"}, {true},
       {}, format_text(kNotBackedUp, {"images/g/0.jpg", std::string(kHiddenFromListing)})},
      {"the login's PWD reply drips", [&] { put("site/index.html", "old page"); }, {"--drip-reply", "PWD", "0.4"},
       {true}, quick, format_text(kNoAnswer, {"PWD", "1"})},
      {"data connections that never open", [&] { put("site/index.html", "old page"); }, {"--pasv-dead"},
       {true, false}, short_waits, format_text(kNoDataConnection, {"1"})},
      {"every reply late", [&] { put("site/index.html", "old page"); }, {"--slow-reply", "*", "3"}, {true, false},
       quick, format_text(kNoAnswer, {"USER", "1"})},
      {"the greeting late", [&] { put("site/index.html", "old page"); }, {"--slow-reply", "GREETING", "3"},
       {true, false}, quick, format_text(kNoGreeting, {"127.0.0.1", "{port}", "1"})},
      {"the login's PWD late", [&] { put("site/index.html", "old page"); }, {"--slow-reply", "PWD", "3"},
       {true, false}, quick, format_text(kNoAnswer, {"PWD", "1"})},
      {"CWD late", [&] { put("site/index.html", "old page"); }, {"--slow-reply", "CWD", "3"}, {true, false}, quick,
       format_text(kNoAnswer, {"CWD", "1"})},
      {"STOR late", [&] { put("site/index.html", "old page"); }, {"--slow-reply", "STOR", "3"}, {true, false}, quick,
       format_text(kNoAnswer, {"STOR", "1"}), false},
      {"a dripping listing, past the publish's time", [&] { put("site/index.html", "old page"); }, {"--drip"},
       {true, false}, dripping, format_text(kPublishTooLong, {"1"})},
      {"a large backup at a steady rate, given time by its bytes",
       [&] { put("site/big.bin", random_bytes(400'000, 9)); }, {"--rate", "100000"}, {true}, by_bytes, ""},
      {"every reply a little late, past the publish's time",
       [&] { put("site/index.html", "old page"); }, {"--slow-reply", "*", "0.4"}, {true, false}, short_publish,
       format_text(kPublishTooLong, {"1"})},
      {"a link deeper in the tree, images/g to a folder outside",
       [&] {
         put("keep3/old.jpg", "old image");
         put("site/images/h/a.jpg", "another gallery");
         link("../../keep3", "images/g");
       },
       {}, {true, false}, {}, format_text(not_plain, {"images/g", "a link is not followed"})},
      {"MLSD facts in another case and order, without sizes, and a link",
       [&] {
         put("keep/private.txt", "private");
         put("site/sub/old.txt", "old");
         link("../keep", "up");
       },
       {"--mlsd-odd"}, {true, false}, {}, ""},
      {"MLSD without sizes, index.html sent half, then success (226)", [&] { put("site/index.html", "old page"); },
       {"--mlsd-odd", "--retr-short", "index.html"}, {true}, {},
       format_text(kNotBackedUp, {"index.html", "it arrived with 4 bytes, not the 8 listed"})},
      {"RMD removes a whole folder, which holds a file the backup lacks",
       [&] {
         put("site/old/index.html", "unsaved");
         put("site/old/saved.txt", "saved");
       },
       {"--rmd-recursive", "--retr-refused", "index.html"}, {true}, {}, "", true, {"old/index.html"}},
      {"RMD removes a whole folder, whose listings are refused",
       [&] { put("site/old/a.txt", "unknown"); }, {"--rmd-recursive", "--unlistable", "/site/old"}, {true, false},
       {}, "", true, {"old/a.txt"}},
      {"RMD removes a whole folder, which holds a link",
       [&] {
         put("keep/private.txt", "private");
         put("site/old/a.txt", "old");
         link("../../keep", "old/up");
       },
       {"--rmd-recursive"}, {true, false}, {}, "", true, {"old/up@"}},
      {"the site folder's listing shows none of its entries, images links outside",
       [&] {
         put("keep3/old.jpg", "old image");
         link("../keep3", "images");
       },
       {"--list-hides", "/site"}, {true, false}, {},
       format_text(kHiddenOnServer, {"images", std::string(kHiddenFromListing)})},
      {"the site folder's listing shows none of its entries, index.html links outside",
       [&] {
         put("keep/important.html", "important");
         link("../keep/important.html", "index.html");
       },
       {"--list-hides", "/site"}, {false}, {},
       format_text(kHiddenOnServer, {"index.html", std::string(kHiddenFromListing)})},
      {"a store kept short but answered 226", [&] { put("site/index.html", "old page"); },
       {"--stor-short", "index.html"}, {true, false}, {},
       format_text(kUploadShort, {"index.html", "8", "16"}), false},
  };
  put_staged("index.html", "<html>new</html>");
  put_staged("images/g/0.jpg", random_bytes(5'000, 7));
  for (const auto& row : rows) {
    for (const bool backup : row.backups) {
      SCOPED_TRACE(row.what + (backup ? ", backup" : ", no backup"));
      server_.stop();
      fs::remove_all(root_);
      fs::create_directories(root_ / "site");
      row.remote();
      start_server_with(row.options);
      config_.backup_before_publish = backup;
      save();
      lines_.clear();
      const auto outside = outside_site(root_);
      const auto site = flatten_local(root_ / "site");
      auto r = publish_site_with(emit(), build(), ftp_connect, warn(), row.limits);
      server_.stop();
      EXPECT_EQ(outside_site(root_), outside);
      if (!row.error.empty()) {
        ASSERT_FALSE(r);
        std::string error = row.error;
        if (const auto at = error.find("{port}"); at != std::string::npos)
          error.replace(at, 6, std::to_string(config_.ftp.port));
        EXPECT_EQ(r.error(), error);
        if (row.site_kept) { EXPECT_EQ(flatten_local(root_ / "site"), site); }
        continue;
      }
      ASSERT_TRUE(r) << r.error();
      // What was left alone is still there, and the build around it.
      auto now = flatten_local(root_ / "site");
      for (const auto& rel : row.kept) {
        EXPECT_TRUE(now.contains(rel)) << rel;
        EXPECT_EQ(now[rel], site.at(rel)) << rel;
      }
      for (const auto& [rel, what] : site) {
        if (rel.ends_with("@")) { EXPECT_EQ(now[rel], what) << rel; }
        now.erase(rel);
      }
      EXPECT_EQ(now, flatten_local(staging()));
      if (backup) {
        for (const auto& [rel, what] : flatten_local(r->backed_up_to)) EXPECT_FALSE(rel.ends_with("@")) << rel;
      }
    }
  }
}

using Files = std::map<std::string, std::string>;

// Files as a failure shows them: short contents as they are, long ones by their length.
std::map<std::string, std::string> shown(const Files& files) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : files)
    out[rel] = bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes, hash " +
                                                std::to_string(std::hash<std::string>()(bytes));
  return out;
}

// What one publish of the next table should leave: its error (or "" and the final line) and a line the
// clean must have sent, if any; `server` checks the site folder against its state before the publish
// and the build.
struct Outcome {
  std::string error;
  std::string final_line;
  std::function<void(const Files& now, const Files& before, const Files& build)> server;
  std::string clean_line = {};
};

// The build, and next to it the old entries named here as they were.
std::function<void(const Files&, const Files&, const Files&)> published_leaving(std::vector<std::string> left,
                                                                               Files changed = {}) {
  return [left, changed](const Files& now, const Files& before, const Files& build) {
    Files want = build;
    for (const auto& rel : left) want[rel] = changed.contains(rel) ? changed.at(rel) : before.at(rel);
    EXPECT_EQ(shown(now), shown(want));
  };
}

// The site folder as it was, but for what another writer changed.
std::function<void(const Files&, const Files&, const Files&)> unchanged_but(Files changed = {}) {
  return [changed](const Files& now, const Files& before, const Files&) {
    Files want = before;
    for (const auto& [rel, bytes] : changed) want[rel] = bytes;
    EXPECT_EQ(shown(now), shown(want));
  };
}

// Another writer on the server, and servers that answer other than they do: a file is deleted or
// written over only while its size on the server still equals its saved copy's, a copy whose length
// nothing confirms is no backup, the counts and texts say what the server shows afterwards, and
// every folder written into is checked after the upload. Backup on and off.
TEST_F(PublishFtp, WhatTheServerShowsAtTheMomentOfChangeDecides) {
  const auto put = [this](const std::string& rel, const std::string& bytes) { testing::write_bytes(root_ / rel, bytes); };
  const std::string old_txt = "old file\n";  // 9 bytes
  const std::string thirty(30, '+');
  const std::string other_page = "<html>another writer's page</html>";
  const auto old_site = [&] {
    put("site/index.html", "<html>old</html>");
    put("site/old.txt", old_txt);
  };
  const std::string closed =
      format_text(kConnectionClosed, {"421 Service not available, closing control connection."});
  const std::string done_backup = "done: Published 2 files. Backup saved locally.";
  const std::string done_plain = "done: Published 2 files (no backup taken).";
  const std::string not_sendable = "a name with CR, LF, NUL or \"/\" cannot be sent over FTP";
  struct Row {
    std::string what;
    std::function<void()> remote;
    std::vector<std::string> options;
    std::vector<std::string> options_without_backup;  // when they differ
    Outcome with_backup;
    Outcome without_backup;
  };
  const std::vector<Row> rows = {
      {"old.txt grows after the backup", old_site, {"--append-after", "RETR:old.txt", "1", "site/old.txt", thirty}, {},
       {"", done_backup + " 1 file changed on the server since the backup and was left there.",
        published_leaving({"old.txt"}, {{"old.txt", old_txt + thirty}}),
        "clean: Left old.txt on the server: it changed on the server since the backup (39 bytes now, 9 in the "
        "backup)."},
       {"", done_plain, published_leaving({})}},
      {"old.txt grows after the clean's scan", old_site, {"--append-after", "LIST", "2", "site/old.txt", thirty},
       {"--append-after", "LIST", "1", "site/old.txt", thirty},
       {"", done_backup + " 1 file changed on the server since the backup and was left there.",
        published_leaving({"old.txt"}, {{"old.txt", old_txt + thirty}})},
       {"", done_plain, published_leaving({})}},
      {"index.html rewritten after the backup", old_site,
       {"--replace-after", "RETR:index.html", "1", "site/index.html", other_page}, {},
       {format_text(kChangedBeforeAnyChange, {"index.html", "34", "16"}), "",
        unchanged_but({{"index.html", other_page}})},
       {"", done_plain, published_leaving({})}},
      {"no size in either listing, old.txt sent half but answered 226, SIZE refused",
       [&] { put("site/old.txt", old_txt); }, {"--no-sizes", "--retr-short", "old.txt", "--size-refused"}, {},
       {"", done_backup + " 1 file could not be backed up and was left on the server.", published_leaving({"old.txt"})},
       {"", done_plain, published_leaving({})}},
      {"DELE answered 250, deleting nothing", old_site, {"--dele-noop"}, {},
       {"", done_backup, published_leaving({"old.txt"}), "clean: Removed 0 old files."},
       {"", done_plain, published_leaving({"old.txt"}), "clean: Removed 0 old files."}},
      {"421 at the second deletion",
       [&] {
         old_site();
         put("site/a.txt", "a");
       },
       {"--close-at", "DELE", "2"}, {},
       {closed, "",
        [](const Files& now, const Files& before, const Files&) {
          // The first deletion went through; nothing else changed.
          EXPECT_EQ(now.size(), before.size() - 1);
          for (const auto& [rel, bytes] : now) EXPECT_EQ(before.at(rel), bytes) << rel;
        }},
       {closed, "",
        [](const Files& now, const Files& before, const Files&) {
          EXPECT_EQ(now.size(), before.size() - 1);
          for (const auto& [rel, bytes] : now) EXPECT_EQ(before.at(rel), bytes) << rel;
        }}},
      {"a store in images/g/ kept short but answered 226", old_site, {"--stor-short", "0.jpg"}, {},
       {format_text(kUploadShort, {"images/g/0.jpg", "2500", "5000"}), "",
        [](const Files& now, const Files&, const Files& build) {
          Files want = build;
          want["images/g/0.jpg"].resize(2500);
          EXPECT_EQ(shown(now), shown(want));
        }},
       {format_text(kUploadShort, {"images/g/0.jpg", "2500", "5000"}), "",
        [](const Files& now, const Files&, const Files& build) {
          Files want = build;
          want["images/g/0.jpg"].resize(2500);
          EXPECT_EQ(shown(now), shown(want));
        }}},
      {"a CWD into old/ answered but leaving the walk in /site, and the upload's into images/ later",
       [&] {
         old_site();
         put("site/old/a.jpg", "old image");
       },
       {"--cwd-ignored", "old", "1", "--cwd-ignored", "images", "1"}, {},
       {format_text(kNotPlainOnServer, {"old", "the server put the walk in /site instead"}), "", unchanged_but()},
       {format_text(kNotPlainOnServer, {"old", "the server put the walk in /site instead"}), "", unchanged_but()}},
      {"a name with a line break, LIST only",
       [&] {
         old_site();
         put("site/a\nb.txt", "broken");
       },
       {"--no-mlsd"}, {},
       {"", done_backup + " 1 file could not be backed up and was left on the server.",
        published_leaving({"a\nb.txt"}),
        "clean: Left a\\nb.txt on the server: " + not_sendable + "."},
       {"", done_plain, published_leaving({"a\nb.txt"}), "clean: Left a\\nb.txt on the server: " + not_sendable + "."}},
      {"a name with a line break, MLSD",
       [&] {
         old_site();
         put("site/a\nb.txt", "broken");
       },
       {}, {},
       {"", done_backup + " 1 file could not be backed up and was left on the server.",
        published_leaving({"a\nb.txt"}), "clean: Left a\\nb.txt on the server: " + not_sendable + "."},
       {"", done_plain, published_leaving({"a\nb.txt"}), "clean: Left a\\nb.txt on the server: " + not_sendable + "."}},
  };
  put_staged("index.html", "<html>new</html>");
  put_staged("images/g/0.jpg", random_bytes(5'000, 7));
  for (const auto& row : rows) {
    for (const bool backup : {true, false}) {
      SCOPED_TRACE(row.what + (backup ? ", backup" : ", no backup"));
      server_.stop();
      fs::remove_all(root_);
      fs::create_directories(root_ / "site");
      row.remote();
      start_server_with(backup || row.options_without_backup.empty() ? row.options : row.options_without_backup);
      config_.backup_before_publish = backup;
      save();
      lines_.clear();
      const auto outside = outside_site(root_);
      const auto before = flatten_local(root_ / "site");
      auto r = publish_site_with(emit(), build(), ftp_connect, warn());
      server_.stop();
      const Outcome& want = backup ? row.with_backup : row.without_backup;
      EXPECT_EQ(outside_site(root_), outside);
      // The publish's last word: its error, or its final line.
      EXPECT_EQ(r ? lines_.back() : r.error(), want.error.empty() ? want.final_line : want.error);
      if (!want.clean_line.empty()) {
        EXPECT_NE(std::find(lines_.begin(), lines_.end(), want.clean_line), lines_.end()) << want.clean_line;
      }
      want.server(flatten_local(root_ / "site"), before, flatten_local(staging()));
    }
  }
}

TEST_F(PublishFtp, SessionCommandsAnswerWithTheServersReply) {
  put_remote_site();
  start_server();
  auto s = ftp_connect(config_.ftp, {});
  ASSERT_TRUE(s) << s.error();
  FtpSession& ftp = **s;
  ASSERT_TRUE(ftp.cwd("site"));
  auto here = ftp.pwd();
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(*here, "/site");
  auto entries = ftp.list(7);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_FALSE(entries->too_many);
  std::map<std::string, RemoteKind> kinds;
  for (const auto& e : entries->entries) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, RemoteKind>{{"big.bin", RemoteKind::file},
                                                      {"contact.php", RemoteKind::file},
                                                      {"empty", RemoteKind::folder},
                                                      {"images", RemoteKind::folder},
                                                      {"index.html", RemoteKind::file},
                                                      {"odd names", RemoteKind::folder},
                                                      {"thumbs", RemoteKind::folder}}));
  // One entry more than asked for ends the listing, and the session goes on.
  auto over = ftp.list(6);
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->too_many);
  EXPECT_TRUE(over->entries.empty());
  // A file is no folder; the refusal is the server's own line, and the session goes on.
  auto not_folder = ftp.cwd("index.html");
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().starts_with("550 ")) << not_folder.error();
  auto missing = ftp.dele("no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("550 ")) << missing.error();
  std::string got;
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
}  // namespace ardeno::publish::testing_ftp
