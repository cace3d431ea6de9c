#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "common/file_faults.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "support/child.hpp"
#include "support/fresh_file.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::catalogue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CatalogueTest;
using testing::TempDir;

// Where a catalogue folder keeps the thumbnail of the content hash that starts with `digits` (the
// rest zeros).
fs::path thumb_in(const fs::path& folder, std::string digits) {
  digits.resize(64, '0');
  return folder / "thumbs" / digits.substr(0, 2) / (digits + ".jpg");
}

// Restarts arrive on a detached thread 400 ms after the move, so the fake must outlive every test.
RecordingRestarter& restarter() {
  static auto* r = new RecordingRestarter;
  return *r;
}

// A bound on the wait for that restart, only so that one that never comes cannot hang the test: the
// wait ends as the restart arrives, however long a busy machine takes to run the thread.
constexpr auto kRestartBound = 60s;

class RelocationTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    source_ = exec_id("INSERT INTO sources (label, root_path) VALUES ('s', '/photos')");
  }
  void TearDown() override {
    file_faults::disarm();
    CatalogueTest::TearDown();
  }
  std::int64_t exec_id(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(sql);
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << sql;
    return g->last_insert_rowid();
  }
  Status insert_photo(const std::string& sha) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("INSERT INTO photos (sha256, source_id, relative_path, filename) VALUES (?1, ?2, ?1, ?1)");
    if (!st) return fail(st.error());
    st->bind(1, sha).bind(2, source_);
    return st->run();
  }
  std::optional<std::string> location_text() {
    const fs::path loc = catalogue() / "_location.txt";
    if (!fs::exists(loc)) return std::nullopt;
    return testing::read_bytes(loc);
  }
  // Opens a moved catalogue file on a connection of its own.
  static std::vector<std::string> column(const fs::path& db_file, const std::string& sql) {
    auto c = db::Connection::open(db_file.string());
    EXPECT_TRUE(c.has_value());
    std::vector<std::string> out;
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }
  std::int64_t source_ = 0;
  TempDir other_;
};

TEST_F(RelocationTest, InfoReportsFolderAndSizes) {
  auto info = catalogue_info();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->path, catalogue().string());
  EXPECT_TRUE(info->is_default);
  std::uint64_t db = 0;
  for (const char* n : {"catalogue.db", "catalogue.db-wal", "catalogue.db-shm"}) db += file_size_or_zero(catalogue() / n);
  EXPECT_GT(db, 0u);
  EXPECT_EQ(info->db_bytes, db);
  EXPECT_EQ(info->thumbs_bytes, 0u);
  EXPECT_EQ(info->total_bytes, db);

  testing::write_bytes(catalogue() / "thumbs" / "ab" / "abcd.jpg", std::string(1000, 'x'));
  testing::write_bytes(catalogue() / "thumbs" / "cd" / "cdef.jpg", std::string(24, 'y'));
  testing::write_bytes(catalogue() / "tearsheets" / "ts-1.pdf", std::string(5000, 'z'));  // not counted
  info = catalogue_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->thumbs_bytes, 1024u);
  EXPECT_EQ(info->total_bytes, info->db_bytes + 1024u);
  EXPECT_EQ(to_json(*info).dump(), "{\"path\":\"" + catalogue().string() + "\",\"is_default\":true,\"db_bytes\":" +
                                       std::to_string(info->db_bytes) + ",\"thumbs_bytes\":1024,\"total_bytes\":" +
                                       std::to_string(info->total_bytes) + "}");

  testing::write_bytes(catalogue() / "_location.txt", other_.path().string());
  info = catalogue_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path, other_.path().string());
  EXPECT_FALSE(info->is_default);
  EXPECT_EQ(info->total_bytes, 0u);
}

