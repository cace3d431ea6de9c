// The EXIF orientation travels from the file to the thumbnail: through a scan, and through a rebuild
// of the same photos. Each photo is stored landscape with its top-left quarter red, so the rendered
// thumbnail shows both its shape and which way its pixels stand.
#include <gtest/gtest.h>

#include <span>

#include "bench/libgen/libgen.hpp"
#include "db/db.hpp"
#include "media/image.hpp"
#include "media/media.hpp"
#include "scanner/scanner.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::scanner {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueTest;
using testing::TempDir;

enum Corner { top_left, top_right, bottom_right, bottom_left };

struct Case {
  int orientation;
  Corner red;  // where the stored top-left quarter must show once upright
};

// Stored 640 x 480: 1 and 3 stay landscape, 6 and 8 stand as portraits.
constexpr Case kCases[] = {{1, top_left}, {3, bottom_right}, {6, top_right}, {8, bottom_left}};

struct Row {
  std::int64_t id;
  std::string sha256;
};

Row row_for(const std::string& filename) {
  db::Guard g = db::conn().lock();
  auto s = g->prepare("SELECT id, sha256 FROM photos WHERE filename = ?1 AND thumb_ready = 1");
  EXPECT_TRUE(s) << s.error();
  s->bind(1, filename);
  auto has = s->step();
  EXPECT_TRUE(has && *has) << filename << " has no row with a thumbnail";
  if (!has || !*has) return {};
  return {s->int64(0), s->text(1)};
}

bool is_red(const unsigned char* px) { return px[0] > 200 && px[1] < 70 && px[2] < 70; }
bool is_grey(const unsigned char* px) {
  return px[0] > 100 && px[0] < 160 && px[1] > 100 && px[1] < 160 && px[2] > 100 && px[2] < 160;
}

// Checks the thumbnail file of one photo: its size, and that only the expected corner is red.
void expect_upright(const Row& row, const Case& c, const char* after) {
  SCOPED_TRACE(std::string(after) + ", orientation " + std::to_string(c.orientation));
  auto path = media::thumb_path(row.sha256);
  ASSERT_TRUE(path) << path.error();
  const std::string bytes = testing::read_bytes(*path);
  ASSERT_FALSE(bytes.empty()) << "no thumbnail at " << path->string();
  auto decoded = media::decode_image(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), media::ImageFormat::Jpeg);
  ASSERT_TRUE(decoded) << decoded.error();
  const media::Image& img = decoded->pixels;
  const bool portrait = c.orientation >= 5;
  EXPECT_EQ(img.width, portrait ? 240u : 320u);
  EXPECT_EQ(img.height, portrait ? 320u : 240u);
  // Sample the middle of each corner's eighth, away from the mark's blurred edge.
  const std::uint32_t x0 = img.width / 8, x1 = img.width - 1 - img.width / 8;
  const std::uint32_t y0 = img.height / 8, y1 = img.height - 1 - img.height / 8;
  const std::pair<std::uint32_t, std::uint32_t> at[] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (int corner = 0; corner < 4; ++corner) {
    const unsigned char* px = img.row(at[corner].second) + at[corner].first * 3;
    if (corner == c.red)
      EXPECT_TRUE(is_red(px)) << "corner " << corner << " should be red: " << int(px[0]) << "," << int(px[1]) << ","
                              << int(px[2]);
    else
      EXPECT_TRUE(is_grey(px)) << "corner " << corner << " should be grey: " << int(px[0]) << "," << int(px[1])
                               << "," << int(px[2]);
  }
}

class OrientationTest : public CatalogueTest {
 protected:
  TempDir lib_;
};

TEST_F(OrientationTest, ScanAndRebuildTurnThumbnailsUpright) {
  for (const Case& c : kCases) {
    libgen::Meta m;
    m.orientation = c.orientation;
    m.marked_corner = true;
    // Distinct seeds keep the contents (and so the hashes) apart despite the flat pixels.
    m.title = "orientation " + std::to_string(c.orientation);
    testing::write_bytes(lib_ / ("o" + std::to_string(c.orientation) + ".jpg"),
                         libgen::make_jpeg(640, 480, static_cast<std::uint64_t>(c.orientation), m));
  }
  std::int64_t source = 0;
  {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("INSERT INTO sources(label, root_path) VALUES ('lib', ?1)");
    s->bind(1, lib_.path().string());
    ASSERT_TRUE(s->run());
    source = g->last_insert_rowid();
  }
  auto scanned = run_source_scan([](std::string_view, const ojson&) {}, source, std::nullopt);
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->added, std::size(kCases));

  std::vector<Row> rows;
  for (const Case& c : kCases) {
    rows.push_back(row_for("o" + std::to_string(c.orientation) + ".jpg"));
    expect_upright(rows.back(), c, "scan");
  }

  // The rebuild makes each thumbnail again from the original, not from the old thumbnail.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto path = media::thumb_path(rows[i].sha256);
    ASSERT_TRUE(path);
    ASSERT_TRUE(fs::remove(*path));
    auto made = rebuild_thumbnail(rows[i].id);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(*made);
    expect_upright(rows[i], kCases[i], "rebuild");
  }
}

}  // namespace
}  // namespace ardeno::scanner
