/*
 * Runs the photo list against a real SQLite database and fixes its rules for filtering, sorting,
 * paging, counting and strict reading. The main test is a table: each row's filter, sort and page
 * go through query_photos, expect_order compares the ids with the expected groups, and
 * count_photos must agree with the unpaged list. Other tests add many rows, spoil single columns
 * or ask SQLite for its query plan. The last two need no library data and check how SQL text is
 * paired with its values and how search text becomes a LIKE pattern.
 */
#include <algorithm>
#include <set>
#include <vector>

#include "photos/library_fixture.hpp"
#include "photos/photo_query_int.hpp"
#include "photos/photos.hpp"

namespace ardeno::photos {
namespace {

using testing::exec_sql;
using testing::LibraryTest;
using Ids = std::vector<std::int64_t>;
// An expected order: groups in order, the members of one group in any order (rows equal in every
// sort key have no defined order).
using Groups = std::vector<Ids>;

Groups each(const Ids& ids) {
  Groups g;
  for (auto id : ids) g.push_back({id});
  return g;
}

// Cuts the result into slices as long as the groups and compares each slice regardless of its
// inner order. For {{2, 7}, {4}} both 2, 7, 4 and 7, 2, 4 pass, while 2, 4, 7 fails on both
// groups.
void expect_order(const std::vector<Photo>& got, const Groups& want, const std::string& what) {
  std::size_t i = 0;
  for (const Ids& group : want) {
    std::multiset<std::int64_t> expected(group.begin(), group.end()), actual;
    // The bound on i stops a short result from being read past its end; the missing ids then show
    // up as a mismatch of the group.
    for (std::size_t k = 0; k < group.size() && i < got.size(); ++k) actual.insert(got[i++].id);
    EXPECT_EQ(actual, expected) << what << " at position " << i;
  }
  // Catches surplus rows only, because with too few rows i has already reached got.size() and a
  // group has failed above.
  EXPECT_EQ(i, got.size()) << what << ": " << got.size() << " rows, expected " << i;
}

// Starts from a default filter and lets the lambda change just the fields a case is about, so the
// others keep their defaults.
PhotoFilter with(auto set) {
  PhotoFilter f;
  set(f);
  return f;
}

struct ListCase {
  std::string name;
  PhotoFilter filter;
  std::string sort;
  std::int64_t limit;
  std::int64_t offset;
  Groups want;
};

TEST_F(LibraryTest, FiltersSortsAndPagesAgreeWithTheCount) {
  const Groups visible_date_desc = each({6, 1, 4, 2, 5, 7, 3});
  // Ids break date ties in the direction of the sort, so the undated photos end as 7, 3 newest
  // first and as 3, 7 oldest first. Photo 2 shows that sorting and date filtering fall back
  // differently: its file time sorts it below photo 4, which is from before March, yet its import
  // date lets it pass date_from 2024-03-01. Paging cuts the sorted list: limit 2 with offset 1
  // skips 6 and returns 1 and 4.
  const std::vector<ListCase> cases = {
      // No filter: visible photos, dated newest first (photo 2 by its file time), undated last by id.
      {"default", {}, "", -1, 0, visible_date_desc},
      {"unknown sort key", {}, "Date-Asc", -1, 0, visible_date_desc},
      {"date-asc", {}, "date-asc", -1, 0, each({5, 2, 4, 1, 6, 3, 7})},
      // Photos 1 and 8 share a date: the id breaks the tie.
      {"include hidden, date-desc", with([](auto& f) { f.hidden = "include"; }), "date-desc", -1, 0,
       each({6, 8, 1, 4, 2, 5, 7, 3})},
      {"include hidden, date-asc", with([](auto& f) { f.hidden = "include"; }), "date-asc", -1, 0,
       each({5, 2, 4, 1, 8, 6, 3, 7})},
      {"name-asc", {}, "name-asc", -1, 0, each({5, 1, 6, 2, 4, 3, 7})},
      {"name-desc", {}, "name-desc", -1, 0, each({7, 3, 4, 2, 6, 1, 5})},
      {"size-asc, no size first", {}, "size-asc", -1, 0, {{2, 7}, {4}, {1}, {6}, {5}, {3}}},
      {"size-desc, no size last", {}, "size-desc", -1, 0, {{3}, {5}, {6}, {1}, {4}, {2, 7}}},
      {"rating-desc, then newest", {}, "rating-desc", -1, 0, {{2}, {1}, {5}, {6}, {4}, {3, 7}}},
      {"rating-asc, then still newest", {}, "rating-asc", -1, 0, {{3, 7}, {4}, {6}, {1}, {5}, {2}}},
      // Paging.
      {"limit and offset", {}, "", 2, 1, each({1, 4})},
      {"limit 0", {}, "", 0, 0, {}},
      {"negative limit is no limit", {}, "", -5, 5, each({7, 3})},
      {"negative offset is 0", {}, "", 2, -3, each({6, 1})},
      {"offset past the end", {}, "", 10, 100, {}},
      // Each filter alone.
      {"source", with([](auto& f) { f.source_id = 1; }), "", -1, 0, each({1, 2, 3})},
      {"unknown source", with([](auto& f) { f.source_id = 99; }), "", -1, 0, {}},
      {"set", with([](auto& f) { f.set_name = "Beta"; }), "", -1, 0, each({1})},
      {"empty set is the root (NULL only)", with([](auto& f) { f.set_name = ""; }), "", -1, 0, each({3})},
      {"blank set is compared as given", with([](auto& f) { f.set_name = " "; }), "", -1, 0, {}},
      {"set with SQL text is a value", with([](auto& f) { f.set_name = "x' OR '1'='1"; }), "", -1, 0, {}},
      {"search: blank is no condition", with([](auto& f) { f.query = " \t "; }), "", -1, 0, visible_date_desc},
      {"search: % is literal", with([](auto& f) { f.query = "50%"; }), "", -1, 0, each({1, 5})},
      {"search: _ is literal", with([](auto& f) { f.query = "b_c"; }), "", -1, 0, each({2})},
      {"search: \\ is literal", with([](auto& f) { f.query = "a\\b"; }), "", -1, 0, each({6})},
      {"search: ASCII case ignored, IPTC text", with([](auto& f) { f.query = " HARBOUR "; }), "", -1, 0, each({4})},
      {"search: field names are text", with([](auto& f) { f.query = "caption"; }), "", -1, 0, each({1})},
      {"search: quotes and SQL are literal", with([](auto& f) { f.query = "x' OR 1=1 --"; f.hidden = "include"; }),
       "", -1, 0, each({8})},
      {"search: quote in a file name", with([](auto& f) { f.query = "it's"; f.hidden = "include"; }), "", -1, 0,
       each({8})},
      {"date from (taken, else imported)", with([](auto& f) { f.date_from = "2024-03-01"; }), "", -1, 0,
       each({6, 1, 2, 7})},
      {"date to", with([](auto& f) { f.date_to = "2024-02-29"; }), "", -1, 0, each({4, 5, 3})},
      {"one day", with([](auto& f) { f.date_from = "2024-03-01"; f.date_to = "2024-03-01"; }), "", -1, 0, each({1})},
      {"unreadable date", with([](auto& f) { f.date_from = "soon"; }), "", -1, 0, {}},
      {"date with a leading blank", with([](auto& f) { f.date_from = " 2024-03-01"; }), "", -1, 0, {}},
      {"blank date is no condition", with([](auto& f) { f.date_to = "  "; }), "", -1, 0, visible_date_desc},
      {"videos", with([](auto& f) { f.file_type = "video"; }), "", -1, 0, each({3})},
      {"images", with([](auto& f) { f.file_type = "image"; }), "", -1, 0, each({6, 1, 4, 2, 5, 7})},
      {"file type is exact", with([](auto& f) { f.file_type = "Video"; }), "", -1, 0, visible_date_desc},
      {"collection", with([](auto& f) { f.collection_id = 1; }), "", -1, 0, each({1, 4, 5})},
      {"unknown collection", with([](auto& f) { f.collection_id = 42; }), "", -1, 0, {}},
      {"min rating", with([](auto& f) { f.min_rating = 3; }), "", -1, 0, each({1, 2, 5})},
      {"min rating 0", with([](auto& f) { f.min_rating = 0; }), "", -1, 0, visible_date_desc},
      {"min rating negative", with([](auto& f) { f.min_rating = -2; }), "", -1, 0, visible_date_desc},
      {"colour ignores ASCII case", with([](auto& f) { f.color_label = "RED"; }), "", -1, 0, each({1, 2})},
      {"colour is equality, not a pattern", with([](auto& f) { f.color_label = "re%"; }), "", -1, 0, {}},
      {"colour none: NULL or empty", with([](auto& f) { f.color_label = " None "; }), "", -1, 0, each({6, 4, 7, 3})},
      {"360 yes", with([](auto& f) { f.has_360 = "yes"; }), "", -1, 0, each({6, 4})},
      {"360 no", with([](auto& f) { f.has_360 = "no"; }), "", -1, 0, each({1, 2, 5, 7, 3})},
      {"360 is exact", with([](auto& f) { f.has_360 = "Yes"; }), "", -1, 0, visible_date_desc},
      {"hidden only", with([](auto& f) { f.hidden = "only"; }), "", -1, 0, each({8})},
      {"hidden: other words show visible", with([](auto& f) { f.hidden = "all"; }), "", -1, 0, visible_date_desc},
      // Combined.
      {"source + set + rating + 360",
       with([](auto& f) { f.source_id = 2; f.set_name = "x"; f.min_rating = 2; f.has_360 = "yes"; }), "", -1, 0,
       each({6})},
      {"source + colour + hidden included",
       with([](auto& f) { f.source_id = 1; f.color_label = "red"; f.hidden = "include"; }), "name-asc", -1, 0,
       each({1, 2, 8})},
      {"collection + search + dates",
       with([](auto& f) {
         // Collection 1 holds 1, 4 and 5, and all three match "jpg"; date_from is what removes 5,
         // which is older than 2024.
         f.collection_id = 1; f.query = "jpg"; f.date_from = "2024-01-01"; f.date_to = "2024-12-31";
       }),
       "", -1, 0, each({1, 4})},
  };
  for (const ListCase& c : cases) {
    auto got = query_photos(c.filter, c.sort, c.limit, c.offset);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    expect_order(*got, c.want, c.name);
    // The count of a filter is the length of its unlimited list, whatever the sort or page.
    auto all = query_photos(c.filter, c.sort, -1, 0);
    // The count takes no page, so in the "limit 0" case the page is empty and the count is still
    // 7.
    auto n = count_photos(c.filter);
    ASSERT_TRUE(all.has_value() && n.has_value()) << c.name;
    EXPECT_EQ(*n, static_cast<std::int64_t>(all->size())) << c.name;
  }
}

TEST_F(LibraryTest, ListPhotosDefaultsToTheFirst500) {
  // Adds 600 rows, ids 100 to 699, so with the 7 visible fixture photos the unfiltered list holds
  // 607. The new rows are given no date and sort after the dated ones, which keeps photo 6 in
  // front.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 699) "
      "INSERT INTO photos (id, sha256, source_id, relative_path, filename) SELECT i, 'g' || i, 1, 'g.jpg', 'g.jpg' FROM n");
  auto page = list_photos({}, "");
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->size(), 500u);
  EXPECT_EQ(page->front().id, 6);
  // An absent limit means the default of 500, not all rows, so offset 500 returns the remaining
  // 107.
  auto next = list_photos({}, "", std::nullopt, 500);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->size(), 607u - 500u);
  EXPECT_EQ(*count_photos({}), 607);
}

