// The site resamplers: a widened filter averages what a large reduction skips, and flat colour stays flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "media/image.hpp"

namespace ardeno::media {
namespace {

Image checkerboard(std::uint32_t w, std::uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.row(y)[x * 3 + c] = ((x + y) % 2) ? 255 : 0;
  return img;
}

TEST(FilterResample, LargeReductionOfFineDetailIsGreyNotAliased) {
  // A one-pixel checkerboard shrunk 7.3 times: a filter of fixed width would pick single pixels
  // and give a pattern of black and white; the widened one gives an even grey.
  const Image src = checkerboard(730, 511);
  for (ResampleFilter f : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    const Image out = filter_resample(src, 100, 70, f);
    ASSERT_EQ(out.width, 100u);
    ASSERT_EQ(out.height, 70u);
    for (std::uint32_t y = 1; y + 1 < out.height; ++y)
      for (std::uint32_t x = 1; x + 1 < out.width; ++x)
        ASSERT_NEAR(out.row(y)[x * 3], 128, 12) << "filter " << int(f) << " at " << x << "," << y;
  }
}

TEST(FilterResample, FlatColourStaysFlatUpAndDown) {
  Image src;
  src.width = 37;
  src.height = 23;
  src.rgb.resize(std::size_t(37) * 23 * 3);
  for (std::size_t i = 0; i < src.rgb.size(); i += 3) {
    src.rgb[i] = 200;
    src.rgb[i + 1] = 30;
    src.rgb[i + 2] = 90;
  }
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{640, 398}, {5, 3}, {1, 1}, {37, 23}};
  for (ResampleFilter f : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (auto [w, h] : sizes) {
      const Image out = filter_resample(src, w, h, f);
      for (std::size_t i = 0; i < out.rgb.size(); i += 3) {
        ASSERT_EQ(out.rgb[i], 200) << w << "x" << h;
        ASSERT_EQ(out.rgb[i + 1], 30);
        ASSERT_EQ(out.rgb[i + 2], 90);
      }
    }
  }
}

TEST(FilterResample, LeftAndRightStayApart) {
  // Half black, half white: after a reduction the left column is still dark and the right light.
  Image src;
  src.width = 400;
  src.height = 10;
  src.rgb.resize(std::size_t(400) * 10 * 3);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 400; ++x)
      for (int c = 0; c < 3; ++c) src.row(y)[x * 3 + c] = x < 200 ? 0 : 255;
  const Image out = filter_resample(src, 40, 1, ResampleFilter::Triangle);
  EXPECT_EQ(out.row(0)[0], 0);
  EXPECT_EQ(out.row(0)[39 * 3], 255);
  EXPECT_NEAR(out.row(0)[19 * 3], 64, 40);
  EXPECT_NEAR(out.row(0)[20 * 3], 191, 40);
}

Image transposed(const Image& src) {
  Image out;
  out.width = src.height;
  out.height = src.width;
  out.rgb.resize(src.rgb.size());
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) std::copy_n(src.row(x) + y * 3, 3, out.row(y) + x * 3);
  return out;
}

TEST(FilterResample, DownTheColumnsAsAcrossTheRows) {
  // The rows go by as they would from a decoder, and only the few an output row reaches are kept;
  // across a row the whole source row is there. Resampling the picture turned on its side must give
  // the turned result, within the rounding of doing the two passes in the other order: a source row
  // dropped too early, or read for the wrong output row, shows as a large difference.
  Image src;
  src.width = 331;
  src.height = 257;
  src.rgb.resize(std::size_t(331) * 257 * 3);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < 3; ++c)
        src.row(y)[x * 3 + c] = static_cast<unsigned char>((x * 7 + y * 13 + c * 50 + (x * y) % 37) % 256);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{97, 61}, {300, 250}, {331, 257}, {500, 400}, {20, 240}};
  for (ResampleFilter f : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (auto [w, h] : sizes) {
      const Image across = transposed(filter_resample(transposed(src), h, w, f));
      const Image down = filter_resample(src, w, h, f);
      ASSERT_EQ(across.rgb.size(), down.rgb.size());
      int worst = 0;
      for (std::size_t i = 0; i < down.rgb.size(); ++i) worst = std::max(worst, std::abs(int(down.rgb[i]) - int(across.rgb[i])));
      EXPECT_LE(worst, 1) << "filter " << int(f) << " to " << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace ardeno::media

namespace ardeno::media {
namespace {

TEST(DecodeCovering, SmallestEighthThatCoversTheSize) {
  Image src;
  src.width = 800;
  src.height = 600;
  src.rgb.assign(std::size_t(800) * 600 * 3, 128);
  auto jpeg = encode_jpeg(src, 90);
  ASSERT_TRUE(jpeg);
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
  const std::pair<Size, Size> cases[] = {
      {{500, 375}, {500, 375}},  // exactly 5/8
      {{501, 375}, {600, 450}},  // one pixel more: 6/8
      {{100, 10}, {100, 75}},    // 1/8
      {{800, 600}, {800, 600}},  // the whole image
      {{900, 700}, {800, 600}},  // more than there is: whole
  };
  for (const auto& [at_least, decoded] : cases) {
    auto d = decode_image_covering(bytes, ImageFormat::Jpeg, at_least);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((Size{d->pixels.width, d->pixels.height}), decoded) << at_least.width;
    EXPECT_EQ(d->size, (Size{800, 600}));
  }
}

}  // namespace
}  // namespace ardeno::media
