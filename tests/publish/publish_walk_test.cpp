// The publish walk on an in-memory FTP server: its progress lines and counts, depth limits, hostile
// listings, links, an unknown login folder, the bounds, every error text, the refused names and what
// stays after a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "bridge/bridge.hpp"
#include "common/file_faults.hpp"
#include "common/text.hpp"
#include "publish/backup_int.hpp"
#include "publish/ftp_fake.hpp"
#include "publish/publish_fixture.hpp"
#include "site/build.hpp"
#include "site/busy.hpp"
#include "support/child.hpp"

namespace ardeno::publish::testing_ftp {
namespace {

class PublishWalk : public PublishTest {
 protected:
  Result<SitePublishResult> publish(const PublishLimits& limits = {}) {
    return publish_site_with(emit(), build(), fake_connector(server_), warn(), limits);
  }

  // Files in the staging folder such that the system lists "index.html" third of twelve. The order of
  // a folder's listing is the file system's own, so more files are made than needed and the surplus
  // before and after "index.html" removed; removing entries leaves the order of the others alone.
  void stage_index_third() {
    auto numbered = [](char letter, int i) {
      std::string name(1, letter);
      name += std::to_string(i);
      name += ".jpg";
      return name;
    };
    for (int i = 0; i < 30; ++i) put_staged(numbered('a', i), "a");
    put_staged("index.html", "<html>");
    for (int i = 0; i < 30; ++i) put_staged(numbered('b', i), "b");
    std::vector<fs::path> order;
    for (const auto& e : fs::directory_iterator(staging())) order.push_back(e.path());
    std::size_t at = 0;
    while (order[at].filename() != "index.html") ++at;
    ASSERT_GE(at, 2u);
    ASSERT_GE(order.size() - at - 1, 9u);
    for (std::size_t i = 0; i < order.size(); ++i)
      if (i + 2 < at || i > at + 9) fs::remove(order[i]);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staging())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 12u);
    ASSERT_EQ(names[2], "index.html");
  }

  FakeServer server_;
};

TEST_F(PublishWalk, FullPublishSendsEveryLineInOrderAndLeavesTheBackupAndTheBuild) {
  server_.put_file("/site/index.html", "old page");
  server_.put_file("/site/images/g/one.jpg", std::string("\xff\xd8\r\n\0\x1a", 6));
  server_.put_file("/other/keep.txt", "not the site");
  put_staged("index.html", "new page");
  put_staged("images/g/two.jpg", "two");
  save();

  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  const fs::path folder = r->backed_up_to;
  EXPECT_EQ(folder.parent_path(), backups());
  EXPECT_EQ(r->uploaded, 2u);

  const std::vector<std::string> expected = {
      "build: Building latest site before publish...",
      "build: Built.",
      "backup: Connecting for backup...",
      "backup: Backing up current site to " + r->backed_up_to + "...",
      "backup: Backed up one.jpg",
      "backup: Backed up index.html",
      "clean: Removing old site files...",
      "clean: Removed 2 old files.",
      "upload: Uploading new build...",
  };
  ASSERT_GE(lines_.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines_.begin(), lines_.begin() + expected.size()), expected);
  EXPECT_EQ(lines_.back(), "done: Published 2 files. Backup saved locally.");

  EXPECT_EQ(flatten_local(folder), (std::map<std::string, std::string>{
                                       {"images/", ""},
                                       {"images/g/", ""},
                                       {"images/g/one.jpg", std::string("\xff\xd8\r\n\0\x1a", 6)},
                                       {"index.html", "old page"},
                                   }));
  EXPECT_EQ(server_.flatten("/site"), flatten_local(staging()));
  EXPECT_EQ(server_.flatten("/other"), (std::map<std::string, std::string>{{"keep.txt", "not the site"}}));
  EXPECT_EQ(server_.sessions, 2);
  EXPECT_EQ(server_.quits, 2);
  EXPECT_TRUE(warned_.empty());
}

TEST_F(PublishWalk, CleanReportsEveryTwentiethDeletionThenTheTotal) {
  for (int i = 0; i < 40; ++i) server_.put_file("/site/f" + std::to_string(i), "x");
  for (int i = 0; i < 5; ++i) server_.put_file("/site/sub/g" + std::to_string(i), "x");
  config_.backup_before_publish = false;
  save();

  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->backed_up_to, "");
  EXPECT_EQ(stage("backup"), std::vector<std::string>{"backup: Backup skipped (unticked)."});
  EXPECT_EQ(stage("clean"), (std::vector<std::string>{"clean: Removing old site files...",
                                                      "clean: Removed 20 old files...",
                                                      "clean: Removed 40 old files...", "clean: Removed 45 old files."}));
  EXPECT_EQ(lines_.back(), "done: Published 0 files (no backup taken).");
  EXPECT_TRUE(server_.flatten("/site").empty());
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(PublishWalk, UploadReportsEveryFifthFileAndEachIndexHtml) {
  server_.put_folder("/site");
  stage_index_third();
  config_.backup_before_publish = false;
  save();

  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->uploaded, 12u);
  EXPECT_EQ(stage("upload"), (std::vector<std::string>{"upload: Uploading new build...", "upload: Uploaded 3 files...",
                                                       "upload: Uploaded 5 files...", "upload: Uploaded 10 files..."}));
  EXPECT_EQ(lines_.back(), "done: Published 12 files (no backup taken).");
}

