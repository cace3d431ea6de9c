#include "media/image.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <random>

#include "common/files.hpp"
#include "media/media_fixtures.hpp"
#include "metadata/tool_run.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::media {
namespace {

using testing::compare;
using testing::gradient_image;
using testing::jpeg_of;
using testing::png_written;
using testing::span_of;

TEST(ImageFit, SizeTable) {
  struct Case {
    Size src;
    std::uint32_t box;
    Size want;
  };
  const Case cases[] = {
      {{4000, 3000}, 320, {320, 240}}, {{3000, 4000}, 320, {240, 320}}, {{100, 50}, 320, {320, 160}},
      {{1, 1000}, 320, {1, 320}},      {{1000, 1}, 320, {320, 1}},      {{320, 320}, 320, {320, 320}},
      {{10, 10}, 320, {320, 320}},     {{333, 1000}, 320, {107, 320}},  // 106.56 rounds up
      {{1000, 3}, 320, {320, 1}},      // 0.96 rounds to 1
      {{100, 50}, 260, {260, 130}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.src, c.box), c.want) << c.src.width << "x" << c.src.height << " in " << c.box;
  }
  // Orientations 5 to 8 stand the picture on its side before fitting.
  EXPECT_EQ(fit_within(oriented_size({4000, 3000}, 6), 320), (Size{240, 320}));
  EXPECT_EQ(fit_within(oriented_size({4000, 3000}, 3), 320), (Size{320, 240}));
}

TEST(BoxSampler, AveragesBlocksAndBlendsWhenEnlarging) {
  Image src;
  src.width = 4;
  src.height = 1;
  src.rgb = {0, 0, 0, 100, 100, 100, 200, 200, 200, 255, 255, 255};
  Image half = box_resample(src, 2, 1);
  EXPECT_EQ((std::vector<unsigned char>{50, 50, 50, 228, 228, 228}), half.rgb);  // (200+255)/2 = 227.5

  // Enlarging two pixels to five: whole pixels where a block exists, linear blends between.
  Image two;
  two.width = 2;
  two.height = 1;
  two.rgb = {0, 0, 0, 200, 200, 200};
  Image five = box_resample(two, 5, 1);
  std::vector<int> reds;
  for (std::size_t i = 0; i < five.rgb.size(); i += 3) reds.push_back(five.rgb[i]);
  // Positions 0, 0.4, 0.8, 1.2, 1.6: blocks [0,1), empty, [1,2), empty, empty.
  EXPECT_EQ((std::vector<int>{0, 80, 200, 200, 200}), reds);

  // A single pixel fills any size.
  Image one = testing::solid_image(1, 1, 10, 20, 30);
  Image big = box_resample(one, 7, 3);
  for (std::size_t i = 0; i < big.rgb.size(); i += 3) {
    ASSERT_EQ(big.rgb[i], 10);
    ASSERT_EQ(big.rgb[i + 2], 30);
  }
}

TEST(JpegDecode, DctScalingKeepsTwiceTheTargetAndMatchesAFullDecode) {
  const std::string jpeg = jpeg_of(gradient_image(2000, 1500));
  struct Case {
    Size target;
    std::uint32_t want_w;
  };
  // 2000 / 8 = 250 < 640, 2000 / 4 = 500 < 640, 2000 / 2 = 1000 >= 640: half scale for 320 x 240.
  const Case cases[] = {{{320, 240}, 1000}, {{100, 75}, 250}, {{200, 150}, 500}, {{1200, 900}, 2000}};
  auto full = decode_image(span_of(jpeg), ImageFormat::Jpeg);
  ASSERT_TRUE(full) << full.error();
  for (const auto& c : cases) {
    auto scaled = decode_image(span_of(jpeg), ImageFormat::Jpeg, c.target);
    ASSERT_TRUE(scaled) << scaled.error();
    EXPECT_EQ(scaled->pixels.width, c.want_w);
    EXPECT_EQ(scaled->size, (Size{2000, 1500}));  // the header's size, whatever the scale
    const Image ours = box_resample(scaled->pixels, c.target.width, c.target.height);
    const Image reference = box_resample(full->pixels, c.target.width, c.target.height);
    const auto d = compare(ours, reference);
    EXPECT_LT(d.mean, 1.5) << c.target.width;
    EXPECT_LE(d.max, 12) << c.target.width;
  }
}

// Edges, fine noise and a gradient, so upsampling or IDCT differences between two decoders show.
Image structured_image(std::uint32_t w, std::uint32_t h) {
  Image img = gradient_image(w, h);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = img.row(y) + x * 3;
      if ((x / 13 + y / 9) % 5 == 0) p[0] = p[1] = p[2] = (x % 3) ? 10 : 245;  // text-like strokes
      p[1] = static_cast<unsigned char>(std::clamp<int>(p[1] + static_cast<int>(rng() % 41) - 20, 0, 255));
    }
  return img;
}