TEST_F(RelocationTest, MoveCopiesDatabaseAndThumbnailsThenRestarts) {
  ASSERT_TRUE(insert_photo("p1"));
  testing::write_bytes(thumb_in(catalogue(), "ab01"), "thumb-1");
  testing::write_bytes(other_ / "outside.jpg", "outside");
  fs::create_symlink(other_ / "outside.jpg", catalogue() / "thumbs" / "ab" / "link.jpg");
  fs::create_directory_symlink(other_.path(), catalogue() / "thumbs" / "dirlink");
  testing::write_bytes(catalogue() / "tearsheets" / "ts-1.pdf", "pdf");
  testing::write_bytes(other_ / "kept elsewhere.pdf", "theirs");
  exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'ours', '" +
          (catalogue() / "tearsheets" / "ts-1.pdf").string() + "')");
  exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'theirs', '" +
          (other_ / "kept elsewhere.pdf").string() + "')");
  exec_id("INSERT INTO tearsheets (kind, title) VALUES ('web', 'no file')");
  const int restarts = restarter().count();

  const fs::path dest = other_ / "new place" / "nested" / "Catalogue, 2";
  auto r = move_catalogue(dest.string(), restarter());
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(column(dest / "catalogue.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column(dest / "catalogue.db", "SELECT sha256 FROM photos"), std::vector<std::string>{"p1"});
  // The folder the move made is its owner's alone, like the default catalogue folder.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(testing::read_bytes(thumb_in(dest, "ab01")), "thumb-1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "thumbs" / "ab" / "link.jpg")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "thumbs" / "dirlink")));
  // The tearsheet files move with the catalogue and their records follow; a file kept elsewhere stays.
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1.pdf"), "pdf");
  EXPECT_EQ(column(dest / "catalogue.db", "SELECT title || '=' || COALESCE(file_path, '-') FROM tearsheets ORDER BY id"),
            (std::vector<std::string>{"ours=" + (dest / "tearsheets" / "ts-1.pdf").string(),
                                      "theirs=" + (other_ / "kept elsewhere.pdf").string(), "no file=-"}));
  EXPECT_EQ(testing::read_bytes(other_ / "kept elsewhere.pdf"), "theirs");
  EXPECT_EQ(location_text(), dest.string());
  EXPECT_EQ(db::catalogue_dir().value(), dest);

  EXPECT_FALSE(fs::exists(thumb_in(catalogue(), "ab01")));
  // The program never makes links among the thumbnails, so those are not its own to remove.
  EXPECT_TRUE(fs::is_symlink(catalogue() / "thumbs" / "ab" / "link.jpg"));
  EXPECT_TRUE(fs::is_symlink(catalogue() / "thumbs" / "dirlink"));
  EXPECT_FALSE(fs::exists(catalogue() / "catalogue.db"));
  EXPECT_FALSE(fs::exists(catalogue() / "tearsheets"));
  EXPECT_TRUE(fs::exists(other_ / "outside.jpg"));  // the link was not followed into its target

  // Until the restart the old catalogue can be read but refuses writes that would be lost.
  auto late = insert_photo("late");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "attempt to write a readonly database");
  EXPECT_TRUE(restarter().wait_for(restarts + 1, kRestartBound));
}

