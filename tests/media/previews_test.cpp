#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "media/media_int.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::media {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

const std::string kHash = std::string(64, 'e');

class Previews : public testing::CatalogueTest {
 protected:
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
  write_bytes(bin_ / "exiftool", "#!/bin/sh\n[ \"$2\" = -PreviewImage ] && printf preview\nexit 0\n");
  ::chmod((bin_ / "exiftool").c_str(), 0755);
  EXPECT_EQ(*original_data_url(id), url("image/jpeg", "preview"));
}

TEST_F(Previews, IngestThumbDecodeFailures) {
  write_bytes(src_ / "liar.png", "\xFF\xD8\xFF\xE0 jpeg");
  EXPECT_EQ(ingest_thumb(src_ / "liar.png").error(), "not a PNG file");
  EXPECT_EQ(ingest_thumb(src_ / "clip.mov").error(), "unsupported image format");
  EXPECT_EQ(ingest_thumb(src_ / "gone.jpg").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ardeno::media
