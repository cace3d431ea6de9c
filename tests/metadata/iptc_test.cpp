/*
 * Checks the IPTC reader and writer on JPEG files assembled byte by byte from segments, image
 * resources and datasets. The first tests work in memory: the exact bytes of a built segment, its
 * place among the others, the conversion of JSON values, and what the reader recovers from split
 * or damaged blocks. The later ones go through real files and check that a write either replaces
 * the whole photo or leaves it as it was, with no temporary file left behind. Those that need a
 * failing file system or fewer rights run the write in a child process.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "metadata/exif_builder.hpp"
#include "metadata/metadata.hpp"
#include "support/child.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

using namespace ardeno::testing;
using nlohmann::json;

const std::string kSig("Photoshop 3.0\0", 14);

// A Photoshop APP13 segment holding the given image resources.
std::string app13(const std::string& resources) { return segment(0xED, kSig + resources); }
// The name is a length byte plus text, padded to an even total: "name" takes 5 bytes and gets a
// pad, "abc" takes 4 and does not, and an empty name becomes two zero bytes. The data is padded
// too, but its size field gives the unpadded length.
std::string resource(std::uint16_t id, const std::string& data, const std::string& name = "") {
  std::string r = "8BIM" + be16s(id) + char(name.size()) + name;
  if ((name.size() + 1) & 1) r += '\0';
  r += be32s(static_cast<std::uint32_t>(data.size())) + data;
  if (data.size() & 1) r += '\0';
  return r;
}
// A five-byte header of tag byte, record, number and 16-bit length, followed by the data with no
// padding.
std::string dataset(int record, int number, const std::string& data) {
  return std::string{'\x1C', char(record), char(number)} + be16s(static_cast<std::uint32_t>(data.size())) + data;
}
const std::string kApp1 = segment(0xE1, std::string("Exif\0\0", 6) + TiffBuilder().build());
// An APP13 segment without the Photoshop signature; it belongs to someone else, and the writer
// must keep it.
const std::string kForeign13 = segment(0xED, "Other 1.0 data");

json iptc(const std::string& file) { return metadata::iptc_fields_from_jpeg(file); }

TEST(Iptc, SegmentOfOneCity) {
  const auto seg = metadata::build_iptc_segment(json{{"city", "Paris"}});
  ASSERT_TRUE(seg.has_value());
  // The segment length 0x2E is 46: 2 for itself, 14 for the signature, 12 for the resource header
  // and 18 for the data. Those 18 (0x12) are an 8-byte dataset 1:90, whose escape sequence
  // declares UTF-8, and 10 bytes for the city.
  const std::string want = std::string("\xFF\xED\x00\x2E", 4) + kSig + "8BIM" + std::string("\x04\x04\x00\x00", 4) +
                           std::string("\x00\x00\x00\x12", 4) + std::string("\x1C\x01\x5A\x00\x03\x1B\x25\x47", 8) +
                           std::string("\x1C\x02\x5A\x00\x05", 5) + "Paris";
  EXPECT_EQ(want.size(), 48u);
  EXPECT_EQ(*seg, want);
  // An odd IIM length gets one pad byte after the data, not counted in its size.
  const auto odd = metadata::build_iptc_segment(json{{"city", "Pari"}});
  EXPECT_EQ(odd->size(), 48u);
  // Offset 26 is the resource's size field, after 4 bytes of marker and length, 14 of signature
  // and 8 of resource type, id and empty name. It says 17, although 18 bytes follow.
  EXPECT_EQ(odd->substr(26, 4), std::string("\x00\x00\x00\x11", 4));
  EXPECT_EQ(odd->back(), '\0');
}

// When a DQT or the scan follows, the new segment goes right before it, behind the leading APPn
// segments. When the walk through the segments ends without meeting either, it goes straight after
// SOI instead, ahead of APP1. Whatever cannot be parsed is copied unchanged.
TEST(Iptc, PlacementAmongSegments) {
  const std::string seg = *metadata::build_iptc_segment(json{{"city", "Paris"}});
  // The old block also carries a second resource, 0x040C. The expected outputs hold nothing of it,
  // because the whole segment is replaced.
  const std::string old = app13(resource(0x0404, dataset(2, 90, "Rome")) + resource(0x040C, "thumbnail"));
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"after APP1, old block gone, before DQT", kSoi + kApp1 + old + kDqt + kScan, kSoi + kApp1 + seg + kDqt + kScan},
      {"only DQT before the scan", kSoi + kDqt + kScan, kSoi + seg + kDqt + kScan},
      {"foreign APP13 kept and passed", kSoi + kForeign13 + kDqt + kScan, kSoi + kForeign13 + seg + kDqt + kScan},
      {"APPn only, then the scan", kSoi + kApp1 + kScan, kSoi + kApp1 + seg + kScan},
      {"two old blocks", kSoi + old + kApp1 + old + kScan, kSoi + kApp1 + seg + kScan},
      {"standalone markers copied", kSoi + std::string("\xFF\xD0", 2) + kDqt + kScan,
       kSoi + std::string("\xFF\xD0", 2) + seg + kDqt + kScan},
      {"no scan, trailing EOI kept", kSoi + kApp1 + std::string("\xFF\xD9", 2), kSoi + seg + kApp1 + std::string("\xFF\xD9", 2)},
      {"a segment running past the end is copied", kSoi + kApp1 + std::string("\xFF\xE2\x7F\xFFxyz", 7),
       kSoi + seg + kApp1 + std::string("\xFF\xE2\x7F\xFFxyz", 7)},
      {"garbage after the header is copied", kSoi + kDqt + "junk!", kSoi + seg + kDqt + "junk!"},
      {"SOI and two bytes", kSoi + "ab", kSoi + seg + "ab"},
  };
  for (const auto& c : cases) {
    auto out = metadata::jpeg_with_iptc(c.in, json{{"city", "Paris"}}, "x.jpg");
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(*out, c.out) << c.what;
  }
  // An empty map still writes the segment, which clears every field.
  const auto cleared = metadata::jpeg_with_iptc(kSoi + old + kDqt + kScan, json::object(), "x.jpg");
  EXPECT_EQ(iptc(*cleared), json::object());
  // What remains is 18 bytes of marker, length and signature, a 12-byte resource header and the
  // 8-byte character set dataset.
  EXPECT_EQ(cleared->size(), kSoi.size() + 18 + 12 + 8 + kDqt.size() + kScan.size());
}

TEST(Iptc, ValueKindsCutsAndKeys) {
  const std::string e_acute = "\xC3\xA9";
  std::string straddle(32766, 'a');
  straddle += e_acute;  // its two bytes are 32767 and 32768
  // Texts are written, cut at 32767 bytes, and single numbers are turned into text. A null, a
  // boolean or an object writes nothing. In a list only the strings count, the empty one included.
  // Keys are matched exactly, so "Title" sets nothing.
  const json fields = {
      {"caption", std::string(40000, 'c')},
      {"keywords", json::array({"one", "", 3, "two", nullptr})},
      {"byline", json::array({"first", "second"})},
      {"date_created", 2024},
      {"time_created", 2.5},
      {"credit", nullptr},
      {"source", true},
      {"copyright", json::object({{"a", "b"}})},
      {"state", "Ile-de-France"},
      {"alt_text", "alt"},
      {"Title", "upper"},
  };
  const auto out = metadata::jpeg_with_iptc(kSoi + kDqt + kScan, fields, "x.jpg");
  ASSERT_TRUE(out.has_value()) << out.error();
  const json back = iptc(*out);
  EXPECT_EQ(back["caption"].get<std::string>().size(), 32767u);
  // A character that would straddle the cut is left out whole.
  const auto cut = metadata::jpeg_with_iptc(kSoi + kScan, json{{"headline", straddle}}, "x.jpg");
  // A cut at exactly 32767 bytes would keep the first half of the two-byte character and leave
  // invalid UTF-8, so the text ends one byte earlier.
  EXPECT_EQ(iptc(*cut)["headline"].get<std::string>(), std::string(32766, 'a'));
  EXPECT_EQ(back["keywords"], json::array({"one", "", "two"}));
  EXPECT_EQ(back["byline"], "first");  // an array under any key writes one dataset per text
  EXPECT_EQ(back["date_created"], "2024");
  EXPECT_EQ(back["time_created"], "2.5");
  EXPECT_EQ(back["province"], "Ile-de-France");  // "state" stands in for a missing "province"
  for (const char* absent : {"credit", "source", "copyright", "state", "alt_text", "Title", "title"})
    EXPECT_FALSE(back.contains(absent)) << absent;
  // Both byline datasets are in the file.
  EXPECT_NE(out->find(dataset(2, 80, "second")), std::string::npos);
}

// "province" wins whenever it yields a text, even an empty one or a number turned into text. Null
// and a list without strings yield none, so "state" is used instead. From a list, the first text
// is what reads back.
TEST(Iptc, ProvinceAndStateBothReachProvinceState) {
  struct Case {
    json fields;
    std::optional<std::string> province;
  } cases[] = {
      {{{"province", "Quebec"}}, "Quebec"},
      {{{"state", "Bavaria"}}, "Bavaria"},
      {{{"province", "Quebec"}, {"state", "Bavaria"}}, "Quebec"},
      {{{"province", ""}, {"state", "Bavaria"}}, ""},
      {{{"province", 5}, {"state", "Bavaria"}}, "5"},
      {{{"province", nullptr}, {"state", "Bavaria"}}, "Bavaria"},
      {{{"province", json::array({1, 2})}, {"state", json::array({"Tyrol", "Bavaria"})}}, "Tyrol"},
      {{{"state", true}}, {}},
  };
  for (const auto& c : cases) {
    const json back = iptc(*metadata::jpeg_with_iptc(kSoi + kScan, c.fields, "x.jpg"));
    if (c.province) {
      EXPECT_EQ(back, (json{{"province", *c.province}})) << c.fields.dump();
    } else {
      EXPECT_EQ(back, json::object()) << c.fields.dump();
    }
  }
  // One dataset only: never a second Province/State behind the first.
  const std::string seg = *metadata::build_iptc_segment(json{{"province", "Quebec"}, {"state", "Bavaria"}});
  // Searches the raw bytes, because the reader reports only the first dataset and would hide a
  // second one.
  EXPECT_EQ(seg.find("Bavaria"), std::string::npos);
}

// Keywords collect over all segments before the scan, while a caption keeps its first value.
// Dataset 3:120 has the caption's number but another record, so it is ignored.
TEST(Iptc, ReaderGathersAcrossSegmentsAndDecodesLatin1) {
  const std::string first = app13(resource(0x03ED, "resolution") +
                                  resource(0x0404, dataset(1, 90, "\x1B%G") + dataset(2, 120, "first caption") +
                                                       dataset(2, 25, "a") + dataset(2, 0, "\x00\x04") +
                                                       dataset(2, 25, "b") + dataset(3, 120, "other record"),
                                           "name"));
  // The first segment declares UTF-8, yet "\xE9vry" is not valid UTF-8 and must be read as
  // Latin-1. The country is valid and stays as it is, so the decision is made for each value.
  const std::string second = app13(resource(0x0404, dataset(2, 120, "second caption") + dataset(2, 25, "c") +
                                                         dataset(2, 90, "\xE9vry") + dataset(2, 101, "Fran\xC3\xA7" "e")));
  // The APP13 segment behind the scan must not be read, so its title is missing from the expected
  // fields.
  const json f = iptc(kSoi + first + kApp1 + second + kDqt + kScan + app13(resource(0x0404, dataset(2, 5, "after"))));
  EXPECT_EQ(f, (json{{"caption", "first caption"},
                     {"keywords", {"a", "b", "c"}},
                     {"city", "\xC3\xA9vry"},
                     {"country", "Fran\xC3\xA7" "e"}}));
  // 0x80 and 0x9F become the control characters U+0080 and U+009F, as in true Latin-1, not the
  // printable signs of Windows code page 1252.
  EXPECT_EQ(metadata::latin1_to_utf8(std::string("\x41\x80\x9F\xFF", 4)), "A\xC2\x80\xC2\x9F\xC3\xBF");
}

// Damage inside a resource costs only the datasets from that point on, but a resource whose size
// runs past the segment is dropped whole. In the first case the 12-byte header announces 10 bytes
// and only 8 are there, so the city is lost. In the second, a dataset claims 32767 bytes with 2
// present, and the city before it is kept.
TEST(Iptc, ReaderKeepsWhatCameBeforeDamage) {
  const std::string good = dataset(2, 90, "Paris");
  struct Case {
    const char* what;
    std::string segment_payload;
    json want;
  } cases[] = {
      {"resource size past the end", resource(0x0404, good).substr(0, 20), json::object()},
      {"dataset length past the resource", resource(0x0404, good + std::string("\x1C\x02\x05\x7F\xFFxx", 7)), {{"city", "Paris"}}},
      {"stray byte ends the datasets", resource(0x0404, good + "?" + dataset(2, 5, "t")), {{"city", "Paris"}}},
      {"second resource truncated", resource(0x0404, good) + resource(0x0404, dataset(2, 5, "t")).substr(0, 11), {{"city", "Paris"}}},
      {"not 8BIM", "8BIX" + resource(0x0404, good).substr(4), json::object()},
      {"odd name length", resource(0x0404, good, "abc"), {{"city", "Paris"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(iptc(kSoi + app13(c.segment_payload) + kScan), c.want) << c.what;
  EXPECT_EQ(iptc("\xFF\xD8\xFF"), json::object());
  // The APP13 segment is sound, but the data does not begin with SOI, so nothing is read from it.
  EXPECT_EQ(iptc("\x89PNG" + app13(resource(0x0404, good))), json::object());
}

json all_twenty() {
  json f = json::object();
  for (const auto& k : metadata::iptc_keys())
    f[std::string(k.key)] = "value of " + std::string(k.key) + " \xC3\xA9\xE2\x82\xAC";
  // These replacements give the round trip a real list, a line break, plain date and time forms,
  // and an empty title, which must come back as an empty text and not as a missing key.
  f["keywords"] = json::array({"k1", "k\xC3\xA9" "2", "k3"});
  f["caption"] = "line one\nline two";
  f["date_created"] = "20240115";
  f["time_created"] = "103000+0100";
  f["title"] = "";
  return f;
}

TEST(Iptc, WriteReadRoundTripOfEveryKey) {
  TempDir dir;
  write_bytes(dir / "IMG_0001.JPG", kSoi + kApp1 + kDqt + kScan);
  const json fields = all_twenty();
  // Also shows that the replacements in all_twenty() hit existing keys; a misspelt one would add
  // an entry.
  ASSERT_EQ(fields.size(), 20u);
  auto w = metadata::write_iptc(dir / "IMG_0001.JPG", fields);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(metadata::read_iptc(dir / "IMG_0001.JPG"), fields);
  // Writing again replaces the block instead of adding one.
  ASSERT_TRUE(metadata::write_iptc(dir / "IMG_0001.JPG", json{{"city", "Paris"}}).has_value());
  EXPECT_EQ(metadata::read_iptc(dir / "IMG_0001.JPG"), (json{{"city", "Paris"}}));
  // Nothing is left beside it.
  std::size_t entries = 0;
  // Counts the folder's entries, since a forgotten temporary file would show up only there.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Iptc, WriterRefusalsLeaveTheFileUntouched) {
  TempDir dir;
  const std::string original = kSoi + kApp1 + kDqt + kScan;
  write_bytes(dir / "a.jpg", original);
  write_bytes(dir / "short.jpg", "\xFF\xD8\xFF");
  write_bytes(dir / "b.png", "\x89PNG\r\n");

  // Two fields near the dataset limit overflow one segment: refused before anything is written.
  const json huge = {{"caption", std::string(40000, 'x')}, {"headline", std::string(40000, 'y')}};
  auto r = metadata::write_iptc(dir / "a.jpg", huge);
  ASSERT_FALSE(r.has_value());
  // Each text is cut to 32767 first, so the block is 12 + 8 + 2 * (5 + 32767) = 65564 bytes. The
  // limit is 65535 less 2 for the length field and 14 for the signature, which leaves 65519.
  EXPECT_EQ(r.error(), "IPTC block too large: 65564 bytes, one JPEG segment holds at most 65519");
  EXPECT_EQ(read_bytes(dir / "a.jpg"), original);
  // The largest block that fits (65518 bytes: blocks are even) is written and reads back.
  const json fits = {{"caption", std::string(32767, 'x')}, {"headline", std::string(32721, 'y')}};
  EXPECT_EQ(metadata::build_iptc_segment(fits)->size(), 4u + 14 + 65518);
  // One more byte makes the data length odd. The pad byte then brings the block to 65520, one over
  // the limit, although it would be exactly 65519 without padding.
  EXPECT_FALSE(
      metadata::build_iptc_segment(json{{"caption", std::string(32767, 'x')}, {"headline", std::string(32722, 'y')}}));
  ASSERT_TRUE(metadata::write_iptc(dir / "a.jpg", fits).has_value());
  EXPECT_EQ(metadata::read_iptc(dir / "a.jpg"), fits);

  EXPECT_EQ(metadata::write_iptc(dir / "short.jpg", json::object()).error(),
            "not a JPEG: " + (dir / "short.jpg").string());
  EXPECT_EQ(metadata::write_iptc(dir / "b.png", json::object()).error(), "not a JPEG: " + (dir / "b.png").string());
  EXPECT_EQ(metadata::write_iptc(dir / "gone.jpg", json::object()).error(),
            "read " + (dir / "gone.jpg").string() + ": " + os_error_text(ENOENT));
  EXPECT_EQ(read_bytes(dir / "short.jpg"), "\xFF\xD8\xFF");
  // No process ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(metadata::write_iptc(dir / "fifo.jpg", json::object()).has_value());
  EXPECT_EQ(metadata::read_iptc(dir / "fifo.jpg"), json::object());
}

TEST(Iptc, TemporaryFileFailureNamesItAndKeepsTheOriginal) {
  // A name so long that the temporary name beside it cannot be created (even for root).
  TempDir dir;
  const std::string original = kSoi + kDqt + kScan;
  // The 244 characters fit the usual limit of 255 for one name, so the photo itself can be
  // created; the temporary name adds a suffix to it.
  const auto p = dir / (std::string(240, 'n') + ".jpg");
  write_bytes(p, original);
  auto r = metadata::write_iptc(p, json{{"city", "Paris"}});
  ASSERT_FALSE(r.has_value());
  // Only the two ends of the message are compared; what stands between the photo's path and
  // ".tvtmp" is not fixed here.
  EXPECT_TRUE(r.error().starts_with("write tmp " + p.string() + ".")) << r.error();
  EXPECT_TRUE(r.error().ends_with(".tvtmp: " + os_error_text(ENAMETOOLONG))) << r.error();
  EXPECT_EQ(read_bytes(p), original);
}

TEST(Iptc, ReadOnlyFolderNamesTheTemporaryFile) {
  // Root bypasses file permissions; the child gives that power up, so this runs for every user.
  TempDir dir;
  const std::string original = kSoi + kDqt + kScan;
  write_bytes(dir / "ro" / "a.jpg", original);
  // Without write permission on the folder no file can be created in it, though the photo can
  // still be opened and read.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto r = in_child(drop_file_permission_bypass, [&] {
    auto w = metadata::write_iptc(dir / "ro" / "a.jpg", json{{"city", "Paris"}});
    return w ? std::string("written") : w.error();
  });
  // Given back before the checks, so that leaving the test early still leaves a folder whose
  // contents can be deleted.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
  ARDENO_CHILD_OR_SKIP(r);
  EXPECT_TRUE(r->starts_with("write tmp " + (dir / "ro" / "a.jpg.").string())) << *r;
  EXPECT_TRUE(r->ends_with(".tvtmp: " + os_error_text(EACCES))) << *r;
  EXPECT_EQ(read_bytes(dir / "ro" / "a.jpg"), original);
}

// The names in a folder, sorted, joined by "|".
std::string listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make the result
  // comparable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
  return out;
}

TEST(Iptc, FailedWriteOrRenameLeavesNoTemporaryAndKeepsTheOriginal) {
  // Each failure is made real inside a mount namespace of the child's own: a small tmpfs that the
  // temporary copy cannot fit into (the write fails), and a file bind-mounted over the photo (the
  // rename onto a mount point fails). Failures of fsync and close are not reachable this way.
  const std::string big_scan = segment(0xDA, std::string(10, '\0')) + std::string(160 * 1024, '\x55') + "\xFF\xD9";
  struct Case {
    const char* name;
    std::string original;
    bool bind_over;  // the photo is a mount point
    std::string error_start, error_end;
  };
  // The large photo takes a little over 160 KiB of the 256 KiB file system: it fits once, but not
  // a second time as a temporary copy. For the rename case, a small photo lets the temporary copy
  // succeed first.
  const Case cases[] = {
      {"disk full during the write", kSoi + kDqt + big_scan, false, "write tmp ", ".tvtmp: " + os_error_text(ENOSPC)},
      {"rename onto a mount point", kSoi + kDqt + kScan, true, "rename tmp ", ": " + os_error_text(EBUSY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    write_bytes(dir / "source.jpg", c.original);
    // The mounts exist only in the child's namespace, so the photo must be read and the folder
    // listed in there. The parent still sees its own empty folder.
    auto r = in_child(own_mount_namespace, [&]() -> std::string {
      if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
      const auto photo = mnt / "a.jpg";
      write_bytes(photo, c.original);
      // Rules out a setup in which the photo itself was cut short, as the test would then fail or
      // pass for the wrong reason.
      if (read_bytes(photo) != c.original) return "the original did not fit on the small file system";
      if (c.bind_over && ::mount((dir / "source.jpg").c_str(), photo.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount: ") + std::strerror(errno);
      auto w = metadata::write_iptc(photo, json{{"city", "Paris"}});
      // The child hands back a single string, so the three findings travel as JSON.
      json out = {{"error", w ? "written" : w.error()},
                  {"intact", read_bytes(photo) == c.original},
                  {"listing", listing(mnt)}};
      return out.dump();
    });
    ARDENO_CHILD_OR_SKIP(r);
    const json out = json::parse(*r, nullptr, false);
    // A setup step that failed returns plain text instead of JSON. Parsing then gives no object,
    // and the text is shown as the reason.
    ASSERT_TRUE(out.is_object()) << *r;
    const std::string error = out["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error_start + (mnt / "a.jpg").string())) << error;
    EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    EXPECT_EQ(out["intact"], true);
    EXPECT_EQ(out["listing"].get<std::string>(), "a.jpg") << "a temporary was left behind";
    // In the rename case the photo in the child is this very file, mounted over the other, so a
    // write through the mount would show here.
    EXPECT_EQ(read_bytes(dir / "source.jpg"), c.original);
  }
}

TEST(Iptc, WritesThroughSymlinksAndKeepsTheMode) {
  TempDir dir;
  write_bytes(dir / "real" / "a.jpg", kSoi + kDqt + kScan);
  ::chmod((dir / "real" / "a.jpg").c_str(), 0640);
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_symlink(dir / "real" / "a.jpg", dir / "links" / "a.jpg");
  // Renaming a temporary file onto the link's own path would replace the link with a regular file
  // and leave the target unchanged; the next two checks exclude both.
  ASSERT_TRUE(metadata::write_iptc(dir / "links" / "a.jpg", json{{"city", "Paris"}}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "links" / "a.jpg"));
  EXPECT_EQ(metadata::read_iptc(dir / "real" / "a.jpg"), (json{{"city", "Paris"}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real" / "a.jpg").c_str(), &st), 0);
  // A file newly created in place of the old one gets the mode it was created with, so the
  // original 0640 has to be carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // One entry in each folder: no temporary file stays beside the link or beside its target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "links"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 1);
}

TEST(Iptc, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir dir;
  write_bytes(dir / "a.jpg", kSoi + kApp1 + kDqt + kScan);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The caption's length is tied to the writer named in the city: writer 2 always writes
        // 1002 characters. Fields from two writers in one file would therefore not match.
        const json f = {{"city", "writer " + std::to_string(t)}, {"caption", std::string(1000 + t, 'z')}};
        if (!metadata::write_iptc(dir / "a.jpg", f)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  // The file is one writer's complete result, never a mix.
  const json back = metadata::read_iptc(dir / "a.jpg");
  const std::string city = back.at("city");
  // Writer numbers run from 0 to 3, so the last character of the city identifies the writer.
  const int t = city.back() - '0';
  EXPECT_EQ(back.at("caption").get<std::string>(), std::string(1000 + t, 'z'));
  // After 100 writes from four threads only the photo itself may remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace ardeno