// What TurboJPEG's own decode gives at scale 1/den, as the reference for ours.
std::vector<unsigned char> turbojpeg_pixels(const std::string& jpeg, int den, int* w, int* h) {
  tjhandle t = tjInitDecompress();
  int sub = 0, cs = 0;
  tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), w, h, &sub, &cs);
  *w = (*w + den - 1) / den;
  *h = (*h + den - 1) / den;
  std::vector<unsigned char> px(std::size_t(*w) * *h * 3);
  // A truncated file answers -1 with a warning and still fills the picture.
  (void)tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), *w, 0, *h,
                      TJPF_RGB, 0);
  tjDestroy(t);
  return px;
}

std::string tj_encode(const Image& img, int subsamp, int flags, int quality = 98) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> grey;
  int rc = 0;
  if (subsamp == TJSAMP_GRAY) {
    rc = tjCompress2(t, img.rgb.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGB, &out,
                     &size, TJSAMP_GRAY, quality, flags);
  } else {
    rc = tjCompress2(t, img.rgb.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGB, &out,
                     &size, subsamp, quality, flags);
  }
  std::string bytes = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(t);
  return bytes;
}

TEST(JpegDecode, FromMemoryAndFromAFileItIsTurboJpegsOwnPicture) {
  // Odd sizes (partial blocks at the edges) and files several times the file source's read block.
  const Image src = structured_image(1003, 701);
  struct Case {
    const char* name;
    std::string jpeg;
  };
  std::vector<Case> cases = {
      {"4:2:0", tj_encode(src, TJSAMP_420, 0)},
      {"4:2:2", tj_encode(src, TJSAMP_422, 0)},
      {"4:4:4", tj_encode(src, TJSAMP_444, 0)},
      {"4:4:0", tj_encode(src, TJSAMP_440, 0)},
      {"grey", tj_encode(src, TJSAMP_GRAY, 0)},
      {"progressive 4:2:0", tj_encode(src, TJSAMP_420, TJFLAG_PROGRESSIVE)},
  };
  const std::string whole = cases[0].jpeg;
  cases.push_back({"truncated 4:2:0", whole.substr(0, whole.size() * 2 / 3)});
  ASSERT_GT(whole.size(), std::size_t(2 * 256) << 10);  // more than two of the file source's read blocks
  testing::TempDir dir;
  // Hints that pick the scales 1/8, 1/4, 1/2 and 1.
  const std::pair<Size, int> scales[] = {{{60, 40}, 8}, {{120, 80}, 4}, {{250, 170}, 2}, {{600, 400}, 1}};
  for (const Case& c : cases) {
    ASSERT_FALSE(c.jpeg.empty()) << c.name;
    const auto file = dir / (std::string(c.name) + ".jpg");
    testing::write_bytes(file, c.jpeg);
    for (const auto& [hint, den] : scales) {
      int w = 0, h = 0;
      const std::vector<unsigned char> want = turbojpeg_pixels(c.jpeg, den, &w, &h);
      auto mem = decode_image(span_of(c.jpeg), ImageFormat::Jpeg, hint);
      ASSERT_TRUE(mem) << c.name << ": " << mem.error();
      EXPECT_EQ(mem->size, (Size{1003, 701})) << c.name;
      ASSERT_EQ(mem->pixels.width, static_cast<std::uint32_t>(w)) << c.name << " 1/" << den;
      EXPECT_TRUE(mem->pixels.rgb == want) << c.name << " from memory at 1/" << den;

      auto fd = open_regular(file);
      ASSERT_TRUE(fd) << fd.error();
      Image from_file;
      Size declared;
      auto got = decode_jpeg_file_into(
          *fd,
          [&](Size s) -> std::optional<Size> {
            declared = s;
            return hint;
          },
          from_file);
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(declared, (Size{1003, 701})) << c.name;
      EXPECT_EQ(*got, (Size{1003, 701})) << c.name;
      EXPECT_TRUE(from_file.rgb == want) << c.name << " from a file at 1/" << den;
    }
  }

  // A covering decode (the site's) gives the same picture row by row from its file as from memory,
  // at eighths 1/8, 3/8 and whole; the plan sees the header before anything is decoded.
  const Size covering[] = {{126, 88}, {377, 263}, {1003, 701}};
  for (const Case& c : cases) {
    const auto file = dir / (std::string(c.name) + ".jpg");
    for (const Size at_least : covering) {
      auto mem = decode_image_covering(span_of(c.jpeg), ImageFormat::Jpeg, at_least);
      ASSERT_TRUE(mem) << c.name << ": " << mem.error();
      auto fd = open_regular(file);
      ASSERT_TRUE(fd) << fd.error();
      auto header = read_jpeg_file_header(*fd);
      ASSERT_TRUE(header) << c.name;
      fd = open_regular(file);
      ASSERT_TRUE(fd) << fd.error();
      std::optional<JpegHeader> planned;
      Image rows;
      std::uint32_t next_row = 0;
      auto got = decode_jpeg_file_rows(
          *fd,
          [&](const JpegHeader& h) -> Result<Size> {
            planned = h;
            return at_least;
          },
          [&](Size s) {
            rows.width = s.width;
            rows.height = s.height;
            rows.rgb.resize(std::size_t(s.width) * s.height * 3);
          },
          [&](const PixelRun& run) {
            EXPECT_EQ(run.y, next_row++) << c.name;
            EXPECT_EQ(run.count, rows.width) << c.name;
            place(rows, run);
          });
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      ASSERT_TRUE(planned) << c.name;
      EXPECT_EQ(planned->size, header->size) << c.name;
      EXPECT_EQ(planned->whole_picture_bytes, header->whole_picture_bytes) << c.name;
      EXPECT_EQ(*got, mem->size) << c.name;
      EXPECT_EQ(next_row, mem->pixels.height) << c.name;
      EXPECT_EQ((Size{rows.width, rows.height}), (Size{mem->pixels.width, mem->pixels.height})) << c.name;
      EXPECT_TRUE(rows.rgb == mem->pixels.rgb) << c.name << " covering " << at_least.width;
    }
  }
  {
    // A plan that refuses ends the decode with its own text, before any row.
    auto fd = open_regular(dir / "4:2:0.jpg");
    ASSERT_TRUE(fd);
    bool started = false;
    auto refused = decode_jpeg_file_rows(
        *fd, [](const JpegHeader&) -> Result<Size> { return fail("too big here"); }, [&](Size) { started = true; },
        [&](const PixelRun&) { started = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too big here");
    EXPECT_FALSE(started);
  }

  // The same thumbnail, byte for byte, whether the JPEG was in memory or read from its file.
  const auto file = dir / "4:2:0.jpg";
  auto fd = open_regular(file);
  ASSERT_TRUE(fd);
  auto streamed = render_jpeg_thumbnail(*fd, 6, 320, 82);
  auto in_memory = render_thumbnail(span_of(whole), ImageFormat::Jpeg, 6, 320, 82);
  ASSERT_TRUE(streamed && in_memory);
  EXPECT_EQ(streamed->source, (Size{1003, 701}));
  EXPECT_TRUE(streamed->jpeg == in_memory->jpeg);

  // Files that are no picture fail with the decoder's text, from memory and from a file alike.
  const std::pair<const char*, std::string> bad[] = {{"empty", ""}, {"not a JPEG", "GIF89a and more"},
                                                     {"header only", whole.substr(0, 20)}};
  for (const auto& [name, bytes] : bad) {
    const auto path = dir / (std::string(name) + ".bin");
    testing::write_bytes(path, bytes);
    auto bad_fd = open_regular(path);
    ASSERT_TRUE(bad_fd);
    Image ignored;
    auto r = decode_jpeg_file_into(*bad_fd, [](Size) { return std::optional<Size>(); }, ignored);
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(r.error().empty()) << name;
    EXPECT_FALSE(decode_image(span_of(bytes), ImageFormat::Jpeg)) << name;
  }
}

// A progressive decode holds the coefficients of the whole picture at any scale, 64 of two bytes
// per block of each component, the blocks padded to its sampling; a baseline one holds none. The
// header is read from the file wherever it lies, here after 180 KB of application segments.
TEST(JpegDecode, WhatADecodeHoldsWhateverItsScaleIsCountedFromTheHeader) {
  const Image src = structured_image(1003, 701);
  // 1003 x 701 is 126 x 88 blocks at full resolution, 63 x 44 at half in both directions.
  constexpr std::uint64_t kFull = 126 * 88 * 128, kHalf = 63 * 44 * 128;
  std::string segment = "\xFF\xE2";
  segment += static_cast<char>(0xEA);
  segment += static_cast<char>(0x60);
  segment.append(0xEA60 - 2, 'x');
  const auto far_header = [&](std::string jpeg) { return jpeg.insert(2, segment + segment + segment); };
  const struct {
    const char* name;
    std::string jpeg;
    std::uint64_t bytes;
  } cases[] = {
      {"baseline 4:2:0", tj_encode(src, TJSAMP_420, 0), 0},
      {"progressive 4:2:0", tj_encode(src, TJSAMP_420, TJFLAG_PROGRESSIVE), kFull + 2 * kHalf},
      {"progressive 4:4:4", tj_encode(src, TJSAMP_444, TJFLAG_PROGRESSIVE), 3 * kFull},
      {"progressive grey", tj_encode(src, TJSAMP_GRAY, TJFLAG_PROGRESSIVE), kFull},
      {"progressive 4:2:0, header past 180 KB", far_header(tj_encode(src, TJSAMP_420, TJFLAG_PROGRESSIVE)),
       kFull + 2 * kHalf},
      {"no picture", "GIF89a and more", 0},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir / "photo.jpg";
    testing::write_bytes(file, c.jpeg);
    auto fd = open_regular(file);
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(jpeg_whole_decode_bytes(*fd), c.bytes) << c.name;
    // The same count from the picture held in memory.
    auto held = read_jpeg_header(span_of(c.jpeg));
    EXPECT_EQ(held ? held->whole_picture_bytes : 0, c.bytes) << c.name;
  }
}

TEST(Render, ThumbnailMatchesReferenceAndKeepsTheHeaderSize) {
  const Image src = gradient_image(1600, 1200);
  auto r = render_thumbnail(span_of(jpeg_of(src)), ImageFormat::Jpeg, 1, 320, 82);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->source, (Size{1600, 1200}));
  auto thumb = decode_image(span_of(r->jpeg), ImageFormat::Jpeg);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->size, (Size{320, 240}));
  const auto d = compare(thumb->pixels, box_resample(src, 320, 240));
  EXPECT_LT(d.mean, 2.0);
  EXPECT_LE(d.max, 24);
}