TEST_F(RelocationTest, RefusedTargetsChangeNothing) {
  testing::write_bytes(catalogue() / "thumbs" / "ab" / "ab01.jpg", "thumb");
  testing::write_bytes(other_ / "a file", "x");
  fs::create_directory_symlink(catalogue(), other_ / "alias");
  fs::create_directory_symlink(catalogue() / "thumbs" / "ab", other_ / "deep");
  const int restarts = restarter().count();
  const std::string cat = catalogue().string();
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {"", "The new catalogue folder must be an absolute path"},
      {"relative/folder", "The new catalogue folder must be an absolute path"},
      {cat, "Source and destination are the same"},
      {cat + "/", "Source and destination are the same"},
      {cat + "/./", "Source and destination are the same"},
      {cat + "/../TolvanicArdeno", "Source and destination are the same"},
      {(other_ / "alias").string(), "Source and destination are the same"},
      {cat + "/thumbs", "The new catalogue folder must not be inside the current one"},
      {cat + "/thumbs/ab/x", "The new catalogue folder must not be inside the current one"},
      {cat + "/tearsheets", "The new catalogue folder must not be inside the current one"},
      {cat + "/tmp/x", "The new catalogue folder must not be inside the current one"},
      {(other_ / "alias" / "thumbs" / "inner").string(), "The new catalogue folder must not be inside the current one"},
      // Written one way and read by the kernel another: ".." after a link leaves the link's target,
      // and ".." after a folder that does not exist cannot be followed at all.
      {(other_ / "deep" / ".." / "inner").string(), "The new catalogue folder must not be inside the current one"},
      {(other_ / "nowhere" / ".." / "alias" / "thumbs" / "inner").string(), "create dest dir: " + os_error_text(ENOENT)},
      {(other_ / "a file" / "x").string(), "create dest dir: " + os_error_text(ENOTDIR)},
      {(other_ / "theirs").string(), "The new catalogue folder already holds a catalogue"},
  };
  testing::write_bytes(other_ / "theirs" / "catalogue.db", "another catalogue");
  testing::write_bytes(other_ / "theirs" / "thumbs" / "ab" / "ab01.jpg", "their thumb");
  for (const auto& c : cases) {
    auto r = move_catalogue(c.target, restarter());
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
  }
  auto file = move_catalogue((other_ / "a file").string(), restarter());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().rfind("create dest dir: ", 0), 0u) << file.error();

  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists(catalogue() / "thumbs" / "ab" / "x"));
  EXPECT_FALSE(fs::exists(catalogue() / "tearsheets"));
  EXPECT_FALSE(fs::exists(catalogue() / "tmp" / "x"));
  EXPECT_FALSE(fs::exists(other_ / "alias" / "thumbs" / "inner"));
  EXPECT_FALSE(fs::exists(catalogue() / "thumbs" / "inner"));
  EXPECT_FALSE(fs::exists(other_ / "inner"));
  EXPECT_FALSE(fs::exists(other_ / "nowhere"));
  // The other catalogue's folder is as it was.
  EXPECT_EQ(testing::read_bytes(other_ / "theirs" / "catalogue.db"), "another catalogue");
  EXPECT_EQ(testing::read_bytes(other_ / "theirs" / "thumbs" / "ab" / "ab01.jpg"), "their thumb");
  EXPECT_FALSE(fs::exists(other_ / "theirs" / "thumbs" / "ab" / "ab01.jpg.tmp"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(other_ / "theirs")) ++entries;
  EXPECT_EQ(entries, 4u) << "catalogue.db, thumbs, thumbs/ab and its thumbnail";
  EXPECT_FALSE(location_text().has_value());
  EXPECT_EQ(testing::read_bytes(catalogue() / "thumbs" / "ab" / "ab01.jpg"), "thumb");
  EXPECT_TRUE(fs::exists(catalogue() / "catalogue.db"));
  EXPECT_TRUE(insert_photo("still writable"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(restarter().count(), restarts);
}

// The location file keeps the path as given, and the next start reads it as the kernel does: the
// move must copy to that same folder, "." and ".." after a link included.
TEST_F(RelocationTest, AMoveGoesWhereTheKernelResolvesTheTarget) {
  ASSERT_TRUE(insert_photo("p1"));
  TempDir elsewhere;
  fs::create_directories(elsewhere / "inner");
  fs::create_directory_symlink(elsewhere / "inner", other_ / "out");
  const fs::path dest = other_ / "out" / ".." / "new" / "." / "Cat";
  auto r = move_catalogue(dest.string(), restarter());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(column(elsewhere / "new" / "Cat" / "catalogue.db", "SELECT sha256 FROM photos"),
            std::vector<std::string>{"p1"});
  EXPECT_FALSE(fs::exists(other_ / "new"));
  EXPECT_EQ(location_text(), dest.string());
  EXPECT_TRUE(fs::equivalent(db::catalogue_dir().value(), elsewhere / "new" / "Cat"));
}

TEST_F(RelocationTest, MoveIntoAFolderWithoutACatalogueMergesThumbnails) {
  ASSERT_TRUE(insert_photo("mine"));
  testing::write_bytes(thumb_in(catalogue(), "ab5a"), "new");
  const fs::path dest = other_ / "occupied";
  // A log with no database beside it is no catalogue; it would be read as the copy's own log.
  testing::write_bytes(dest / "catalogue.db-wal", "stale log of another catalogue");
  testing::write_bytes(dest / "catalogue.db-shm", "stale");
  testing::write_bytes(dest / "notes.txt", "keep");
  testing::write_bytes(thumb_in(dest, "ab5a"), "old");
  testing::write_bytes(dest / "thumbs" / "ab" / "theirs.jpg", "theirs");

  auto r = move_catalogue(dest.string(), restarter());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(fs::exists(dest / "catalogue.db-wal"));
  EXPECT_FALSE(fs::exists(dest / "catalogue.db-shm"));
  EXPECT_EQ(column(dest / "catalogue.db", "SELECT sha256 FROM photos"), std::vector<std::string>{"mine"});
  EXPECT_EQ(testing::read_bytes(dest / "notes.txt"), "keep");
  EXPECT_EQ(testing::read_bytes(thumb_in(dest, "ab5a")), "new");
  EXPECT_EQ(testing::read_bytes(dest / "thumbs" / "ab" / "theirs.jpg"), "theirs");
}

// A folder without a catalogue may still hold another catalogue's tearsheets (a folder an older
// version moved out of, for one): the move neither replaces nor removes any of them, going there or
// coming back, and in the old folder it removes only the files its records named.
TEST_F(RelocationTest, AnotherCatalogueTearsheetsStayThroughAMoveAndAReset) {
  const fs::path home = catalogue(), dest = other_ / "shared";
  testing::write_bytes(home / "tearsheets" / "ts-1.pdf", "ours");
  testing::write_bytes(home / "tearsheets" / "notes.txt", "not named by any record");
  exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'ours', '" +
          (home / "tearsheets" / "ts-1.pdf").string() + "')");
  testing::write_bytes(dest / "tearsheets" / "ts-1.pdf", "theirs");
  testing::write_bytes(dest / "tearsheets" / "ts-2.pdf", "theirs too");

  ASSERT_TRUE(move_catalogue(dest.string(), restarter()));
  const fs::path moved = dest / "tearsheets" / "ts-1 (1).pdf";
  EXPECT_EQ(testing::read_bytes(moved), "ours");
  EXPECT_EQ(column(dest / "catalogue.db", "SELECT file_path FROM tearsheets"), std::vector<std::string>{moved.string()});
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1.pdf"), "theirs");
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-2.pdf"), "theirs too");
  EXPECT_FALSE(fs::exists(home / "tearsheets" / "ts-1.pdf"));
  EXPECT_EQ(testing::read_bytes(home / "tearsheets" / "notes.txt"), "not named by any record");

  db::reset_for_tests();
  ASSERT_TRUE(db::init());
  ASSERT_EQ(db::catalogue_dir().value(), dest);
  auto back = reset_catalogue_location(restarter());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(column(home / "catalogue.db", "SELECT file_path FROM tearsheets"),
            std::vector<std::string>{(home / "tearsheets" / "ts-1 (1).pdf").string()});
  EXPECT_EQ(testing::read_bytes(home / "tearsheets" / "ts-1 (1).pdf"), "ours");
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1.pdf"), "theirs");
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-2.pdf"), "theirs too");
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
}

// Every regular file under root with its bytes, but for the open database's own files (checked
// through queries instead).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_regular_file() && !rel.starts_with("catalogue.db")) out[rel] = testing::read_bytes(it->path());
  }
  return out;
}