TEST_F(PublishWalk, FoldersDeeperThanTwelveLevelsAreNeitherCopiedNorEmptied) {
  std::string path = "/site";
  server_.put_file("/site/f0", "0");
  for (int level = 1; level <= 14; ++level) {
    path += "/d" + std::to_string(level);
    server_.put_file(path + "/f" + std::to_string(level), std::to_string(level));
  }
  save();

  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  // Backed up: the site folder and twelve levels below it.
  std::string local = r->backed_up_to;
  for (int level = 1; level <= 12; ++level) local += "/d" + std::to_string(level);
  EXPECT_EQ(testing::read_bytes(fs::path(local) / "f12"), "12");
  EXPECT_FALSE(fs::exists(fs::path(local) / "d13"));
  // Emptied down to the same level; what is deeper stays, and so do the folders that hold it.
  auto left = server_.flatten("/site");
  std::string rel;
  for (int level = 1; level <= 14; ++level) {
    rel += "d" + std::to_string(level) + "/";
    EXPECT_TRUE(left.count(rel)) << rel;
    EXPECT_EQ(left.count(rel + "f" + std::to_string(level)), level >= 13 ? 1u : 0u) << level;
  }
  EXPECT_EQ(stage("clean").back(), "clean: Removed 13 old files.");
  // The final text says the deeper folder was not backed up.
  const std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13";
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "clean: Left " + deep + " on the server: it is more than 12 folders deep."),
            lines_.end());
  EXPECT_EQ(lines_.back(),
            "done: Published 0 files. Backup saved locally. 1 file could not be backed up and was left on the server.");
}

// A listing that names paths instead of names never leads the walk out of the site folder.
TEST_F(PublishWalk, ListingEntriesThatArePathsAreLeftAlone) {
  server_.put_file("/site/index.html", "page");
  server_.put_file("/other/keep.txt", "not the site");
  server_.extra_entries["/site"] = {"/other/keep.txt", "../other/keep.txt", "..", ".", ""};
  for (bool backup : {true, false}) {
    SCOPED_TRACE(backup);
    config_.backup_before_publish = backup;
    save();
    lines_.clear();
    auto r = publish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server_.flatten("/other"), (std::map<std::string, std::string>{{"keep.txt", "not the site"}}));
    EXPECT_EQ(stage("clean"), (std::vector<std::string>{
                                  "clean: Removing old site files...",
                                  "clean: Left /other/keep.txt on the server: a name with CR, LF, NUL or \"/\" cannot "
                                  "be sent over FTP.",
                                  "clean: Left ../other/keep.txt on the server: a name with CR, LF, NUL or \"/\" cannot "
                                  "be sent over FTP.",
                                  std::string("clean: Removed ") + (backup ? "1" : "0") + " old files.",
                              }));
  }
  for (const auto& cmd : server_.log) EXPECT_EQ(cmd.find("/other"), std::string::npos) << cmd;
}

TEST_F(PublishWalk, RemoteDirEmptyOrRootChangesNoFolder) {
  for (const std::string dir : {"", "/"}) {
    SCOPED_TRACE("remote_dir '" + dir + "'");
    server_ = FakeServer();
    server_.put_file("/old.txt", "old");
    config_.ftp.remote_dir = dir;
    save();
    auto r = publish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::read_bytes(fs::path(r->backed_up_to) / "old.txt"), "old");
    EXPECT_FALSE(server_.find("/old.txt"));
    for (const auto& cmd : server_.log) EXPECT_FALSE(cmd == "CWD /" || cmd == "CWD ") << cmd;
  }
}

// Each case: how the run is set up, the one text the publish ends with, and whether the build leaves a
// staging folder.
struct Refusal {
  std::string what;
  std::function<void(PublishWalk&, FakeServer&, site::SiteConfig&)> setup;
  std::string text;
  bool build_makes_staging = true;
};

