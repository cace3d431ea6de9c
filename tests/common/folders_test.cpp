// The folder walker: links, the depth limit, failed listings, raw names and special files.
#include "common/folders.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/file_faults.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using file_faults::Call;
using testing::TempDir;
using testing::write_bytes;

// Path below the top -> kind, for every entry a walk visits.
std::map<std::string, EntryKind> walked(const fs::path& top, const WalkOptions& opts = {}, Status* status = nullptr) {
  // The map sorts by path, so comparisons do not depend on the order in which the system lists a
  // folder.
  std::map<std::string, EntryKind> out;
  Status s = walk_folder(top, opts, [&](const WalkEntry& e) {
    out[e.path.lexically_relative(top).native()] = e.kind;
    return WalkStep::go_on;
  });
  // A caller that passes status expects to inspect the error itself; otherwise a failed walk fails
  // the test.
  if (status) *status = s;
  else EXPECT_TRUE(s) << s.error();
  return out;
}

class FoldersTest : public ::testing::Test {
 protected:
  // Armed faults are shared by the whole process. Disarming here keeps a test that returns early
  // from an assertion from passing its fault on to the next one.
  void TearDown() override { file_faults::disarm(); }
  TempDir tmp_;
  // The walked tree sits one level below the temporary folder, leaving room beside it for link
  // targets and for a link to the top itself. Tests create it themselves.
  fs::path top() const { return tmp_ / "top"; }
};

TEST_F(FoldersTest, LinksAreReportedButNotFollowedUnlessAsked) {
  write_bytes(tmp_ / "outside" / "far.jpg", "x");
  write_bytes(top() / "a.jpg", "x");
  fs::create_directory_symlink(tmp_ / "outside", top() / "to-folder");
  fs::create_symlink(top() / "a.jpg", top() / "to-file");
  fs::create_symlink(tmp_ / "nothing", top() / "broken");

  EXPECT_EQ(walked(top()), (std::map<std::string, EntryKind>{{"a.jpg", EntryKind::file},
                                                             {"broken", EntryKind::link},
                                                             {"to-file", EntryKind::link},
                                                             {"to-folder", EntryKind::link}}));
  WalkOptions follow;
  follow.follow_links = true;
  // A followed link takes the kind of its target, and a linked folder is entered under the link's
  // own path. The broken link has no target to take a kind from, so it stays a link.
  EXPECT_EQ(walked(top(), follow), (std::map<std::string, EntryKind>{{"a.jpg", EntryKind::file},
                                                                     {"broken", EntryKind::link},
                                                                     {"to-file", EntryKind::file},
                                                                     {"to-folder", EntryKind::folder},
                                                                     {"to-folder/far.jpg", EntryKind::file}}));

  // The top folder is followed when it is a link, unless the caller says it must not be.
  fs::create_directory_symlink(top(), tmp_ / "top-link");
  // Following the top does not extend to the links inside it: the four entries are the same as in
  // the first walk.
  EXPECT_EQ(walked(tmp_ / "top-link").size(), 4u);
  WalkOptions no_top;
  no_top.follow_top = false;
  // A top that may not be followed is an error, not an empty result, for the walk and for the
  // listing alike.
  EXPECT_FALSE(walk_folder(tmp_ / "top-link", no_top, [](const WalkEntry&) { return WalkStep::go_on; }));
  EXPECT_FALSE(list_folder(tmp_ / "top-link", no_top));
  EXPECT_EQ(list_folder(tmp_ / "top-link")->size(), 4u);
}

TEST_F(FoldersTest, WalksStopAtTheDepthLimit) {
  fs::path deep = top();
  // Goes five levels past the limit. The file written at a level has that level as its size and
  // lies one deeper than its folder, so the total size tells which files were reached.
  for (int level = 1; level <= kWalkDepthLimit + 5; ++level) {
    deep /= "d";
    write_bytes(deep / "f", std::string(std::size_t(level), 'x'));
  }
  int deepest = 0;
  ASSERT_TRUE(walk_folder(top(), {}, [&](const WalkEntry& e) {
    deepest = std::max(deepest, e.depth);
    return WalkStep::go_on;
  }));
  // Without strict, the walk drops what lies deeper and still succeeds.
  EXPECT_EQ(deepest, kWalkDepthLimit);
  // The files at depths 2..64 (one in each folder entered) of sizes 1..63.
  EXPECT_EQ(dir_size(top()), std::uint64_t(63 * 64 / 2));

  WalkOptions strict;
  strict.strict = true;
  Status s;
  walked(top(), strict, &s);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("deeper than 64 levels"), std::string::npos) << s.error();
}

TEST_F(FoldersTest, AFailedListingIsPassedOverOrEndsAStrictWalk) {
  write_bytes(top() / "one" / "a", "x");
  write_bytes(top() / "b", "x");

  // The second listing is the folder "one".
  file_faults::arm(Call::list, 2, EACCES);
  // The folder "one" is reported before its listing is tried, so it appears although its contents
  // do not, and its sibling "b" is still visited.
  EXPECT_EQ(walked(top()), (std::map<std::string, EntryKind>{{"b", EntryKind::file}, {"one", EntryKind::folder}}));

  WalkOptions strict;
  strict.strict = true;
  // Arming starts the count afresh, so the second listing is the folder "one" again.
  file_faults::arm(Call::list, 2, EIO);
  Status s;
  walked(top(), strict, &s);
  ASSERT_FALSE(s);
  // A failure below the top is prefixed with the folder's path. The top's own failure, checked
  // next, carries the bare system text.
  EXPECT_EQ(s.error(), (top() / "one").native() + ": " + os_error_text(EIO));

  // The top folder's failure is the walk's error however it is run.
  file_faults::arm(Call::list, 1, EACCES);
  walked(top(), {}, &s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), os_error_text(EACCES));
  file_faults::arm(Call::list, 1, ENOMEM);
  auto listed = list_folder(top());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), os_error_text(ENOMEM));
  file_faults::arm(Call::list, 2, EACCES);
  // The one byte is "b"; the file in the unlisted folder adds nothing and causes no error.
  EXPECT_EQ(dir_size(top()), 1u);
}

