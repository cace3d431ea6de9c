/*
 * Checks where the catalogue lives: in a default folder below XDG_DATA_HOME, or in the folder
 * whose path stands in _location.txt inside that default one. The fixture points the variable at a
 * temporary folder, then the tests lay out or write the location file and ask the db functions,
 * which go by what is on disk at each call. The last test stands apart and measures folder sizes
 * with dir_size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "db/db.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// The target folders live in elsewhere_, outside home_, so a test can wipe the default folder
// without losing the place its location file names.
class LocationTest : public ::testing::Test {
 protected:
  // The last argument, 1, overwrites a value already set, be it the user's own or one left by an
  // earlier test in the same process.
  void SetUp() override { ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1); }
  fs::path def() const { return home_.path() / "TolvanicArdeno"; }
  TempDir home_;
  TempDir elsewhere_;
};

TEST_F(LocationTest, LocationFileDecidesTheFolder) {
  const fs::path other = elsewhere_.path() / "cat";
  fs::create_directories(other);
  struct Case {
    const char* name;
    std::function<void(const fs::path& loc)> make;  // lays out the location file
    // The two flags are not opposites: a location file that can't be used, such as a blank one,
    // falls back to the default folder, yet is_default is false because the file is there.
    bool uses_other;
    bool is_default;
  } cases[] = {
      {"absent", [](const fs::path&) {}, false, true},
      {"names a folder", [&](const fs::path& loc) { write_bytes(loc, other.string()); }, true, false},
      {"blank", [](const fs::path& loc) { write_bytes(loc, " \n\t"); }, false, false},
      {"empty", [](const fs::path& loc) { write_bytes(loc, ""); }, false, false},
      {"trailing blanks and line end", [&](const fs::path& loc) { write_bytes(loc, "  " + other.string() + " \r\n"); },
       true, false},
      {"unicode blanks", [&](const fs::path& loc) { write_bytes(loc, "\xE3\x80\x80" + other.string() + "\xC2\xA0"); },
       true, false},
      {"invalid utf-8", [&](const fs::path& loc) { write_bytes(loc, other.string() + "\xFF"); }, false, false},
      {"missing folder", [&](const fs::path& loc) { write_bytes(loc, (other / "gone").string()); }, false, false},
      {"names a file", [&](const fs::path& loc) {
         write_bytes(other / "f.txt", "x");
         write_bytes(loc, (other / "f.txt").string());
       }, false, false},
      {"a folder called _location.txt", [](const fs::path& loc) { fs::create_directories(loc); }, false, true},
      {"a link to a location file", [&](const fs::path& loc) {
         write_bytes(elsewhere_.path() / "real.txt", other.string());
         // The link is followed, so the path comes from real.txt; a folder of that name, in the
         // case above, counts as no location file.
         fs::create_symlink(elsewhere_.path() / "real.txt", loc);
       }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's location file, whatever its kind; the folder must then exist
    // again before a link can be made in it.
    fs::remove_all(def());
    fs::create_directories(def());
    c.make(def() / "_location.txt");
    auto dir = db::catalogue_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.uses_other ? other : def());
    auto is_def = db::is_default_location();
    // This asks whether the call succeeded; the answer itself, which may be false, is compared
    // next.
    ASSERT_TRUE(is_def);
    EXPECT_EQ(*is_def, c.is_default);
    auto text = db::app_data_dir();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, dir->string());
  }
}

TEST_F(LocationTest, DefaultFolderFollowsXdgAndIsRecreated) {
  auto dir = db::default_catalogue_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, def());
  fs::remove_all(def());
  ASSERT_TRUE(db::catalogue_dir());
  EXPECT_TRUE(fs::is_directory(def()));

  // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  ::setenv("HOME", elsewhere_.path().c_str(), 1);
  dir = db::default_catalogue_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, elsewhere_.path() / ".local/share/TolvanicArdeno");
}

// Other local users must not list the catalogue folder, even under a lenient umask; a folder the
// user already has keeps the mode they chose.
TEST_F(LocationTest, DefaultFolderIsCreatedForItsOwnerOnly) {
  // Under 002 a folder made with mode 0777 would end as 0775, so 0700 below must come from the
  // code. The umask belongs to the whole process and is put back before an assertion can leave the
  // test.
  const mode_t before = ::umask(002);
  auto dir = db::default_catalogue_dir();
  ::umask(before);
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  ASSERT_EQ(::stat(def().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::remove_all(def());
  fs::create_directories(def());
  // Set explicitly, since the mode create_directories gives depends on the umask.
  fs::permissions(def(), fs::perms(0755));
  ASSERT_TRUE(db::default_catalogue_dir());
  ASSERT_EQ(::stat(def().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LocationTest, DefaultFolderThatCannotBeCreatedGivesTheSystemText) {
  write_bytes(def(), "a file where the folder should be");
  auto dir = db::catalogue_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("(os error "), std::string::npos) << dir.error();
  // The result holds no value here: this checks that the call fails, not that it answers false.
  EXPECT_FALSE(db::is_default_location());
  EXPECT_FALSE(db::write_location_file(std::nullopt));
}

TEST_F(LocationTest, WriteAndRemoveTheLocationFile) {
  const fs::path other = elsewhere_.path() / "new place";
  fs::create_directories(other);
  ASSERT_TRUE(db::write_location_file(other));
  EXPECT_EQ(testing::read_bytes(def() / "_location.txt"), other.string());  // no line end
  EXPECT_EQ(*db::catalogue_dir(), other);
  EXPECT_FALSE(*db::is_default_location());
  // Replaced by rename: nothing but the location file is left beside it.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(def())) entries += (e.path().filename() != "_location.txt");
  EXPECT_EQ(entries, 0u);

  // Bytes that are not UTF-8 are written as U+FFFD.
  ASSERT_TRUE(db::write_location_file(fs::path(other.string() + "\xFF")));
  // The single byte FF becomes the three bytes EF BF BD. The folder named was never created, so
  // writing does not require it to exist.
  EXPECT_EQ(testing::read_bytes(def() / "_location.txt"), other.string() + "\xEF\xBF\xBD");

  ASSERT_TRUE(db::write_location_file(std::nullopt));
  EXPECT_FALSE(fs::exists(def() / "_location.txt"));
  EXPECT_TRUE(*db::is_default_location());
  EXPECT_TRUE(db::write_location_file(std::nullopt)) << "removing an absent file is no error";
}

TEST(DirSize, CountsFilesSkipsLinksAndUnreadable) {
  TempDir t;
  write_bytes(t / "a.bin", std::string(100, 'a'));
  write_bytes(t / "sub/b.bin", std::string(50, 'b'));
  write_bytes(t / "sub/deeper/c.bin", std::string(7, 'c'));
  TempDir big;
  write_bytes(big / "huge.bin", std::string(10000, 'h'));
  fs::create_directory_symlink(big.path(), t / "link-to-big");
  fs::create_symlink(big / "huge.bin", t / "link-to-file");
  // 100 + 50 + 7 = 157; following either link would add 10000.
  EXPECT_EQ(dir_size(t.path()), 157u);
  EXPECT_EQ(dir_size(t / "missing"), 0u);
  // A path to a file gives 0, not its 100 bytes: only what lies inside a folder is counted.
  EXPECT_EQ(dir_size(t / "a.bin"), 0u);
}

}  // namespace
}  // namespace ardeno
