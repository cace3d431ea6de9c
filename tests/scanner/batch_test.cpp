#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "common/files.hpp"
#include "db/db.hpp"
#include "media/media_fixtures.hpp"
#include "scanner/scanner.hpp"
#include "scanner/state_int.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::scanner {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueTest;

std::int64_t count(const std::string& sql) {
  db::Guard g = db::conn().lock();
  auto s = g->prepare(sql);
  EXPECT_TRUE(s) << s.error();
  EXPECT_TRUE(*s->step());
  return s->int64(0);
}

NewPhoto photo(const std::string& sha, const std::string& rel) {
  NewPhoto n;
  n.sha256 = sha;
  n.relative_path = rel;
  n.filename = rel.substr(rel.rfind('/') + 1);
  n.set_name = set_name_of(rel);
  n.size_bytes = 1234;
  n.mime = "image/jpeg";
  n.width = 4000;
  n.height = 3000;
  n.taken_at = "2024-03-09 14:05:07";
  n.thumb_ready = true;
  n.rating = 4;
  n.color_label = "Red";
  n.lat = -33.5;
  n.lon = 151.25;
  n.file_mtime = "2024-03-09 14:05:07";
  return n;
}

class BatchTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("INSERT INTO sources(label, root_path) VALUES ('s', '/photos')"));
  }
};

TEST(SetName, FirstFolderOfTheRelativePath) {
  const struct {
    const char* rel;
    std::optional<std::string> set;
  } cases[] = {{"2024 Trip\\day1\\a.jpg", "2024 Trip"}, {"2024 Trip/a.jpg", "2024 Trip"}, {"a.jpg", std::nullopt},
               {"\\a.jpg", std::nullopt},           {"Trip\\", "Trip"},               {"a/b\\c.jpg", "a"},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(set_name_of(c.rel), c.set) << c.rel;
}

TEST_F(BatchTest, WritesNewRowsAndFillsIptcInOneTransaction) {
  ASSERT_TRUE(write_scan_batch(1, {photo("h1", "Set/a.jpg"), Skip{}, Error{}, photo("h2", "b.jpg")}));
  EXPECT_EQ(count("SELECT count(*) FROM photos"), 2);
  {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("SELECT sha256, source_id, relative_path, filename, set_name, size_bytes, mime, width, height, "
                        "taken_at, iptc_json, thumb_ready, is_online, is_video, rating, color_label, lat, lon, is_360, "
                        "file_created, file_mtime, corrupt, hidden FROM photos WHERE sha256 = 'h1'");
    ASSERT_TRUE(s && *s->step());
    EXPECT_EQ(s->text(2), "Set/a.jpg");
    EXPECT_EQ(s->text(3), "a.jpg");
    EXPECT_EQ(s->opt_text(4), "Set");
    EXPECT_EQ(s->int64(5), 1234);
    EXPECT_EQ(s->int64(7), 4000);
    EXPECT_EQ(s->text(9), "2024-03-09 14:05:07");
    EXPECT_TRUE(s->is_null(10));
    EXPECT_EQ(s->int64(11), 1);
    EXPECT_EQ(s->int64(12), 1);
    EXPECT_EQ(s->int64(14), 4);
    EXPECT_EQ(s->real(16), -33.5);
    EXPECT_EQ(s->real(17), 151.25);
    EXPECT_TRUE(s->is_null(19));
    EXPECT_EQ(s->int64(22), 0);
  }
  // The fill touches only a row whose IPTC is still missing. A new photo whose content the catalogue
  // holds by now is not added: it is answered as already held and remembered as a duplicate (with
  // its time known only).
  NewPhoto untimed = photo("h2", "untimed/b.jpg");
  untimed.file_mtime.reset();
  auto held = write_scan_batch(
      1, {FillIptc{1, R"({"city":"Paris"})"}, photo("h1", "elsewhere/a.jpg"), untimed, photo("h3", "c.jpg")});
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM scan_duplicates WHERE source_id = 1 AND path = CAST('elsewhere/a.jpg' AS BLOB) "
                  "AND sha256 = 'h1' AND size_bytes = 1234 AND file_mtime = '2024-03-09 14:05:07'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM scan_duplicates"), 1);
  EXPECT_EQ(write_scan_batch(1, {FillIptc{1, R"({"city":"Rome"})"}, FillIptc{99, "{}"}}), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM photos WHERE iptc_json = '{\"city\":\"Paris\"}'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM photos"), 3);
}

