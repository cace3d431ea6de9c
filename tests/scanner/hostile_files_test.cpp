// Files that must not fail or bloat a scan, and thumbnails that must survive a failed or killed
// rebuild.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "bench/libgen/libgen.hpp"
#include "common/file_faults.hpp"
#include "common/files.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "scanner/intake_int.hpp"
#include "scanner/scanner.hpp"
#include "support/source_catalogue.hpp"
#include "support/proc_status.hpp"

namespace ardeno::scanner {
namespace {

namespace fs = std::filesystem;
using testing::SourceCatalogueTest;
using testing::TempDir;

class HostileFilesTest : public SourceCatalogueTest {
 protected:
  std::string text(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto s = g->prepare(sql);
    EXPECT_TRUE(s && *s->step()) << sql;
    return s->text(0);
  }
  // A folder of n small JPEGs, scanned once.
  libgen::Library scanned_library(int n) {
    libgen::Options o;
    o.photos = n;
    o.megapixels = 0.02;
    o.sets = 1;
    o.pngs = 0;
    o.duplicates = 0;
    o.videos = 0;
    auto lib = libgen::make_library(lib_dir_.path(), o);
    source_ = add_source(lib_dir_.path());
    auto r = run_source_scan([](std::string_view, const ojson&) {}, source_, 2);
    EXPECT_TRUE(r) << r.error();
    return lib;
  }
  fs::path thumb_of(const std::string& sha) { return *media::thumb_path(sha); }

  // Scans a folder as a source of its own, deletes the thumbnail files and scans it again: both
  // peaks of resident memory stay under 200 MB in the release build, every good file has its
  // thumbnail and its declared size, and the rescan makes them again alike.
  void scan_and_rescan_without_thumbnails(const std::string& what, const fs::path& folder, int files, int good,
                                          media::Size declared, std::optional<int> workers) {
    const auto id = add_source(folder);
    const std::string of_source = " FROM photos WHERE source_id = " + std::to_string(id);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto r = run_source_scan([](std::string_view, const ojson&) {}, id, workers);
    const std::uint64_t scan_peak_kib = testing::proc_status_kib("VmHWM");
    ASSERT_TRUE(r) << what << ": " << r.error();
    EXPECT_EQ(r->added, std::uint64_t(files)) << what;
    EXPECT_EQ(q("SELECT count(*)" + of_source + " AND thumb_ready = 1"), good) << what << ": the cut have none";
    EXPECT_EQ(q("SELECT count(*)" + of_source + " AND thumb_ready = 1 AND width = " + std::to_string(declared.width) +
                " AND height = " + std::to_string(declared.height)),
              good)
        << what;
    std::map<std::string, std::string> thumbs;
    {
      db::Guard g = db::conn().lock();
      auto s = g->prepare("SELECT sha256" + of_source + " AND thumb_ready = 1");
      while (s && *s->step()) thumbs[s->text(0)] = testing::read_bytes(thumb_of(s->text(0)));
    }

    fs::remove_all(catalogue() / "thumbs");
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto again = run_source_scan([](std::string_view, const ojson&) {}, id, workers);
    const std::uint64_t rescan_peak_kib = testing::proc_status_kib("VmHWM");
    ASSERT_TRUE(again) << what << ": " << again.error();
    EXPECT_EQ(again->already_in, std::uint64_t(files)) << what;
    EXPECT_EQ(q("SELECT count(*)" + of_source + " AND thumb_ready = 1"), good) << what;
    for (const auto& [sha, bytes] : thumbs) EXPECT_EQ(testing::read_bytes(thumb_of(sha)), bytes) << "made again alike";

    RecordProperty(what + " scan_peak_kib", std::to_string(scan_peak_kib));
    RecordProperty(what + " rescan_peak_kib", std::to_string(rescan_peak_kib));
    testing::expect_memory_within(what + ": peak resident memory of the scan", scan_peak_kib, 200u * 1024);
    testing::expect_memory_within(what + ": peak resident memory of the rescan", rescan_peak_kib, 200u * 1024);
  }

