// Test helpers: multi-picture JPEGs made at test time (Pillow's MPO writer, and gain-map files built
// from two JPEGs and an index), and what Pillow and exiftool find in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/image.hpp"
#include "metadata/exif_builder.hpp"
#include "metadata/tool_run.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::testing {

// Debian's Python, where python3-pil is installed.
constexpr const char* kPython = "/usr/bin/python3";

// A stereo pair as Pillow saves it: a red 64x48 picture, then a blue one of the same size (Pillow
// reads every picture at the first one's size).
inline std::string pillow_mpo(const TempDir& dir) {
  const std::filesystem::path p = dir / "pair.mpo";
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

inline std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A gain-map file as phones write it: the picture, an index in APP2 after its EXIF, and the gain
// map appended after the picture's end; `after_index` is one more segment after the index, counted
// in its offsets.
inline std::string gain_map_file(const std::string& after_index = "") {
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
inline std::vector<std::string> pillow_pictures(const std::filesystem::path& p) {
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
inline media::Size exiftool_second_picture(const std::filesystem::path& p) {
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
inline bool near(const std::string& seen, const std::string& size, int r, int g, int b) {
  int sr = 0, sg = 0, sb = 0;
  char dims[32] = {};
  if (std::sscanf(seen.c_str(), "%31s %d,%d,%d", dims, &sr, &sg, &sb) != 4) return false;
  return dims == size && std::abs(sr - r) < 8 && std::abs(sg - g) < 8 && std::abs(sb - b) < 8;
}

}  // namespace ardeno::testing
