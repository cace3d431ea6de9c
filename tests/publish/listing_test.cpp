// Folder listings as servers write them: MLSD facts and the Unix form of LIST, read as they arrive,
// and the kind each line gives its entry. Only a plain folder may be entered, so every form of link
// must come out as neither a file nor a folder.
#include <gtest/gtest.h>

#include "publish/listing_int.hpp"

namespace ardeno::publish::detail {
namespace {

struct Want {
  std::string name;
  RemoteKind kind;
  std::optional<std::uint64_t> size;
};

void expect_line(const std::optional<RemoteEntry>& got, const std::optional<Want>& want, const std::string& line) {
  ASSERT_EQ(got.has_value(), want.has_value()) << line;
  if (!want) return;
  EXPECT_EQ(got->name, want->name) << line;
  EXPECT_EQ(got->kind, want->kind) << line;
  EXPECT_EQ(got->size, want->size) << line;
  EXPECT_EQ(got->why.empty(), want->kind != RemoteKind::other) << line;
}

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
      {"-rw-r--r--   1 1001     1001          156 Oct 29  2023 numeric ids", Want{"numeric ids", RemoteKind::file, 156}},
      {"drwxr-xr-x   2 webuser  Domain Users  4096 Jan  1 12:00 g", Want{"g", RemoteKind::folder, 4096}},
      {"-rw-r--r--   1 owner    group           3 Jan  1 12:00  lead and trail ",
       Want{" lead and trail ", RemoteKind::file, 3}},
      {"total 12", std::nullopt},
      {"01-01-24  12:00PM       <DIR>          folder", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) expect_line(parse_list_line(line), want, line);
}

// LIST's lines as the reader takes them.
std::vector<RemoteEntry> read_list(const std::vector<std::string>& lines) {
  ListingReader reader(ListingReader::Form::list, 1000);
  for (const auto& l : lines) reader.add(l + "\r\n");
  reader.finish();
  return std::move(reader.entries());
}

// MLSD's kinds held against LIST's: a folder or file stays one only when a LIST line of the same
// name says so. A LIST link line "a -> b -> ../keep2" may name "a" or "a -> b"; either MLSD entry it
// may be is taken for a link.
TEST(FtpListing, MlsdKindsConfirmedByList) {
  const auto line = [](char mark, const std::string& name) {
    return std::string(1, mark) + "rwxr-xr-x   1 owner    group           7 Dec 17 17:30 " + name;
  };
  const auto mlsd = [](const std::string& type, const std::string& name) {
    return *parse_mlsd_line("type=" + type + ";size=7; " + name);
  };
  struct Case {
    std::string what;
    std::vector<RemoteEntry> mlsd;
    std::optional<std::vector<std::string>> list;  // none: LIST failed
    std::vector<std::pair<std::string, RemoteKind>> want;
    std::string first_why;  // of the first entry, when it is `other`
  };
  const std::vector<Case> cases = {
      {"both agree", {mlsd("dir", "d"), mlsd("file", "f")}, {{line('d', "d"), line('-', "f"), "total 2"}},
       {{"d", RemoteKind::folder}, {"f", RemoteKind::file}}, ""},
      {"a link described by its target",
       {mlsd("dir", "up"), mlsd("file", "page.html")},
       {{line('l', "up -> ../keep"), line('l', "page.html -> ../keep/p.html")}},
       {{"up", RemoteKind::other}, {"page.html", RemoteKind::other}}, "a link is not followed"},
      {"a link whose name holds ' -> '",
       {mlsd("dir", "a -> b"), mlsd("dir", "a")},
       {{line('l', "a -> b -> ../keep2"), line('d', "a")}},
       {{"a -> b", RemoteKind::other}, {"a", RemoteKind::other}}, "a link is not followed"},
      {"LIST refused", {mlsd("dir", "up"), mlsd("file", "f")}, std::nullopt,
       {{"up", RemoteKind::other}, {"f", RemoteKind::other}},
       "its kind is not confirmed by LIST (500 LIST not understood.)"},
      {"a DOS-form LIST", {mlsd("dir", "up")}, {{"12-17-26  11:09PM       <DIR>          up"}},
       {{"up", RemoteKind::other}}, "its kind is not confirmed by LIST"},
      {"LIST says another kind", {mlsd("dir", "x"), mlsd("file", "p")}, {{line('-', "x"), line('p', "p")}},
       {{"x", RemoteKind::other}, {"p", RemoteKind::other}}, "MLSD and LIST disagree on what it is"},
      {"only LIST shows it", {mlsd("file", "f")}, {{line('-', "f"), line('l', "hidden -> /etc")}},
       {{"f", RemoteKind::file}, {"hidden", RemoteKind::other}}, ""},
      {"LIST shows the name twice, the second time as a link", {mlsd("file", "f")},
       {{line('-', "f"), line('l', "f -> /etc/passwd")}}, {{"f", RemoteKind::other}}, "a link is not followed"},
      {"MLSD's own link kind stays", {mlsd("OS.unix=symlink", "s")}, {{line('l', "s -> x")}},
       {{"s", RemoteKind::other}}, "a link is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RemoteEntry> listed = c.list ? read_list(*c.list) : std::vector<RemoteEntry>();
    auto got = confirm_kinds(c.mlsd, c.list ? &listed : nullptr, "500 LIST not understood.", nullptr);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::pair<std::string, RemoteKind>> kinds;
    for (const auto& e : *got) kinds.emplace_back(e.name, e.kind);
    EXPECT_EQ(kinds, c.want);
    if (!c.first_why.empty()) { EXPECT_EQ((*got)[0].why, c.first_why); }
    for (const auto& e : *got) EXPECT_EQ(e.why.empty(), e.kind != RemoteKind::other) << e.name;
  }
  // A size MLSD leaves out is taken from LIST, so a copy cut short but reported whole is still told.
  std::vector<RemoteEntry> sized = read_list({line('-', "f")});
  const auto unsized = confirm_kinds({*parse_mlsd_line("Type=File;Perm=r; f")}, &sized, "", nullptr);
  ASSERT_TRUE(unsized && unsized->size() == 1u);
  EXPECT_EQ((*unsized)[0].size, 7u);
  // A LIST-only link line keeps its whole text, so every name it may be is matched.
  auto l = parse_list_line(line('l', "a -> b -> ../keep2"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "a");
  for (const std::string name : {"a", "a -> b"}) EXPECT_TRUE(may_be_named(*l, name)) << name;
  for (const std::string name : {"a -> b -> ../keep2", "a ", "", "b"}) EXPECT_FALSE(may_be_named(*l, name)) << name;
}

// A listing is read as its bytes arrive, in pieces of any size: a line that is no listing line of its
// own right after an entry is the rest of that entry's name (a name holding a line break, which
// servers send as it is), and the entries are counted against the cap as they come.
TEST(FtpListing, ListingsAreReadAsTheyArriveInPiecesOfAnySize) {
  struct Case {
    std::string what;
    ListingReader::Form form;
    std::string bytes;
    std::uint64_t most;
    std::vector<std::pair<std::string, RemoteKind>> want;  // when not over the cap
    bool over = false;
    std::optional<std::string> odd = std::nullopt;
  };
  const auto mlsd = ListingReader::Form::mlsd;
  const auto list = ListingReader::Form::list;
  const std::string l = "-rw-r--r--   1 owner    group           7 Dec 17 17:30 ";
  const std::string d = "drwxr-xr-x   2 owner    group        4096 Dec 17 17:30 ";
  const std::string k = "lrwxrwxrwx   1 owner    group           7 Dec 17 17:30 ";
  const std::vector<Case> cases = {
      {"MLSD with its own lines and a last line without its end", mlsd,
       "type=cdir;perm=el; /site\r\ntype=pdir; ..\r\ntype=dir; g\r\ntype=file;size=3; a.txt", 10,
       {{"g", RemoteKind::folder}, {"a.txt", RemoteKind::file}}},
      {"MLSD names that hold a line break", mlsd,
       "type=file;size=6; a\nb.txt\r\ntype=file;size=2; c\r\nd two\r\ntype=file;size=1; e\r\n", 10,
       {{"a\nb.txt", RemoteKind::file}, {"c\r\nd two", RemoteKind::file}, {"e", RemoteKind::file}}},
      {"an MLSD line of no facts after its own lines says nothing", mlsd,
       "type=cdir; /site\r\nstray\r\ntype=file;size=1; e\r\n", 10, {{"e", RemoteKind::file}}},
      {"LIST names that hold a line break, a link's among them", list,
       "total 3\r\n" + l + "a\nb.txt\r\n" + k + "x\ny -> ../keep\r\n" + d + "g\r\n", 10,
       {{"a\nb.txt", RemoteKind::file}, {"x\ny", RemoteKind::other}, {"g", RemoteKind::folder}}},
      {"a DOS-form LIST has no entry to continue", list,
       "12-17-26  11:09PM       <DIR>          up\r\n12-17-26  11:09PM  8 index.html\r\n", 10, {}, false,
       "12-17-26  11:09PM       <DIR>          up"},
      {"as many entries as the cap", mlsd, "type=file; a\r\ntype=file; b\r\ntype=file; c\r\n", 3,
       {{"a", RemoteKind::file}, {"b", RemoteKind::file}, {"c", RemoteKind::file}}},
      {"one entry more than the cap", mlsd, "type=file; a\r\ntype=file; b\r\ntype=file; c\r\ntype=file; d\r\n", 3,
       {}, true},
      {"one entry more than the cap, LIST", list, l + "a\r\n" + l + "b\r\n", 1, {}, true},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), c.bytes.size()}) {
      SCOPED_TRACE(c.what + ", pieces of " + std::to_string(piece));
      ListingReader reader(c.form, c.most);
      bool going = true;
      for (std::size_t at = 0; at < c.bytes.size() && going; at += piece)
        going = reader.add(std::string_view(c.bytes).substr(at, piece));
      EXPECT_EQ(going, !c.over);
      EXPECT_EQ(reader.over(), c.over);
      if (c.over) continue;
      reader.finish();
      std::vector<std::pair<std::string, RemoteKind>> got;
      for (const auto& e : reader.entries()) got.emplace_back(e.name, e.kind);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(reader.odd_line(), c.odd);
    }
  }
}

}  // namespace
}  // namespace ardeno::publish::detail