TEST_F(PublishWalk, EveryRefusalEndsWithItsOwnText) {
  const std::vector<Refusal> cases = {
      {"host empty", [](auto&, auto&, site::SiteConfig& c) { c.ftp.host = ""; }, std::string(kHostNotSet)},
      {"backup: remote folder refused", [](auto&, FakeServer& s, auto&) { s.refused.insert({"CWD", "/site"}); },
       "cwd /site"},
      {"clean: remote folder refused",
       [](auto&, FakeServer& s, site::SiteConfig& c) {
         s.refused.insert({"CWD", "/site"});
         c.backup_before_publish = false;
       },
       "550 /site: not a folder"},
      {"upload: made folder cannot be entered",
       [](PublishWalk& t, FakeServer& s, auto&) {
         t.put_staged("images/a.jpg", "a");
         s.refused.insert({"CWD", "/site/images"});
       },
       "cwd images"},
      {"upload: store refused",
       [](PublishWalk& t, FakeServer& s, auto&) {
         t.put_staged("index.html", "x");
         s.refused.insert({"STOR", "/site/index.html"});
       },
       "upload index.html"},
      {"upload: parent folder refused",
       [](PublishWalk& t, FakeServer& s, auto&) {
         t.put_staged("images/a.jpg", "a");
         s.refused.insert({"CDUP", "/site/images"});
       },
       "550 CDUP refused"},
      {"upload: a local name with a line break",
       [](PublishWalk& t, auto&, auto&) { t.put_staged("a\nb.html", "x"); },
       "upload a\\nb.html: a name with CR, LF or NUL cannot be sent over FTP"},
      {"upload: staging folder missing", [](auto&, auto&, auto&) {}, os_error_text(ENOENT), false},
      {"backup: local folder cannot be made",
       [](PublishWalk& t, auto&, auto&) { testing::write_bytes(t.backups(), "a file"); },
       os_error_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = FakeServer();
    server_.put_folder("/site");
    lines_.clear();
    fs::remove_all(staging());
    fs::remove_all(backups());
    site::SiteConfig keep = config_;
    c.setup(*this, server_, config_);
    save();
    BuildStep b = c.build_makes_staging ? build() : [](const EventEmit&) -> Status { return {}; };
    auto r = publish_site_with(emit(), b, fake_connector(server_), warn());
    config_ = keep;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    if (c.what == "host empty") {
      EXPECT_TRUE(lines_.empty());
      EXPECT_EQ(server_.sessions, 0);
    }
  }
}

TEST_F(PublishWalk, BuildFailureEndsThePublishBeforeAnyConnection) {
  save();
  auto r = publish_site_with(emit(), [](const EventEmit&) -> Status { return fail("build broke"); },
                             fake_connector(server_), warn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "build broke");
  EXPECT_EQ(lines_, std::vector<std::string>{"build: Building latest site before publish..."});
  EXPECT_EQ(server_.sessions, 0);
}

TEST_F(PublishWalk, ASecondPublishWhileOneRunsIsRefused) {
  save();
  auto held = site::BusyGuard::acquire();
  ASSERT_TRUE(held);
  auto r = publish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), site::kSiteBusyText);
  EXPECT_EQ(builds_, 0);
}

// The clean deletes only what the backup holds: a file that could not be fetched, and a name that
// cannot be sent, stay on the server, each named in a line and counted at the end. Backslashes and
// colons are ordinary in a Linux name: such files are backed up and deleted like any other.
TEST_F(PublishWalk, WhatTheBackupDoesNotHoldStaysOnTheServer) {
  server_.put_file("/site/a.txt", "a");
  server_.put_file("/site/locked.txt", "l");
  server_.put_file("/site/stuck.txt", "s");
  server_.put_file("/site/odd\\name", "o");
  server_.put_file("/site/c:d.txt", "c");
  server_.refused.insert({"RETR", "/site/locked.txt"});
  server_.refused.insert({"DELE", "/site/stuck.txt"});
  server_.put_file("/site/sealed/s.txt", "s");
  server_.refused.insert({"LIST", "/site/sealed"});
  server_.extra_entries["/site"] = {"cr\rname", std::string("nul\0name", 8), "lf\n"};
  save();

  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(warned_, (std::vector<std::string>{
                         "backup: failed to fetch locked.txt: 550 locked.txt: cannot fetch",
                         "clean: failed to delete stuck.txt: 550 stuck.txt: cannot delete",
                     }));
  const std::string unsendable = ": a name with CR, LF, NUL or \"/\" cannot be sent over FTP";
  EXPECT_EQ(stage("backup"), (std::vector<std::string>{
                                 "backup: Connecting for backup...",
                                 "backup: Backing up current site to " + r->backed_up_to + "...",
                                 "backup: Backed up a.txt",
                                 "backup: Backed up c:d.txt",
                                 "backup: Could not back up locked.txt: 550 locked.txt: cannot fetch",
                                 "backup: Backed up odd\\name",
                                 "backup: Could not back up sealed: 550 LIST refused",
                                 "backup: Backed up stuck.txt",
                                 "backup: Could not back up cr\\rname" + unsendable,
                                 "backup: Could not back up nul\\0name" + unsendable,
                                 "backup: Could not back up lf\\n" + unsendable,
                             }));
  EXPECT_EQ(stage("clean"), (std::vector<std::string>{
                                "clean: Removing old site files...",
                                "clean: Left locked.txt on the server: it is not in the backup.",
                                "clean: Left sealed on the server: its content could not be listed (550 LIST refused).",
                                "clean: Left cr\\rname on the server" + unsendable + ".",
                                "clean: Left nul\\0name on the server" + unsendable + ".",
                                "clean: Left lf\\n on the server" + unsendable + ".",
                                "clean: Removed 3 old files.",
                            }));
  EXPECT_EQ(lines_.back(),
            "done: Published 0 files. Backup saved locally. 5 files could not be backed up and were left on the server.");
  EXPECT_EQ(flatten_local(r->backed_up_to),
            (std::map<std::string, std::string>{
                {"a.txt", "a"}, {"c:d.txt", "c"}, {"odd\\name", "o"}, {"stuck.txt", "s"}}));
  // Each file is in the backup or still on the server.
  EXPECT_EQ(server_.flatten("/site"), (std::map<std::string, std::string>{
                                          {"locked.txt", "l"}, {"sealed/", ""}, {"sealed/s.txt", "s"}, {"stuck.txt", "s"}}));
  // No command carried a refused name.
  for (const auto& cmd : server_.log) EXPECT_EQ(cmd.find_first_of(std::string("\r\n\0", 3)), std::string::npos);

  // Without a backup the clean deletes what it can; the unsendable names and the folder it could
  // not list still stay.
  config_.backup_before_publish = false;
  save();
  lines_.clear();
  ASSERT_TRUE(publish());
  EXPECT_EQ(server_.flatten("/site"),
            (std::map<std::string, std::string>{{"sealed/", ""}, {"sealed/s.txt", "s"}, {"stuck.txt", "s"}}));
  EXPECT_EQ(lines_.back(), "done: Published 0 files (no backup taken).");
}

