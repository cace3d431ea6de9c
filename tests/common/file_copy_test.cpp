/*
 * Copies files with copy_to_free_name inside temporary folders and checks the name chosen, the
 * bytes, the mode and the modification time. The clash and race tests repeat their work for the
 * listed NoReplace ways, as a caller must see the same result whichever way claims the name.
 * Folder listings are compared exactly, which also exposes temporaries left behind. The remaining
 * tests use default options or replacement content, and cover a very long name and a source that
 * is no regular file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <set>
#include <thread>

#include "common/file_copy.hpp"
#include "common/file_faults.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// Lists one level, including dot files, folders and dangling links, so a stray temporary shows up
// whatever its kind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A way added to NoReplace has to be added here and in way_name, or the loops below will not test
// it.
constexpr NoReplace kWays[] = {NoReplace::automatic, NoReplace::rename, NoReplace::link, NoReplace::reserve};

std::string way_name(NoReplace w) {
  switch (w) {
    case NoReplace::automatic: return "automatic";
    case NoReplace::rename: return "rename";
    case NoReplace::link: return "link";
    case NoReplace::reserve: return "reserve";
  }
  return "?";
}

TEST(FileCopy, NameClashesTakeTheNextFreeNumber) {
  // A trailing mark in taken says what holds the name: "/" makes a folder, "@" a dangling link,
  // and no mark a plain file.
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
  };
  // The number goes before the last dot, except that a leading dot starts no extension. The lowest
  // free number wins, so with "a (2).jpg" taken but not "a (1).jpg", the copy becomes "a (1).jpg".
  const Case cases[] = {
      {"a.jpg", {}, "a.jpg"},
      {"a.jpg", {"a.jpg"}, "a (1).jpg"},
      {"a.jpg", {"a.jpg", "a (1).jpg"}, "a (2).jpg"},
      {"a.jpg", {"a.jpg", "a (2).jpg"}, "a (1).jpg"},
      {"README", {"README"}, "README (1)"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar (1).gz"},
      {".profile", {".profile"}, ".profile (1)"},
      {"ends.", {"ends."}, "ends (1)."},
      {"IMG_0001.JPG", {"IMG_0001.JPG", "IMG_0001 (1).JPG"}, "IMG_0001 (2).JPG"},
      // A folder or a dangling link holds a name as much as a file does.
      {"d.jpg", {"d.jpg/"}, "d (1).jpg"},
      {"l.jpg", {"l.jpg@"}, "l (1).jpg"},
  };
  for (const NoReplace way : kWays) {
    for (const Case& c : cases) {
      TempDir t;
      const fs::path src = t / "card" / c.name;
      write_bytes(src, "new bytes of " + c.name);
      const fs::path dest = t / "dest";
      fs::create_directories(dest);
      for (const std::string& taken : c.taken) {
        if (taken.ends_with('/')) fs::create_directories(dest / taken.substr(0, taken.size() - 1));
        else if (taken.ends_with('@')) fs::create_symlink("/nonexistent/target", dest / taken.substr(0, taken.size() - 1));
        else write_bytes(dest / taken, "old " + taken);
      }
      const auto before = names_in(dest);
      FreshCopyOptions opts;
      opts.way = way;
      auto r = copy_to_free_name(src, dest, c.name, opts);
      const std::string where = way_name(way) + ": " + c.name;
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error();
      EXPECT_EQ(r->filename().string(), c.expected) << where;
      EXPECT_EQ(read_bytes(*r), "new bytes of " + c.name) << where;
      for (const std::string& taken : c.taken) {
        // Folders and dangling links have no bytes to compare; the listing below checks that their
        // names are still there.
        if (taken.ends_with('/') || taken.ends_with('@')) continue;
        EXPECT_EQ(read_bytes(dest / taken), "old " + taken) << where;
      }
      auto after = names_in(dest);
      // With the new copy taken out, the listing must equal the one made before the call.
      after.erase(c.expected);
      EXPECT_EQ(after, before) << where << ": no temporary left behind";
    }
  }
}

TEST(FileCopy, RacingCopiesOfOneNameNeverOverwriteEachOther) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  for (const NoReplace way : kWays) {
    TempDir t;
    std::vector<fs::path> sources;
    for (int i = 0; i < kThreads; ++i) {
      sources.push_back(t / ("card" + std::to_string(i)) / "a.jpg");
      // Distinct contents reveal an overwrite: the loser's path would hold another thread's bytes.
      write_bytes(sources.back(), "content of copy " + std::to_string(i));
    }
    const fs::path dest = t / "dest";
    fs::create_directories(dest);
    // Each thread appends to its own element of a vector sized beforehand, so no lock is needed;
    // the results are read after the joins.
    std::vector<std::vector<fs::path>> got(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        FreshCopyOptions opts;
        opts.way = way;
        for (int round = 0; round < kRounds; ++round) {
          // Lines the threads up before each round so that they compete for the same next name. A
          // failed copy must not leave the loop early, or the others would wait here forever.
          start.arrive_and_wait();
          auto r = copy_to_free_name(sources[i], dest, "a.jpg", opts);
          if (r) got[i].push_back(*r);
        }
      });
    }
    for (auto& th : threads) th.join();
    std::set<fs::path> all;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(got[i].size(), std::size_t(kRounds)) << way_name(way);
      for (const fs::path& p : got[i]) {
        EXPECT_TRUE(all.insert(p).second) << way_name(way) << ": two copies answered " << p;
        EXPECT_EQ(read_bytes(p), "content of copy " + std::to_string(i)) << way_name(way) << ": " << p;
      }
    }
    // Six threads and 20 rounds make 120 files; more would mean leftovers, fewer a lost copy.
    EXPECT_EQ(names_in(dest).size(), std::size_t(kThreads * kRounds)) << way_name(way);
  }
}

TEST(FileCopy, ACopyKeepsModeAndModificationTime) {
  TempDir t;
  const fs::path src = t / "a.jpg";
  write_bytes(src, "bytes");
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. They differ so that a
  // mix-up shows, and the nanoseconds reveal a copy that keeps whole seconds only.
  const timespec times[2] = {{1500000000, 0}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  fs::create_directories(t / "out");
  // The umask must not narrow the kept mode.
  const mode_t old_mask = ::umask(077);
  auto r = copy_to_free_name(src, t / "out", "a.jpg");
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // A umask of 077 applied to 0640 would have left 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

TEST(FileCopy, GivenContentReplacesTheBytesButNotTheTimes) {
  TempDir t;
  const fs::path src = t / "a.jpg";
  write_bytes(src, "original");
  const timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  FreshCopyOptions opts;
  const std::string stamped = "stamped";
  opts.content = stamped;
  // The destination is the source's own folder, so the original holds "a.jpg" and the copy must
  // take the next name.
  auto r = copy_to_free_name(src, t.path(), "a.jpg", opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->filename(), "a (1).jpg");
  EXPECT_EQ(read_bytes(*r), "stamped");
  EXPECT_EQ(read_bytes(src), "original");
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST(FileCopy, ANameNearTheLengthLimitIsCopied) {
  TempDir t;
  // The name is 254 bytes long. With the usual limit of 255, a temporary name formed by adding a
  // suffix to it would not fit.
  const std::string name = std::string(250, 'a') + ".jpg";
  write_bytes(t / "card" / name, "long");
  fs::create_directories(t / "out");
  auto r = copy_to_free_name(t / "card" / name, t / "out", name);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(names_in(t / "out"), std::set<std::string>{name});
}

TEST(FileCopy, AFifoIsRefusedWithoutBlocking) {
  TempDir t;
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((t / "x.jpg").c_str(), 0600), 0);
  fs::create_directories(t / "out");
  auto r = copy_to_free_name(t / "x.jpg", t / "out", "x.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not a regular file");
  EXPECT_TRUE(names_in(t / "out").empty());
}

}  // namespace
}  // namespace ardeno