TEST_F(BatchTest, AFailingInsertLeavesNothingOfItsChunk) {
  // Source 7 does not exist: the foreign key fails the chunk, including the row before it.
  auto r = write_scan_batch(7, {photo("h1", "a.jpg")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
  ASSERT_TRUE(write_scan_batch(1, {photo("h0", "z.jpg")}));
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("CREATE TRIGGER no_b BEFORE INSERT ON photos WHEN NEW.filename = 'b.jpg' "
                        "BEGIN SELECT RAISE(ABORT, 'refused b'); END"));
  }
  r = write_scan_batch(1, {photo("h1", "a.jpg"), photo("h2", "b.jpg")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused b");
  EXPECT_EQ(count("SELECT count(*) FROM photos"), 1);
  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(write_scan_batch(1, {photo("h3", "c.jpg")}));
  EXPECT_EQ(count("SELECT count(*) FROM photos"), 2);
}

TEST_F(BatchTest, EmptyListTouchesNothingEvenWhenTheLockIsHeld) {
  db::Guard g = db::conn().lock();  // would deadlock if the empty list took the lock
  EXPECT_TRUE(write_scan_batch(1, {}));
}

TEST_F(BatchTest, PendingThumbRowsRejectBadColumns) {
  db::Guard g = db::conn().lock();
  auto s = g->prepare("SELECT 5, 'abc', 'x/y.jpg', 1 UNION ALL SELECT 6, NULL, 'z.jpg', 0 "
                      "UNION ALL SELECT 7, 'def', X'FF2E6A7067', 0");
  ASSERT_TRUE(s && *s->step());
  auto good = pending_thumb_row(*s);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, 5);
  EXPECT_EQ(good->sha256, "abc");
  EXPECT_EQ(good->relative_path, "x/y.jpg");
  EXPECT_TRUE(good->is_video);
  ASSERT_TRUE(*s->step());
  EXPECT_FALSE(pending_thumb_row(*s));
  // A path kept as bytes, since it is not UTF-8.
  ASSERT_TRUE(*s->step());
  auto raw = pending_thumb_row(*s);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->relative_path, "\xFF.jpg");
}

TEST(ScanEvents, PayloadsAndOrder) {
  std::vector<std::pair<std::string, std::string>> got;
  EventEmit emit = [&](std::string_view name, const ojson& p) { got.emplace_back(std::string(name), p.dump()); };
  emit_sets_preview(emit, 3, {{"a", 2}, {"b", 5}, {"", 2}, {"ab", 2}});
  emit_scan_progress(emit, 3, ScanSummary{3, 10, 9, 5, 2, 1, 1}, std::nullopt);
  emit_scan_progress(emit, 3, ScanSummary{3, 1, 1, 1, 0, 0, 0}, "/p/x.jpg");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "scan-sets-preview");
  EXPECT_EQ(got[0].second,
            R"({"source_id":3,"sets":[{"name":"b","count":5},{"name":"","count":2},{"name":"a","count":2},{"name":"ab","count":2}]})");
  EXPECT_EQ(got[1].first, "scan-progress");
  EXPECT_EQ(got[1].second,
            R"({"source_id":3,"total_candidates":10,"scanned":9,"added":5,"duplicates":2,"already_in":1,"errors":1,"current_file":null,"phase":"processing"})");
  EXPECT_NE(got[2].second.find(R"("current_file":"/p/x.jpg")"), std::string::npos);
}

TEST(ScanCancel, FlagsAreMadeByScansOnly) {
  cancel_scan(41);  // never scanned: nothing to set, nothing made
  auto flag = scan_cancel_flag(41);
  EXPECT_FALSE(flag->load());
  cancel_scan(41);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(scan_cancel_flag(41), flag) << "one shared flag per source";
}