// Links are never walked: not when the listing marks them (they are left on the server), nor when it
// calls them folders and only the server's answer to PWD shows where the walk went. A server that put
// the walk elsewhere once may do so to the upload, after the clean: the publish stops before any
// change, with the backup on or off.
TEST_F(PublishWalk, ALinkOutOfTheSiteIsNeverFollowed) {
  for (bool listed_as_folder : {false, true}) {
    SCOPED_TRACE(listed_as_folder);
    server_ = FakeServer();
    server_.links_listed_as_folders = listed_as_folder;
    server_.put_file("/site/index.html", "old");
    server_.put_file("/keep/private.txt", "private");
    server_.put_link("/site/up", "/keep");
    for (bool backup : {true, false}) {
      config_.backup_before_publish = backup;
      save();
      lines_.clear();
      const auto before = server_.flatten();
      auto r = publish();
      EXPECT_EQ(server_.flatten("/keep"), (std::map<std::string, std::string>{{"private.txt", "private"}}));
      if (listed_as_folder) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), format_text(kNotPlainOnServer, {"up", "the server put the walk in /keep instead"}));
        EXPECT_EQ(server_.flatten(), before);
        continue;
      }
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(server_.flatten("/site"), (std::map<std::string, std::string>{{"up@", "/keep"}}));
      if (backup) {
        EXPECT_FALSE(fs::exists(fs::path(r->backed_up_to) / "up"));
      }
      EXPECT_NE(std::find(lines_.begin(), lines_.end(), "clean: Left up on the server: a link is not followed."),
                lines_.end());
    }
  }
}

// A server that will not name the folder the login lands in: nothing is built on a guessed root, and
// the publish stops before anything on the server changes.
TEST_F(PublishWalk, AnUnknownLoginFolderStopsThePublishBeforeAnyChange) {
  for (const std::string dir : {"", "/", "site"}) {
    for (bool backup : {true, false}) {
      SCOPED_TRACE("remote_dir '" + dir + "' backup " + std::to_string(backup));
      server_ = FakeServer();
      server_.put_file("/index.html", "root");
      server_.put_file("/site/index.html", "old");
      server_.refused.insert({"PWD", "/"});
      server_.refused.insert({"PWD", "/site"});
      put_staged("index.html", "new");
      config_.ftp.remote_dir = dir;
      config_.backup_before_publish = backup;
      save();
      const auto before = server_.flatten();
      auto r = publish();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kUnknownFolder);
      EXPECT_EQ(server_.flatten(), before);
      for (const auto& cmd : server_.log)
        EXPECT_TRUE(cmd.starts_with("CWD ") || cmd == "PWD") << cmd;
    }
  }
}