TEST(Render, OrientationStandsPortraitsUpright) {
  // Stored landscape: top half red, bottom half blue. Orientation 6 means "turn a quarter
  // clockwise to view", so the viewer sees a portrait with red on the right.
  Image stored = testing::solid_image(400, 300, 0, 0, 255);
  for (std::uint32_t y = 0; y < 150; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      unsigned char* p = stored.row(y) + x * 3;
      p[0] = 255;
      p[2] = 0;
    }
  const std::string png = testing::png_rgb(stored);
  auto r = render_thumbnail(span_of(png), ImageFormat::Png, 6, 320, 90);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->source, (Size{400, 300}));
  auto thumb = decode_image(span_of(r->jpeg), ImageFormat::Jpeg);
  ASSERT_TRUE(thumb);
  ASSERT_EQ(thumb->size, (Size{240, 320}));
  const unsigned char* left = thumb->pixels.row(160) + 20 * 3;
  const unsigned char* right = thumb->pixels.row(160) + 220 * 3;
  EXPECT_GT(left[2], 200);
  EXPECT_LT(left[0], 50);
  EXPECT_GT(right[0], 200);
  EXPECT_LT(right[2], 50);

  // Each orientation sends the stored top-left pixel to its own corner.
  Image tiny = testing::solid_image(3, 2, 0, 0, 0);
  tiny.rgb[0] = 255;
  const std::pair<int, std::pair<std::uint32_t, std::uint32_t>> corners[] = {
      {1, {0, 0}}, {2, {2, 0}}, {3, {2, 1}}, {4, {0, 1}}, {5, {0, 0}}, {6, {1, 0}}, {7, {1, 2}}, {8, {0, 2}}};
  for (const auto& [o, xy] : corners) {
    const Image t = apply_orientation(tiny, o);
    EXPECT_EQ(t.width, orientation_swaps_axes(o) ? 2u : 3u);
    EXPECT_EQ(t.row(xy.second)[xy.first * 3], 255) << "orientation " << o;
  }
}

