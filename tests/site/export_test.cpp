// Site photo export on real files in a real catalogue: sizes, orientation, reuse, fallbacks and the cap.
#include <malloc.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <fstream>
#include <mutex>
#include <random>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "site/export_int.hpp"
#include "support/proc_status.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::site {
namespace {

namespace fs = std::filesystem;
using media::Size;
using testing::read_bytes;
using testing::write_bytes;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Size jpeg_size(const fs::path& p) {
  const std::string b = read_bytes(p);
  auto s = media::read_image_size({reinterpret_cast<const unsigned char*>(b.data()), b.size()}, media::ImageFormat::Jpeg);
  return s ? *s : Size{};
}

media::Image decode(const fs::path& p) {
  const std::string b = read_bytes(p);
  auto d = media::decode_image({reinterpret_cast<const unsigned char*>(b.data()), b.size()}, media::ImageFormat::Jpeg);
  return d ? d->pixels : media::Image{};
}

// An APP1 Exif segment holding only IFD0's Orientation, put right after SOI.
std::string with_orientation(const std::string& jpeg, int orientation) {
  std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  tiff += std::string("\x01\0", 2);                                   // one entry
  tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);                 // 0x0112 SHORT x1
  tiff += std::string(1, char(orientation)) + std::string("\0\0\0", 3);
  tiff += std::string("\0\0\0\0", 4);                                 // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t len = payload.size() + 2;
  std::string seg = std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + payload;
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

// The frame header's height and width replaced, the pixels left as they were.
std::string declaring(std::string jpeg, std::uint16_t w, std::uint16_t h) {
  const std::size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 5] = char(h >> 8);
  jpeg[sof + 6] = char(h & 0xFF);
  jpeg[sof + 7] = char(w >> 8);
  jpeg[sof + 8] = char(w & 0xFF);
  return jpeg;
}

class SiteExport : public testing::CatalogueTest {
 protected:
  SiteExportItem item(const std::string& file, std::string_view bytes, std::string hash = kHash) {
    const fs::path p = files_ / file;
    write_bytes(p, bytes);
    return {p, std::move(hash), "cap", false};
  }
  std::optional<SitePhoto> run(const SiteExportItem& it, std::string slug = "g") {
    return export_site_photo(it, staging(), slug, counter_);
  }
  fs::path staging() const { return files_ / "site_build"; }
  // Exports the gallery on every core and holds the process's peak resident memory over that alone
  // within the 200 MB the rest of the program keeps; every photo must come out `width` wide.
  void expect_gallery_within_200_mb(const std::vector<SiteExportItem>& items, std::string_view slug,
                                    std::uint32_t width) {
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto results = export_gallery(items, staging(), slug, counter_);
    const std::uint64_t peak_kib = testing::proc_status_kib("VmHWM");
    ASSERT_EQ(results.size(), items.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << i;
      EXPECT_EQ(results[i]->width, width) << i;
    }
    RecordProperty("peak_resident_kib", std::to_string(peak_kib));
    testing::expect_memory_within("peak resident memory of the export", peak_kib, 200u * 1024);
  }
  fs::path display(const std::string& slug = "g") const { return staging() / "images" / slug / "0123456789abcdef0123.jpg"; }
  fs::path thumb(const std::string& slug = "g") const { return staging() / "thumbs" / slug / "0123456789abcdef0123.jpg"; }

  testing::TempDir files_;
  ExportCounter counter_;
};

TEST_F(SiteExport, SizesOfDisplayCopyAndThumbnail) {
  struct Case {
    Size source, display, thumb;
  };
  const Case cases[] = {
      {{4000, 3000}, {2048, 1536}, {640, 480}},  // shrunk to the display box, thumbnail from that
      {{1200, 800}, {1200, 800}, {640, 427}},    // re-encoded at its own size
      {{300, 200}, {300, 200}, {640, 427}},      // the thumbnail is enlarged
      {{1000, 3000}, {683, 2048}, {213, 640}},   // upright photo
  };
  for (const Case& c : cases) {
    fs::remove_all(staging());
    auto it = item("p.jpg", testing::jpeg_of(testing::gradient_image(c.source.width, c.source.height), 90));
    auto photo = run(it);
    ASSERT_TRUE(photo) << c.source.width;
    EXPECT_EQ(photo->src, "images/g/0123456789abcdef0123.jpg");
    EXPECT_EQ(photo->thumb, "thumbs/g/0123456789abcdef0123.jpg");
    EXPECT_EQ(photo->caption, "cap");
    EXPECT_EQ((Size{photo->width, photo->height}), c.source);
    EXPECT_EQ(jpeg_size(display()), c.display) << c.source.width;
    EXPECT_EQ(jpeg_size(thumb()), c.thumb) << c.source.width;
  }
}