// A move that fails at any step leaves the catalogue where it was and whole, and the new folder as
// it was but for thumbnail copies: no database, no tearsheet copy, no temporary. Each step fails
// through the file layer's fault seam: every call of each kind in turn, and the tearsheet pass under
// the lock, which copies a tearsheet added while the first pass ran.
TEST_F(RelocationTest, AFailedMoveLeavesBothFoldersAsTheyWere) {
  std::unique_ptr<TempDir> home;
  fs::path cat, dest;
  std::string ours;
  const auto fresh = [&] {
    db::reset_for_tests();
    home = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", home->path().c_str(), 1);
    ASSERT_TRUE(db::init());
    cat = home->path() / "TolvanicArdeno";
    source_ = exec_id("INSERT INTO sources (label, root_path) VALUES ('s', '/photos')");
    ASSERT_TRUE(insert_photo("p1"));
    testing::write_bytes(thumb_in(cat, "ab01"), "thumb");
    ours = (cat / "tearsheets" / "ts-1.pdf").string();
    testing::write_bytes(ours, "ours");
    exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'ours', '" + ours + "')");
    dest = home->path() / "target";
    testing::write_bytes(dest / "tearsheets" / "ts-1.pdf", "theirs");
    testing::write_bytes(dest / "thumbs" / "ab" / "theirs.jpg", "their thumb");
    testing::write_bytes(dest / "notes.txt", "keep");
  };
  const auto records = [] {
    db::Guard g = db::conn().lock();
    std::vector<std::string> out;
    auto st = g->prepare("SELECT file_path FROM tearsheets ORDER BY id");
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };
  const auto check_failed = [&](const Status& r, const std::string& where,
                                const std::map<std::string, std::string>& cat_before,
                                const std::map<std::string, std::string>& dest_before,
                                const std::vector<std::string>& records_before) {
    ASSERT_FALSE(r.has_value()) << where;
    EXPECT_TRUE(r.error().ends_with(os_error_text(EIO))) << where << ": " << r.error();
    EXPECT_EQ(tree(cat), cat_before) << where;
    EXPECT_EQ(records(), records_before) << where;
    auto dest_after = tree(dest);
    dest_after.erase(thumb_in(dest, "ab01").lexically_relative(dest).string());
    EXPECT_EQ(dest_after, dest_before) << where;
    EXPECT_FALSE(fs::exists(dest / "catalogue.db")) << where;
    EXPECT_FALSE(location_text().has_value()) << where;
    EXPECT_TRUE(insert_photo("written after the failure")) << where;
  };

  const file_faults::Call calls[] = {file_faults::Call::open,  file_faults::Call::read,   file_faults::Call::write,
                                     file_faults::Call::fsync, file_faults::Call::close,  file_faults::Call::rename,
                                     file_faults::Call::list};
  for (const auto call : calls) {
    for (int nth = 1;; ++nth) {
      fresh();
      const auto cat_before = tree(cat), dest_before = tree(dest);
      const auto records_before = records();
      file_faults::arm(call, nth, EIO);
      const Status r = move_catalogue(dest.string(), restarter());
      const bool fired = file_faults::calls(call) >= nth;
      file_faults::disarm();
      const std::string where = "call " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth);
      if (r.has_value()) {
        // A fault the move rightly survives (a flush after a rename, the second thumbnail pass).
        EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1.pdf"), "theirs") << where;
        EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1 (1).pdf"), "ours") << where;
        EXPECT_FALSE(fs::exists(ours)) << where;
        if (!fired) break;
        continue;
      }
      check_failed(r, where, cat_before, dest_before, records_before);
    }
  }

  // The pass under the lock: a tearsheet added after the first pass copied ts-1.pdf, whose copy then fails.
  fresh();
  auto cat_before = tree(cat);
  const auto dest_before = tree(dest);
  Status r;
  std::thread mover;
  {
    db::Guard g = db::conn().lock();
    file_faults::arm(file_faults::Call::open, 0, 0);
    mover = std::thread([&] { r = move_catalogue(dest.string(), restarter()); });
    // The first pass ends with the copy of ts-1.pdf taking its name; then the move waits for the lock.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dest / "tearsheets" / "ts-1 (1).pdf") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fs::exists(dest / "tearsheets" / "ts-1 (1).pdf"));
    file_faults::arm(file_faults::Call::open, 1, EIO);
    const std::string late = (cat / "tearsheets" / "ts-2.pdf").string();
    testing::write_bytes(late, "late");
    EXPECT_TRUE(g->exec("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'late', '" + late + "')"));
    cat_before["tearsheets/ts-2.pdf"] = "late";
  }
  mover.join();
  file_faults::disarm();
  check_failed(r, "the pass under the lock", cat_before, dest_before, {ours, (cat / "tearsheets" / "ts-2.pdf").string()});
  EXPECT_EQ(r.error(), "copy tearsheets: " + os_error_text(EIO));
}

