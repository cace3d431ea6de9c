/*
 * Runs the mount table parser and the pickers' folder functions against literal text and throwaway
 * folders. The parser tests are pure: one line goes to parse_mountinfo_line, a whole table to
 * drive_mounts, and the results are compared. The drive, listing and creation tests touch the real
 * file system, each in its own TempDir, and check returned values, exact error texts and, for
 * drives and listings, the JSON form. Within a test the order of steps matters, since later
 * expectations count what earlier steps put on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/text.hpp"
#include "ingest/ingest.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::ingest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

TEST(Mountinfo, LinesOfTheKernelsShape) {
  struct Case {
    std::string line;
    // Empty means that the line must be refused as a whole, not parsed in part.
    std::optional<MountEntry> expected;
  };
  const Case cases[] = {
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", MountEntry{"254:0", "/", "/", "ext4", "/dev/vda"}},
      // Optional fields before the dash, any number of them.
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue",
       MountEntry{"98:0", "/mnt1", "/mnt/parent", "ext3", "/dev/root"}},
      // Spaces, tabs, new lines and backslashes in names come as octal escapes.
      {R"(90 28 8:17 / /media/ann/EOS\040DIGITAL rw,nosuid shared:50 - vfat /dev/sdb1 rw,uid=1000)",
       MountEntry{"8:17", "/", "/media/ann/EOS DIGITAL", "vfat", "/dev/sdb1"}},
      {R"(91 28 8:18 / /mnt/a\011b\012c\134d rw - exfat /dev/sdb2 rw)",
       MountEntry{"8:18", "/", "/mnt/a\tb\nc\\d", "exfat", "/dev/sdb2"}},
      // A bind mount shows the folder it binds as its root.
      {"95 28 254:0 /home/ann/Pictures /srv/pictures rw,relatime shared:1 - ext4 /dev/vda rw",
       MountEntry{"254:0", "/home/ann/Pictures", "/srv/pictures", "ext4", "/dev/vda"}},
      // A backslash that does not start an escape stays.
      {R"(96 28 0:50 / /mnt/x\9y rw - nfs4 nas:/photos rw)", MountEntry{"0:50", "/", R"(/mnt/x\9y)", "nfs4", "nas:/photos"}},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"28 1 254:0 / / rw,relatime ext4 /dev/vda rw", std::nullopt},     // no dash
      {"28 1 254:0 / / rw,relatime - ext4", std::nullopt},               // nothing after the type
      {"28 1 nodevice / / rw,relatime - ext4 /dev/vda rw", std::nullopt},  // no major:minor
  };
  for (const Case& c : cases) {
    const auto got = parse_mountinfo_line(c.line);
    // Stops on a mismatch, so past the continue below both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->device, c.expected->device) << c.line;
    EXPECT_EQ(got->root, c.expected->root) << c.line;
    EXPECT_EQ(got->mount_point, c.expected->mount_point) << c.line;
    EXPECT_EQ(got->fs_type, c.expected->fs_type) << c.line;
    EXPECT_EQ(got->source, c.expected->source) << c.line;
  }
}

TEST(Mountinfo, PseudoFileSystemsAndSystemFoldersAreLeftOut) {
  const std::string info =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
      "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"
      "40 28 0:40 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "41 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "42 28 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
      "43 28 0:45 / /home/ann/.cache/doc rw - fuse.portal portal rw\n"
      "90 28 8:17 / /run/media/ann/CARD rw - exfat /dev/sdb1 rw\n"
      "91 28 8:33 / /mnt/backup rw - ext4 /dev/sdc1 rw\n"
      "95 28 254:0 /home/ann/Pictures /srv/pictures rw - ext4 /dev/vda rw\n"
      "not a mount line\n"
      "97 91 8:49 / /mnt/backup rw - xfs /dev/sdd1 rw\n";
  const auto mounts = drive_mounts(info);
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point + " " + m.fs_type);
  // A later mount on the same point hides the earlier one and takes its place in the list: xfs
  // comes last in the text but stands third, where ext4 on /mnt/backup was. The bind mount stays
  // although it shares device 254:0 with the root, and the malformed line is skipped without
  // ending the parse.
  EXPECT_EQ(points, (std::vector<std::string>{"/ ext4", "/run/media/ann/CARD exfat", "/mnt/backup xfs",
                                              "/srv/pictures ext4"}));
}

TEST(Drives, HomeComesFirstAndEveryDriveIsAFolder) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME has to be set before this call, as the first entry is expected to be the temporary
  // folder. The other entries depend on the machine, so the loop checks only what must hold for
  // each of them.
  const auto drives = list_drives();
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives[0].label, "Home");
  EXPECT_EQ(drives[0].path, home.path().string());
  EXPECT_FALSE(drives[0].removable);
  for (const auto& d : drives) {
    EXPECT_TRUE(fs::is_directory(d.path)) << d.path;
    EXPECT_FALSE(d.label.empty()) << d.path;
  }
  EXPECT_EQ(to_json(drives[0]).dump(), R"({"label":"Home","path":")" + home.path().string() + R"(","removable":false})");
}

TEST(ListDirs, CountsMediaOneLevelDownInCaseInsensitiveOrder) {
  TempDir t;
  const fs::path root = t / "root";
  for (const char* d : {"Photos", "archive", ".git", "Zeta", "alpha", "Éclair", "empty"}) fs::create_directories(root / d);
  write_bytes(root / "Photos" / "a.jpg", "x");
  write_bytes(root / "Photos" / "b.CR2", "x");
  write_bytes(root / "Photos" / "notes.txt", "x");
  // Dot-named files are left out of the count even with a media extension.
  write_bytes(root / "Photos" / ".hidden.jpg", "x");
  write_bytes(root / "Photos" / "deeper" / "c.jpg", "x");  // two levels down: not counted
  fs::create_directories(root / "archive" / ".thumbs");
  write_bytes(root / "here.mp4", "x");
  write_bytes(root / "here.txt", "x");
  // A link to a folder must not show up as an entry of its own; the expected names below leave it
  // out.
  fs::create_directory_symlink(root / "Photos", root / "link-to-photos");
  ASSERT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);

  auto l = list_dirs(root.string());
  ASSERT_TRUE(l.has_value()) << l.error();
  std::vector<std::string> names;
  for (const auto& e : l->dirs) names.push_back(e.name);
  // Plain byte order would put Photos and Zeta before alpha. É starts with a byte above ASCII and
  // lands last, and .git is not listed. The indices used below follow from this order: 1 is
  // archive, 2 is empty, 3 is Photos.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "archive", "empty", "Photos", "Zeta", "Éclair"}));
  const auto& photos = l->dirs[3];
  // a.jpg and b.CR2: the extension counts in either case.
  EXPECT_EQ(photos.media_count, 2u);
  EXPECT_TRUE(photos.has_subdirs);
  EXPECT_EQ(photos.path, (root / "Photos").string());
  EXPECT_TRUE(l->dirs[1].has_subdirs) << "a dot-named folder counts as a sub-folder";
  EXPECT_EQ(l->dirs[1].media_count, 0u);
  EXPECT_FALSE(l->dirs[2].has_subdirs);
  // Only here.mp4 counts: here.txt is not media, and fifo.jpg has a media name but is not a
  // regular file.
  EXPECT_EQ(l->media_here, 1u);
  EXPECT_EQ(l->parent, t.path().string());
  EXPECT_EQ(l->path, root.string());

  // The dirs array is empty although archive has has_subdirs set above: .thumbs counts as a
  // sub-folder but is not listed.
  EXPECT_EQ(to_json(*list_dirs((root / "archive").string())).dump(),
            R"({"dirs":[],"media_here":0,"parent":")" + root.string() + R"(","path":")" + (root / "archive").string() +
                R"("})");
}

TEST(ListDirs, RefusesWhatIsNotAFolder) {
  TempDir t;
  write_bytes(t / "file.jpg", "x");
  // An empty path is refused like the others, its message ending right after the colon and space.
  for (const std::string& p : {(t / "file.jpg").string(), (t / "missing").string(), std::string()}) {
    auto l = list_dirs(p);
    ASSERT_FALSE(l.has_value()) << p;
    EXPECT_EQ(l.error(), "Not a folder: " + p);
  }
  auto root = list_dirs("/");
  ASSERT_TRUE(root.has_value()) << root.error();
  // The top of the tree has no parent, so the field stays empty instead of naming "/" again.
  EXPECT_FALSE(root->parent.has_value());
  auto slash = list_dirs(t.path().string() + "/");
  ASSERT_TRUE(slash.has_value());
  // Taking parent_path of "/x/" gives "/x", the folder itself, so the trailing slash must not
  // count when the parent is worked out. The path is still returned as it was given.
  EXPECT_EQ(slash->parent, t.path().parent_path().string());
  EXPECT_EQ(slash->path, t.path().string() + "/");
}

TEST(CreateDir, TakesOneTrimmedPathComponent) {
  TempDir t;
  // U+3000 is the ideographic space, so trimming has to go beyond ASCII blanks.
  auto made = create_dir(t.path().string(), "  New \u3000");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, (t / "New").string());
  EXPECT_TRUE(fs::is_directory(t / "New"));
  // Asking for a folder that already exists succeeds and returns the same path.
  auto again = create_dir(t.path().string(), "New");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *made);

  // " .. " becomes ".." only once trimmed, so the name has to be checked after trimming. The
  // explicit length of 3 keeps the NUL and the b, which a plain literal would lose.
  for (const std::string& bad : std::vector<std::string>{"", "   ", ".", "..", " .. ", "a/b", "/etc", std::string("a\0b", 3)}) {
    auto r = create_dir(t.path().string(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("Not a folder name: ")) << r.error();
  }
  // Only New is there, so no refused name left a folder behind. This count must come before the
  // file below is written.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);

  write_bytes(t / "file", "x");
  // The name is valid here, so the failure comes from the parent being a regular file and carries
  // the system's text, not the "Not a folder name" one.
  auto under_file = create_dir((t / "file").string(), "x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace ardeno::ingest
