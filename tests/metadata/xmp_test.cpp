/*
 * Feeds hand-written XMP text to the metadata parser and checks the rating, label and 360-degree
 * flag it returns. Two tests pass bare packets straight to the parser, so they pin down the text
 * matching alone. The other two wrap packets in JPEG segments, first in memory to check which
 * packet is picked, then as files on disk. The case tables name the packet or case in each failed
 * expectation, and a failing row does not stop the later ones.
 */
#include <gtest/gtest.h>

#include "metadata/exif_builder.hpp"
#include "metadata/metadata.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

using namespace ardeno::testing;

// The explicit length of 29 keeps the closing zero byte, which is part of the identifier and would
// be lost if the literal were read as a C string.
const std::string kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);

std::string jpeg_with_xmp(const std::string& packet) { return kSoi + segment(0xE1, kXmpId + packet) + kDqt + kScan; }

// An attribute that is present settles the result even when its value is unusable: the empty one
// beside an element holding 2 gives no rating. Numbers outside 0 to 5 are clamped, so 9 becomes 5
// and the lowest 64-bit integer becomes 0, but twenty nines overflow and give nothing.
TEST(Xmp, RatingTakesTheAttributeFirstAndClamps) {
  struct Case {
    std::string packet;
    // Empty means no usable rating, which is distinct from the 0 that -1 clamps to.
    std::optional<std::int64_t> rating;
  } cases[] = {
      {R"(<rdf:Description xmp:Rating="4"/>)", 4},
      {R"(<rdf:Description xmp:Rating="9"/>)", 5},
      {R"(<rdf:Description xmp:Rating="-1"/>)", 0},
      {R"(<rdf:Description xmp:Rating=" 3 "/>)", 3},
      {"<x xmp:Rating=\"\xE2\x80\x83" "2\n\"/>", 2},  // Unicode white space is trimmed too
      {R"(<rdf:Description xmp:Rating="+2"/>)", 2},
      {R"(<rdf:Description xmp:Rating="3.5"/>)", {}},
      {R"(<rdf:Description xmp:Rating="-"/>)", {}},
      {R"(<rdf:Description xmp:Rating="+-2"/>)", {}},
      {R"(<rdf:Description xmp:Rating="99999999999999999999"/>)", {}},
      {R"(<rdf:Description xmp:Rating="-9223372036854775808"/>)", 0},
      {R"(<rdf:Description xmp:Rating=""><xmp:Rating>2</xmp:Rating></rdf:Description>)", {}},
      {R"(<rdf:Description><xmp:Rating>2</xmp:Rating></rdf:Description>)", 2},
      {R"(<rdf:Description><xmp:Rating rdf:datatype="int">2</xmp:Rating></rdf:Description>)", {}},
      {R"(<rdf:Description xmp:Rating = "4"/>)", {}},
      {R"(<rdf:Description xmp:Rating='4'/>)", {}},
      {R"(<rdf:Description xap:Rating="4"/>)", {}},
      {R"(<rdf:Description xmp:Rating="4/>)", {}},
      {R"(<rdf:Description><xmp:Rating>2</rdf:Description>)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::parse_xmp_packet(c.packet).rating, c.rating) << c.packet;
}

// Labels are trimmed but entities stay undecoded. The panorama flag needs both the property name
// and the word "equirectangular", in any letter case, yet the word may sit in another attribute,
// as the cylindrical row with a description shows.
TEST(Xmp, LabelAndPanorama) {
  struct Case {
    std::string packet;
    std::optional<std::string> label;
    bool is_360;
  } cases[] = {
      {R"(<d xmp:Label="Red"/>)", "Red", false},
      {R"(<d xmp:Label="  Red  "/>)", "Red", false},
      {R"(<d xmp:Label="   "/>)", {}, false},
      {R"(<d xmp:Label = "Red"/>)", {}, false},
      {R"(<d xmp:Label="Tom &amp; Jerry"/>)", "Tom &amp; Jerry", false},
      {R"(<d><xmp:Label>Blue</xmp:Label></d>)", "Blue", false},
      {R"(<d GPano:ProjectionType="equirectangular"/>)", {}, true},
      {R"(<d GPANO:PROJECTIONTYPE="EquiRectangular"/>)", {}, true},
      {R"(<d GPano:ProjectionType="cylindrical" dc:description="not equirectangular"/>)", {}, true},
      {R"(<d GPano:ProjectionType="cylindrical"/>)", {}, false},
      {R"(<d dc:description="equirectangular"/>)", {}, false},
  };
  for (const auto& c : cases) {
    const auto f = metadata::parse_xmp_packet(c.packet);
    EXPECT_EQ(f.label, c.label) << c.packet;
    EXPECT_EQ(f.is_360, c.is_360) << c.packet;
  }
  // One invalid byte anywhere gives the defaults.
  const auto bad = metadata::parse_xmp_packet(
      "<d xmp:Rating=\"4\" xmp:Label=\"Red\" GPano:ProjectionType=\"equirectangular\"/>\xFF");
  // Without the trailing 0xFF, which UTF-8 never allows, this packet would fill all three fields.
  EXPECT_FALSE(bad.rating || bad.label || bad.is_360);
}

// The FF D0 marker carries no length, so the walk must step over just two bytes; taking the next
// FF E1 as a length would skip 65505 bytes and miss the packet. A length counts its own two bytes,
// hence the limit of 2.
TEST(Xmp, OnlyTheFirstPacketOfAJpegBeforeTheScan) {
  const std::string packet = R"(<d xmp:Rating="4" xmp:Label="Red"/>)";
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::int64_t> rating;
  } cases[] = {
      {"after other segments", kSoi + segment(0xE0, "JFIF") + segment(0xE1, std::string("Exif\0\0", 6)) +
                                   std::string("\xFF\xD0", 2) + segment(0xE1, kXmpId + packet) + kDqt + kScan, 4},
      {"first packet wins", kSoi + segment(0xE1, kXmpId + R"(<d xmp:Rating="2"/>)") + segment(0xE1, kXmpId + packet) + kScan, 2},
      {"after the start of scan", kSoi + kDqt + kScan + segment(0xE1, kXmpId + packet), {}},
      {"behind a segment running past the end", kSoi + std::string("\xFF\xE2\x7F\xFF", 4) + segment(0xE1, kXmpId + packet), {}},
      {"identifier alone", kSoi + segment(0xE1, kXmpId) + segment(0xE1, kXmpId + packet) + kScan, 4},
      {"length below 2", kSoi + std::string("\xFF\xE0\x00\x01", 4) + segment(0xE1, kXmpId + packet), {}},
      {"not a JPEG", "\x89PNG" + segment(0xE1, kXmpId + packet), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::xmp_fields_from_jpeg(c.file).rating, c.rating) << c.what;
}

TEST(Xmp, ReadsFiles) {
  TempDir dir;
  const std::string packet = R"(<d xmp:Rating="5" GPano:ProjectionType="equirectangular"/>)";
  // A long scan after the header: the reader stops at its start.
  write_bytes(dir / "a.jpg", jpeg_with_xmp(packet) + std::string(500000, '\x22'));
  const auto f = metadata::read_xmp_fields(dir / "a.jpg");
  EXPECT_EQ(f.rating, 5);
  EXPECT_TRUE(f.is_360);
  // The same bytes in a file that is not a JPEG give the defaults.
  write_bytes(dir / "a.png", "\x89PNG" + jpeg_with_xmp(packet));
  EXPECT_FALSE(metadata::read_xmp_fields(dir / "a.png").rating.has_value());
  // This file was never created: a failed read gives an empty rating, not an exception.
  EXPECT_FALSE(metadata::read_xmp_fields(dir / "none.jpg").rating.has_value());
}

}  // namespace
}  // namespace ardeno