  TempDir lib_dir_;
  std::int64_t source_ = 0;
};

TEST_F(HostileFilesTest, AGiantFileAndAFifoNeitherFailNorBloatTheScan) {
  libgen::Options o;
  o.photos = 4;
  o.megapixels = 0.05;
  o.sets = 1;
  o.pngs = 0;
  o.duplicates = 0;
  o.videos = 0;
  const auto lib = libgen::make_library(lib_dir_.path(), o);
  ASSERT_EQ(lib.jpegs.size(), 4u);
  // 32 GB of holes: nothing on disk, but a scan that read it whole would need 32 GB of memory. A PNG
  // and a WebP, each past the largest image decoded, take the other way to a thumbnail; each starts
  // with its own byte, so none is the others' duplicate.
  const struct {
    const char* name;
    char first;
    std::int64_t size;
  } giants[] = {{"giant.jpg", '\0', std::int64_t(32) << 30}, {"giant.png", 'p', std::int64_t(1) << 30},
                {"giant.webp", 'w', std::int64_t(1) << 30}};
  for (const auto& g : giants) {
    const fs::path giant = lib_dir_ / g.name;
    { std::ofstream(giant).put(g.first); }
    ASSERT_EQ(::truncate(giant.c_str(), g.size), 0);
  }
  ASSERT_EQ(::mkfifo((lib_dir_ / "fifo.jpg").c_str(), 0644), 0);
  const auto id = add_source(lib_dir_.path());

  // Clear the peak so that only the scan counts.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  auto r = run_source_scan([](std::string_view, const ojson&) {}, id, 2);
  std::uint64_t peak_kib = testing::proc_status_kib("VmHWM");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->errors, 3u) << "the giants get no thumbnail, each counted as an error";
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1"), 4) << "every good JPEG has its thumbnail";
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE filename LIKE 'giant.%' AND thumb_ready = 0"), 3);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE filename = 'fifo.jpg'"), 0);
  // The next scan tries their thumbnails again, and refuses them again before reading anything.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  auto again = run_source_scan([](std::string_view, const ojson&) {}, id, 2);
  peak_kib = std::max(peak_kib, testing::proc_status_kib("VmHWM"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->already_in, lib.distinct() + 3);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE filename LIKE 'giant.%' AND thumb_ready = 0"), 3);
  RecordProperty("peak_resident_kib", std::to_string(peak_kib));
  EXPECT_GT(peak_kib, 0u);
  testing::expect_memory_within("peak resident memory of the scan", peak_kib, 300u * 1024);
}

// Camera originals of about 10 MB each, eight workers: the scan's memory must not follow the files.
TEST_F(HostileFilesTest, CameraSizedJpegsAreNeverHeldWholeInMemory) {
  constexpr int kFiles = 24;
  {
    // One noisy 12-megapixel picture at quality 95; the copies differ after its end marker, which a
    // decoder never reads, so each has its own content and is decoded as a photo of its own.
    media::Image img;
    img.width = 4000;
    img.height = 3000;
    img.rgb.resize(std::size_t(img.width) * img.height * 3);
    std::minstd_rand rng(11);
    for (std::size_t i = 0; i < img.rgb.size(); ++i)
      img.rgb[i] = static_cast<unsigned char>((i / 3 % img.width) / 16 + rng() % 48);
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(t, img.rgb.data(), 4000, 0, 3000, TJPF_RGB, &out, &size, TJSAMP_420, 95, 0), 0);
    const std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(t);
    ASSERT_GT(jpeg.size(), std::size_t(8) << 20);
    for (int i = 0; i < kFiles; ++i)
      testing::write_bytes(lib_dir_ / ("IMG_" + std::to_string(1000 + i) + ".jpg"), jpeg + std::to_string(i));
  }
  malloc_trim(0);
  const auto id = add_source(lib_dir_.path());

  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t before_kib = testing::proc_status_kib("VmRSS");
  auto r = run_source_scan([](std::string_view, const ojson&) {}, id, 8);
  const std::uint64_t peak_kib = testing::proc_status_kib("VmHWM");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->added, std::uint64_t(kFiles));
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1"), kFiles);
  const std::uint64_t growth_kib = peak_kib - before_kib;
  RecordProperty("scan_growth_kib", std::to_string(growth_kib));
  // Eight decoded pictures at a quarter of their size (2.3 MB each) and the read blocks; holding the
  // originals whole, as many as eight at a time, would add up to 80 MB more.
  testing::expect_memory_within("growth of resident memory during the scan", growth_kib, 48u * 1024);
}