TEST_F(SiteExport, ReuseReadsOnlyTheDisplayHeader) {
  auto it = item("p.jpg", testing::jpeg_of(testing::gradient_image(4000, 3000), 90));
  ASSERT_TRUE(run(it));
  struct stat before {};
  ::stat(display().c_str(), &before);
  // The source is gone: a reuse must not need it.
  fs::remove(it.path);
  it.caption = "new caption";
  it.is_360 = true;
  auto again = run(it);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->width, 2048u);  // the copy on disk, not the original
  EXPECT_EQ(again->height, 1536u);
  EXPECT_EQ(again->caption, "new caption");
  EXPECT_TRUE(again->is360);
  struct stat after {};
  ::stat(display().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // A display copy whose header cannot be read is reused at the stated size.
  write_bytes(display(), "not a jpeg");
  auto odd = run(it);
  ASSERT_TRUE(odd);
  EXPECT_EQ((Size{odd->width, odd->height}), kUnreadableSize);
}

TEST_F(SiteExport, MissingHalfIsExportedAgain) {
  auto it = item("p.jpg", testing::jpeg_of(testing::gradient_image(1200, 800)));
  ASSERT_TRUE(run(it));
  fs::remove(thumb());
  write_bytes(display(), "stale");
  auto photo = run(it);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->width, 1200u);
  EXPECT_EQ(jpeg_size(display()), (Size{1200, 800}));
  EXPECT_EQ(jpeg_size(thumb()), (Size{640, 427}));
}

TEST_F(SiteExport, OrientationSixAndEightStandUpright) {
  // Stored 300 x 200 with a red top-left corner; the copies are 200 x 300.
  media::Image src = testing::solid_image(300, 200, 0, 0, 255);
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      src.row(y)[x * 3] = 255;
      src.row(y)[x * 3 + 2] = 0;
    }
  const std::string jpeg = testing::jpeg_of(src, 95);
  // Orientation 6 turns the stored top-left to the top-right, 8 to the bottom-left.
  const std::pair<int, std::pair<std::uint32_t, std::uint32_t>> cases[] = {{6, {180, 10}}, {8, {10, 280}}};
  for (auto [orientation, red_at] : cases) {
    fs::remove_all(staging());
    auto photo = run(item("o.jpg", with_orientation(jpeg, orientation)));
    ASSERT_TRUE(photo);
    EXPECT_EQ((Size{photo->width, photo->height}), (Size{200, 300})) << orientation;
    const media::Image out = decode(display());
    ASSERT_EQ(out.width, 200u);
    ASSERT_EQ(out.height, 300u);
    const unsigned char* p = out.row(red_at.second) + red_at.first * 3;
    EXPECT_GT(p[0], 200) << "orientation " << orientation;
    EXPECT_LT(p[2], 60) << "orientation " << orientation;
    EXPECT_EQ(jpeg_size(thumb()), (Size{427, 640}));
  }
}

TEST_F(SiteExport, FallsBackToTheCatalogueThumbnailElseFails) {
  auto video = item("clip.mp4", "not a picture");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(video));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "export failed " + video.path.string() + ": no decodable image for " + video.path.string() + "\n");
  EXPECT_EQ(counter_.done.load(), 0u);

  auto tp = media::thumb_path(kHash);
  ASSERT_TRUE(tp);
  write_bytes(*tp, testing::jpeg_of(testing::gradient_image(320, 180)));
  auto photo = run(video);
  ASSERT_TRUE(photo);
  EXPECT_EQ((Size{photo->width, photo->height}), (Size{320, 180}));
  EXPECT_EQ(jpeg_size(display()), (Size{320, 180}));
  EXPECT_EQ(counter_.done.load(), 1u);

  // A JPEG that does not decode also falls back.
  fs::remove_all(staging());
  EXPECT_TRUE(run(item("broken.jpg", "\xFF\xD8 broken")));
}