TEST_F(LibraryTest, RowsAreReadStrictly) {
  // Booleans are any non-zero integer; the JSON form keeps the declared key order.
  exec_sql("UPDATE photos SET thumb_ready = 2, is_online = 0 WHERE id = 1");
  auto p = photo_by_id(1);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->thumb_ready);
  EXPECT_FALSE(p->is_online);
  const ojson j = to_json(*p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sha256", "source_id", "relative_path", "filename", "set_name",
                                            "size_bytes", "mime", "width", "height", "taken_at", "imported_at",
                                            "iptc_json", "thumb_ready", "is_online", "is_video", "rating",
                                            "color_label", "is_360", "hidden", "corrupt"}));
  // NULL columns stay in the object as null, and iptc_json is a string holding JSON, not a nested
  // object, which is why its quotes are escaped.
  EXPECT_EQ(j.dump(),
            R"({"id":1,"sha256":"h1","source_id":1,"relative_path":"Beta/a.jpg","filename":"a.jpg","set_name":"Beta",)"
            R"("size_bytes":100,"mime":null,"width":null,"height":null,"taken_at":"2024-03-01 10:00:00",)"
            R"("imported_at":"2024-06-01 00:00:00","iptc_json":"{\"caption\":\"50% off\"}","thumb_ready":true,)"
            R"("is_online":false,"is_video":false,"rating":3,"color_label":"red","is_360":false,"hidden":false,"corrupt":false})");

  // A value of the wrong storage class fails the whole list, not just its row.
  struct Bad {
    std::string update;
    std::string message_part;
  };
  // SQLite doesn't force a value into the column's declared type: 'big' stays text and 2.5 stays a
  // real. The filename case has the right class but wrong bytes, since FF never occurs in UTF-8.
  for (const Bad& bad : std::vector<Bad>{
           {"UPDATE photos SET size_bytes = 'big' WHERE id = 5", "size_bytes"},
           {"UPDATE photos SET rating = 2.5 WHERE id = 5", "rating"},
           {"UPDATE photos SET filename = CAST(X'FF61' AS TEXT) WHERE id = 5", "filename"},
           {"UPDATE photos SET mime = X'00' WHERE id = 5", "mime"},
       }) {
    SCOPED_TRACE(bad.update);
    // Committed: the list reads through a reader of its own, which sees only committed rows.
    exec_sql(bad.update);
    auto r = query_photos({}, "", -1, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(bad.message_part), std::string::npos) << r.error();
    // Puts back all four columns at once, so the next case can only fail on its own column.
    exec_sql("UPDATE photos SET size_bytes = 200, rating = 3, filename = '50%.jpg', mime = NULL WHERE id = 5");
  }
}