// Twelve-megapixel PNGs, good and cut short, eight workers: neither the scan nor a rebuild of their
// thumbnails holds a whole picture, and both give their memory back when done.
TEST_F(HostileFilesTest, LargePngsGoodAndTruncatedAreScannedAndRebuiltInBoundedMemory) {
  constexpr int kFiles = 20;
  {
    std::string png;
    {
      media::Image img;
      img.width = 4000;
      img.height = 3000;
      img.rgb.resize(std::size_t(img.width) * img.height * 3);
      std::minstd_rand rng(7);
      for (std::size_t i = 0; i < img.rgb.size(); ++i)
        img.rgb[i] = static_cast<unsigned char>((i / 3 % img.width) / 16 + rng() % 24);
      png_image out{};
      out.version = PNG_IMAGE_VERSION;
      out.width = img.width;
      out.height = img.height;
      out.format = PNG_FORMAT_RGB;
      png_alloc_size_t size = 0;
      ASSERT_TRUE(png_image_write_to_memory(&out, nullptr, &size, 0, img.rgb.data(), 0, nullptr));
      png.resize(size);
      ASSERT_TRUE(png_image_write_to_memory(&out, png.data(), &size, 0, img.rgb.data(), 0, nullptr));
      png.resize(size);
    }
    ASSERT_GT(png.size(), std::size_t(4) << 20);
    // Each copy has content of its own: the good ones differ after their end chunk, which a decoder
    // never reads, and the cut ones in where they end.
    for (int i = 0; i < kFiles; ++i) {
      testing::write_bytes(lib_dir_ / ("good_" + std::to_string(i) + ".png"), png + std::to_string(i));
      testing::write_bytes(lib_dir_ / ("cut_" + std::to_string(i) + ".png"), png.substr(0, png.size() * 3 / 5 + i));
    }
  }
  malloc_trim(0);
  const auto id = add_source(lib_dir_.path());

  { std::ofstream("/proc/self/clear_refs") << "5"; }
  auto r = run_source_scan([](std::string_view, const ojson&) {}, id, 8);
  const std::uint64_t scan_peak_kib = testing::proc_status_kib("VmHWM");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->added, std::uint64_t(2 * kFiles));
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1"), kFiles) << "the cut files have none";
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE width = 4000 AND height = 3000"), kFiles);

  std::vector<std::int64_t> ids;
  {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("SELECT id FROM photos ORDER BY id");
    while (s && *s->step()) ids.push_back(s->int64(0));
  }
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  EXPECT_EQ(rebuild_thumbs_task(ids), std::uint64_t(kFiles));
  const std::uint64_t rebuild_peak_kib = testing::proc_status_kib("VmHWM");
  const std::uint64_t after_kib = testing::proc_status_kib("VmRSS");
  RecordProperty("scan_peak_kib", std::to_string(scan_peak_kib));
  RecordProperty("rebuild_peak_kib", std::to_string(rebuild_peak_kib));
  RecordProperty("resident_after_kib", std::to_string(after_kib));
  testing::expect_memory_within("peak resident memory of the scan", scan_peak_kib, 200u * 1024);
  testing::expect_memory_within("peak resident memory of the rebuild", rebuild_peak_kib, 200u * 1024);
  testing::expect_memory_within("resident memory after the rebuild", after_kib, 120u * 1024);
}

// Twelve-megapixel interlaced PNGs of 8 and 16 bits, good and cut short, then lossy WebPs, each
// kind a source of its own, at the default pool size: the first scan samples each PNG pass by pass
// and decodes a WebP whole only within the budget; the rescan after the thumbnail files were
// deleted remakes them, reading each file within the budget too.
TEST_F(HostileFilesTest, InterlacedPngsAndTheRescanThatRemakesTheirThumbnailsStayInBoundedMemory) {
  constexpr int kFiles = 8;
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  TempDir pngs_dir, webps_dir;
  {
    std::minstd_rand rng(17);
    std::vector<unsigned char> rgb(std::size_t(kWidth) * kHeight * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
      rgb[i] = static_cast<unsigned char>((i / 3 % kWidth) / 16 + rng() % 24);
    for (const int depth : {8, 16}) {
      std::vector<unsigned char> samples;
      if (depth == 8) {
        samples = rgb;
      } else {
        // The same picture, with noise of its own in each sample's low byte.
        samples.resize(rgb.size() * 2);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
          samples[2 * i] = rgb[i];
          samples[2 * i + 1] = static_cast<unsigned char>(rng());
        }
      }
      const std::string png = testing::png_written(kWidth, kHeight, depth, PNG_COLOR_TYPE_RGB, true, samples);
      ASSERT_GT(png.size(), std::size_t(4) << 20);
      // As above: good copies differ after their end chunk, cut ones in where they end.
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(depth) + "bit_" + std::to_string(i) + ".png";
        testing::write_bytes(pngs_dir / ("good_" + name), png + std::to_string(i));
        testing::write_bytes(pngs_dir / ("cut_" + name), png.substr(0, png.size() * 3 / 5 + i));
      }
    }
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), kWidth, kHeight, kWidth * 3, 75, &out);
    ASSERT_GT(size, 0u);
    const std::string webp(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    // Twice as many as the workers, so all of them would decode one at once. A decoder reads no
    // further than the RIFF chunk's own length.
    for (int i = 0; i < 2 * kFiles; ++i)
      testing::write_bytes(webps_dir / ("photo_" + std::to_string(i) + ".webp"), webp + std::to_string(i));
  }
  malloc_trim(0);

  const struct {
    const char* what;
    fs::path folder;
    int files, good;
  } cases[] = {
      {"interlaced PNGs", pngs_dir.path(), 4 * kFiles, 2 * kFiles},
      {"WebPs", webps_dir.path(), 2 * kFiles, 2 * kFiles},
  };
  for (const auto& c : cases)
    scan_and_rescan_without_thumbnails(c.what, c.folder, c.files, c.good, {kWidth, kHeight}, std::nullopt);
}