TEST_F(FoldersTest, NamesThatAreNotUtf8ReachTheirFiles) {
  // These bytes do not form valid UTF-8, nor does the lone 0x80 in the folder's name, so a
  // conversion on the way would change the name or fail.
  const std::string name = "caf\xE9\xFF.jpg";
  write_bytes(top() / "sub\x80" / name, "latin-1 bytes");
  std::string seen;
  fs::path path;
  ASSERT_TRUE(walk_folder(top(), {}, [&](const WalkEntry& e) {
    // Keeps both the reported name and the path, as each must carry the raw bytes; reading through
    // the path then proves that it reaches the file.
    if (e.kind == EntryKind::file) seen = e.name, path = e.path;
    return WalkStep::go_on;
  }));
  EXPECT_EQ(seen, name);
  EXPECT_EQ(read_file(path).value_or(""), "latin-1 bytes");
  auto listed = list_folder(top() / "sub\x80");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, name);
}

TEST_F(FoldersTest, FifosAndSocketsAreNamedAndNeverOpened) {
  fs::create_directories(top());
  ASSERT_EQ(::mkfifo((top() / "pipe.jpg").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (top() / "sock.jpg").native();
  // The path field of a socket address is a small fixed array. A strictly shorter path leaves room
  // for the final zero that strcpy writes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding is what creates the socket file in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(top() / "pipe.jpg", top() / "to-pipe");

  // Only the top folder is opened: a FIFO opened for reading would block the walk for good.
  file_faults::arm(Call::list, 0, 0);
  // With links followed, "to-pipe" must be recognised as a FIFO through its target, still without
  // opening it.
  WalkOptions follow;
  follow.follow_links = true;
  EXPECT_EQ(walked(top(), follow), (std::map<std::string, EntryKind>{{"pipe.jpg", EntryKind::fifo},
                                                                     {"sock.jpg", EntryKind::socket},
                                                                     {"to-pipe", EntryKind::fifo}}));
  // An occurrence of 0 makes no call fail, so the fault layer serves purely as a counter here.
  EXPECT_EQ(file_faults::calls(Call::list), 1);
  EXPECT_EQ(file_faults::calls(Call::open), 0);
  ::close(sock);
}

TEST_F(FoldersTest, TheVisitorMayRemoveWhatItWasShownAndStopTheWalk) {
  for (const char* p : {"a/1", "a/b/2", "a/b/c/3", "d/4", "5"}) write_bytes(top() / p, "x");

  // Preorder visits, and folders left after their contents: enough to empty a tree in one walk.
  std::vector<std::string> order;
  ASSERT_TRUE(walk_folder(
      top(), {},
      [&](const WalkEntry& e) {
        order.push_back(e.path.lexically_relative(top()).native());
        // Removes the entry relative to its open parent folder. Folders are left alone here
        // because they still have contents; the second callback removes them once they are empty.
        if (e.kind != EntryKind::folder) ::unlinkat(e.dirfd, e.name.data(), 0);
        return WalkStep::go_on;
      },
      [&](const WalkEntry& e) {
        // The leading "/" marks leaving a folder, so one list records both kinds of event.
        order.push_back("/" + e.path.lexically_relative(top()).native());
        ::unlinkat(e.dirfd, e.name.data(), AT_REMOVEDIR);
      }));
  EXPECT_TRUE(fs::is_empty(top()));
  const auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  // Five files and four folders are visited, and the four folders are also left: 5 + 4 + 4 = 13.
  EXPECT_EQ(order.size(), 13u);
  // A folder comes before its contents and is left after them, inner folders first. Siblings are
  // not compared, as their order depends on the file system.
  EXPECT_LT(at("a"), at("a/b"));
  EXPECT_LT(at("a/b"), at("a/b/c/3"));
  EXPECT_LT(at("a/b/c/3"), at("/a/b/c"));
  EXPECT_LT(at("/a/b/c"), at("/a/b"));
  EXPECT_LT(at("/a/b"), at("/a"));

  // A skipped folder is neither entered nor left; a stop ends the walk without an error.
  for (const char* p : {"a/1", "b/2", "c/3"}) write_bytes(top() / p, "x");
  int visits = 0, left = 0;
  const auto count_left = [&](const WalkEntry&) { ++left; };
  // The first walk emptied the tree, so it now holds three folders with one file in each. Skipping
  // them all gives three visits and no leave calls.
  ASSERT_TRUE(walk_folder(top(), {}, [&](const WalkEntry&) { return ++visits, WalkStep::skip; }, count_left));
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(left, 0);
  visits = 0;
  ASSERT_TRUE(walk_folder(
      top(), {},
      [&](const WalkEntry& e) { return ++visits, e.kind == EntryKind::folder ? WalkStep::go_on : WalkStep::stop; },
      count_left));
  // The walk enters the first folder and stops at the file inside it. That folder was entered, yet
  // a stop means it is not reported as left.
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace ardeno