TEST(Decode, AlphaIsDroppedNotBlended) {
  // Fully transparent pixels keep their stored colour in PNG and WebP alike.
  std::vector<unsigned char> rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {200, 100, 50, static_cast<unsigned char>(i % 2 ? 0 : 255)});
  const std::string png = testing::png_rgba(4, 4, rgba);
  const std::string webp = testing::webp_lossless_rgba(4, 4, rgba);
  for (const auto& [bytes, fmt] : {std::pair{png, ImageFormat::Png}, std::pair{webp, ImageFormat::Webp}}) {
    auto d = decode_image(span_of(bytes), fmt);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->pixels.rgb.size(), 4u * 4 * 3);
    for (std::size_t i = 0; i < d->pixels.rgb.size(); i += 3) {
      EXPECT_EQ(d->pixels.rgb[i], 200);
      EXPECT_EQ(d->pixels.rgb[i + 1], 100);
      EXPECT_EQ(d->pixels.rgb[i + 2], 50);
    }
  }
}

TEST(Decode, FormatsByNameAndByContent) {
  EXPECT_EQ(format_from_extension("a/IMG.JPG"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("x.JpEg"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("x.PNG"), ImageFormat::Png);
  EXPECT_EQ(format_from_extension("x.webp"), ImageFormat::Webp);
  EXPECT_EQ(format_from_extension("x.heic"), std::nullopt);
  EXPECT_EQ(format_from_extension("jpg"), std::nullopt);
  const std::string jpeg = jpeg_of(gradient_image(8, 8));
  EXPECT_EQ(format_from_content(span_of(jpeg)), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_content(span_of(testing::png_rgb(gradient_image(2, 2)))), ImageFormat::Png);
  EXPECT_EQ(format_from_content(span_of(std::string("RIFF\0\0\0\0WEBPVP8 ", 16))), ImageFormat::Webp);
  EXPECT_EQ(format_from_content(span_of(std::string("GIF89a"))), std::nullopt);
  // Bytes of one format handed to another decoder fail with that decoder's text.
  auto wrong = decode_image(span_of(jpeg), ImageFormat::Png);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "not a PNG file");
  EXPECT_FALSE(decode_image(span_of(jpeg), ImageFormat::Webp));
  EXPECT_FALSE(decode_image(span_of(std::string("\xFF\xD8\xFF garbage")), ImageFormat::Jpeg));
}

TEST(Decode, TruncatedJpegStillGivesAPicture) {
  const std::string jpeg = jpeg_of(gradient_image(400, 300));
  // After a failed decode on the same thread, whose decoder handle is reused.
  EXPECT_FALSE(decode_image(span_of(std::string("\xFF\xD8\xFF garbage")), ImageFormat::Jpeg));
  auto d = decode_image(span_of(jpeg.substr(0, jpeg.size() * 2 / 3)), ImageFormat::Jpeg);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->pixels.width, 400u);
}

}  // namespace
}  // namespace ardeno::media