// Each bound ends the publish with its text before anything is deleted.
TEST_F(PublishWalk, BoundsEndThePublishBeforeAnythingIsDeleted) {
  struct Case {
    std::string what;
    bool backup;
    PublishLimits limits;
    std::string text;
  };
  PublishLimits few;
  few.max_entries = 5;
  PublishLimits full_disk;
  full_disk.min_free_bytes = 1000;
  full_disk.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 1500; };
  const std::vector<Case> cases = {
      {"entries, backup", true, few, format_text(kTooManyEntries, {"5"})},
      {"entries, no backup", false, few, format_text(kTooManyEntries, {"5"})},
      {"disk", true, full_disk, format_text(kDiskTooFull, {"1000 bytes"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = FakeServer();
    for (int i = 0; i < 3; ++i) server_.put_file("/site/d" + std::to_string(i) + "/small.txt", "x");
    server_.put_file("/site/large.bin", std::string(600, 'L'));
    config_.backup_before_publish = c.backup;
    save();
    const auto before = server_.flatten();
    auto r = publish(c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(server_.flatten(), before);
  }
}

TEST_F(PublishWalk, ABackupThatCannotBeWrittenStopsBeforeTheClean) {
  server_.put_file("/site/index.html", std::string(100, 'x'));
  save();
  file_faults::arm(file_faults::Call::write, 1, ENOSPC, true);
  auto r = publish();
  file_faults::disarm();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("index.html: " + os_error_text(ENOSPC))) << r.error();
  EXPECT_TRUE(stage("clean").empty());
  EXPECT_TRUE(server_.find("/site/index.html"));
  // No half-written copy and no temporary file is left in the backup folder.
  for (const auto& e : fs::recursive_directory_iterator(backups())) EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(PublishWalk, LinksToFoldersInTheBuildAreNotFollowed) {
  server_.put_folder("/site");
  put_staged("index.html", "x");
  fs::create_directories(staging() / "real");
  put_staged("real/a.jpg", "a");
  fs::create_directory_symlink(staging(), staging() / "loop");
  fs::create_symlink(staging() / "index.html", staging() / "page.html");
  config_.backup_before_publish = false;
  save();

  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.flatten("/site"), (std::map<std::string, std::string>{
                                          {"index.html", "x"}, {"page.html", "x"}, {"real/", ""}, {"real/a.jpg", "a"}}));
  EXPECT_EQ(warned_, std::vector<std::string>{"upload: skipped loop: a link to a folder is not followed"});
}

// The backup keeps a floor of free space: a file that fits on the disk but would eat into the floor
// stops the publish, whether the listing gave its size (then it is not even fetched) or not (then
// the bytes that arrive are held to the space above the floor).
TEST_F(PublishWalk, TheBackupStopsAtTheFreeSpaceFloorNotAtAFullDisk) {
  struct Case {
    bool sizes_listed;
    std::size_t size;
    bool stops;
  };
  const Case cases[] = {{true, 500, false}, {true, 501, true}, {false, 500, false}, {false, 501, true}};
  PublishLimits floor;
  floor.min_free_bytes = 1000;
  floor.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return 1500; };  // room for either file
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sizes_listed ? "size listed, " : "no size listed, ") + std::to_string(c.size));
    server_ = FakeServer();
    server_.sizes_listed = c.sizes_listed;
    server_.put_file("/site/big.bin", std::string(c.size, 'B'));
    save();
    const auto before = server_.flatten();
    auto r = publish(floor);
    if (!c.stops) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(testing::read_bytes(fs::path(r->backed_up_to) / "big.bin"), std::string(c.size, 'B'));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), format_text(kDiskTooFull, {"1000 bytes"}));
    EXPECT_EQ(server_.flatten(), before);
    const bool fetched = std::find(server_.log.begin(), server_.log.end(), "RETR /site/big.bin") != server_.log.end();
    EXPECT_EQ(fetched, !c.sizes_listed);
  }
}

