// Multi-picture JPEGs (stereo pairs from Pillow's MPO writer, gain-map files built from two JPEGs and
// an index) keep every picture through our IPTC writer: Pillow and exiftool still find the second one.
#include <gtest/gtest.h>

#include "media/image.hpp"
#include "metadata/exif_builder.hpp"
#include "metadata/metadata.hpp"
#include "metadata/tool_run.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using namespace ardeno::testing;
using nlohmann::json;

// Debian's Python, where python3-pil is installed.
constexpr const char* kPython = "/usr/bin/python3";

// A stereo pair as Pillow saves it: a red 64x48 picture, then a blue one of the same size (Pillow
// reads every picture at the first one's size).
std::string pillow_mpo(const TempDir& dir) {
  const fs::path p = dir / "pair.mpo";
  const auto r = run_tool({kPython, "-c",
                           "import sys\n"
                           "from PIL import Image\n"
                           "a = Image.new('RGB', (64, 48), (200, 20, 20))\n"
                           "b = Image.new('RGB', (64, 48), (20, 20, 200))\n"
                           "a.save(sys.argv[1], 'MPO', save_all=True, append_images=[b])\n",
                           p.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  return read_bytes(p);
}

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A gain-map file as phones write it: the picture, an index in APP2 after its EXIF, and the gain
// map appended after the picture's end; `after_index` is one more segment after the index, counted
// in its offsets.
std::string gain_map_file(const std::string& after_index = "") {
  media::Image main{64, 48, {}}, gain{64, 48, {}};
  main.rgb.assign(std::size_t(64) * 48 * 3, 0);
  for (std::size_t i = 0; i < main.rgb.size(); i += 3) main.rgb[i + 1] = 180;  // green
  gain.rgb.assign(std::size_t(64) * 48 * 3, 90);                                  // grey
  const std::string a = *media::encode_jpeg(main, 90), b = *media::encode_jpeg(gain, 90);
  TiffBuilder tiff;
  tiff.ifd0 = {u16(0x0112, 1)};
  const std::string exif = segment(0xE1, std::string("Exif\0\0", 6) + tiff.build());
  // Big-endian index: version, two pictures, and the two 16-byte entries right after the table.
  auto index = [&](std::uint32_t first_size, std::uint32_t second_offset) {
    std::string t = std::string("MM\0*", 4) + be32(8) + std::string("\x00\x03", 2);
    t += std::string("\xB0\x00\x00\x07", 4) + be32(4) + "0100";
    t += std::string("\xB0\x01\x00\x04", 4) + be32(1) + be32(2);
    t += std::string("\xB0\x02\x00\x07", 4) + be32(32) + be32(8 + 2 + 3 * 12 + 4);
    t += be32(0);  // no further table
    t += be32(0x00030000) + be32(first_size) + be32(0) + std::string(4, '\0');
    t += be32(0) + be32(static_cast<std::uint32_t>(b.size())) + be32(second_offset) + std::string(4, '\0');
    return segment(0xE2, std::string("MPF\0", 4) + t);
  };
  const std::size_t first = a.size() + exif.size() + index(0, 0).size() + after_index.size();
  const std::size_t header = 2 + exif.size() + 4 + 4;  // after SOI, EXIF, the marker, length and "MPF\0"
  return a.substr(0, 2) + exif + index(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first - header)) +
         after_index + a.substr(2) + b;
}

// Each picture Pillow finds, as "WxH r,g,b" of its middle pixel.
std::vector<std::string> pillow_pictures(const fs::path& p) {
  const auto r = run_tool({kPython, "-c",
                           "import sys\n"
                           "from PIL import Image\n"
                           "im = Image.open(sys.argv[1])\n"
                           "for i in range(getattr(im, 'n_frames', 1)):\n"
                           "    im.seek(i)\n"
                           "    px = im.convert('RGB').getpixel((im.width // 2, im.height // 2))\n"
                           "    print('%dx%d %d,%d,%d' % ((im.width, im.height) + px))\n",
                           p.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < r.out.size()) {
    const auto nl = r.out.find('\n', at);
    out.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return out;
}

// The second picture as exiftool extracts it, decoded by our decoder.
media::Size exiftool_second_picture(const fs::path& p) {
  const auto r = run_tool({"exiftool", "-b", "-MPImage2", p.string()});
  EXPECT_EQ(r.status, 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(r.out.data());
  auto d = media::decode_image({bytes, r.out.size()}, media::ImageFormat::Jpeg);
  if (!d) {
    ADD_FAILURE() << p << ": " << d.error();
    return {};
  }
  return d->size;
}

// The colour close enough to the one made: JPEG moves each channel by a few steps.
bool near(const std::string& seen, const std::string& size, int r, int g, int b) {
  int sr = 0, sg = 0, sb = 0;
  char dims[32] = {};
  if (std::sscanf(seen.c_str(), "%31s %d,%d,%d", dims, &sr, &sg, &sb) != 4) return false;
  return dims == size && std::abs(sr - r) < 8 && std::abs(sg - g) < 8 && std::abs(sb - b) < 8;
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

      // Apart from the new segment and the first picture's length in the index, nothing moved.
      const std::string out = read_bytes(p), seg = *metadata::build_iptc_segment(fields);
      const auto at = out.find(seg);
      ASSERT_NE(at, std::string::npos);
      const std::string rest = out.substr(0, at) + out.substr(at + seg.size());
      ASSERT_EQ(rest.size(), c.bytes.size());
      const auto index_at = c.bytes.find(std::string("MPF\0", 4));
      ASSERT_LT(at, index_at) << "the block goes before the index";
      for (std::size_t i = 0; i < rest.size(); ++i)
        if (rest[i] != c.bytes[i]) EXPECT_TRUE(i > index_at && i < index_at + 200) << "byte " << i << " changed";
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
  const auto pictures = pillow_pictures(dir / "old.jpg");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_TRUE(near(pictures[1], "64x48", 90, 90, 90)) << pictures[1];
}

}  // namespace
}  // namespace ardeno
