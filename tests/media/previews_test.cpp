/*
 * Checks the functions that answer pictures and originals as base64 data URLs: whole files looked
 * up by photo id, RAW files shown through ExifTool's preview or the stored thumbnail, and small
 * previews made straight from a path. The fixture points PATH and the tool places at empty
 * temporary folders, so a test meets just the helper tools it writes there. Tests put files under
 * src_ and compare the answer or the exact error text. The last one measures the whole process's
 * peak memory.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "common/base64.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "media/media_int.hpp"
#include "support/proc_status.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::media {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

const std::string kHash = std::string(64, 'e');

class Previews : public testing::CatalogueTest {
 protected:
  // Tool lookups are kept for the process, so the probes are forgotten after the places change; an
  // earlier test's answer would otherwise still stand.
  void SetUp() override {
    CatalogueTest::SetUp();
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
    detail::set_tool_places_for_tests({prog_.path(), {}});
    detail::forget_tool_probes_for_tests();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    detail::set_tool_places_for_tests(detail::default_tool_places());
    detail::forget_tool_probes_for_tests();
    CatalogueTest::TearDown();
  }
  std::int64_t add_photo(const std::string& rel, std::optional<std::string> mime, const std::string& sha = kHash) {
    db::Guard g = db::conn().lock();
    EXPECT_TRUE(g->exec("INSERT OR IGNORE INTO sources (label, root_path) VALUES ('s', '" + src_.path().string() + "')"));
    auto st = g->prepare(
        "INSERT INTO photos (sha256, source_id, relative_path, filename, mime) "
        "VALUES (?1, (SELECT id FROM sources LIMIT 1), ?2, ?2, ?3)");
    st->bind(1, sha).bind(2, rel).bind(3, mime);
    EXPECT_TRUE(st->run());
    // Read while the guard is still held, so another thread's insert under the same lock cannot
    // change it.
    return g->last_insert_rowid();
  }
  static std::string url(std::string_view type, std::string_view bytes) {
    std::string out = "data:" + std::string(type) + ";base64,";
    base64_append(out, bytes);
    return out;
  }
  testing::TempDir src_, prog_, bin_;
  std::string saved_path_;
};

// a.jpg has a null mime and bytes that are no JPEG, yet answers image/jpeg, so the type does not
// come from the content.
TEST_F(Previews, OriginalsAnswerTheWholeFileWithTheirMediaType) {
  write_bytes(src_ / "a.jpg", "jpeg bytes");
  write_bytes(src_ / "sub/clip.mp4", std::string(100000, 'v'));
  const auto jpg = add_photo("a.jpg", std::nullopt, std::string(64, '1'));
  const auto mp4 = add_photo("sub/clip.mp4", "video/mp4", std::string(64, '2'));
  const auto gone = add_photo("gone.pdf", "application/pdf", std::string(64, '3'));
  EXPECT_EQ(*original_data_url(jpg), url("image/jpeg", "jpeg bytes"));
  EXPECT_EQ(*original_data_url(mp4), url("video/mp4", std::string(100000, 'v')));
  EXPECT_EQ(original_data_url(gone).error(),
            "read original (" + (src_ / "gone.pdf").string() + "): No such file or directory (os error 2)");
  EXPECT_EQ(original_data_url(gone + 100).error(), "Query returned no rows");
}

TEST_F(Previews, AnOriginalTooLargeToHoldIsAnErrorText) {
  // Sparse: takes no disk space, but is far beyond what one reply can carry.
  const fs::path big = src_ / "huge.mov";
  write_bytes(big, "");
  // Extends the empty file to 900 MiB, 943,718,400 bytes, which base64 would turn into
  // 1,258,291,200 characters.
  ASSERT_EQ(::truncate(big.c_str(), off_t(900) << 20), 0);
  const auto id = add_photo("huge.mov", "video/quicktime");
  EXPECT_EQ(original_data_url(id).error(), "read original (" + big.string() + "): File too large (os error 27)");
}

TEST_F(Previews, RawOriginalsFallBackFromPreviewToThumbnail) {
  const auto id = add_photo("shot.CR2", "image/x-canon-cr2");
  write_bytes(src_ / "shot.CR2", "raw data");
  // Neither ExifTool nor a thumbnail.
  EXPECT_EQ(original_data_url(id).error(), "no preview available for RAW file " + (src_ / "shot.CR2").string());
  // The thumbnail, while ExifTool is missing.
  write_bytes(*thumb_path(kHash), "thumb");
  EXPECT_EQ(*original_data_url(id), url("image/jpeg", "thumb"));
  // The embedded preview, once ExifTool runs.
  detail::forget_tool_probes_for_tests();
  // Prints just when the second argument is -PreviewImage, so the version probe also succeeds. The
  // earlier missing answer had to be forgotten first, or this script would go unnoticed.
  write_bytes(bin_ / "exiftool", "#!/bin/sh\n[ \"$2\" = -PreviewImage ] && printf preview\nexit 0\n");
  ::chmod((bin_ / "exiftool").c_str(), 0755);
  EXPECT_EQ(*original_data_url(id), url("image/jpeg", "preview"));
}

TEST_F(Previews, IngestThumbDecodeFailures) {
  // The decoder is chosen by name, so JPEG bytes in a .png fail as PNG. clip.mov is not written at
  // all: its extension is refused first, while gone.jpg gets as far as the file.
  write_bytes(src_ / "liar.png", "\xFF\xD8\xFF\xE0 jpeg");
  EXPECT_EQ(ingest_thumb(src_ / "liar.png").error(), "not a PNG file");
  EXPECT_EQ(ingest_thumb(src_ / "clip.mov").error(), "unsupported image format");
  EXPECT_EQ(ingest_thumb(src_ / "gone.jpg").error(), "No such file or directory (os error 2)");
}

// The page asks for eight previews at once while a folder of large pictures is picked: 16-bit
// 12-megapixel PNGs, read whole to be decoded, and progressive JPEGs, whose decode holds the whole
// picture's coefficients. What they hold is charged to one budget, so eight at once stay within it;
// a JPEG streamed from its file gives the preview it gave from its bytes.
TEST_F(Previews, IngestPreviewsOfLargePicturesOnEightThreadsStayInBoundedMemory) {
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  std::string jpeg;
  {
    std::minstd_rand rng(37);
    const std::vector<unsigned char> rgb = testing::grainy_rgb(kWidth, kHeight, rng);
    // Decoded, a 16-bit picture takes 4000 * 3000 * 6 = 72,000,000 bytes, so eight held at once
    // would be 576 MB, well past the 200 MiB limit below.
    const std::string png = testing::png16_of(rgb, kWidth, kHeight, rng);
    jpeg = testing::progressive_jpeg_of(rgb, kWidth, kHeight, TJSAMP_420, 90);
    for (int i = 0; i < 8; ++i) {
      // The digit after the picture's end makes the files differ in bytes but not in what they
      // show.
      write_bytes(src_ / ("p" + std::to_string(i) + ".png"), png + std::to_string(i));
      write_bytes(src_ / ("j" + std::to_string(i) + ".jpg"), jpeg + std::to_string(i));
    }
  }
  // Hands freed pages back first, since writing 5 to clear_refs resets the peak to the current
  // resident size, not to zero.
  malloc_trim(0);

  std::vector<Result<std::string>> previews(16, fail("not made"));
  std::atomic<int> next{0};
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        // Each index goes to one thread, so the slots need no lock: 4 is p2.png, 5 is j2.jpg.
        for (int i = next++; i < 16; i = next++)
          previews[i] = ingest_thumb(src_ / ((i % 2 ? "j" : "p") + std::to_string(i / 2) + (i % 2 ? ".jpg" : ".png")));
      });
    for (auto& t : threads) t.join();
  }
  // Read before the render below, whose memory would otherwise count towards the peak.
  const std::uint64_t peak_kib = testing::proc_status_kib("VmHWM");
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(previews[i]) << i << ": " << previews[i].error();
  auto from_bytes = render_thumbnail({reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()},
                                     ImageFormat::Jpeg, 1, kIngestThumbBox, kIngestThumbQuality);
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*previews[1], detail::jpeg_data_url(from_bytes->jpeg));
  RecordProperty("peak_resident_kib", std::to_string(peak_kib));
  testing::expect_memory_within("peak resident memory of the previews", peak_kib, 200u * 1024);
}

}  // namespace
}  // namespace ardeno::media