// Progressive JPEGs are decoded from the coefficients of the whole picture, whatever the scale: a
// noisy 12-megapixel one holds 36 MB of them, and a 20-megapixel one of smooth colour, a file of a
// few hundred kilobytes, 122 MB, more than the whole budget. Eight workers decoding such files at
// once, in a scan or in the rescan that remakes their thumbnails, must still keep to the budget.
TEST_F(HostileFilesTest, ProgressiveJpegsAndTheRescanThatRemakesTheirThumbnailsStayInBoundedMemory) {
  TempDir noisy_dir, smooth_dir;
  {
    std::minstd_rand rng(23);
    const std::string noisy = testing::progressive_jpeg_of(testing::grainy_rgb(4000, 3000, rng), 4000, 3000, TJSAMP_420, 90);
    ASSERT_GT(noisy.size(), std::size_t(2) << 20);
    // Copies differ after the end marker, which a decoder never reads.
    for (int i = 0; i < 16; ++i)
      testing::write_bytes(noisy_dir / ("noisy_" + std::to_string(i) + ".jpg"), noisy + std::to_string(i));
  }
  {
    // Two thirds more pixels, every sample kept (4:4:4), in one gentle gradient.
    std::vector<unsigned char> rgb(std::size_t(5200) * 3900 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(64 + (i / 3 % 5200) / 52);
    const std::string smooth = testing::progressive_jpeg_of(rgb, 5200, 3900, TJSAMP_444, 85);
    ASSERT_FALSE(smooth.empty());
    ASSERT_LT(smooth.size(), std::size_t(4) << 20);
    for (int i = 0; i < 8; ++i)
      testing::write_bytes(smooth_dir / ("smooth_" + std::to_string(i) + ".jpg"), smooth + std::to_string(i));
  }
  malloc_trim(0);
  scan_and_rescan_without_thumbnails("progressive 12 MP JPEGs", noisy_dir.path(), 16, 16, {4000, 3000}, 8);
  scan_and_rescan_without_thumbnails("progressive 20 MP JPEGs of smooth colour", smooth_dir.path(), 8, 8, {5200, 3900},
                                     8);
}

TEST_F(HostileFilesTest, AFailedRebuildKeepsTheOldThumbnail) {
  scanned_library(1);
  const std::int64_t id = q("SELECT id FROM photos WHERE thumb_ready = 1 LIMIT 1");
  const fs::path thumb = thumb_of(text("SELECT sha256 FROM photos WHERE id = " + std::to_string(id)));
  const std::string old = testing::read_bytes(thumb);
  ASSERT_FALSE(old.empty());
  // The rebuild dies at its write, as a kill would leave it: the old thumbnail stands.
  for (const auto call : {file_faults::Call::write, file_faults::Call::rename}) {
    file_faults::arm(call, 1, EIO);
    auto r = rebuild_thumbnail(id);
    file_faults::disarm();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(testing::read_bytes(thumb), old);
    EXPECT_EQ(q("SELECT thumb_ready FROM photos WHERE id = " + std::to_string(id)), 1);
    EXPECT_TRUE(fs::is_empty(catalogue() / "tmp"));
  }
  auto again = rebuild_thumbnail(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}

TEST_F(HostileFilesTest, ARebuildTellsAZeroFilledAGoneAndAnUndecodableOriginalApart) {
  const auto lib = scanned_library(5);
  ASSERT_EQ(lib.jpegs.size(), 5u);
  enum Change { zero_filled, gone, undecodable, undecodable_without_thumbnail, none };
  const struct {
    Change change;
    const char* error;  // the rebuild's, when it fails
    bool made;
    int thumb_ready, corrupt;
  } cases[] = {
      // Nothing to show: no thumbnail is offered, whatever file was left from before.
      {zero_filled, nullptr, false, 0, 1},
      // Not there to read: an error, and the row stays as it was.
      {gone, "original offline: ", false, 1, 0},
      // A thumbnail that cannot be made leaves the one there was, and none where there was none.
      {undecodable, nullptr, false, 1, 0},
      {undecodable_without_thumbnail, nullptr, false, 0, 0},
      {none, nullptr, true, 1, 0},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path original = lib.jpegs[i];
    const std::string where = " WHERE filename = '" + original.filename().string() + "'";
    const std::int64_t id = q("SELECT id FROM photos" + where);
    ids.push_back(id);
    const fs::path thumb = thumb_of(text("SELECT sha256 FROM photos" + where));
    const std::string old = testing::read_bytes(thumb);
    ASSERT_FALSE(old.empty());
    if (c.change == zero_filled) testing::write_bytes(original, std::string(8192, '\0'));
    if (c.change == gone) { ASSERT_TRUE(fs::remove(original)); }
    if (c.change == undecodable || c.change == undecodable_without_thumbnail)
      testing::write_bytes(original, "\xFF\xD8\xFF not a picture");
    if (c.change == undecodable_without_thumbnail) { ASSERT_TRUE(fs::remove(thumb)); }

    auto r = rebuild_thumbnail(id);
    if (c.error) {
      ASSERT_FALSE(r) << c.change;
      EXPECT_EQ(r.error(), c.error + original.string());
    } else {
      ASSERT_TRUE(r) << c.change << ": " << r.error();
      EXPECT_EQ(*r, c.made) << c.change;
    }
    EXPECT_EQ(q("SELECT thumb_ready FROM photos" + where), c.thumb_ready) << c.change;
    EXPECT_EQ(q("SELECT corrupt FROM photos" + where), c.corrupt) << c.change;
    if (c.change != undecodable_without_thumbnail) { EXPECT_EQ(testing::read_bytes(thumb), old) << c.change; }
  }
  // The task counts only the thumbnails it made.
  EXPECT_EQ(rebuild_thumbs_task(ids), 1u);
}

TEST(ThumbsPresent, ByAStatEachOrOneListingTheSameFilesCount) {
  // Folder "ab" holds enough wanted thumbnails to be listed, "cd" few enough to be stat'ed; in each,
  // a regular file and a link to one count, while a missing name, a folder and a dangling link
  // do not, and a file nobody asked for is not answered.
  TempDir cat;
  const auto sha = [](const std::string& folder, char c) { return folder + std::string(62, c); };
  std::vector<std::string> wanted;
  std::set<std::string> expect;
  for (const std::string folder : {"ab", "cd"}) {
    fs::create_directories(cat / "thumbs" / folder);
    const auto path = [&](char c) { return cat / "thumbs" / folder / (sha(folder, c) + ".jpg"); };
    testing::write_bytes(path('1'), "jpeg");
    fs::create_symlink(path('1'), path('2'));
    fs::create_directory(path('3'));
    fs::create_symlink(cat / "nowhere", path('4'));
    testing::write_bytes(path('6'), "not asked for");
    for (char c : std::string(folder == "ab" ? "12345" : "125")) wanted.push_back(sha(folder, c));
    expect.insert({sha(folder, '1') + ".jpg", sha(folder, '2') + ".jpg"});
  }
  wanted.push_back("not a hash");
  const auto present = detail::thumbs_present(cat.path(), wanted);
  EXPECT_EQ(std::set<std::string>(present.begin(), present.end()), expect);
  EXPECT_TRUE(detail::thumbs_present(cat / "elsewhere", wanted).empty());
}

TEST_F(HostileFilesTest, ARescanRemakesAMissingThumbnail) {
  scanned_library(3);
  ASSERT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1"), 3);
  const std::string sha = text("SELECT sha256 FROM photos WHERE thumb_ready = 1 LIMIT 1");
  const fs::path thumb = thumb_of(sha);
  const std::string old = testing::read_bytes(thumb);
  ASSERT_TRUE(fs::remove(thumb));
  auto r = run_source_scan([](std::string_view, const ojson&) {}, source_, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_bytes(thumb), old);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1"), 3);
}

}  // namespace
}  // namespace ardeno::scanner
