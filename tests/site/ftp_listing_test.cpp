// Folder listings as servers write them: MLSD facts and the Unix form of LIST, and the kind each
// line gives its entry. Only a plain folder may be entered, so every form of link must come out as
// neither a file nor a folder.
#include <gtest/gtest.h>

#include "site/ftp_int.hpp"

namespace ardeno::site {
namespace {

// Feeds single listing lines to the MLSD and LIST parsers and compares what comes back with a
// table row. A row holds either the expected name, kind and size, or nullopt where the parser must
// drop the line. Both tests hand the pair to expect_line, which takes the raw line along so that a
// failure names its row.
struct Want {
  std::string name;
  RemoteKind kind;
  std::optional<std::uint64_t> size;
};

// The ASSERT leaves this helper before an empty optional could be dereferenced. It returns from
// the helper alone, so the caller's loop still goes on to the next row.
void expect_line(const std::optional<RemoteEntry>& got, const std::optional<Want>& want, const std::string& line) {
  ASSERT_EQ(got.has_value(), want.has_value()) << line;
  if (!want) return;
  EXPECT_EQ(got->name, want->name) << line;
  EXPECT_EQ(got->kind, want->kind) << line;
  EXPECT_EQ(got->size, want->size) << line;
  // The reason text must be filled for kind other and empty for files and folders.
  EXPECT_EQ(got->why.empty(), want->kind != RemoteKind::other) << line;
}

// The name is what follows the first blank, kept to the byte: inner and trailing blanks stay, a
// closing CR LF goes. A size of 12x costs the size but not the entry.
TEST(FtpListing, MlsdLines) {
  const std::vector<std::pair<std::string, std::optional<Want>>> cases = {
      {"type=file;size=156;perm=r;modify=20071029155301; music.mp3", Want{"music.mp3", RemoteKind::file, 156}},
      {"type=dir;size=0;perm=el; ebooks\r\n", Want{"ebooks", RemoteKind::folder, 0}},
      {"Type=DIR;Modify=20240101000000; two  spaces ", Want{"two  spaces ", RemoteKind::folder, std::nullopt}},
      {"type=file;size=3; a\\b:c.txt", Want{"a\\b:c.txt", RemoteKind::file, 3}},
      {"type=OS.unix=symlink;size=7; up", Want{"up", RemoteKind::other, 7}},
      {"type=OS.unix=slink:/srv/www;size=7; www", Want{"www", RemoteKind::other, 7}},
      {"type=OS.unix=chr-1/3; null", Want{"null", RemoteKind::other, std::nullopt}},
      {"size=3; no-type", Want{"no-type", RemoteKind::other, 3}},
      {"type=file;size=12x; odd size", Want{"odd size", RemoteKind::file, std::nullopt}},
      {"type=cdir;perm=el; /site", std::nullopt},
      {"type=pdir;perm=el; ..", std::nullopt},
      {"no-facts-here", std::nullopt},
  };
  for (const auto& [line, want] : cases) expect_line(parse_mlsd_line(line), want, line);
}

// One row has no group column and still yields 4096. The name starts after the time or year, so a
// file called "Jan  1 12:00 x.txt" keeps its date-like start.
TEST(FtpListing, UnixListLines) {
  const std::vector<std::pair<std::string, std::optional<Want>>> cases = {
      {"-rw-r--r--   1 owner    group         156 Oct 29 15:53 music.mp3", Want{"music.mp3", RemoteKind::file, 156}},
      {"drwxr-xr-x   2 owner    group        4096 Jan  1  2024 ebooks", Want{"ebooks", RemoteKind::folder, 4096}},
      {"drwxr-xr-x   2 owner        4096 Jan  1 12:00 no group", Want{"no group", RemoteKind::folder, 4096}},
      {"lrwxrwxrwx   1 owner    group           7 Dec 17 17:30 up -> ../keep", Want{"up", RemoteKind::other, 7}},
      {"lrwxrwxrwx   1 owner    group           7 Dec 17 17:30 dangling", Want{"dangling", RemoteKind::other, 7}},
      {"prw-r--r--   1 owner    group           0 Dec 17 17:30 fifo", Want{"fifo", RemoteKind::other, 0}},
      {"-rw-r--r--   1 owner    group           5 Dec 17 17:30 Jan  1 12:00 x.txt",
       Want{"Jan  1 12:00 x.txt", RemoteKind::file, 5}},
      {"total 12", std::nullopt},
      {"01-01-24  12:00PM       <DIR>          folder", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) expect_line(parse_list_line(line), want, line);
}

}  // namespace
}  // namespace ardeno::site
