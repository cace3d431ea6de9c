/*
 * Feeds hand-built EXIF blocks to the metadata readers and checks which fields come back.
 * TiffBuilder makes the block, a container helper wraps it, and the result goes to the readers as
 * bytes or as a file. One sample camera block serves as the sound reference: the container and
 * file tests expect all of it, and the damage tests spoil one part and check that the rest
 * survives. The table-driven tests build small blocks holding only the fields under test. Unusable
 * input must yield absent fields and orientation 1, not an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "metadata/exif_builder.hpp"
#include "metadata/metadata.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

using namespace ardeno::testing;

// A camera's block: SHORT width, LONG height, capture time and a position west of Greenwich.
TiffBuilder camera(bool le = true) {
  TiffBuilder t(le);
  t.ifd0 = {u16(0x0112, 6)};
  t.exif = {u16(0xA002, 4000), u32(0xA003, 3000), text(0x9003, "2021:07:04 18:30:05")};
  // 51 degrees 30 minutes north, and 0 degrees 7 minutes 39 seconds west. The seconds are stored
  // as 3900/100, so a reader that ignores denominators gets the longitude wrong.
  t.gps = {text(1, "N"), rationals(2, {{51, 1}, {30, 1}, {0, 1}}), text(3, "W"),
           rationals(4, {{0, 1}, {7, 1}, {3900, 100}})};
  return t;
}

void expect_camera(const metadata::ExifFields& f, const std::string& what) {
  EXPECT_EQ(f.width, 4000u) << what;
  EXPECT_EQ(f.height, 3000u) << what;
  EXPECT_EQ(f.taken_at, std::optional<std::string>("2021-07-04 18:30:05")) << what;
  // Stops this helper before the dereferences below when a coordinate is missing; the calling test
  // itself goes on.
  ASSERT_TRUE(f.lat && f.lon) << what;
  EXPECT_DOUBLE_EQ(*f.lat, 51.5) << what;
  EXPECT_DOUBLE_EQ(*f.lon, -(7.0 / 60 + 39.0 / 3600)) << what;
}

TEST(Exif, ReadsEveryContainer) {
  const std::string le = camera(true).build(), be = camera(false).build();
  // Both byte orders appear among the wrappers. The raw case appends 5000 unrelated bytes, which
  // must not disturb a block found at the start of the file.
  const std::pair<const char*, std::string> files[] = {
      {"jpeg little-endian", jpeg_with_exif(le)},
      {"jpeg big-endian", jpeg_with_exif(be)},
      {"bare tiff", le},
      {"tiff-based raw", be + std::string(5000, '\x55')},
      {"png eXIf", png_with_exif(le)},
      {"webp EXIF", webp_with_exif(be)},
      {"webp EXIF with identifier", webp_with_exif(std::string("Exif\0\0", 6) + le)},
      {"heif item in mdat", heif_with_exif(be)},
      {"heif item in idat", heif_with_exif(le, true)},
  };
  for (const auto& [what, bytes] : files) {
    expect_camera(metadata::exif_fields_from_bytes(bytes), what);
    EXPECT_EQ(metadata::read_exif_orientation(bytes), 6) << what;
  }
}

// A position is taken whole or not at all: latitude 95 also discards the valid longitude 1. Zero
// for both coordinates counts as no fix, but zero latitude with longitude 10 is a real place. S
// and W negate in either case, while missing or unknown references leave the value positive. For
// example, 20 degrees 0 minutes 36 seconds "w" is -(20 + 36/3600) = -20.01.
TEST(Exif, PositionSignAndRangeRules) {
  using R = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::string lat_ref;
    R lat;
    std::string lon_ref;
    R lon;
    std::optional<double> want_lat, want_lon;
  } cases[] = {
      {"zero fix", "N", {{0, 1}, {0, 1}, {0, 1}}, "E", {{0, 1}, {0, 1}, {0, 1}}, {}, {}},
      {"equator", "N", {{0, 1}, {0, 1}, {0, 1}}, "E", {{10, 1}, {0, 1}, {0, 1}}, 0.0, 10.0},
      {"zero denominator", "N", {{51, 0}, {0, 1}, {0, 1}}, "E", {{1, 1}, {0, 1}, {0, 1}}, {}, {}},
      {"zero over zero", "N", {{0, 0}, {0, 1}, {0, 1}}, "E", {{1, 1}, {0, 1}, {0, 1}}, {}, {}},
      {"latitude 95", "N", {{95, 1}, {0, 1}, {0, 1}}, "E", {{1, 1}, {0, 1}, {0, 1}}, {}, {}},
      {"longitude 181", "S", {{1, 1}, {0, 1}, {0, 1}}, "W", {{181, 1}, {0, 1}, {0, 1}}, {}, {}},
      {"bounds are inclusive", "S", {{90, 1}, {0, 1}, {0, 1}}, "W", {{180, 1}, {0, 1}, {0, 1}}, -90.0, -180.0},
      {"lower-case references", "s", {{10, 1}, {30, 1}, {0, 1}}, "w", {{20, 1}, {0, 1}, {36, 1}}, -10.5, -20.01},
      {"no references", "", {{10, 1}, {0, 1}, {0, 1}}, "", {{20, 1}, {0, 1}, {0, 1}}, 10.0, 20.0},
      {"unknown references", "X", {{10, 1}, {0, 1}, {0, 1}}, "Q", {{20, 1}, {0, 1}, {0, 1}}, 10.0, 20.0},
      {"two rationals only", "N", {{10, 1}, {0, 1}}, "E", {{20, 1}, {0, 1}, {0, 1}}, {}, {}},
  };
  for (const auto& c : cases) {
    TiffBuilder t;
    // An empty reference in the table means that the entry is left out of the GPS table, not that
    // an empty string is written.
    if (!c.lat_ref.empty()) t.gps.push_back(text(1, c.lat_ref));
    t.gps.push_back(rationals(2, c.lat));
    if (!c.lon_ref.empty()) t.gps.push_back(text(3, c.lon_ref));
    t.gps.push_back(rationals(4, c.lon));
    const auto f = metadata::exif_fields_from_bytes(jpeg_with_exif(t.build()));
    EXPECT_EQ(f.lat.has_value(), c.want_lat.has_value()) << c.what;
    EXPECT_EQ(f.lon.has_value(), c.want_lon.has_value()) << c.what;
    if (f.lat && c.want_lat) {
      EXPECT_NEAR(*f.lat, *c.want_lat, 1e-12) << c.what;
    }
    if (f.lon && c.want_lon) {
      EXPECT_NEAR(*f.lon, *c.want_lon, 1e-12) << c.what;
    }
  }
  // Coordinates stored as another type than RATIONAL give no position.
  TiffBuilder t;
  // The LONG latitude has the right count of three and plausible numbers, so its type alone must
  // rule it out.
  t.gps = {text(1, "N"), {2, kLong, 3, {10, 0, 0}, {}}, text(3, "E"), rationals(4, {{1, 1}, {0, 1}, {0, 1}})};
  EXPECT_FALSE(metadata::exif_fields_from_bytes(t.build()).lat.has_value());
}

// A width is read from BYTE, SHORT or LONG, taking the first value if there are several. A date
// needs at least 19 characters and is cut to 19; the characters at positions 4 and 7 become
// hyphens whatever they were, and the time part stays as written, so "2021/07/04 18.30.05" gives
// "2021-07-04 18.30.05".
TEST(Exif, SizeAndDateFieldRules) {
  struct Case {
    const char* what;
    std::vector<TiffEntry> exif;
    std::optional<std::uint32_t> width;
    std::optional<std::string> taken_at;
  } cases[] = {
      {"byte width", {{0xA002, kByte, 1, {200}, {}}}, 200u, {}},
      {"signed short is not taken", {{0xA002, kSShort, 1, {200}, {}}}, {}, {}},
      {"ascii is not taken", {text(0xA002, "4000")}, {}, {}},
      {"no values", {{0xA002, kShort, 0, {}, {}}}, {}, {}},
      {"first of several", {{0xA002, kLong, 2, {640, 480}, {}}}, 640u, {}},
      {"short date", {text(0x9003, "2021:07:04 18:30")}, {}, {}},
      {"long date is cut", {text(0x9003, "2021:07:04 18:30:05.123+02:00")}, {}, "2021-07-04 18:30:05"},
      {"already hyphenated", {text(0x9003, "2021-07-04 18:30:05")}, {}, "2021-07-04 18:30:05"},
      {"unknown date of blanks", {text(0x9003, "    :  :     :  :  ")}, {}, {}},
      {"other layout kept by position", {text(0x9003, "2021/07/04 18.30.05")}, {}, "2021-07-04 18.30.05"},
      {"date of the wrong type", {{0x9003, kLong, 1, {5}, {}}}, {}, {}},
  };
  for (const auto& c : cases) {
    TiffBuilder t;
    t.exif = c.exif;
    const auto f = metadata::exif_fields_from_bytes(jpeg_with_exif(t.build()));
    EXPECT_EQ(f.width, c.width) << c.what;
    EXPECT_EQ(f.taken_at, c.taken_at) << c.what;
  }
}

TEST(Exif, DamagedBlocksGiveWhatIsSound) {
  // The capture time's value points past the end: only it is lost.
  {
    TiffBuilder t = camera();
    // Index 2 is the capture time, after width and height in camera().
    t.exif[2].force_offset = 0x7FFFFFF0;
    const auto f = metadata::exif_fields_from_bytes(t.build());
    EXPECT_FALSE(f.taken_at.has_value());
    EXPECT_EQ(f.width, 4000u);
    EXPECT_TRUE(f.lat.has_value());
  }
  // A count so large that count * size overflows 32 bits.
  {
    TiffBuilder t = camera();
    // Index 1 is the latitude. At eight bytes a rational, 0x40000000 * 8 is 2^33, which is 0 in 32
    // bits, so a bounds test on the wrapped product would pass.
    t.gps[1].count = 0x40000000;
    const auto f = metadata::exif_fields_from_bytes(t.build());
    EXPECT_FALSE(f.lat.has_value());
    EXPECT_EQ(f.height, 3000u);
  }
  // The EXIF IFD pointer leads back to IFD0, the GPS pointer to itself's table: no loop, no values.
  {
    TiffBuilder t = camera();
    // Offset 8 is IFD0, which holds the orientation and the two pointers but no width. The GPS
    // table is still reached through its own pointer.
    t.exif_pointer = 8;
    const auto f = metadata::exif_fields_from_bytes(t.build());
    EXPECT_FALSE(f.width.has_value());
    EXPECT_TRUE(f.lat.has_value());
  }
  // An IFD that claims more entries than the block holds keeps the entries that are there.
  {
    TiffBuilder t;
    t.exif = {u16(0xA002, 4000), u16(0xA003, 3000)};
    std::string b = t.build();
    const std::size_t exif_table = 8 + 2 + 12 + 4;  // IFD0 holds only the EXIF pointer
    // The low byte of the little-endian entry count, so the table claims 255 entries instead of 2.
    b[exif_table] = '\xFF';
    // Keeps the count, the whole first entry and 5 of the 12 bytes of the second, so the width can
    // be read and the height cannot.
    b.resize(exif_table + 2 + 12 + 5);
    const auto f = metadata::exif_fields_from_bytes(b);
    EXPECT_EQ(f.width, 4000u);
    EXPECT_FALSE(f.height.has_value());
  }
  // Values of the thumbnail image (IFD1) never count.
  {
    TiffBuilder t;
    t.ifd0 = {u16(0x0100, 10)};
    // build() fills in pointers only in IFD0, so this one keeps the value 8. The width of 10 under
    // tag 0x0100 in IFD0 must not be reported either.
    t.ifd1 = {u32(0x8769, 8), u16(0xA002, 160)};
    EXPECT_FALSE(metadata::exif_fields_from_bytes(t.build()).width.has_value());
  }
  // IFD0 out of bounds, a truncated header, an unknown container: all absent.
  std::string far = camera().build();
  // Turns the little-endian IFD0 offset from 8 into 0xFFFF, far beyond the end of this small
  // block.
  far[4] = '\xFF';
  far[5] = '\xFF';
  for (const std::string& bytes : {far, std::string("II*\0\x08", 5), std::string("%PDF-1.7\n"), std::string()}) {
    const auto f = metadata::exif_fields_from_bytes(bytes);
    EXPECT_FALSE(f.width || f.height || f.taken_at || f.lat || f.lon);
    EXPECT_EQ(metadata::read_exif_orientation(bytes), 1);
  }
}

TEST(Exif, OrientationFromTheHead) {
  for (std::uint32_t v : {1u, 3u, 6u, 8u, 0u, 9u}) {
    TiffBuilder t;
    t.ifd0 = {u16(0x0112, v)};
    const std::string jpeg = jpeg_with_exif(t.build());
    // Only 1 to 8 are valid orientations; 0 and 9 must fall back to 1.
    const int want = v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    EXPECT_EQ(metadata::read_exif_orientation(jpeg), want) << v;
    const std::vector<std::uint8_t> bytes(jpeg.begin(), jpeg.end());
    EXPECT_EQ(metadata::read_exif_orientation(std::span<const std::uint8_t>(bytes)), want) << v;
  }
  const std::string jpeg = jpeg_with_exif(camera().build());
  // 12 bytes precede the TIFF block, so the orientation entry, at bytes 22 to 33, is inside these
  // 40. The result is still 1, because the segment as a whole is incomplete.
  EXPECT_EQ(metadata::read_exif_orientation(jpeg.substr(0, 40)), 1);  // the head ends inside the APP1 segment
  // The empty builder yields only the 8-byte header, so there is no IFD0 to read.
  EXPECT_EQ(metadata::read_exif_orientation(jpeg_with_exif(TiffBuilder().build())), 1);
}

TEST(Exif, ReadsFilesAndNeverBlocks) {
  TempDir dir;
  write_bytes(dir / "a.jpg", jpeg_with_exif(camera().build()) + std::string(300000, '\x11'));
  expect_camera(metadata::read_exif_fields(dir / "a.jpg"), "file");
  write_bytes(dir / "b.heic", heif_with_exif(camera().build()));
  expect_camera(metadata::read_exif_fields(dir / "b.heic"), "heic file");
  // Opening a FIFO for plain blocking reading waits for a writer, and none ever comes here. A
  // reader that did so would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "c.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(metadata::read_exif_fields(dir / "c.jpg").width.has_value());
  EXPECT_FALSE(metadata::read_exif_fields(dir / "missing.jpg").width.has_value());
}

}  // namespace
}  // namespace ardeno
