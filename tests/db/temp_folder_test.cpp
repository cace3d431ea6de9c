#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/child.hpp"
#include "support/fresh_file.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::db {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string kHash = std::string(62, 'c') + "0f";  // a photo's content hash

// What a killed writer of the program leaves in the catalogue's temporary folder: a thumbnail's
// temporary, a video frame's and a move's copy, by a process that is gone.
const std::vector<std::string> kStale = {kHash + ".jpg.tmp-4000001-0", kHash + ".tmp-4000001-1.jpg",
                                         ".ardeno-copy.tmp-4000001-2"};

// Every entry under root, links not followed: a file by its bytes, a link by where it points, a
// folder as "/".
std::map<std::string, std::string> entries(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "/";
    else out[rel] = read_bytes(e.path());
  }
  return out;
}

// Starts the catalogue in a process of its own that began after everything the test put in place,
// as the next start after a kill does. `first` runs in that process before the start and answers
// an error text or nothing.
Result<std::string> start_in_child(const std::function<std::string()>& first = {}) {
  // The kernel keeps a process's start in clock ticks (hundredths of a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return testing::in_child([] { return Status{}; }, [&]() -> std::string {
    if (first)
      if (std::string failed = first(); !failed.empty()) return failed;
    reset_for_tests();
    auto r = init();
    return r ? "" : "init failed: " + r.error();
  });
}

// The catalogue folder may be one the user had, with a tmp folder of their own: the start removes
// only the program's stale temporaries from it. Names that only look like them, anything in a
// sub-folder, a link and a temporary another process is still writing all stay as they were.
TEST(CatalogueTempFolder, StartUpRemovesOnlyTheProgramsStaleTemporaries) {
  TempDir home, outside;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  const fs::path tmp = home / "TolvanicArdeno" / "tmp";
  write_bytes(outside / "kept.txt", "theirs");
  const std::string upper = std::string(62, 'C') + "0F";
  for (const std::string& name : std::vector<std::string>{
           "notes.txt", "backup.tmp-2021-03", "photo.tmp-2021-03.jpg", upper + ".jpg.tmp-4000001-3",
           kHash + ".png.tmp-4000001-4", kHash + ".jpg.tmp-4000001", kHash.substr(1) + ".jpg.tmp-4000001-5",
           kHash + ".jpg.tmp-4000001-6.jpg", "sub/inner.txt", "sub/" + kStale[0]})
    write_bytes(tmp / name, "the user's " + name);
  fs::create_directory(tmp / "empty");
  fs::create_symlink(outside / "kept.txt", tmp / (kHash + ".jpg.tmp-4000001-7"));
  const auto theirs = entries(tmp);
  for (const auto& name : kStale) write_bytes(tmp / name, "half written");
  const fs::path writing = tmp / (kHash + ".jpg.tmp-4000002-0");

  auto r = start_in_child([&] {
    auto w = testing::write_after_start(writing, "being written");
    return w ? "" : w.error();
  });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(*r, "");
  auto expected = theirs;
  expected[writing.filename().string()] = "being written";
  EXPECT_EQ(entries(tmp), expected);
  EXPECT_EQ(read_bytes(outside / "kept.txt"), "theirs");
}

// Once the stale temporaries are gone an empty temporary folder goes too; a link in its place is
// the user's, and neither it nor what it leads to is touched.
TEST(CatalogueTempFolder, AnEmptyFolderGoesAndALinkInItsPlaceStays) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "folder");
    TempDir home, outside;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    const fs::path tmp = home / "TolvanicArdeno" / "tmp";
    const fs::path holder = link ? outside.path() : tmp;
    for (const auto& name : kStale) write_bytes(holder / name, "half written");
    if (link) {
      fs::create_directories(tmp.parent_path());
      fs::create_directory_symlink(outside.path(), tmp);
    }
    const auto before = entries(outside.path());

    auto r = start_in_child();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, "");
    EXPECT_EQ(fs::is_symlink(tmp), link);
    EXPECT_EQ(fs::exists(tmp), link);
    EXPECT_EQ(entries(outside.path()), before);
  }
}

}  // namespace
}  // namespace ardeno::db