namespace ardeno::media {
namespace {

TEST(Decode, CmykJpegBecomesRgb) {
  // Stored the Adobe way (inverted): (255, 0, 0, 255) is pure red, (128, 255, 255, 128) a dim grey-red.
  std::vector<unsigned char> cmyk;
  for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
  for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {128, 255, 255, 128});
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(h, cmyk.data(), 16, 16 * 4, 8, TJPF_CMYK, &out, &size, TJSAMP_444, 100, 0), 0);
  const std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  auto d = decode_image(testing::span_of(jpeg), ImageFormat::Jpeg);
  ASSERT_TRUE(d) << d.error();
  const unsigned char* top = d->pixels.row(1) + 8 * 3;
  const unsigned char* bottom = d->pixels.row(6) + 8 * 3;
  EXPECT_NEAR(top[0], 255, 3);
  EXPECT_NEAR(top[1], 0, 3);
  EXPECT_NEAR(bottom[0], 64, 3);
  EXPECT_NEAR(bottom[1], 128, 3);
  EXPECT_NEAR(bottom[2], 128, 3);
}

TEST(Decode, PngGreyAndPaletteBecomeRgb) {
  struct Case {
    png_uint_32 format;
    std::vector<unsigned char> pixels;  // 2 x 1
    std::vector<unsigned char> colormap;
    std::vector<unsigned char> want;
  };
  const Case cases[] = {
      {PNG_FORMAT_GRAY, {10, 240}, {}, {10, 10, 10, 240, 240, 240}},
      {PNG_FORMAT_GA, {10, 0, 240, 255}, {}, {10, 10, 10, 240, 240, 240}},
      {PNG_FORMAT_RGB_COLORMAP, {1, 0}, {1, 2, 3, 200, 100, 50}, {200, 100, 50, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = c.format;
    image.colormap_entries = static_cast<png_uint_32>(c.colormap.size() / 3);
    png_alloc_size_t size = 0;
    const void* cmap = c.colormap.empty() ? nullptr : c.colormap.data();
    png_image_write_to_memory(&image, nullptr, &size, 0, c.pixels.data(), 0, cmap);
    std::string png(size, '\0');
    ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, c.pixels.data(), 0, cmap));
    png.resize(size);
    auto d = decode_image(testing::span_of(png), ImageFormat::Png);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->pixels.rgb, c.want) << c.format;
  }
}

}  // namespace
}  // namespace ardeno::media