// The first pass copies without the lock; what changes before the move takes it is followed: a
// tearsheet and a thumbnail added then are copied too, the copy of a tearsheet whose record went is
// removed again (its file in the old folder is no longer the catalogue's to remove), and a record
// that names another file since then takes a copy of that file, not of the one it named before.
TEST_F(RelocationTest, WhatChangesWhileTheFirstPassRunsIsFollowed) {
  const fs::path home = catalogue(), dest = other_ / "moved";
  testing::write_bytes(thumb_in(home, "ab01"), "thumb");
  for (const char* name : {"ts-1.pdf", "ts-2.pdf"}) {
    testing::write_bytes(home / "tearsheets" / name, name);
    exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 't', '" +
            (home / "tearsheets" / name).string() + "')");
  }
  Status r;
  std::thread mover;
  {
    db::Guard g = db::conn().lock();
    mover = std::thread([&] { r = move_catalogue(dest.string(), restarter()); });
    // The first pass ends with the copy of ts-2.pdf taking its name; then the move waits for the lock.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dest / "tearsheets" / "ts-2.pdf") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fs::exists(dest / "tearsheets" / "ts-2.pdf"));
    testing::write_bytes(home / "tearsheets" / "ts-3.pdf", "ts-3.pdf");
    testing::write_bytes(thumb_in(home, "cd02"), "late thumb");
    EXPECT_TRUE(g->exec("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 't', '" +
                        (home / "tearsheets" / "ts-3.pdf").string() + "')"));
    EXPECT_TRUE(g->exec("DELETE FROM tearsheets WHERE id = 2"));
    testing::write_bytes(home / "tearsheets" / "ts-1 (1).pdf", "ts-1 again");
    EXPECT_TRUE(g->exec("UPDATE tearsheets SET file_path = '" + (home / "tearsheets" / "ts-1 (1).pdf").string() +
                        "' WHERE id = 1"));
  }
  mover.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(column(dest / "catalogue.db", "SELECT id || '=' || file_path FROM tearsheets ORDER BY id"),
            (std::vector<std::string>{"1=" + (dest / "tearsheets" / "ts-1 (1).pdf").string(),
                                      "3=" + (dest / "tearsheets" / "ts-3.pdf").string()}));
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1 (1).pdf"), "ts-1 again");
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-3.pdf"), "ts-3.pdf");
  EXPECT_FALSE(fs::exists(dest / "tearsheets" / "ts-1.pdf"));
  EXPECT_FALSE(fs::exists(dest / "tearsheets" / "ts-2.pdf"));
  EXPECT_EQ(testing::read_bytes(thumb_in(dest, "cd02")), "late thumb");
  EXPECT_FALSE(fs::exists(home / "tearsheets" / "ts-1 (1).pdf"));
  EXPECT_FALSE(fs::exists(home / "tearsheets" / "ts-3.pdf"));
  EXPECT_EQ(testing::read_bytes(home / "tearsheets" / "ts-1.pdf"), "ts-1.pdf");
  EXPECT_EQ(testing::read_bytes(home / "tearsheets" / "ts-2.pdf"), "ts-2.pdf");
}