// With a backup asked for, the publish stops before any change when a file the build writes would
// replace one the backup could not save (refused, cut short of its listed size or past it, short of
// the size SIZE gives, of a length nothing confirms, named in another case or with a trailing dot, or
// left out of the listing), or lies in a folder it could not list. Without a backup the same servers are published to, as far as they let the upload in, but
// never into a folder whose entries are unknown.
TEST_F(PublishWalk, WhatTheBuildWritesOverMustBeInTheBackup) {
  struct Case {
    std::string what;
    std::function<void(FakeServer&)> setup;
    std::string with_backup;
    std::string without_backup;  // "" for a publish that completes
  };
  const std::string not_entered = format_text(kNotPlainOnServer, {"images", "550 images: not a folder"});
  const std::vector<Case> cases = {
      {"index.html not fetched", [](FakeServer& s) { s.refused.insert({"RETR", "/site/index.html"}); },
       format_text(kNotBackedUp, {"index.html", "550 index.html: cannot fetch"}), ""},
      {"index.html sent short of its listed size", [](FakeServer& s) { s.short_sends.insert("/site/index.html"); },
       format_text(kNotBackedUp, {"index.html", "it arrived with 4 bytes, not the 8 listed"}), ""},
      {"index.html sent past its listed size", [](FakeServer& s) { s.long_sends.insert("/site/index.html"); },
       format_text(kNotBackedUp, {"index.html", "it arrived with more than the 8 bytes listed"}), ""},
      {"index.html sent short, no listing giving sizes, SIZE giving its length",
       [](FakeServer& s) {
         s.sizes_listed = false;
         s.short_sends.insert("/site/index.html");
       },
       format_text(kNotBackedUp, {"index.html", format_text(kShortOfSize, {"4", "8"})}), ""},
      {"no listing giving sizes, SIZE refused",
       [](FakeServer& s) {
         s.sizes_listed = false;
         s.refused.insert({"SIZE", "/site/index.html"});
       },
       format_text(kNotBackedUp, {"index.html", format_text(kLengthUnconfirmed, {"550 SIZE refused", "8"})}), ""},
      {"Index.HTML. not fetched, a name the server may take for index.html",
       [](FakeServer& s) {
         s.find("/site")->children.erase("index.html");
         s.put_file("/site/Index.HTML.", "old page");
         s.refused.insert({"RETR", "/site/Index.HTML."});
       },
       format_text(kNotBackedUp, {"index.html", "Index.HTML.: 550 Index.HTML.: cannot fetch"}), ""},
      {"Index.HTML. saved, a name the server may take for index.html",
       [](FakeServer& s) {
         s.find("/site")->children.erase("index.html");
         s.put_file("/site/Index.HTML.", "old page");
       },
       "", ""},
      {"a file written over left out of the listing", [](FakeServer& s) { s.unlisted.insert("/site/images/g/1.jpg"); },
       format_text(kNotBackedUp, {"images/g/1.jpg", std::string(kHiddenFromListing)}),
       format_text(kHiddenOnServer, {"images/g/1.jpg", std::string(kHiddenFromListing)})},
      {"a folder written into left out of the listing", [](FakeServer& s) { s.unlisted.insert("/site/images"); },
       format_text(kHiddenOnServer, {"images", std::string(kHiddenFromListing)}),
       format_text(kHiddenOnServer, {"images", std::string(kHiddenFromListing)})},
      {"a file written over left out of the listing, MDTM refused",
       [](FakeServer& s) {
         s.unlisted.insert("/site/images/g/1.jpg");
         s.refused.insert({"MDTM", "/site/images/g/1.jpg"});
       },
       format_text(kNotBackedUp, {"images/g/1.jpg", format_text(kNotSaidIfThere, {"500 MDTM refused"})}), ""},
      {"the site folder not listed", [](FakeServer& s) { s.refused.insert({"LIST", "/site"}); },
       format_text(kNotBackedUp, {"images/g/1.jpg", "the site folder could not be listed: 550 LIST refused"}),
       format_text(kNotListed, {"The site folder", "550 LIST refused"})},
      {"a folder written into not listed", [](FakeServer& s) { s.refused.insert({"LIST", "/site/images/g"}); },
       format_text(kNotBackedUp, {"images/g/1.jpg", "images/g could not be listed: 550 LIST refused"}),
       format_text(kNotListed, {"images/g", "550 LIST refused"})},
      {"a folder written into not entered", [](FakeServer& s) { s.refused.insert({"CWD", "/site/images"}); },
       not_entered, not_entered},
  };
  put_staged("index.html", "new page");
  put_staged("images/g/1.jpg", "new image");
  for (const auto& c : cases) {
    for (const bool backup : {true, false}) {
      SCOPED_TRACE(c.what + (backup ? ", backup" : ", no backup"));
      server_ = FakeServer();
      server_.put_file("/site/index.html", "old page");
      server_.put_file("/site/images/g/1.jpg", "old image");
      server_.put_file("/site/other.txt", "other");
      c.setup(server_);
      config_.backup_before_publish = backup;
      save();
      const auto before = server_.flatten();
      auto r = publish();
      const std::string& error = backup ? c.with_backup : c.without_backup;
      if (error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(server_.find("/site/index.html")->bytes, "new page");
        EXPECT_EQ(server_.find("/site/images/g/1.jpg")->bytes, "new image");
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
      EXPECT_EQ(server_.flatten(), before);
      for (const auto& cmd : server_.log)
        EXPECT_FALSE(cmd.starts_with("DELE") || cmd.starts_with("STOR") || cmd.starts_with("MKD") ||
                     cmd.starts_with("RMD"))
            << cmd;
    }
  }
}

// A server that answers a deletion with success and keeps the file: the upload writes over what it
// kept only while that is still what the backup saved. Another writer that changes index.html after
// its deletion was answered stops the publish before it is written over; old.txt stays, and the
// clean counts no removal it cannot see.
TEST_F(PublishWalk, WhatTheServerKeptAfterItsDeletionIsWrittenOverOnlyWhileUnchanged) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "index.html changed after its deletion" : "nothing changed");
    server_ = FakeServer();
    server_.dele_noop = true;
    server_.put_file("/site/index.html", "old page");
    server_.put_file("/site/old.txt", "old");
    if (changed)
      server_.on_command = [this](const std::string& command) {
        if (command == "DELE /site/index.html") server_.find("/site/index.html")->bytes = "another writer's page";
      };
    put_staged("index.html", "new page");
    save();
    lines_.clear();
    auto r = publish();
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "clean: Removed 0 old files."), lines_.end());
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        "clean: Left old.txt on the server: " + std::string(kStillListed) + "."),
              lines_.end());
    if (!changed) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(server_.flatten("/site"),
                (std::map<std::string, std::string>{{"index.html", "new page"}, {"old.txt", "old"}}));
      EXPECT_EQ(lines_.back(), "done: Published 1 files. Backup saved locally.");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), format_text(kChangedMidway, {"index.html", "21", "8"}));
    EXPECT_EQ(server_.flatten("/site"),
              (std::map<std::string, std::string>{{"index.html", "another writer's page"}, {"old.txt", "old"}}));
  }
}

