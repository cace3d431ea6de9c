/*
 * Checks the library's read views and its bulk hide against a photo database prepared by the
 * shared fixture. Some tests first adjust rows with plain SQL, then call a view and compare the
 * rows, often as JSON text so that values, nulls and key order are checked together. The views
 * treat hidden photos differently: set and search summaries count photo 8, map pins leave it out.
 * The hiding test reads its effect back through the photo list.
 */
#include <vector>

#include "photos/library_fixture.hpp"
#include "photos/photos.hpp"

namespace ardeno::photos {
namespace {

using testing::exec_sql;
using testing::LibraryTest;

template <class R>
std::vector<std::string> dumped(const std::vector<R>& rows) {
  std::vector<std::string> out;
  for (const R& r : rows) out.push_back(to_json(r).dump());
  return out;
}

TEST_F(LibraryTest, SetsOfASource) {
  // A root photo with an empty set name joins the NULL root group; latest falls back to file_created.
  exec_sql("INSERT INTO photos (id, sha256, source_id, relative_path, filename, set_name, file_created) "
           "VALUES (9, 'h9', 1, 'z.jpg', 'z.jpg', '', '2020-01-01 00:00:00')");
  auto sets = list_sets(1);
  ASSERT_TRUE(sets.has_value()) << sets.error();
  // The order ignores case, since by bytes "Beta" would precede "alpha", and the root group comes
  // last. Beta counts 2 because hidden photo 8 is included with photo 1.
  EXPECT_EQ(dumped(*sets), (std::vector<std::string>{
                               R"({"source_id":1,"name":"alpha","count":1,"latest_date":"2024-02-01 08:00:00"})",
                               R"({"source_id":1,"name":"Beta","count":2,"latest_date":"2024-03-01 10:00:00"})",
                               R"({"source_id":1,"name":"","count":2,"latest_date":"2020-01-01 00:00:00"})",
                           }));
  auto other = list_sets(2);
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ(other->back().name, "");
  EXPECT_EQ(other->back().latest_date, std::nullopt);  // photo 7 has neither date
  EXPECT_TRUE(list_sets(99)->empty());
}

TEST_F(LibraryTest, SearchSummary) {
  // A blank search gives no summary rows, whereas the photo list treats a blank search as no
  // condition and returns the visible photos.
  EXPECT_TRUE(search_facets(" \n ")->empty());
  EXPECT_TRUE(search_facets("nothing like this")->empty());
  // Hidden photo 8 counts; ties by source label in byte order ("A-source" before "b-source").
  auto jpg = search_facets("jpg");
  ASSERT_TRUE(jpg.has_value()) << jpg.error();
  EXPECT_EQ(dumped(*jpg), (std::vector<std::string>{
                              R"({"source_id":2,"source_label":"A-source","set_name":"x","count":3})",
                              R"({"source_id":1,"source_label":"b-source","set_name":"Beta","count":2})",
                              R"({"source_id":2,"source_label":"A-source","set_name":"","count":1})",
                              R"({"source_id":1,"source_label":"b-source","set_name":"alpha","count":1})",
                          }));
  // The same literal matching as the photo list: % and \ match only themselves.
  auto pct = search_facets("50%");
  ASSERT_TRUE(pct.has_value());
  // The hits are 50%.jpg and the caption "50% off". With % as a wildcard, clip50.mp4 would match
  // too and add a group for the root of source 1.
  EXPECT_EQ(dumped(*pct), (std::vector<std::string>{
                              R"({"source_id":2,"source_label":"A-source","set_name":"x","count":1})",
                              R"({"source_id":1,"source_label":"b-source","set_name":"Beta","count":1})",
                          }));
  auto backslash = search_facets("a\\b");
  ASSERT_TRUE(backslash.has_value());
  ASSERT_EQ(backslash->size(), 1u);
  EXPECT_EQ(backslash->front().count, 1);
}

TEST_F(LibraryTest, MapPins) {
  // Photo 5 has only a latitude; 8 is hidden; 6 stores integer degrees; 7 is undated and comes first.
  exec_sql("UPDATE photos SET lat = 52.37, lon = 4.89 WHERE id IN (1, 4, 8)");
  exec_sql("UPDATE photos SET lat = -33.9 WHERE id = 5");
  exec_sql("UPDATE photos SET lat = 10, lon = -20 WHERE id = 6");
  exec_sql("UPDATE photos SET lat = 0.5, lon = 0.25 WHERE id = 7");
  struct Case {
    std::optional<std::int64_t> source, collection;
    std::vector<std::int64_t> ids;
  };
  // Pins run oldest first with the undated photo ahead, unlike the photo list, which puts undated
  // photos last in both directions. The two filters combine: collection 1 holds 1, 4 and 5, photo
  // 5 drops out for lack of a longitude, and source 2 then leaves only 4.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, {7, 4, 1, 6}},
                                         {2, std::nullopt, {7, 4, 6}},
                                         {std::nullopt, 1, {4, 1}},
                                         {2, 1, {4}},
                                         {1, 42, {}}}) {
    auto pins = list_gps_photos(c.source, c.collection);
    ASSERT_TRUE(pins.has_value()) << pins.error();
    std::vector<std::int64_t> ids;
    for (const MapPhoto& m : *pins) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids);
  }
  const std::vector<MapPhoto> all = list_gps_photos(std::nullopt, std::nullopt).value();
  EXPECT_EQ(to_json(all.back()).dump(),
            R"({"id":6,"sha256":"h6","filename":"a\\b.jpg","lat":10.0,"lon":-20.0,"thumb_ready":false,)"
            R"("is_video":false,"source_id":2,"taken_at":"2024-03-02 09:00:00","size_bytes":150,"width":null,"height":null})");
}