// A move killed part-way leaves its partial database (with its journal), tearsheet and thumbnail copies
// in the target; the next move there removes them, and nothing else: not a look-alike, a link, or a
// temporary of a move that is still going.
TEST_F(RelocationTest, TheNextMoveIntoAFolderRemovesOnlyTemporariesOfGoneMoves) {
  testing::write_bytes(catalogue() / "tearsheets" / "ts-1.pdf", "ours");
  exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'ours', '" +
          (catalogue() / "tearsheets" / "ts-1.pdf").string() + "')");
  const fs::path dest = other_ / "retried";
  const std::vector<fs::path> stale = {dest / "catalogue.db.tmp-4000001-0", dest / "catalogue.db.tmp-4000001-0-journal",
                                       dest / "catalogue.db.tmp-17-3", dest / "tearsheets" / ".ardeno-copy.tmp-4000001-1",
                                       dest / "tmp" / ".ardeno-copy.tmp-4000001-2"};
  const std::vector<fs::path> kept = {dest / "catalogue.db.tmp-17",         dest / "catalogue.db.tmp-17-3-wal",
                                      dest / "catalogue.db.tmp-17-3.bak",   dest / "my catalogue.db.tmp-17-3",
                                      dest / "thumbs" / "catalogue.db.tmp-17-4", dest / "tearsheets" / "ts-9.pdf",
                                      dest / "tmp" / "ab01.jpg.tmp-17-6"};
  for (const auto& p : stale) testing::write_bytes(p, "half a copy");
  for (const auto& p : kept) testing::write_bytes(p, "mine");
  fs::create_symlink(dest / "catalogue.db.tmp-17", dest / "catalogue.db.tmp-17-5");
  // The kernel keeps a process's start in clock ticks (hundredths of a second).
  std::this_thread::sleep_for(30ms);
  // The retry runs in a process started after those were left; a temporary made after its start
  // (another move's, still going) stays.
  auto r = testing::in_child([] { return Status{}; }, [&]() -> std::string {
    const fs::path fresh = dest / "catalogue.db.tmp-4000002-0-journal";
    if (auto w = testing::write_after_start(fresh, "in progress"); !w) return w.error();
    auto moved = move_catalogue(dest.string(), restarter());
    if (!moved) return "move failed: " + moved.error();
    return fs::exists(fresh) ? "kept" : "gone";
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "kept");
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(testing::read_bytes(p), "mine") << p;
  EXPECT_TRUE(fs::is_symlink(dest / "catalogue.db.tmp-17-5"));
  EXPECT_EQ(testing::read_bytes(dest / "tearsheets" / "ts-1.pdf"), "ours");
  EXPECT_EQ(column(dest / "catalogue.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A move killed while it copies a thumbnail leaves the partial copy in the target's temporary
// folder, never among the thumbnails; the next move there removes it (as the start of a catalogue
// in that folder does).
TEST_F(RelocationTest, AKilledThumbnailCopyIsLeftOnlyWhereTheNextMoveRemovesIt) {
  ASSERT_TRUE(insert_photo("p1"));
  const std::string thumb(64 * 1024, 't');
  testing::write_bytes(thumb_in(catalogue(), "ab01"), thumb);
  const fs::path dest = other_ / "killed";
  // A file size limit below the thumbnail's size ends the mover with SIGXFSZ part-way through the
  // copy, before the move has written anything else.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit no_core{0, 0}, small{4096, 4096};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)move_catalogue(dest.string(), restarter());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the mover was not stopped mid-copy: " << status;
  // The one file in the target is the part in its temporary folder, by the mover's name.
  const auto left = tree(dest);
  ASSERT_EQ(left.size(), 1u);
  const std::string prefix = "tmp/.ardeno-copy.tmp-" + std::to_string(pid) + "-";
  EXPECT_TRUE(left.begin()->first.starts_with(prefix)) << left.begin()->first;
  EXPECT_TRUE(left.begin()->second == thumb.substr(0, 4096)) << left.begin()->second.size() << " bytes";
  const fs::path part = dest / left.begin()->first;

  // The kernel keeps a process's start in clock ticks (hundredths of a second).
  std::this_thread::sleep_for(30ms);
  auto r = testing::in_child([] { return Status{}; }, [&]() -> std::string {
    auto moved = move_catalogue(dest.string(), restarter());
    if (!moved) return "move failed: " + moved.error();
    return fs::exists(part) ? "kept" : "gone";
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "gone");
  EXPECT_TRUE(testing::read_bytes(thumb_in(dest, "ab01")) == thumb);
  EXPECT_TRUE(fs::is_empty(dest / "tmp"));
}

// The catalogue moved into a folder the user already had, with tmp, thumbs and tearsheets folders of
// their own. Starting there, then moving away or back to the default folder, takes only the
// catalogue's own files from it: the user's stay byte for byte, also in a folder named like a
// thumbnail shard and in folders of one or three hex digits beside the shards' two, and the
// temporaries killed writers of the program left there go.
TEST_F(RelocationTest, AMoveAwayTakesOnlyTheCataloguesOwnFiles) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "move");
    db::reset_for_tests();
    TempDir xdg;
    ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
    ASSERT_TRUE(db::init());
    source_ = exec_id("INSERT INTO sources (label, root_path) VALUES ('s', '/photos')");
    ASSERT_TRUE(insert_photo("p1"));
    const fs::path home = xdg / "TolvanicArdeno", users = xdg / "home", next = reset ? home : xdg / "next";
    testing::write_bytes(thumb_in(home, "ab01"), "thumb");
    const std::string hash(64, 'e');
    for (const std::string& name : std::vector<std::string>{
             "notes.txt", "tmp/notes.txt", "tmp/sub/inner.txt", "tmp/sub/" + hash + ".jpg.tmp-4000001-0",
             "tmp/backup.tmp-2021-03", "thumbs/notes.txt", "thumbs/holiday/" + hash + ".jpg", "thumbs/ab/mine.jpg",
             "thumbs/e/" + hash + ".jpg", "thumbs/eee/" + hash + ".jpg", "tearsheets/theirs.pdf"})
      testing::write_bytes(users / name, "the user's " + name);
    const auto theirs = tree(users);

    ASSERT_TRUE(move_catalogue(users.string(), restarter()));
    auto with_ours = theirs;
    with_ours[thumb_in(users, "ab01").lexically_relative(users).string()] = "thumb";
    EXPECT_EQ(tree(users), with_ours);
    db::reset_for_tests();
    ASSERT_TRUE(db::init());
    ASSERT_EQ(db::catalogue_dir().value(), users);
    EXPECT_EQ(tree(users), with_ours);

    // What killed writers of the program left: a thumbnail's, a video frame's and a move's copy.
    for (const std::string& name : std::vector<std::string>{hash + ".jpg.tmp-4000001-1", hash + ".tmp-4000001-2.jpg",
                                                             ".ardeno-copy.tmp-4000001-3"})
      testing::write_bytes(users / "tmp" / name, "half written");
    // The kernel keeps a process's start in clock ticks (hundredths of a second).
    std::this_thread::sleep_for(30ms);
    auto r = testing::in_child([] { return Status{}; }, [&]() -> std::string {
      auto moved = reset ? reset_catalogue_location(restarter()) : move_catalogue(next.string(), restarter());
      return moved ? "" : moved.error();
    });
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, "");
    EXPECT_EQ(tree(users), theirs);
    // The move carried the catalogue's files and nothing of the user's.
    const std::string carried = thumb_in(next, "ab01").lexically_relative(next).string();
    EXPECT_EQ(tree(next), (std::map<std::string, std::string>{{carried, "thumb"}}));
    EXPECT_EQ(column(next / "catalogue.db", "SELECT sha256 FROM photos"), std::vector<std::string>{"p1"});
  }
}