// A link at a name the build writes stops the publish before any change, whether the listing marks
// it or calls it a folder, and also under a name a server may take for the build's (another case). One
// the listing did not show is asked for by name and stops it too, with the backup on or off.
TEST_F(PublishWalk, TheUploadNeverWritesThroughALink) {
  struct Case {
    std::string what;
    bool listed_as_folder;
    bool hidden;
    std::string error;
    std::string error_with_backup;  // "" when the same
    std::string name = "images";
  };
  const std::string why_marked = "a link is not followed";
  const std::vector<Case> cases = {
      {"marked", false, false, format_text(kNotPlainOnServer, {"images", why_marked}), ""},
      {"marked, named in another case", false, false, format_text(kNotPlainOnServer, {"Images", why_marked}), "",
       "Images"},
      {"listed as a folder", true, false,
       format_text(kNotPlainOnServer, {"images", "the server put the walk in /keep3 instead"}), ""},
      {"not listed", false, true, format_text(kHiddenOnServer, {"images", std::string(kHiddenFromListing)}), ""},
  };
  put_staged("images/g/1.jpg", "new image");
  for (const auto& c : cases) {
    for (const bool backup : {true, false}) {
      SCOPED_TRACE(c.what + (backup ? ", backup" : ", no backup"));
      server_ = FakeServer();
      server_.links_listed_as_folders = c.listed_as_folder;
      server_.put_file("/site/index.html", "old page");
      server_.put_file("/keep3/g/1.jpg", "not the site's");
      server_.put_link("/site/" + c.name, "/keep3");
      if (c.hidden) server_.unlisted.insert("/site/" + c.name);
      config_.backup_before_publish = backup;
      save();
      auto r = publish();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), backup && !c.error_with_backup.empty() ? c.error_with_backup : c.error);
      EXPECT_EQ(server_.flatten("/keep3"), (std::map<std::string, std::string>{{"g/", ""}, {"g/1.jpg", "not the site's"}}));
      EXPECT_EQ(server_.find("/site/index.html")->bytes, "old page");
    }
  }
}

// A backup that stops early (here at the entry bound) removes the folders it made; the files it
// had saved stay.
TEST_F(PublishWalk, AStoppedBackupLeavesNoEmptyFolders) {
  for (int i = 0; i < 6; ++i) server_.put_folder("/site/d" + std::to_string(i) + "/e");
  server_.put_file("/site/a.txt", "a");
  save();
  PublishLimits few;
  few.max_entries = 9;
  auto r = publish(few);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), format_text(kTooManyEntries, {"9"}));
  ASSERT_TRUE(fs::is_directory(backups()));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(backups()))
    left.push_back(fs::relative(e.path(), backups()).string());
  ASSERT_EQ(left.size(), 2u);  // the dated folder, holding the one file saved
  EXPECT_EQ(fs::path(left[1]).filename(), "a.txt");
}