namespace ardeno::media {
namespace {

TEST(PngRows, ThumbnailsSampledRowByRowAreTheWholePicturesOwn) {
  const struct {
    const char* what;
    Image img;
    bool interlaced;
  } cases[] = {
      {"rows straight into the sampler", gradient_image(1000, 700), false},
      {"interlaced, pass by pass into the sampler", gradient_image(1000, 700), true},
      {"smaller than the box, enlarged", gradient_image(120, 90), false},
      {"interlaced and enlarged", gradient_image(120, 90), true},
      {"one row", gradient_image(900, 1), false},
  };
  for (const auto& c : cases) {
    const std::string png = png_written(c.img, c.interlaced);
    auto whole = decode_image(span_of(png), ImageFormat::Png);
    ASSERT_TRUE(whole) << c.what << ": " << whole.error();
    EXPECT_EQ(whole->pixels.rgb, c.img.rgb) << c.what;
    const Size fit = fit_within({c.img.width, c.img.height}, 256);
    auto r = render_thumbnail(span_of(png), ImageFormat::Png, 1, 256, 85);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_EQ(r->source, (Size{c.img.width, c.img.height})) << c.what;
    EXPECT_EQ(r->jpeg, *encode_jpeg(box_resample(c.img, fit.width, fit.height), 85)) << c.what;
  }
}

TEST(PngRows, AnInterlacedPictureGivesThePixelsAndThumbnailOfThePlainOne) {
  // Noise, so a pixel of a pass that landed in the wrong place or output cell shows. Sizes that are
  // not multiples of eight leave some passes short or empty.
  const std::vector<png_color> palette = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {128, 128, 128}};
  const struct {
    const char* what;
    std::uint32_t width, height;
    int depth, color, channels;
    int orientation;
  } cases[] = {
      {"RGB", 1003, 701, 8, PNG_COLOR_TYPE_RGB, 3, 1},
      {"RGB, 16 bits", 997, 613, 16, PNG_COLOR_TYPE_RGB, 3, 1},
      {"RGBA, 16 bits, on its side", 613, 997, 16, PNG_COLOR_TYPE_RGB_ALPHA, 4, 6},
      {"grey", 641, 480, 8, PNG_COLOR_TYPE_GRAY, 1, 1},
      {"grey, 2 bits", 333, 250, 2, PNG_COLOR_TYPE_GRAY, 1, 1},
      {"palette", 500, 401, 8, PNG_COLOR_TYPE_PALETTE, 1, 1},
      {"smaller than the box, on its side", 7, 5, 8, PNG_COLOR_TYPE_RGB, 3, 8},
      {"one column", 1, 900, 8, PNG_COLOR_TYPE_RGB, 3, 1},
      {"one row", 900, 1, 16, PNG_COLOR_TYPE_RGB, 3, 1},
      {"one pixel", 1, 1, 8, PNG_COLOR_TYPE_RGB, 3, 1},
  };
  std::minstd_rand rng(43);
  for (const auto& c : cases) {
    const std::size_t stride = (std::size_t(c.width) * c.channels * c.depth + 7) / 8;
    std::vector<unsigned char> samples(stride * c.height);
    for (auto& b : samples) b = static_cast<unsigned char>(c.color == PNG_COLOR_TYPE_PALETTE ? rng() % 4 : rng());
    const auto& colours = c.color == PNG_COLOR_TYPE_PALETTE ? palette : std::vector<png_color>{};
    const std::string plain = png_written(c.width, c.height, c.depth, c.color, false, samples, colours);
    const std::string interlaced = png_written(c.width, c.height, c.depth, c.color, true, samples, colours);
    ASSERT_NE(plain, interlaced) << c.what;
    auto want = decode_image(span_of(plain), ImageFormat::Png);
    auto got = decode_image(span_of(interlaced), ImageFormat::Png);
    ASSERT_TRUE(want && got) << c.what;
    EXPECT_EQ(got->pixels.rgb, want->pixels.rgb) << c.what;
    auto want_thumb = render_thumbnail(span_of(plain), ImageFormat::Png, c.orientation, 320, 82);
    auto got_thumb = render_thumbnail(span_of(interlaced), ImageFormat::Png, c.orientation, 320, 82);
    ASSERT_TRUE(want_thumb && got_thumb) << c.what;
    EXPECT_EQ(got_thumb->jpeg, want_thumb->jpeg) << c.what;
    EXPECT_EQ(got_thumb->source, (Size{c.width, c.height})) << c.what;
    // Both are the box sampler's on the whole picture.
    const Size fit = oriented_size(fit_within(oriented_size({c.width, c.height}, c.orientation), 320), c.orientation);
    const Image small = apply_orientation(box_resample(want->pixels, fit.width, fit.height), c.orientation);
    EXPECT_EQ(got_thumb->jpeg, *encode_jpeg(small, 82)) << c.what;
  }
}

TEST(PngRows, SixteenBitSamplesRoundToTheNearestEightBitValue) {
  // 0x00FF and 0xFF00 are nearest 1 and 254; their high bytes alone would give 0 and 255.
  const std::vector<unsigned char> samples = {0x00, 0xFF, 0xFF, 0x00, 0x80, 0x80};
  for (const bool interlaced : {false, true}) {
    auto d = decode_image(span_of(png_written(3, 1, 16, PNG_COLOR_TYPE_GRAY, interlaced, samples)), ImageFormat::Png);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->pixels.rgb, (std::vector<unsigned char>{1, 1, 1, 254, 254, 254, 128, 128, 128})) << interlaced;
  }
}