TEST_F(RelocationTest, AMoveToAParentOfTheDefaultFolderCanComeBack) {
  // The default folder lies inside its parent, but a move copies only the catalogue's own files,
  // so neither way is copying a folder into itself.
  ASSERT_TRUE(insert_photo("travels"));
  testing::write_bytes(thumb_in(catalogue(), "f101"), "t");
  testing::write_bytes(catalogue() / "tearsheets" / "ts-1.pdf", "pdf");
  exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'ours', '" +
          (catalogue() / "tearsheets" / "ts-1.pdf").string() + "')");
  const fs::path home = catalogue(), parent = catalogue().parent_path();
  ASSERT_TRUE(move_catalogue(parent.string(), restarter()));
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
  ASSERT_EQ(db::catalogue_dir().value(), parent);
  EXPECT_EQ(testing::read_bytes(parent / "tearsheets" / "ts-1.pdf"), "pdf");

  auto back = reset_catalogue_location(restarter());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_FALSE(location_text().has_value());
  EXPECT_EQ(column(home / "catalogue.db", "SELECT sha256 FROM photos"), std::vector<std::string>{"travels"});
  EXPECT_EQ(column(home / "catalogue.db", "SELECT file_path FROM tearsheets"),
            std::vector<std::string>{(home / "tearsheets" / "ts-1.pdf").string()});
  EXPECT_EQ(testing::read_bytes(thumb_in(home, "f101")), "t");
  EXPECT_EQ(testing::read_bytes(home / "tearsheets" / "ts-1.pdf"), "pdf");
  EXPECT_FALSE(fs::exists(parent / "catalogue.db"));
  EXPECT_FALSE(fs::exists(parent / "tearsheets"));
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
}