// Partial files of backups whose publish was killed are removed by the next publish: those in the
// backups' partial folder of a writer that is not this process, made before it started. A copy in a
// dated folder is a remote file's backup, even when its name looks like a partial file's, and stays;
// so do look-alikes and links.
TEST_F(PublishWalk, TheNextPublishRemovesPartialFilesOfKilledBackups) {
  const fs::path partial = backups() / ".partial";
  const fs::path old = backups() / "20250101-000000";
  const std::vector<fs::path> stale = {partial / "fetch.tmp-4000001-0", partial / "fetch.tmp-17-3"};
  const std::vector<fs::path> kept = {old / "index.html",         old / "index.html.tmp-4000001-0",
                                      old / "images" / "g" / "a.jpg.tmp-17-3", partial / "notes.tmp-17",
                                      partial / "fetch.tmp-a-1",  partial / "fetch.tmp-17-1.bak"};
  for (const auto& p : stale) testing::write_bytes(p, "half a file");
  for (const auto& p : kept) testing::write_bytes(p, "whole");
  fs::create_symlink(old / "index.html", partial / "fetch.tmp-17-4");
  server_.put_file("/site/index.html", "page");
  save();
  // The kernel keeps a process's start in clock ticks (hundredths of a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The publish runs in a process started after those were left; a partial file of its own and one
  // made after its start (a publish still running elsewhere) stay.
  auto r = testing::in_child([] { return Status{}; }, [&]() -> std::string {
    const fs::path own = partial / ("fetch.tmp-" + std::to_string(::getpid()) + "-999999");
    const fs::path fresh = partial / "fetch.tmp-4000002-0";
    testing::write_bytes(own, "in progress");
    testing::write_bytes(fresh, "in progress");
    auto run = publish();
    if (!run) return "publish failed: " + run.error();
    std::string out;
    for (const auto& p : {own, fresh}) out += fs::exists(p) ? "kept " : "gone ";
    return out;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "kept kept ");
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(testing::read_bytes(p), "whole") << p;
  EXPECT_TRUE(fs::is_symlink(partial / "fetch.tmp-17-4"));
}

// A remote name as long as a local file name may be is backed up under that name: the file that
// is still arriving has a short name of its own.
TEST_F(PublishWalk, ARemoteNameOfTheLongestLocalLengthIsBackedUp) {
  const std::string name(255, 'n');
  server_.put_file("/site/" + name, "long");
  save();
  auto r = publish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_bytes(fs::path(r->backed_up_to) / name), "long");
  EXPECT_FALSE(server_.find("/site/" + name));
}

// Names that a server may take for one another (by case, by trailing spaces or dots, or one name
// listed twice) are never fetched, entered nor deleted: a command naming one could reach the other.
TEST_F(PublishWalk, NamesAServerMayTakeForOneAnotherAreLeftAlone) {
  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "backup" : "no backup");
    server_ = FakeServer();
    server_.put_file("/site/photo.jpg", "lower");
    server_.put_file("/site/PHOTO.JPG", "upper");
    server_.put_file("/site/notes.txt", "plain");
    server_.put_file("/site/notes.txt. ", "dotted");
    server_.put_file("/site/d/x.txt", "in d");
    server_.extra_entries["/site"] = {"d"};
    server_.put_file("/site/other.txt", "other");
    config_.backup_before_publish = backup;
    save();
    lines_.clear();
    auto r = publish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server_.flatten("/site"), (std::map<std::string, std::string>{{"PHOTO.JPG", "upper"},
                                                                            {"d/", ""},
                                                                            {"d/x.txt", "in d"},
                                                                            {"notes.txt", "plain"},
                                                                            {"notes.txt. ", "dotted"},
                                                                            {"photo.jpg", "lower"}}));
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        "clean: Left notes.txt.  on the server: " + std::string(kLookAlike) + "."),
              lines_.end());
    if (backup) {
      EXPECT_EQ(flatten_local(r->backed_up_to), (std::map<std::string, std::string>{{"other.txt", "other"}}));
    }
  }
}

TEST_F(PublishWalk, TwoPublishesInOneSecondGetTwoBackupFolders) {
  auto a = claim_backup_folder(backups(), "20260101-120000");
  auto b = claim_backup_folder(backups(), "20260101-120000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename(), "20260101-120000");
  EXPECT_EQ(b->filename(), "20260101-120000-2");

  server_.put_file("/site/index.html", "v1");
  save();
  auto first = publish();
  auto second = publish();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->backed_up_to, second->backed_up_to);
  EXPECT_EQ(testing::read_bytes(fs::path(first->backed_up_to) / "index.html"), "v1");
  EXPECT_TRUE(flatten_local(second->backed_up_to).empty());
}

// The command itself: its reply and its lines through the bridge. The build is not wired into the
// publish yet, so a publish with a host stops at the build with the build command's answer.
TEST_F(PublishWalk, TheCommandAnswersThroughTheBridge) {
  auto call = [](const bridge::App& app) {
    auto done = std::make_shared<std::promise<bridge::Reply>>();
    bridge::ReplyHandle h([done](bridge::Reply r) { done->set_value(std::move(r)); });
    EXPECT_TRUE(bridge::route_command(bridge::Request{"publish_site", bridge::Payload::of_json(bridge::json::object()),
                                                      h, app}));
    return done->get_future().get();
  };
  auto events = std::make_shared<bridge::RecordingEventSink>();
  const bridge::App app{events, nullptr};

  config_.ftp.host = "";
  save();
  auto r = call(app);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, kHostNotSet);
  EXPECT_TRUE(events->events().empty());

  config_.ftp.host = "127.0.0.1";
  save();
  r = call(app);
  EXPECT_FALSE(r.ok);
  // The publish builds first, under its own guard: with nothing ticked the build's text ends it.
  EXPECT_EQ(r.text, site::kNoCollections);
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].name, "site-progress");
  EXPECT_EQ(events->events()[0].payload, R"({"stage":"build","message":"Building latest site before publish..."})");
}

}  // namespace
}  // namespace ardeno::publish::testing_ftp