TEST(Decode, GiantCanvasIsRefusedBeforeAllocation) {
  // Small files that declare more pixels than any photo has: each decoder refuses them from the
  // header, before it makes room for a row or a picture, in a full decode and a thumbnail alike.
  // A header of 65535 x 65535 pixels as libpng writes it, then the start of the picture data.
  std::string png;
  {
    png_structp w = testing::png_writer_into(png);
    png_infop info = png_create_info_struct(w);
    png_set_IHDR(w, info, 65535, 65535, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w, info);
    png_destroy_write_struct(&w, &info);
    png += std::string("\0\0\0\x08IDAT\x78\x9C\x63\0\0\0\x01\0\0\0\0\0", 20);
  }
  std::string jpeg = jpeg_of(gradient_image(16, 16));
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Height, then width, after the marker, its length and the sample precision: 60000 x 60000.
  for (const std::size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = static_cast<char>(60000 >> 8);
    jpeg[at + 1] = static_cast<char>(60000 & 0xFF);
  }
  // An animation's canvas, 20000 x 20000, in the extended header that comes first.
  std::string webp("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x02\0\0\0", 24);
  for (int i = 0; i < 2; ++i) webp += std::string{'\x1F', '\x4E', '\0'};  // 19999, little-endian
  webp += std::string("ANIM\x06\0\0\0\0\0\0\0\0\0", 14);
  const std::uint32_t riff = static_cast<std::uint32_t>(webp.size() - 8);
  for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<char>(riff >> (8 * i));
  const struct {
    ImageFormat format;
    std::string bytes;
    const char* says;
  } cases[] = {
      {ImageFormat::Png, png, "image too large (65535x65535)"},
      {ImageFormat::Jpeg, jpeg, "image too large (60000x60000)"},
      {ImageFormat::Webp, webp, "image too large (20000x20000)"},
  };
  for (const auto& c : cases) {
    // The thumbnail first: without the check it fails on the missing rows, having taken little.
    auto r = render_thumbnail(span_of(c.bytes), c.format, 1, 320, 82);
    ASSERT_FALSE(r) << c.says;
    ASSERT_EQ(r.error().text, c.says);
    auto d = decode_image(span_of(c.bytes), c.format);
    ASSERT_FALSE(d) << c.says;
    EXPECT_EQ(d.error(), c.says);
  }
}