// A writer commits batches of photos while the catalogue moves. The copy must hold every batch
// committed before the move returned, none torn, and nothing may be committed afterwards.
TEST_F(RelocationTest, MoveDuringWritesKeepsEveryCommittedRow) {
  const auto nth_thumb = [](const fs::path& folder, int i) {
    char digits[65];
    std::snprintf(digits, sizeof digits, "%02x%062x", i % 16, i);
    return thumb_in(folder, digits);
  };
  for (int i = 0; i < 300; ++i) testing::write_bytes(nth_thumb(catalogue(), i), std::string(2000, 'x'));
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::vector<std::string> committed;  // the writer's own until it is joined
  int refused = 0;
  std::thread writer([&] {
    for (int b = 0; !stop; ++b) {
      std::vector<std::string> batch;
      {
        db::Guard g = db::conn().lock();
        auto txn = db::Txn::begin(*g);
        bool ok = txn.has_value();
        for (int k = 0; ok && k < 5; ++k) {
          const std::string sha = "w" + std::to_string(b) + "-" + std::to_string(k);
          auto st = g->prepare("INSERT INTO photos (sha256, source_id, relative_path, filename) VALUES (?1, ?2, ?1, ?1)");
          ok = st.has_value() && st->bind(1, sha).bind(2, source_).run().has_value();
          batch.push_back(sha);
        }
        ok = ok && txn->commit().has_value();
        if (ok) {
          committed.insert(committed.end(), batch.begin(), batch.end());
          ++batches;
        } else {
          ++refused;
        }
      }
      std::this_thread::sleep_for(100us);
    }
  });
  while (batches < 10) std::this_thread::sleep_for(1ms);

  const fs::path dest = other_ / "moved";
  auto r = move_catalogue(dest.string(), restarter());
  const int at_return = batches;
  std::this_thread::sleep_for(20ms);
  stop = true;
  writer.join();
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(column(dest / "catalogue.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto rows = column(dest / "catalogue.db", "SELECT sha256 FROM photos");
  const std::set<std::string> in_copy(rows.begin(), rows.end());
  EXPECT_EQ(in_copy.size(), rows.size());
  EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()), in_copy);
  EXPECT_EQ(batches, at_return);  // nothing was committed to the old catalogue after the move
  EXPECT_GE(at_return, 10);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(testing::read_bytes(nth_thumb(dest, 299)), std::string(2000, 'x'));
}

TEST_F(RelocationTest, ResetAtTheDefaultFolderIsRefused) {
  auto r = reset_catalogue_location(restarter());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Catalogue is already at the default location");

  // A location file naming a folder that is gone leaves the default folder in use; it is kept.
  const std::string gone = (other_ / "unplugged").string();
  testing::write_bytes(catalogue() / "_location.txt", gone);
  r = reset_catalogue_location(restarter());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Catalogue is already at the default location");
  EXPECT_EQ(location_text(), gone);
}

TEST_F(RelocationTest, ResetBringsTheCatalogueHomeAndRemovesTheLocationFile) {
  // Start as a program whose location file names a custom folder.
  const fs::path custom = other_ / "custom";
  fs::create_directories(custom);
  testing::write_bytes(catalogue() / "_location.txt", custom.string() + "\n");
  db::reset_for_tests();
  // As a move out of it leaves it: no database of its own.
  for (const char* n : {"catalogue.db", "catalogue.db-wal", "catalogue.db-shm"}) fs::remove(catalogue() / n);
  ASSERT_TRUE(db::init());
  source_ = exec_id("INSERT INTO sources (label, root_path) VALUES ('s', '/elsewhere')");
  ASSERT_TRUE(insert_photo("custom-photo"));
  testing::write_bytes(thumb_in(custom, "c001"), "t");
  testing::write_bytes(custom / "tearsheets" / "ts-1.pdf", "pdf");
  exec_id("INSERT INTO tearsheets (kind, title, file_path) VALUES ('print', 'ours', '" +
          (custom / "tearsheets" / "ts-1.pdf").string() + "')");
  ASSERT_FALSE(catalogue_info()->is_default);
  const int restarts = restarter().count();

  auto r = reset_catalogue_location(restarter());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(location_text().has_value());
  auto info = catalogue_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_default);
  EXPECT_EQ(info->path, catalogue().string());
  EXPECT_EQ(column(catalogue() / "catalogue.db", "SELECT sha256 FROM photos"), std::vector<std::string>{"custom-photo"});
  EXPECT_EQ(testing::read_bytes(thumb_in(catalogue(), "c001")), "t");
  EXPECT_FALSE(fs::exists(custom / "catalogue.db"));
  EXPECT_FALSE(fs::exists(custom / "thumbs"));
  EXPECT_EQ(testing::read_bytes(catalogue() / "tearsheets" / "ts-1.pdf"), "pdf");
  EXPECT_FALSE(fs::exists(custom / "tearsheets"));
  EXPECT_TRUE(restarter().wait_for(restarts + 1, kRestartBound));

  // The next start opens the moved catalogue in the default folder.
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
  auto again = reset_catalogue_location(restarter());
  EXPECT_EQ(again.error(), "Catalogue is already at the default location");
  db::Guard g = db::conn().lock();
  auto st = g->prepare("SELECT COUNT(*) FROM photos");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int64(0), 1);
}

}  // namespace
}  // namespace ardeno::catalogue