TEST_F(SiteExport, PixelCapFailsThatPhotoOnly) {
  const std::string big = declaring(testing::jpeg_of(testing::gradient_image(64, 48)), 20000, 7600);
  auto tp = media::thumb_path(kHash);
  ASSERT_TRUE(tp);
  write_bytes(*tp, testing::jpeg_of(testing::gradient_image(320, 180)));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(item("huge.jpg", big)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("image too large (20000x7600 pixels, limit 150 megapixels)"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(display()));

  // The other photos of the gallery go on.
  std::vector<SiteExportItem> items{item("ok.jpg", testing::jpeg_of(testing::gradient_image(64, 48)),
                                         "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210")};
  auto results = export_gallery(items, staging(), "g", counter_);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
}

// Twelve-megapixel 16-bit PNGs and progressive JPEGs, a gallery of them on every core: the export
// decodes each whole (or at the scale covering the display box) and resamples it, so only the
// budget keeps the build's memory from following the number of cores.
TEST_F(SiteExport, LargePngsAndProgressiveJpegsAreExportedInBoundedMemory) {
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  std::vector<SiteExportItem> items;
  {
    std::minstd_rand rng(31);
    const std::vector<unsigned char> rgb = testing::grainy_rgb(kWidth, kHeight, rng);
    const std::string png = testing::png16_of(rgb, kWidth, kHeight, rng);
    const std::string jpeg = testing::progressive_jpeg_of(rgb, kWidth, kHeight, TJSAMP_420, 90);
    for (int i = 0; i < 16; ++i) {
      char head[21];
      std::snprintf(head, sizeof head, "%020x", i);
      const bool is_png = i % 2 == 0;
      items.push_back(
          item("p" + std::to_string(i) + (is_png ? ".png" : ".jpg"), is_png ? png : jpeg, head + std::string(44, 'b')));
    }
  }
  expect_gallery_within_200_mb(items, "m", kWidth);
}

// Sixteen 24-megapixel progressive JPEGs without chroma subsampling, at a camera's finest quality
// (about 32 MB each): whatever the scale it decodes at, each decode holds the coefficients of the
// whole picture (144 MB, more than the whole budget), so they run one at a time and the build's peak
// is what one of them holds.
TEST_F(SiteExport, FullColourProgressive24MegapixelJpegsAreExportedInBoundedMemory) {
  constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
  std::vector<SiteExportItem> items;
  {
    std::minstd_rand rng(57);
    const SiteExportItem first = item(
        "q0.jpg", testing::progressive_jpeg_of(testing::grainy_rgb(kWidth, kHeight, rng), kWidth, kHeight, TJSAMP_444, 98));
    for (int i = 0; i < 16; ++i) {
      char head[21];
      std::snprintf(head, sizeof head, "%020x", i);
      const fs::path p = files_ / ("q" + std::to_string(i) + ".jpg");
      if (i > 0) fs::create_hard_link(first.path, p);  // sixteen files, one copy of the bytes on disk
      items.push_back({p, head + std::string(44, 'c'), "cap", false});
    }
  }
  expect_gallery_within_200_mb(items, "q", kWidth);
}

TEST_F(SiteExport, GalleryKeepsItemOrderAndReportsEveryTwentyFifth) {
  std::mutex m;
  std::vector<std::string> lines;
  counter_.progress = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  };
  std::vector<SiteExportItem> items;
  for (int i = 0; i < 51; ++i) {
    char head[21];
    std::snprintf(head, sizeof head, "%020x", i);  // the part that names the files
    items.push_back(item("p" + std::to_string(i) + ".jpg", testing::jpeg_of(testing::gradient_image(40 + i, 30)),
                         head + std::string(44, 'a')));
  }
  items[7].path = files_ / "missing.jpg";  // no file and no thumbnail: fails
  ::testing::internal::CaptureStderr();
  auto results = export_gallery(items, staging(), "s", counter_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(results.size(), 51u);
  for (int i = 0; i < 51; ++i) {
    if (i == 7) {
      EXPECT_FALSE(results[i]);
      continue;
    }
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i]->width, 40u + i);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Exported 25 images...", "Exported 50 images..."}));
}

TEST(SiteCaption, OnlyATextCaptionCounts) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {R"({"caption":"Sunset"})", "Sunset"},
      {R"({"caption":5})", ""},
      {R"({"caption":null})", ""},
      {R"({"headline":"x"})", ""},
      {"not json", ""},
      {R"(["caption"])", ""},
      {std::string(100, '[') + std::string(100, ']'), ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(caption_of(text), want) << text.value_or("(none)");
}

}  // namespace
}  // namespace ardeno::site
