// Multi-picture JPEGs (stereo pairs from Pillow's MPO writer, gain-map files built from two JPEGs and
// an index) keep every picture through our IPTC writer: Pillow and exiftool still find the second one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metadata/metadata.hpp"
#include "metadata/multi_picture.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using namespace ardeno::testing;
using nlohmann::json;

// The multi-picture index as the file holds it: where its TIFF header starts, and each picture's
// entry as (length, offset from that header).
struct MpIndex {
  std::size_t tiff = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pictures;
};

MpIndex read_mp_index(const std::string& f) {
  MpIndex out;
  const auto at = f.find(std::string("MPF\0", 4));
  if (at == std::string::npos) return out;
  out.tiff = at + 4;
  const bool little = f[out.tiff] == 'I';
  const auto num = [&](std::size_t pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
      v |= std::uint32_t{static_cast<unsigned char>(f.at(pos + static_cast<std::size_t>(i)))} << (8 * (little ? i : n - 1 - i));
    return v;
  };
  const std::size_t ifd = out.tiff + num(out.tiff + 4, 4);
  for (std::uint32_t i = 0, count = num(ifd, 2); i < count; ++i) {
    const std::size_t e = ifd + 2 + i * 12;
    if (num(e, 2) != 0xB002) continue;
    for (std::size_t k = 0; k < num(e + 4, 4); k += 16) {
      const std::size_t entry = out.tiff + num(e + 8, 4) + k;
      out.pictures.emplace_back(num(entry + 4, 4), num(entry + 8, 4));
    }
  }
  return out;
}

// The length of the file's first picture: its segments, then its coded data up to the end marker.
std::size_t first_picture_length(const std::string& f) {
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && static_cast<unsigned char>(f[pos + 1]) != 0xDA)
    pos += 2 + ((std::size_t{static_cast<unsigned char>(f[pos + 2])} << 8) | static_cast<unsigned char>(f[pos + 3]));
  for (; pos + 1 < f.size(); ++pos)
    if (static_cast<unsigned char>(f[pos]) == 0xFF && static_cast<unsigned char>(f[pos + 1]) == 0xD9) return pos + 2;
  return 0;
}

TEST(MultiPicture, EveryPictureSurvivesTheWriteBack) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* first_size;
    int first[3];
    const char* second_size;
    int second[3];
  } cases[] = {
      {"pair.jpg", pillow_mpo(dir), "64x48", {200, 20, 20}, "64x48", {20, 20, 200}},
      {"gainmap.jpg", gain_map_file(), "64x48", {0, 180, 0}, "64x48", {90, 90, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    write_bytes(p, c.bytes);
    ASSERT_EQ(pillow_pictures(p).size(), 2u) << "the file as made holds two pictures";
    // Twice: the second write replaces the first one's block, which sits before the index.
    for (const json& fields : {json{{"city", "Paris"}, {"keywords", {"a", "b"}}}, json{{"headline", "Again"}}}) {
      ASSERT_TRUE(metadata::write_iptc(p, fields)) << fields.dump();
      EXPECT_EQ(metadata::read_iptc(p), fields);
      const auto pictures = pillow_pictures(p);
      ASSERT_EQ(pictures.size(), 2u);
      EXPECT_TRUE(near(pictures[0], c.first_size, c.first[0], c.first[1], c.first[2])) << pictures[0];
      EXPECT_TRUE(near(pictures[1], c.second_size, c.second[0], c.second[1], c.second[2])) << pictures[1];
      const media::Size second = exiftool_second_picture(p);
      EXPECT_EQ(std::to_string(second.width) + "x" + std::to_string(second.height), c.second_size);

      // The index says how long the first picture is now and where the second one starts: readers
      // that take the second picture from the offset alone cannot see a wrong length.
      const std::string out = read_bytes(p), seg = *metadata::build_iptc_segment(fields);
      const MpIndex index = read_mp_index(out);
      ASSERT_EQ(index.pictures.size(), 2u);
      EXPECT_EQ(index.pictures[0].first, first_picture_length(out));
      EXPECT_EQ(index.tiff + index.pictures[1].second, first_picture_length(out));

      // Apart from the new segment and the first picture's length in the index, nothing moved.
      const auto at = out.find(seg);
      ASSERT_NE(at, std::string::npos);
      const std::string rest = out.substr(0, at) + out.substr(at + seg.size());
      ASSERT_EQ(rest.size(), c.bytes.size());
      const auto index_at = c.bytes.find(std::string("MPF\0", 4));
      ASSERT_LT(at, index_at) << "the block goes before the index";
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == c.bytes[i]) continue;
        EXPECT_TRUE(i > index_at && i < index_at + 200) << "byte " << i << " changed";
      }
    }
  }
}

TEST(MultiPicture, AHeaderStampedAloneMatchesTheWholeFile) {
  // Ingest stamps only the first picture's header and copies the rest after it: the index must
  // come out the same as when the whole file is rewritten.
  const std::string f = gain_map_file();
  const auto sos = f.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  const json fields{{"credit", "Agency"}};
  auto whole = metadata::jpeg_with_iptc(f, fields, "x.jpg");
  auto head = metadata::jpeg_with_iptc(f.substr(0, sos + 4), fields, "x.jpg");
  ASSERT_TRUE(whole && head);
  EXPECT_EQ(*head + f.substr(sos + 4), *whole);
  // A block another writer put after the index, with the offsets counting it, is dropped: the
  // offsets follow.
  const std::string with_old =
      gain_map_file(segment(0xED, std::string("Photoshop 3.0\0", 14) + "8BIM" + std::string("\x04\x04\0\0\0\0\0\0", 8)));
  TempDir dir;
  write_bytes(dir / "old.jpg", with_old);
  ASSERT_TRUE(metadata::write_iptc(dir / "old.jpg", fields));
  EXPECT_EQ(exiftool_second_picture(dir / "old.jpg"), (media::Size{64, 48}));
  const std::string out = read_bytes(dir / "old.jpg");
  const MpIndex index = read_mp_index(out);
  ASSERT_EQ(index.pictures.size(), 2u);
  EXPECT_EQ(index.pictures[0].first, first_picture_length(out));
  EXPECT_EQ(index.tiff + index.pictures[1].second, first_picture_length(out));
  const auto pictures = pillow_pictures(dir / "old.jpg");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_TRUE(near(pictures[1], "64x48", 90, 90, 90)) << pictures[1];
}

}  // namespace
}  // namespace ardeno