TEST(RelativeBytes, TheWalksPathsAndOthersAlike) {
  // The walk's paths are cut from the root's text; every other spelling goes by components.
  const struct {
    const char *root, *path, *want;
  } cases[] = {
      {"/lib", "/lib/a.jpg", "a.jpg"},
      {"/lib", "/lib/Set/a.jpg", "Set/a.jpg"},
      {"/lib/", "/lib/Set/a.jpg", "Set/a.jpg"},
      {"/lib//", "/lib/a.jpg", "a.jpg"},
      {"/x//lib", "/x//lib/a.jpg", "a.jpg"},
      {"/x//lib", "/x/lib/a.jpg", "a.jpg"},
      {"/lib", "/lib//Set//a.jpg", "Set/a.jpg"},
      {"/lib", "/lib/Set/", "Set"},
      {"/lib", "/library/a.jpg", "/library/a.jpg"},
      {"/lib", "/other/a.jpg", "/other/a.jpg"},
      {"/lib", "/lib", "/lib"},
      {"/", "/a.jpg", "a.jpg"},
      {"lib", "lib/a.jpg", "a.jpg"},
      {"/lib", "/lib/\xff\xfe.jpg", "\xff\xfe.jpg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative_bytes(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(OriginalsBudget, HoldsWhatIsOutToTheBudgetAndReusesBuffers) {
  OriginalsBudget budget(40 << 20);
  auto a = std::make_unique<OriginalsBudget::Lease>(budget.take(10 << 20));
  auto b = std::make_unique<OriginalsBudget::Lease>(budget.take(20 << 20));
  EXPECT_GE(a->buffer().capacity(), 10u << 20);
  // A third that would pass the budget waits until a buffer comes back.
  auto c = std::async(std::launch::async, [&] { return budget.take(20 << 20).buffer().capacity(); });
  EXPECT_NE(c.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  const char* held = b->buffer().data();
  b.reset();
  EXPECT_GE(c.get(), 20u << 20);
  // The buffer given back is handed out again for a file of about its size.
  auto d = budget.take(18 << 20);
  EXPECT_EQ(d.buffer().data(), held);
  a.reset();
  // A file larger than the whole budget still gets its buffer once nothing else is out.
  OriginalsBudget small(1 << 20);
  auto big = small.take(8 << 20);
  EXPECT_GE(big.buffer().capacity(), 8u << 20);
}

TEST(OriginalsBudget, WhatADecodeHoldsBesideTheFileCountsTooButIsNotAllocated) {
  OriginalsBudget budget(40 << 20);
  // A small file whose picture is decoded whole: 30 MB beside a 1 MB buffer.
  auto webp = std::make_unique<OriginalsBudget::Lease>(budget.take(1 << 20, 30 << 20));
  EXPECT_LT(webp->buffer().capacity(), 2u << 20);
  auto next = std::async(std::launch::async, [&] { return budget.take(10 << 20).buffer().capacity(); });
  EXPECT_NE(next.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  webp.reset();
  EXPECT_GE(next.get(), 10u << 20);
  // And one asked for waits while what it would hold beside does not fit.
  auto held = std::make_unique<OriginalsBudget::Lease>(budget.take(10 << 20));
  auto whole = std::async(std::launch::async, [&] { return budget.take(1 << 20, 35 << 20).buffer().capacity(); });
  EXPECT_NE(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  held.reset();
  EXPECT_GE(whole.get(), 1u << 20);
  // One that holds more than the whole budget runs alone, and allocates only its file's room.
  auto alone = budget.take(1 << 20, std::uint64_t(1) << 40);
  EXPECT_LT(alone.buffer().capacity(), 2u << 20);
}

TEST(OriginalsBudget, AThumbnailReadsItsFileWithinTheBudgetAndRefusesOneTooLargeBeforeMakingRoom) {
  testing::TempDir dir;
  OriginalsBudget budget(1 << 20);
  testing::write_bytes(dir / "small.png", testing::png_rgb(testing::gradient_image(64, 48)));
  auto made = budgeted_image_thumbnail(budget, dir / "small.png", dir / "thumbs" / "small.jpg");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->width, 64u);
  EXPECT_EQ(made->height, 48u);
  EXPECT_FALSE(testing::read_bytes(dir / "thumbs" / "small.jpg").empty());
  // 32 GB of holes: refused from its size, before the budget is asked for room to read it into.
  const auto giant = dir / "giant.png";
  testing::write_bytes(giant, "p");
  ASSERT_EQ(::truncate(giant.c_str(), std::int64_t(32) << 30), 0);
  const struct {
    fs::path src;
    std::string says;
  } cases[] = {
      {giant, "file too large (34359738368 bytes, limit 268435456)"},
      {dir / "gone.png", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = budgeted_image_thumbnail(budget, c.src, dir / "thumbs" / "x.jpg");
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error(), "decode " + c.src.string() + ": " + c.says);
  }
}

}  // namespace
}  // namespace ardeno::scanner
