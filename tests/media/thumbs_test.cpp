/*
 * Checks how thumbnails are placed, made, read and saved in a temporary catalogue: the path built
 * from a hash, rendering from image files, reading back as a data URL, and saving base64 that
 * arrives from a video frame or a rendered page. The save tests look at both the file on disk and
 * the thumb_ready column of the photo's row. Many cases are failures: they compare exact error
 * texts and expect an earlier thumbnail to survive. The base64 helpers get a test of their own,
 * without a catalogue.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "media/media_int.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::media {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::span_of;
using testing::write_bytes;

const std::string kHash = "ab" + std::string(62, '3');

class Thumbs : public testing::CatalogueTest {
 protected:
  // The row names a file that is not written, and leaves out thumb_ready, so it starts at the
  // column's default, which SaveRenderedThumb expects to be 0.
  std::int64_t add_photo(const std::string& sha256, const std::string& rel = "a.jpg") {
    db::Guard g = db::conn().lock();
    EXPECT_TRUE(g->exec("INSERT OR IGNORE INTO sources (label, root_path) VALUES ('s', '" + files_.path().string() + "')"));
    auto st = g->prepare(
        "INSERT INTO photos (sha256, source_id, relative_path, filename) "
        "VALUES (?1, (SELECT id FROM sources LIMIT 1), ?2, ?2)");
    EXPECT_TRUE(st);
    st->bind(1, sha256).bind(2, rel);
    EXPECT_TRUE(st->run());
    return g->last_insert_rowid();
  }
  int thumb_ready(std::int64_t id) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("SELECT thumb_ready FROM photos WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return static_cast<int>(st->int64(0));
  }
  std::string b64(std::string_view bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
  }
  testing::TempDir files_;
};

TEST_F(Thumbs, PathLayoutAndHashesThatAreRefused) {
  auto p = thumb_path(kHash);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, catalogue() / "thumbs" / "ab" / (kHash + ".jpg"));
  EXPECT_FALSE(fs::exists(p->parent_path()));  // nothing is created
  // Among the cases are 65 and 63 digits, upper case, and two of the right length with wrong
  // characters: "../" plus 61 letters makes 64, as does "zz" plus 62 zeros.
  for (std::string bad : {std::string("../../x"), std::string(""), std::string("a"), "AB" + std::string(62, '3'),
                          kHash + "0", kHash.substr(1), "../" + std::string(61, 'a'), "zz" + std::string(62, '0')}) {
    auto r = thumb_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid sha256: expected 64 lower-case hex digits");
    // The functions that read and save by hash must refuse it too, or it could lead out of the
    // thumbs folder.
    EXPECT_FALSE(thumb_data_url(bad));
    EXPECT_FALSE(save_video_thumb(bad, b64("x")));
  }
  EXPECT_FALSE(fs::exists(catalogue() / "thumbs"));
}

TEST_F(Thumbs, ImageThumbnailSizesAndErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    Size header;
    Size thumb;
  };
  // Thumbnails fit a 320 x 320 box, and small pictures are enlarged: 30 x 40 grows eightfold to
  // 240 x 320. At 1 x 1000 the factor 0.32 would leave no width, so it stays at 1.
  const Case cases[] = {
      {"big.jpg", testing::jpeg_of(testing::gradient_image(4000, 3000), 80), {4000, 3000}, {320, 240}},
      {"tall.JPEG", testing::jpeg_of(testing::gradient_image(30, 40)), {30, 40}, {240, 320}},
      {"small.png", testing::png_rgb(testing::gradient_image(100, 50)), {100, 50}, {320, 160}},
      {"thin.png", testing::png_rgb(testing::gradient_image(1, 1000)), {1, 1000}, {1, 320}},
      {"square.webp", testing::webp_lossless_rgba(320, 320, std::vector<unsigned char>(320 * 320 * 4, 90)), {320, 320},
       {320, 320}},
  };
  for (const auto& c : cases) {
    write_bytes(files_ / c.name, c.bytes);
    const fs::path target = catalogue() / "thumbs" / "new" / (c.name + ".jpg");
    auto r = image_thumbnail(files_ / c.name, target);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.header) << c.name;
    const std::string out = read_bytes(target);
    auto d = decode_image(span_of(out), ImageFormat::Jpeg);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->size, c.thumb) << c.name;
  }
  // Only the finished thumbnail is left in the folder: no temporary files.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(catalogue() / "thumbs" / "new")) ++entries;
  EXPECT_EQ(entries, 5);

  // A JPEG named .png goes to the PNG decoder and fails; so does anything without a decoder.
  write_bytes(files_ / "liar.png", cases[0].bytes);
  write_bytes(files_ / "photo.heic", cases[0].bytes);
  const fs::path target = catalogue() / "thumbs" / "x" / "t.jpg";
  auto liar = image_thumbnail(files_ / "liar.png", target);
  ASSERT_FALSE(liar);
  EXPECT_EQ(liar.error(), "decode " + (files_ / "liar.png").string() + ": not a PNG file");
  auto heic = image_thumbnail(files_ / "photo.heic", target);
  ASSERT_FALSE(heic);
  EXPECT_EQ(heic.error(), "decode " + (files_ / "photo.heic").string() + ": unsupported image format");
  auto missing = image_thumbnail(files_ / "gone.jpg", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "decode " + (files_ / "gone.jpg").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.parent_path()));  // nothing is created before the decode works

  // The file variant: no folder creation and no context.
  auto plain = image_thumbnail_file(files_ / "liar.png", target);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "not a PNG file");
  // big.jpg exists and decodes, so this text is about the target: its folder is still missing, as
  // the failed renders above created none.
  auto no_folder = image_thumbnail_file(files_ / "big.jpg", target);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
  fs::create_directories(target.parent_path());
  EXPECT_TRUE(image_thumbnail_file(files_ / "big.jpg", target));
}

TEST_F(Thumbs, FailedRenderKeepsTheOldThumbnail) {
  const fs::path target = *thumb_path(kHash);
  write_bytes(target, "old thumbnail");
  // Opens like a JPEG but holds no picture, so the render fails in the decoder, with the old file
  // already in place.
  write_bytes(files_ / "broken.jpg", "\xFF\xD8\xFF\xE0 not really");
  EXPECT_FALSE(image_thumbnail(files_ / "broken.jpg", target));
  EXPECT_EQ(read_bytes(target), "old thumbnail");
}

TEST_F(Thumbs, DataUrlOfAThumbnail) {
  auto missing = thumb_data_url(kHash);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read thumb: No such file or directory (os error 2)");
  // The length is given because the zero byte would end the literal. FF D8 FF encodes as /9j/, and
  // 00 01 as AAE with one pad.
  write_bytes(*thumb_path(kHash), std::string("\xFF\xD8\xFF\x00\x01", 5));
  auto url = thumb_data_url(kHash);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/jpeg;base64,/9j/AAE=");
}

TEST_F(Thumbs, SaveVideoThumb) {
  const std::int64_t id = add_photo(kHash);
  const std::string jpeg = "\xFF\xD8\xFF video frame";
  // Every leading copy of the prefix goes, so a doubled prefix still decodes.
  ASSERT_TRUE(save_video_thumb(kHash, "data:image/jpeg;base64,data:image/jpeg;base64," + b64(jpeg)));
  EXPECT_EQ(read_bytes(*thumb_path(kHash)), jpeg);
  EXPECT_EQ(thumb_ready(id), 1);
  ASSERT_TRUE(save_video_thumb(kHash, b64("plain")));
  EXPECT_EQ(read_bytes(*thumb_path(kHash)), "plain");

  // A hash that no photo has: the file is written, no row changes, no error.
  const std::string other = std::string(64, 'c');
  ASSERT_TRUE(save_video_thumb(other, b64("orphan")));
  EXPECT_EQ(read_bytes(*thumb_path(other)), "orphan");

  struct Bad {
    std::string payload;
    std::string error;
  };
  // QUJDRA== would be ABCD, but B in place of A sets one of the four low bits that the padding
  // leaves unused. In QU=D a symbol follows the pad. The png prefix is not stripped, so its colon
  // at offset 4 is the first bad byte.
  const Bad bads[] = {
      {"QUJD RA==", "bad base64: invalid byte 32 at offset 4"},
      {"QUJ\nRA==", "bad base64: invalid byte 10 at offset 3"},
      {"QUJDRB==", "bad base64: invalid last symbol 66 at offset 5"},
      {"QU=D", "bad base64: invalid byte 68 at offset 3"},
      {"data:image/png;base64,QUJD", "bad base64: invalid byte 58 at offset 4"},
      {"", "empty thumbnail data"},
  };
  for (const auto& b : bads) {
    auto r = save_video_thumb(kHash, b.payload);
    ASSERT_FALSE(r) << b.payload;
    EXPECT_EQ(r.error(), b.error);
  }
  EXPECT_EQ(read_bytes(*thumb_path(kHash)), "plain");
}

TEST_F(Thumbs, SaveRenderedThumb) {
  const std::int64_t id = add_photo(kHash);
  EXPECT_EQ(thumb_ready(id), 0);
  // Only the text between the first comma and the next one is decoded.
  ASSERT_TRUE(save_rendered_thumb(id, "data:image/jpeg;base64," + b64("page render") + ",trailing,junk"));
  EXPECT_EQ(read_bytes(*thumb_path(kHash)), "page render");
  EXPECT_EQ(thumb_ready(id), 1);

  auto no_comma = save_rendered_thumb(id, "data:image/jpeg;base64");
  ASSERT_FALSE(no_comma);
  EXPECT_EQ(no_comma.error(), "not a data URL");
  // The offset counts from after the comma, and the text lacks the "bad base64" lead that
  // save_video_thumb gives.
  auto bad = save_rendered_thumb(id, "data:,@@@@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid byte 64 at offset 0");
  // The photo is found by id here, so an unknown one is an error, whereas save_video_thumb takes a
  // hash and accepts one without a row.
  auto no_row = save_rendered_thumb(id + 100, "data:image/jpeg;base64," + b64("x"));
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error(), "Query returned no rows");
  auto empty = save_rendered_thumb(id, "data:image/jpeg;base64,");
  ASSERT_FALSE(empty);
  EXPECT_EQ(read_bytes(*thumb_path(kHash)), "page render");
}

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  // Lengths 0 to 7 meet each remainder by three at least twice, so no pad, one and two are
  // covered, as is empty input.
  for (int n = 0; n < 8; ++n) {
    std::string enc;
    base64_append(enc, bytes);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
    bytes.push_back(static_cast<char>(0xF0 + n));
  }
  std::string enc;
  // Reaches the last two symbols of the alphabet: the bits split into 62, 63 and 60, giving +, /
  // and 8, then one pad.
  base64_append(enc, "\xFB\xFF");
  EXPECT_EQ(enc, "+/8=");
}

}  // namespace
}  // namespace ardeno::media