TEST_F(LibraryTest, DefaultViewsReadAnIndexInOrder) {
  // The first page of the default view, of a source and of a set must not sort the whole library.
  std::vector<PhotoFilter> views = {{}, with([](auto& f) { f.source_id = 1; }),
                                    with([](auto& f) { f.source_id = 1; f.set_name = "Beta"; })};
  for (const PhotoFilter& f : views) {
    auto b = photos::detail::build_photo_list(f, "date-desc", kDefaultPhotoLimit, 0);
    db::Guard g = db::conn().lock();
    // EXPLAIN QUERY PLAN describes the statement without running it, so the placeholders can stay
    // unbound.
    auto st = g->prepare("EXPLAIN QUERY PLAN " + b.sql());
    ASSERT_TRUE(st.has_value()) << st.error();
    std::string plan;
    while (*st->step()) plan += st->text(3) + "\n";
    // SQLite prints this phrase when it has to collect and sort all matches before returning the
    // first, which would make one page of a big library cost about as much as the full list.
    EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << b.sql() << "\n" << plan;
  }
}

TEST(SqlBuilder, RefusesPlaceholdersAndValuesThatDiffer) {
  db::Connection c = *db::Connection::open(":memory:");
  using photos::detail::SqlBuilder;
  // Despite its name this builder is refused too: three placeholders stand against one value. The
  // next two are off by one in each direction, 1 to 0 and 0 to 1.
  SqlBuilder ok("SELECT ? + ?");
  ok.add(" + ?", {std::int64_t{3}});
  SqlBuilder too_few("SELECT 1 WHERE 1 = ?");
  SqlBuilder too_many("SELECT 1");
  too_many.add(" WHERE 1 = 1", {std::int64_t{1}});
  EXPECT_FALSE(ok.prepare(c).has_value());  // the head's two "?" came without values
  EXPECT_FALSE(too_few.prepare(c).has_value());
  EXPECT_FALSE(too_many.prepare(c).has_value());

  // Values bind in the order they were added: 1 + 2 + length('abc') is 6. Swapped, SQLite would
  // compute 1 + 0 + 1, since 'abc' counts as 0 in arithmetic and length(2) is 1.
  SqlBuilder sum("SELECT 1");
  sum.add(" + ?", {std::int64_t{2}});
  sum.add(" + length(?)", {std::string("abc")});
  auto st = sum.prepare(c);
  ASSERT_TRUE(st.has_value()) << st.error();
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 6);
}

TEST(SqlBuilder, LikePatternEscapesItsSpecialCharacters) {
  using photos::detail::like_contains_pattern;
  EXPECT_EQ(like_contains_pattern("plain"), "%plain%");
  EXPECT_EQ(like_contains_pattern("50%"), "%50\\%%");
  EXPECT_EQ(like_contains_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(like_contains_pattern("a\\b"), "%a\\\\b%");
  EXPECT_EQ(like_contains_pattern(""), "%%");
}

}  // namespace
}  // namespace ardeno::photos
