// Our readers and writer against a real peer: exiftool reads what we write, and we read what it
// writes. Base images come from ffmpeg, so every container is a real encoder's output.
#include <gtest/gtest.h>

#include "metadata/exif_builder.hpp"
#include "metadata/metadata.hpp"
#include "metadata/tool_run.hpp"
#include "support/iptc_peer_names.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

using namespace ardeno::testing;
using nlohmann::json;

// Makes one 16x16 red frame; ffmpeg picks the format from the extension of the name. A failure is
// recorded but the path is still returned, so later checks in the test may fail as a result.
std::filesystem::path base_image(const TempDir& dir, const std::string& name) {
  const auto p = dir / name;
  const auto r = run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "color=red:s=16x16", "-frames:v", "1", p.string()});
  EXPECT_EQ(r.status, 0) << "ffmpeg could not make " << name;
  return p;
}

// exiftool -j prints an array with one object per file, and the first is returned. Parsing is told
// not to throw: output that is not JSON gives an empty object, and the failure shows in the
// caller's checks.
json exiftool_json(const std::vector<std::string>& args, const std::filesystem::path& p) {
  std::vector<std::string> argv = {"exiftool", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(p.string());
  const auto r = run_tool(argv);
  EXPECT_EQ(r.status, 0) << r.out;
  const json all = json::parse(r.out, nullptr, false);
  return all.is_array() && !all.empty() ? all[0] : json::object();
}

void exiftool_write(const std::vector<std::string>& tags, const std::filesystem::path& p) {
  // Without -overwrite_original exiftool would leave a second file, the untouched image, beside
  // the one it changes.
  std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
  argv.insert(argv.end(), tags.begin(), tags.end());
  argv.push_back(p.string());
  ASSERT_EQ(run_tool(argv).status, 0) << p;
}

TEST(Interop, ExifWrittenByExiftoolInEveryContainer) {
  TempDir dir;
  for (const char* name : {"a.jpg", "a.png", "a.tif", "a.webp"}) {
    const auto p = base_image(dir, name);
    // The coordinates are given as magnitudes with S and E references, as EXIF stores them, so the
    // reader must work out the sign. The # after Orientation passes the raw number 8 instead of a
    // description.
    exiftool_write({"-ExifIFD:ExifImageWidth=4000", "-ExifIFD:ExifImageHeight=3000",
                    "-ExifIFD:DateTimeOriginal=2021:07:04 18:30:05", "-GPSLatitude=33.8675", "-GPSLatitudeRef=S",
                    "-GPSLongitude=151.207", "-GPSLongitudeRef=E", "-IFD0:Orientation#=8"},
                   p);
    // With -n the values come as numbers rather than as text such as degrees and minutes. The
    // Composite tags already combine magnitude and reference into a signed value, which makes them
    // comparable with ours.
    const json peer = exiftool_json({"-n", "-ExifImageWidth", "-ExifImageHeight", "-DateTimeOriginal",
                                     "-Composite:GPSLatitude", "-Composite:GPSLongitude", "-Orientation"},
                                    p);
    const auto f = metadata::read_exif_fields(p);
    EXPECT_EQ(f.width, peer["ExifImageWidth"].get<std::uint32_t>()) << name;
    EXPECT_EQ(f.height, peer["ExifImageHeight"].get<std::uint32_t>()) << name;
    std::string date = peer["DateTimeOriginal"];
    // exiftool prints "2021:07:04 18:30:05"; only the two colons in the date part become hyphens,
    // as in our own form.
    date[4] = date[7] = '-';
    EXPECT_EQ(f.taken_at, date) << name;
    ASSERT_TRUE(f.lat && f.lon) << name;
    // Degrees are stored as fractions, so the decimal value that was written does not come back
    // exactly.
    EXPECT_NEAR(*f.lat, peer["GPSLatitude"].get<double>(), 1e-6) << name;
    EXPECT_NEAR(*f.lon, peer["GPSLongitude"].get<double>(), 1e-6) << name;
    // Checks the sign by itself, so the test does not rest on the peer alone for a southern
    // latitude being negative.
    EXPECT_LT(*f.lat, 0) << name;
    const std::string head = read_bytes(p);
    EXPECT_EQ(metadata::read_exif_orientation(head), peer["Orientation"].get<int>()) << name;
  }
}

TEST(Interop, ExiftoolReadsOurSyntheticHeif) {
  // The HEIF container is built by hand in these tests; exiftool confirms it is read the same way.
  TempDir dir;
  // Big-endian, so that byte order is checked against the peer too.
  TiffBuilder t(false);
  t.ifd0 = {u16(0x0112, 3)};
  t.exif = {u16(0xA002, 640), u16(0xA003, 480), text(0x9003, "2020:02:29 23:59:58")};
  write_bytes(dir / "a.heic", heif_with_exif(t.build()));
  const json peer = exiftool_json({"-n", "-ExifImageWidth", "-ExifImageHeight", "-DateTimeOriginal", "-Orientation"},
                                  dir / "a.heic");
  const auto f = metadata::read_exif_fields(dir / "a.heic");
  EXPECT_EQ(peer["ExifImageWidth"], 640);
  EXPECT_EQ(peer["Orientation"], 3);
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  EXPECT_EQ(f.taken_at, "2020-02-29 23:59:58");
  EXPECT_EQ(metadata::read_exif_orientation(read_bytes(dir / "a.heic")), 3);
}

TEST(Interop, XmpAndIptcWrittenByExiftool) {
  TempDir dir;
  const auto p = base_image(dir, "a.jpg");
  // Some literals are split because a hex escape takes every hex digit that follows: "\xA9al"
  // would swallow the "a". Each repeated Keywords argument adds one more entry to the list.
  exiftool_write({"-XMP-xmp:Rating=4", "-XMP-xmp:Label=Red", "-XMP-GPano:ProjectionType=equirectangular",
                  "-IPTC:CodedCharacterSet=UTF8", "-IPTC:ObjectName=Sunset", "-IPTC:City=Montr\xC3\xA9" "al",
                  "-IPTC:Keywords=sea", "-IPTC:Keywords=\xC3\xA9t\xC3\xA9", "-IPTC:Caption-Abstract=Two\nlines",
                  "-IPTC:Province-State=Qu\xC3\xA9" "bec", "-IPTC:By-line=A. Photographer"},
                 p);
  const auto x = metadata::read_xmp_fields(p);
  EXPECT_EQ(x.rating, 4);
  EXPECT_EQ(x.label, "Red");
  EXPECT_TRUE(x.is_360);
  EXPECT_EQ(metadata::read_iptc(p), (json{{"title", "Sunset"},
                                          {"city",
                                           "Montr\xC3\xA9"
                                           "al"},
                                          {"keywords", {"sea", "\xC3\xA9t\xC3\xA9"}},
                                          {"caption", "Two\nlines"},
                                          {"province",
                                           "Qu\xC3\xA9"
                                           "bec"},
                                          {"byline", "A. Photographer"}}));

  // Without a UTF-8 character set exiftool stores Latin-1 bytes; they read back as the same text.
  const auto q = base_image(dir, "b.jpg");
  exiftool_write({"-IPTC:City=\xC3\x89vry", "-IPTC:Headline=Caf\xC3\xA9"}, q);
  // Proves that the file really holds the single byte 0xC9 for the accented capital. Without this
  // check the comparison below could pass on UTF-8 bytes and never exercise the conversion.
  EXPECT_NE(read_bytes(q).find("\xC9vry"), std::string::npos);
  EXPECT_EQ(metadata::read_iptc(q), (json{{"city", "\xC3\x89vry"}, {"headline", "Caf\xC3\xA9"}}));
}

TEST(Interop, ExiftoolReadsTheIptcWeWrite) {
  TempDir dir;
  const auto p = base_image(dir, "a.jpg");
  // Keep the peer's EXIF and XMP, which must survive our rewrite.
  exiftool_write({"-ExifIFD:ExifImageWidth=4000", "-XMP-xmp:Rating=3"}, p);
  json fields = json::object();
  // Every key starts with a text containing a two-byte character; the lines below replace the keys
  // that need a list, a date, a time or a long text.
  for (const auto& k : metadata::iptc_keys()) fields[std::string(k.key)] = "Value \xC3\xA9 " + std::string(k.key);
  fields["keywords"] = json::array({"one", "tw\xC3\xB6", "three"});
  fields["date_created"] = "20240115";
  fields["time_created"] = "103000+0100";
  fields["caption"] = std::string(2000, 'c');
  ASSERT_TRUE(metadata::write_iptc(p, fields).has_value());

  // Asked without -n, so dates and times arrive in exiftool's display layout and get their own
  // expectations below.
  const json peer = exiftool_json({"-IPTC:all"}, p);
  for (const auto& [ours, theirs] : kExiftoolIptcNames) EXPECT_EQ(peer[theirs], fields[ours]) << theirs;
  EXPECT_EQ(peer["DateCreated"], "2024:01:15");  // exiftool shows IIM dates and times in its own layout
  EXPECT_EQ(peer["TimeCreated"], "10:30:00+01:00");
  EXPECT_EQ(peer["CodedCharacterSet"], "UTF8");

  // Warning and Error appear in the output only when exiftool has something to report about the
  // file, so their absence means that it parsed our rewrite without complaint.
  const json rest = exiftool_json({"-n", "-ExifImageWidth", "-XMP:Rating", "-warning", "-error"}, p);
  EXPECT_EQ(rest["ExifImageWidth"], 4000);
  EXPECT_EQ(rest["Rating"], 3);
  EXPECT_FALSE(rest.contains("Warning")) << rest.dump();
  EXPECT_FALSE(rest.contains("Error")) << rest.dump();
  EXPECT_EQ(metadata::read_iptc(p), fields);
}

}  // namespace
}  // namespace ardeno