// What a budgeted decode sets aside for a WebP, decoded whole: at least its RGB picture, and beside it
// what its kind of decode holds at the peak (a lossy picture's alpha plane, a lossless one's own ARGB
// copy, an animation's canvases). A head that does not give the size is charged as the largest
// picture, so the decode runs alone; a JPEG or PNG is sampled as it is decoded and sets nothing aside.
TEST(WholeDecode, AWebpIsChargedWhatItsKindOfDecodeHolds) {
  constexpr std::uint32_t kW = 40, kH = 30;
  constexpr std::uint64_t kPixels = kW * kH;
  std::vector<unsigned char> rgba(kPixels * 4, 200), rgb(kPixels * 3, 200);
  for (std::size_t i = 0; i < kPixels; ++i) rgba[i * 4 + 3] = static_cast<unsigned char>(i % 251);
  const auto lossy = [&](bool alpha) {
    std::uint8_t* out = nullptr;
    const std::size_t n = alpha ? WebPEncodeRGBA(rgba.data(), kW, kH, kW * 4, 75, &out)
                                : WebPEncodeRGB(rgb.data(), kW, kH, kW * 3, 75, &out);
    std::string bytes(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return bytes;
  };
  // Only the extended header of an animation on a 40 x 30 canvas.
  std::string animation("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x02\0\0\0", 24);
  animation += std::string{kW - 1, 0, 0, kH - 1, 0, 0};
  animation += std::string("ANIM\x06\0\0\0\0\0\0\0\0\0", 14);
  animation[4] = static_cast<char>(animation.size() - 8);
  const auto charge = [](const std::string& bytes) { return whole_decode_bytes(span_of(bytes), ImageFormat::Webp); };
  const std::uint64_t plain = charge(lossy(false)), with_alpha = charge(lossy(true)),
                      lossless = charge(testing::webp_lossless_rgba(kW, kH, rgba)), animated = charge(animation),
                      unknown = charge("RIFF\0\0\0\0WEBPVP8 ");
  EXPECT_GE(plain, kPixels * 3);
  EXPECT_GE(with_alpha, plain + kPixels);
  EXPECT_GE(lossless, kPixels * (3 + 4));
  EXPECT_GT(animated, lossless);
  EXPECT_LT(animated, unknown);
  EXPECT_GE(unknown, std::uint64_t(20000) * 20000 * 3);  // the largest canvas accepted, at the least
  for (const auto format : {ImageFormat::Jpeg, ImageFormat::Png})
    EXPECT_EQ(whole_decode_bytes(span_of(lossy(false)), format), 0u);
}

TEST(PngRows, DamagedFilesAnswerLibpngsOwnWordsAndLeaveNothingBehind) {
  for (const bool interlaced : {false, true}) {
    const std::string good = png_written(gradient_image(600, 400), interlaced);
    const auto idat = good.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The end chunk: its length field, then "IEND" and its CRC, the file's last 12 bytes.
    const std::size_t iend = good.size() - 12;
    ASSERT_EQ(good.substr(iend + 4, 4), "IEND");
    std::string bad_crc = good, bad_data = good, bad_end = good;
    bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x55);  // IHDR's CRC
    for (std::size_t i = idat + 10; i < idat + 40; ++i) bad_data[i] = static_cast<char>(0xA5);
    bad_end[iend + 9] = static_cast<char>(bad_end[iend + 9] ^ 0x55);  // IEND's CRC
    const struct {
      const char* what;
      std::string bytes;
      const char* says;
    } cases[] = {
        {"cut in the picture", good.substr(0, good.size() / 2), "unexpected end of PNG data"},
        {"cut in the header", good.substr(0, 20), "unexpected end of PNG data"},
        {"damaged header", bad_crc, "IHDR: CRC error"},
        {"damaged picture data", bad_data, "IDAT"},
        // Every pixel is there, but the file is not whole: no thumbnail of a file the decode refuses.
        {"cut after the picture data", good.substr(0, iend), "unexpected end of PNG data"},
        {"damaged end chunk", bad_end, "IEND: CRC error"},
    };
    // Under the sanitizers, anything a failed decode kept would be reported as a leak at exit.
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (interlaced ? ", interlaced" : "");
      auto d = decode_image(span_of(c.bytes), ImageFormat::Png);
      ASSERT_FALSE(d) << what;
      EXPECT_NE(d.error().find(c.says), std::string::npos) << what << ": " << d.error();
      auto r = render_thumbnail(span_of(c.bytes), ImageFormat::Png, 1, 256, 85);
      ASSERT_FALSE(r) << what;
      EXPECT_TRUE(r.error().decoding) << what;
      EXPECT_EQ(r.error().text, d.error()) << what;
    }
  }
}

}  // namespace
}  // namespace ardeno::media

namespace ardeno::media {
namespace {

TEST(WebpAnimation, TheFirstFrameOnTheCanvasIsThePicture) {
  // Pillow's animated WebP: a red frame, then a blue one, on an 80 x 60 canvas.
  testing::TempDir dir;
  const auto r = testing::run_tool({"/usr/bin/python3", "-c",
                                    "import sys\n"
                                    "from PIL import Image\n"
                                    "a = Image.new('RGB', (80, 60), (220, 30, 30))\n"
                                    "b = Image.new('RGB', (80, 60), (30, 30, 220))\n"
                                    "a.save(sys.argv[1], save_all=True, append_images=[b], duration=100, loop=0,\n"
                                    "       lossless=True)\n",
                                    (dir / "anim.webp").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string webp = testing::read_bytes(dir / "anim.webp");
  ASSERT_NE(webp.find("ANIM"), std::string::npos) << "an animation";

  EXPECT_EQ(read_image_size(span_of(webp), ImageFormat::Webp).value(), (Size{80, 60}));
  auto d = decode_image(span_of(webp), ImageFormat::Webp);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->size, (Size{80, 60}));
  const unsigned char* mid = d->pixels.row(30) + 40 * 3;
  EXPECT_EQ(std::vector<int>(mid, mid + 3), (std::vector<int>{220, 30, 30}));
  auto thumb = render_thumbnail(span_of(webp), ImageFormat::Webp, 1, 256, 90);
  ASSERT_TRUE(thumb) << thumb.error().text;
  EXPECT_EQ(thumb->source, (Size{80, 60}));
  auto small = decode_image(span_of(thumb->jpeg), ImageFormat::Jpeg);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size, (Size{256, 192}));
  const unsigned char* px = small->pixels.row(96) + 128 * 3;
  EXPECT_NEAR(px[0], 220, 6);
  EXPECT_NEAR(px[2], 30, 6);

  // A damaged animation is an error, not a crash.
  auto cut = decode_image(span_of(webp.substr(0, webp.size() * 2 / 3)), ImageFormat::Webp);
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace ardeno::media