TEST_F(LibraryTest, PhotoByIdAndFilenameIptc) {
  // Lookup by id ignores the hidden flag, and a missing id is an error rather than an empty
  // success.
  auto hidden = photo_by_id(8);
  ASSERT_TRUE(hidden.has_value()) << hidden.error();
  EXPECT_TRUE(hidden->hidden);
  EXPECT_EQ(hidden->filename, "it's.jpg");
  EXPECT_EQ(photo_by_id(999).error(), "Query returned no rows");

  // query_filename_iptc works on the connection its caller passes, so the guard is held across the
  // lookups that follow.
  db::Guard g = db::conn().lock();
  auto with_iptc = query_filename_iptc(*g, 1);
  ASSERT_TRUE(with_iptc.has_value());
  EXPECT_EQ(with_iptc->filename, "a.jpg");
  EXPECT_EQ(with_iptc->iptc_json, R"({"caption":"50% off"})");
  auto without = query_filename_iptc(*g, 3);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->filename, "clip50.mp4");
  EXPECT_EQ(without->iptc_json, std::nullopt);
  EXPECT_EQ(query_filename_iptc(*g, 999).error(), "Query returned no rows");
}

TEST_F(LibraryTest, HidingCountsThePhotosItChangedAndIsAllOrNothing) {
  // Reads the state back through the list itself. The rows come in name order, so 1 (a.jpg) stands
  // before 8 (it's.jpg) in the expected lists.
  auto hidden_ids = [] {
    std::vector<std::int64_t> ids;
    PhotoFilter f;
    f.hidden = "only";
    auto photos = query_photos(f, "name-asc", -1, 0);
    for (const Photo& p : photos.value()) ids.push_back(p.id);
    return ids;
  };
  // Photo 8 starts hidden. Each step runs on what the steps before it left.
  const struct {
    const char* what;
    std::vector<std::int64_t> ids;
    bool hidden;
    // Rows whose flag really switched, not ids passed: {1, 1, 999} gives 1, and {8, 1}, both
    // hidden by then, gives 0.
    std::int64_t changed;
    std::vector<std::int64_t> after;
  } steps[] = {
      {"nothing asked", {}, true, 0, {8}},
      {"a repeated id and one that names no photo", {1, 1, 999}, true, 1, {1, 8}},
      {"already hidden", {8, 1}, true, 0, {1, 8}},
      {"one already shown, one hidden", {2, 8}, false, 1, {1}},
      {"shown and hidden together", {1, 3}, false, 1, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A failed call becomes -1, which no step expects, so it can't pass for a count of 0.
    EXPECT_EQ(set_photos_hidden(s.ids, s.hidden).value_or(-1), s.changed);
    EXPECT_EQ(hidden_ids(), s.after);
  }

  // A failure on the second id undoes the first.
  exec_sql("CREATE TRIGGER refuse_5 BEFORE UPDATE OF hidden ON photos WHEN NEW.id = 5 "
           "BEGIN SELECT RAISE(ABORT, 'photo 5 is locked'); END");
  // The last step left nothing hidden, so an empty list after the call shows that the change to
  // photo 2 was rolled back.
  const std::vector<std::int64_t> failing = {2, 5, 3};
  auto r = set_photos_hidden(failing, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "photo 5 is locked");
  EXPECT_TRUE(hidden_ids().empty());
}

}  // namespace
}  // namespace ardeno::photos
