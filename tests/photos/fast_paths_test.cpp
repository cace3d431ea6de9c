// The library views' fast paths (the trigram candidate filter of the text search, the indexes of the
// sort orders and of the sets) must answer exactly what the plain statements answer. Each case runs
// both on one random catalogue: the plain statement with "NOT INDEXED", so SQLite scans the table.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "db/search_text.hpp"
#include "photos/library_fixture.hpp"
#include "photos/photo_query_int.hpp"
#include "photos/photos.hpp"
#include "sources/sources.hpp"
#include "support/held_scan.hpp"

namespace ardeno::photos {
namespace {

using photos::detail::SearchPath;
using photos::detail::SqlBuilder;
using testing::exec_sql;

// Pieces of file names, IPTC texts and set names: LIKE's special characters, letters outside ASCII in
// both cases (which LIKE keeps apart and the trigram index folds together), a quote for the MATCH
// syntax, and words that repeat so searches find many rows.
const std::vector<std::string> kPieces = {
    "IMG_", "img_", "50%", "5%0", "a_b", "axb", "a\\b", "\\", "Zoë", "ZOË", "zoë", "straße", "STRASSE", "Ωmega", "ωMEGA",
    "light", "house", "LightHouse", "lighthouse", "x", "ab", "\"", "'", " ", "_", "%", "2024", "0", "1", "été", "ÉTÉ",
    "Reykjavík", "REYKJAVÍK", "İstanbul", "K", "k"};
const std::vector<std::string> kLabels = {"NULL", "''", "'red'", "'Red'", "'BLUE'", "' red'"};
const std::vector<std::string> kSetNames = {"Harbour", "harbour", "Zoë", "ÉTÉ", "été", "50%", "a_b", "x\\y", ""};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Builds every stale block of the search text (and the rest of the trigram index), as the program
// does after start-up.
void refresh_search_text() {
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    db::Guard g = db::conn().lock();
    auto r = db::fill_search_index(*g, 1000);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (*r) return;
  }
}

std::int64_t stale_blocks(db::Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM photos_text_stale");
  EXPECT_TRUE(st.has_value()) << st.error();
  if (!st || !*st->step()) return -1;
  return st->int64(0);
}

// Waits, a minute at most, until the rebuild behind the window has left no block stale.
bool no_stale_blocks_within_a_minute() {
  for (int i = 0; i < 6000; ++i) {
    {
      db::Guard g = db::conn().lock();
      if (stale_blocks(*g) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class FastPathsTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    exec_sql("INSERT INTO sources (id, label, root_path) VALUES (1, 'one', '/p/1'), (2, 'Two', '/p/2'), "
             "(3, 'three', '/p/3')");
    std::mt19937 rng(20261217);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto text = [&](int pieces) {
      std::string s;
      for (int i = 0; i < pieces; ++i) s += pick(kPieces);
      return s;
    };
    // Dates from a small pool, so sort keys tie as they do in real libraries.
    auto date = [&]() -> std::string {
      if (chance(15)) return "NULL";
      return quoted("2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + " 10:00:00");
    };
    std::string sql;
    for (int id = 1; id <= kRows; ++id) {
      const std::string set = chance(10) ? "NULL" : quoted(pick(kSetNames));
      const std::string filename = text(1 + static_cast<int>(rng() % 4)) + (chance(50) ? ".jpg" : ".JPG");
      std::string iptc = "NULL";
      if (!chance(20)) {
        // Raw JSON as the scanner stores it; the search reads it as text, field names included.
        const std::string caption = text(2 + static_cast<int>(rng() % 6));
        std::string escaped;
        for (char c : caption) {
          if (c == '"' || c == '\\') escaped += '\\';
          escaped += c;
        }
        iptc = quoted("{\"caption\":\"" + escaped + "\"}");
      }
      const std::string size = chance(5) ? "NULL" : std::to_string(100 * (1 + rng() % 50));
      sql += (sql.empty() ? "" : ",\n") + std::string("(") + std::to_string(id) + ", 'h" + std::to_string(id) +
             "', " + std::to_string(1 + rng() % 3) + ", " + quoted("r/" + std::to_string(id)) + ", " +
             quoted(filename) + ", " + set + ", " + size + ", " + date() + ", " + date() + ", " + iptc + ", " +
             std::to_string(rng() % 6) + ", " + (chance(10) ? "1" : "0") + ", " + pick(kLabels) + ", " +
             (chance(20) ? "1" : "0") + ", " + (chance(10) ? "1" : "0") + ")";
    }
    exec_sql("INSERT INTO photos (id, sha256, source_id, relative_path, filename, set_name, size_bytes, taken_at, "
             "file_created, iptc_json, rating, hidden, color_label, is_video, is_360) VALUES " + sql);
    exec_sql("ANALYZE");
  }

  static constexpr int kRows = 3000;

  // Each photo's value of a sort order's keys, as text, so two answers can be compared key by key
  // (rows equal in every key have no defined order).
  std::map<std::int64_t, std::string> sort_keys(std::string_view sort) {
    // quote() of each key, so values of every storage class (a date stored as a BLOB) keep apart.
    std::string keys = "quote(id)";  // the date orders end with id: a total order
    if (sort == "name-asc" || sort == "name-desc") keys = "quote(LOWER(filename))";
    if (sort == "size-asc" || sort == "size-desc") keys = "quote(size_bytes)";
    if (sort == "rating-asc" || sort == "rating-desc")
      keys = "quote(rating) || ',' || quote((taken_at IS NULL AND file_created IS NULL)) || ',' || "
             "quote(COALESCE(taken_at, file_created))";
    std::map<std::int64_t, std::string> out;
    db::Guard g = db::conn().lock();
    auto st = g->prepare("SELECT id, " + keys + " FROM photos");
    EXPECT_TRUE(st.has_value());
    while (*st->step()) out[st->int64(0)] = st->text(1);
    return out;
  }

  // The one number a statement answers.
  static std::int64_t plain_count(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    if (!st || !*st->step()) return -1;
    return st->int64(0);
  }

  // Each source's count of photos not hidden, as list_sources answers it from the set summary.
  void expect_same_source_counts() {
    auto sources = sources::list_sources();
    ASSERT_TRUE(sources.has_value()) << sources.error();
    for (const sources::Source& s : *sources) {
      const auto want = plain_count(
          "SELECT COUNT(*) FROM photos NOT INDEXED WHERE source_id = " + std::to_string(s.id) + " AND hidden = 0");
      EXPECT_EQ(s.photo_count, want) << "source " << s.id;
    }
  }

  // Runs a built statement, answering the ids of its rows (list) or its one number (count).
  static std::vector<std::int64_t> run(const SqlBuilder& b, bool plain) {
    SqlBuilder copy = b;
    std::string sql = copy.sql();
    if (plain) {
      const auto at = sql.find("FROM photos WHERE");
      EXPECT_NE(at, std::string::npos) << sql;
      sql.replace(at, 17, "FROM photos NOT INDEXED WHERE");
    }
    db::Guard g = db::conn().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error() << "\n" << sql;
    if (!st) return {};
    int i = 1;
    for (const auto& v : b.values()) {
      if (const auto* n = std::get_if<std::int64_t>(&v))
        st->bind(i++, *n);
      else
        st->bind(i++, std::get<std::string>(v));
    }
    std::vector<std::int64_t> out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row.has_value()) << row.error() << "\n" << sql;
      if (!row || !*row) break;
      out.push_back(st->int64(0));
    }
    return out;
  }

  // Every path's list and count against the plain statement: the same rows, in the same key order.
  void expect_same(const PhotoFilter& f, std::string_view sort, const std::string& what) {
    const auto keys = sort_keys(sort);
    auto keyed = [&](const std::vector<std::int64_t>& ids) {
      std::vector<std::string> out;
      for (auto id : ids) out.push_back(keys.at(id));
      return out;
    };
    const auto plain_all = run(photos::detail::build_photo_list(f, sort, -1, 0, SearchPath::plain), true);
    const auto plain_count = run(photos::detail::build_photo_count(f, SearchPath::plain), true);
    ASSERT_EQ(plain_count.size(), 1u);
    EXPECT_EQ(static_cast<std::size_t>(plain_count[0]), plain_all.size()) << what;
    for (SearchPath path : {SearchPath::candidates, SearchPath::plain}) {
      const auto all = run(photos::detail::build_photo_list(f, sort, -1, 0, path), false);
      EXPECT_EQ(std::multiset<std::int64_t>(all.begin(), all.end()),
                std::multiset<std::int64_t>(plain_all.begin(), plain_all.end()))
          << what;
      EXPECT_EQ(keyed(all), keyed(plain_all)) << what;
      EXPECT_EQ(run(photos::detail::build_photo_count(f, path), false), plain_count) << what;
      // A first page and a later one, as the grid asks for them.
      for (std::int64_t offset : {0, 40}) {
        const auto page = run(photos::detail::build_photo_list(f, sort, 40, offset, path), false);
        const auto plain_page = run(photos::detail::build_photo_list(f, sort, 40, offset, SearchPath::plain), true);
        EXPECT_EQ(keyed(page), keyed(plain_page)) << what << " offset " << offset;
      }
    }
  }

  // The search summary against the plain statement, row for row (labels differ, so the order is total).
  void expect_same_facets(const std::string& query) {
    auto got = search_facets(query);
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto want = plain_facets(query);
    ASSERT_EQ(got->size(), want.size()) << query;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(std::tie((*got)[i].source_id, (*got)[i].source_label, (*got)[i].set_name, (*got)[i].count),
                std::tie(want[i].source_id, want[i].source_label, want[i].set_name, want[i].count))
          << query << " row " << i;
    }
  }

  static std::vector<SearchFacet> plain_facets(const std::string& query) {
    const std::string_view q = trim_unicode(query);
    std::vector<SearchFacet> want;
    if (!q.empty()) {
      const std::string pattern = photos::detail::like_contains_pattern(q);
      db::Guard g = db::conn().lock();
      auto st = g->prepare(
          "SELECT p.source_id, s.label, COALESCE(p.set_name, '') AS sn, COUNT(*) AS c "
          "FROM photos p NOT INDEXED JOIN sources s ON s.id = p.source_id "
          "WHERE p.filename LIKE ?1 ESCAPE '\\' OR p.iptc_json LIKE ?2 ESCAPE '\\' "
          "GROUP BY p.source_id, sn ORDER BY c DESC, s.label ASC, sn ASC");
      EXPECT_TRUE(st.has_value()) << st.error();
      if (!st) return want;
      st->bind(1, pattern).bind(2, pattern);
      while (*st->step()) want.push_back({st->int64(0), st->text(1), st->text(2), st->int64(3)});
    }
    return want;
  }

  // The sets of a source against the plain statement below: the same rows, and the order of its keys
  // (two names that differ only in ASCII case have no defined order between them).
  void expect_same_sets(std::int64_t source_id) {
    auto got = list_sets(source_id);
    ASSERT_TRUE(got.has_value()) << got.error();
    db::Guard g = db::conn().lock();
    auto st = g->prepare(
        "SELECT COALESCE(set_name, '') AS n, COUNT(*) AS c, MAX(COALESCE(taken_at, file_created)) AS latest "
        "FROM photos NOT INDEXED WHERE source_id = ?1 GROUP BY n ORDER BY n = '' ASC, n COLLATE NOCASE ASC");
    ASSERT_TRUE(st.has_value()) << st.error();
    st->bind(1, source_id);
    using Row = std::tuple<std::string, std::int64_t, std::optional<std::string>>;
    std::vector<Row> want, have;
    std::vector<std::string> want_keys, have_keys;
    auto key = [](const std::string& n) { return (n.empty() ? "1" : "0") + ascii_lower(n); };
    while (*st->step()) {
      want.emplace_back(st->text(0), st->int64(1),
                        st->column_type(2) == SQLITE_NULL ? std::nullopt : std::optional(st->text(2)));
      want_keys.push_back(key(st->text(0)));
    }
    for (const SetSummary& s : *got) {
      EXPECT_EQ(s.source_id, source_id);
      have.emplace_back(s.name, s.count, s.latest_date);
      have_keys.push_back(key(s.name));
    }
    EXPECT_EQ(have_keys, want_keys) << "source " << source_id;
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << "source " << source_id;
  }

  void expect_search_index_in_step() {
    db::Guard g = db::conn().lock();
    // Compares the trigram index with the rows it was made from.
    auto r = g->exec("INSERT INTO photos_search(photos_search, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(r.has_value()) << r.error();
  }
};

// Queries with LIKE's special characters, letters outside ASCII in either case, one and two
// characters (which keep the plain scan), blanks around, quotes, and texts that match nothing.
const std::vector<std::string> kQueries = {
    "50%",  "%",       "_",         "a_b",      "a\\b",       "\\",         "\\\\",    "Zoë",    "zoë",
    "ZOË",  "ë",       "Ë",         "oë",       "straße",     "STRASSE",    "strasse", "ωmega",  "ΩMEGA",
    "Ω",    "ωM",      "été",       "ÉTÉ",      "Été",        "reykjavík",  "İst",     "ist",    "K",
    "k",    "ab",      "AB",        "x",        " light ",    "LIGHTHOUSE", "thouse",  "hOuSe", "img_0",
    "IMG%", "\"",      "\"capt",    "caption",  "\"caption\"", "'",         "x'",      "jpg",   ".JPG",
    "5%0",  "%0",      "_b",        "a\\",      "0 1",        "zzzq",       "lightlight", "housex"};

TEST_F(FastPathsTest, TextSearchAnswersWhatTheScanAnswers) {
  for (const std::string& q : kQueries) {
    PhotoFilter f;
    f.query = q;
    expect_same(f, "", "query [" + q + "]");
    expect_same_facets(q);
  }
  // With other conditions and orders around it.
  for (const std::string& q : {std::string("light"), std::string("Zoë"), std::string("a_b")}) {
    PhotoFilter f;
    f.query = q;
    f.source_id = 2;
    f.hidden = "include";
    expect_same(f, "name-asc", "query [" + q + "] in source 2");
  }
}

TEST_F(FastPathsTest, SearchIndexFollowsEveryChangeOfItsRows) {
  exec_sql("UPDATE photos SET filename = 'LightHouse' || filename WHERE id % 7 = 0");
  exec_sql("UPDATE photos SET iptc_json = NULL WHERE id % 11 = 0");
  exec_sql("UPDATE photos SET iptc_json = '{\"city\":\"Zoë a_b\"}' WHERE id % 13 = 0");
  exec_sql("UPDATE photos SET rating = 5 WHERE id % 3 = 0");  // a column the index does not hold
  exec_sql("DELETE FROM photos WHERE id % 17 = 0");
  exec_sql("INSERT INTO photos (sha256, source_id, relative_path, filename, iptc_json) "
           "VALUES ('new', 1, 'n.jpg', 'ZOË_light.jpg', '{\"caption\":\"50% off\"}')");
  expect_search_index_in_step();
  for (const char* q : {"lighthouse", "Zoë", "ZOË", "a_b", "50%", "light"}) {
    PhotoFilter f;
    f.query = q;
    expect_same(f, "", std::string("after changes, query [") + q + "]");
  }
  exec_sql("DELETE FROM sources WHERE id = 2");  // the photos go by the foreign key's cascade
  expect_search_index_in_step();
}

TEST_F(FastPathsTest, SearchWhileTheIndexIsFilledAnswersWhatTheScanAnswers) {
  {
    db::Guard g = db::conn().lock();
    EXPECT_TRUE(db::search_index_ready(*g));  // a new catalogue's index follows its rows from the first
  }
  // An older catalogue: its photos are there before the index is.
  for (const char* drop : {"DROP TRIGGER photos_search_insert", "DROP TRIGGER photos_search_delete",
                           "DROP TRIGGER photos_search_update", "DROP TABLE photos_search",
                           "DROP TABLE photos_search_fill"})
    exec_sql(drop);
  auto ready = [] {
    db::Guard g = db::conn().lock();
    return db::search_index_ready(*g);
  };
  auto fill = [](std::int64_t rows) {
    db::Guard g = db::conn().lock();
    auto r = db::fill_search_index(*g, rows);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(true);
  };
  {
    db::Guard g = db::conn().lock();
    auto r = db::prepare_catalogue(*g);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // What the library's own calls answer, whichever path they pick, against the plain statement.
  const std::vector<std::string> queries = {"lighthouse", "Zoë", "ZOË", "a_b", "50%", "light", "ab", "caption"};
  auto expect_calls_same = [&](const std::string& when) {
    for (const std::string& q : queries) {
      PhotoFilter f;
      f.query = q;
      const auto plain = run(photos::detail::build_photo_list(f, "", -1, 0, SearchPath::plain), true);
      auto got = query_photos(f, "", -1, 0);
      ASSERT_TRUE(got.has_value()) << got.error();
      std::vector<std::int64_t> ids;
      for (const Photo& p : *got) ids.push_back(p.id);
      EXPECT_EQ(ids, plain) << when << ", query [" << q << "]";  // the default order is total
      auto count = query_photo_count(f);
      ASSERT_TRUE(count.has_value()) << count.error();
      EXPECT_EQ(static_cast<std::size_t>(*count), plain.size()) << when << ", query [" << q << "]";
      expect_same_facets(q);
    }
  };
  EXPECT_FALSE(ready());
  expect_calls_same("before the fill");

  // Part way, with changes to rows on both sides of how far the fill got, and a new row.
  EXPECT_FALSE(fill(700));
  exec_sql("UPDATE photos SET filename = 'LightHouse' || filename WHERE id % 7 = 0");
  exec_sql("UPDATE photos SET iptc_json = '{\"city\":\"Zoë a_b\"}' WHERE id % 13 = 0");
  exec_sql("DELETE FROM photos WHERE id % 17 = 0");
  exec_sql("INSERT INTO photos (sha256, source_id, relative_path, filename, iptc_json) "
           "VALUES ('new', 1, 'n.jpg', 'ZOË_light.jpg', '{\"caption\":\"50% off\"}')");
  EXPECT_FALSE(ready());
  expect_calls_same("part way");

  // Killed part way: the next start keeps what the finished steps indexed and goes on from there.
  EXPECT_FALSE(fill(700));
  db::reset_for_tests();
  auto again = db::init();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(ready());
  exec_sql("UPDATE photos SET iptc_json = NULL WHERE id % 11 = 0");
  int steps = 0;
  while (!fill(500)) ASSERT_LT(++steps, 20);
  EXPECT_TRUE(ready());
  expect_search_index_in_step();
  expect_calls_same("after the fill");
  for (const std::string& q : queries) {
    PhotoFilter f;
    f.query = q;
    expect_same(f, "", "after the fill, query [" + q + "]");
  }
}

TEST_F(FastPathsTest, EverySortAndHiddenChoiceAnswersWhatTheScanAnswers) {
  for (const char* sort : {"date-desc", "date-asc", "name-asc", "name-desc", "size-asc", "size-desc", "rating-asc",
                           "rating-desc", "Date-Asc"}) {
    for (const char* hidden : {"", "include", "only"}) {
      PhotoFilter f;
      if (*hidden) f.hidden = hidden;
      expect_same(f, sort, std::string(sort) + ", hidden " + hidden);
      f.source_id = 3;
      f.set_name = "Harbour";
      expect_same(f, sort, std::string(sort) + ", hidden " + hidden + ", one set");
    }
  }
}

TEST_F(FastPathsTest, SetsAnswerWhatTheScanAnswersAfterEveryChange) {
  for (std::int64_t source : {1, 2, 3, 4}) expect_same_sets(source);
  expect_same_source_counts();
  // Each way a photo joins, leaves or moves between sets, and each way a set's latest date changes:
  // its latest photo leaves, gets an older date or none, a newer one arrives, a set empties.
  for (const char* change : {
           "UPDATE photos SET set_name = NULL WHERE id % 5 = 0",
           "UPDATE photos SET set_name = '' WHERE id % 9 = 0",
           "UPDATE photos SET taken_at = NULL, file_created = NULL WHERE set_name = 'a_b'",
           "UPDATE photos SET source_id = 1 WHERE source_id = 2 AND id % 4 = 0",
           "DELETE FROM photos WHERE id IN (SELECT id FROM photos WHERE source_id = 3 "
           "ORDER BY COALESCE(taken_at, file_created) DESC LIMIT 40)",
           "UPDATE photos SET taken_at = '2000-01-01 00:00:00' WHERE id % 6 = 0",
           "UPDATE photos SET file_created = '2030-01-01 00:00:00' WHERE id % 101 = 0",
           "INSERT INTO photos (sha256, source_id, relative_path, filename, set_name, taken_at) VALUES "
           "('n1', 2, 'New/a.jpg', 'a.jpg', 'New', NULL), ('n2', 2, 'New/b.jpg', 'b.jpg', 'New', '2025-01-01'), "
           "('n3', 3, 'c.jpg', 'c.jpg', NULL, 7)",
           "DELETE FROM photos WHERE set_name = 'harbour'",
           "UPDATE photos SET hidden = 1 - hidden WHERE id % 7 = 0",
           "UPDATE photos SET hidden = 5 WHERE id % 11 = 0",
           "UPDATE photos SET hidden = 0, set_name = 'Moved' WHERE id % 13 = 0",
           "DELETE FROM sources WHERE id = 1",
       }) {
    SCOPED_TRACE(change);
    exec_sql(change);
    for (std::int64_t source : {1, 2, 3}) expect_same_sets(source);
    expect_same_source_counts();
  }
  // A summary an earlier version made, without the counts of visible photos, is made again.
  for (const char* old : {"DROP TRIGGER photo_sets_insert", "DROP TRIGGER photo_sets_delete",
                          "DROP TRIGGER photo_sets_update", "DROP TABLE photo_sets",
                          "CREATE TABLE photo_sets (source_id, name, count, latest, PRIMARY KEY (source_id, name)) "
                          "WITHOUT ROWID",
                          "CREATE TRIGGER photo_sets_insert AFTER INSERT ON photos BEGIN SELECT 1; END",
                          "CREATE TRIGGER photo_sets_delete AFTER DELETE ON photos BEGIN SELECT 1; END",
                          "CREATE TRIGGER photo_sets_update AFTER UPDATE ON photos BEGIN SELECT 1; END"})
    exec_sql(old);
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(db::prepare_catalogue(*g).has_value());
  }
  exec_sql("UPDATE photos SET hidden = 1 - hidden WHERE id % 3 = 0");
  for (std::int64_t source : {2, 3}) expect_same_sets(source);
  expect_same_source_counts();
}

TEST_F(FastPathsTest, SortsReadTheirIndexInOrder) {
  // Not a timing: the plan shows that no sort order sorts the whole library. The planner decides by
  // the statistics, so it is given those a start-up gathered on a catalogue of a million photos, where
  // "hidden = 0" on an index of its own looked cheaper than reading the sort's index in order.
  exec_sql("DELETE FROM sqlite_stat1 WHERE tbl = 'photos'");
  exec_sql("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES "
           "('photos', 'idx_photos_rating_asc', '1010592 401 401 1 1'), "
           "('photos', 'idx_photos_rating_desc', '947166 401 401 1 1'), ('photos', 'idx_photos_size', '1439900 2 2'), "
           "('photos', 'idx_photos_name', '1091125 1 1'), ('photos', 'idx_photos_date_asc', '975840 401 2 1 1'), "
           "('photos', 'idx_photos_date_all', '975840 401 2 1 1'), "
           "('photos', 'idx_photos_set_latest', '2108544 401 401 1'), "
           "('photos', 'idx_photos_source_hidden', '1210383 401 401'), "
           "('photos', 'idx_photos_set_view', '1512618 401 401 401 401 1 1'), "
           "('photos', 'idx_photos_view_date', '975840 401 401 1 1'), "
           "('photos', 'idx_photos_source_path', '633696 401 1'), ('photos', 'idx_photos_set', '3606498 401 401'), "
           "('photos', 'idx_photos_filename', '1077687 1'), ('photos', 'idx_photos_taken', '3567200 2'), "
           "('photos', 'idx_photos_source', '1143604 401'), ('photos', 'sqlite_autoindex_photos_1', '892320 1')");
  exec_sql("ANALYZE sqlite_schema");  // loads the statistics just written
  auto plan_of = [](const std::string& sql, const std::vector<SqlBuilder::Value>& values) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    int i = 1;
    for (const auto& v : values) {
      if (const auto* n = std::get_if<std::int64_t>(&v))
        st->bind(i++, *n);
      else
        st->bind(i++, std::get<std::string>(v));
    }
    std::string plan;
    while (*st->step()) plan += st->text(3) + "\n";
    return plan;
  };
  for (const char* sort : {"date-desc", "date-asc", "name-asc", "name-desc", "size-asc", "size-desc", "rating-asc",
                           "rating-desc"}) {
    for (const char* hidden : {"", "include", "only"}) {
      PhotoFilter f;
      if (*hidden) f.hidden = hidden;
      auto b = photos::detail::build_photo_list(f, sort, kDefaultPhotoLimit, 0);
      const std::string plan = plan_of(b.sql(), b.values());
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sort << " " << hidden << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN photos\n"), std::string::npos) << sort << " " << hidden << "\n" << plan;
      // A page the blocks picked is read photo by photo from their ids, not along the order's index.
      f.color_label = "red";
      auto picked = photos::detail::build_photo_list(f, sort, kDefaultPhotoLimit, 0, {SearchPath::ids, "[3, 7, 11]"});
      const std::string by_id = plan_of(picked.sql(), picked.values());
      EXPECT_NE(by_id.find("SEARCH photos USING INTEGER PRIMARY KEY"), std::string::npos) << sort << "\n" << by_id;
      EXPECT_EQ(by_id.find("SCAN photos"), std::string::npos) << sort << "\n" << by_id;
    }
  }
}

// Texts for the ways a search can be answered (trigram candidates, the search text scanned on several
// readers, the plain statement): letters whose case LIKE does not fold (Turkish dotted and dotless I,
// German sharp s, Greek final sigma), LIKE's special characters, one and two letters, and NUL, where
// LIKE stops reading its pattern and the full-text parser cannot go on.
const std::vector<std::string> kSearchTexts = {
    "İ",      "i̇",     "İst",    "ist",      "ı",     "I",       "ß",       "straße", "STRASSE", "ss",
    "Ω",      "ω",      "ωmega",  "ΩMEGA",    "σ",     "ς",       "Σ",       "%",      "_",       "\\",
    "a_b",    "50%",    "a\\b",   "k",        "K",     "ab",      "x",       "jpg",    "caption", "LIGHT",
    "zzzq",   " e ",    std::string("\0", 1), std::string("li\0gh", 5), std::string("\0house", 6),
    std::string("zoë\0", 5),
    // For the rows below that another program stored as BLOB or as text that is not UTF-8: LIKE
    // never matches a BLOB, and reads bytes that are not UTF-8 character by character its own way
    // (an overlong form as its value, a lone continuation byte as itself, a surrogate or U+FFFF as
    // U+FFFD), as the search text must. The last two are not UTF-8 themselves.
    "zq", "ZQ", "é", "©", "\xEF\xBF\xBD", "\xEF\xBF\xBF", "caf", "zoë", "blob", "\xA9", "\xF8\x88\x80\x80\x80"};

// Values another program stored: BLOBs, and texts that are not UTF-8 (é with a stray continuation
// byte, a lone one, é in three and five bytes, a surrogate, U+FFFF, a cut é, a character beyond
// U+10FFFF, an overlong "A", ë with a stray continuation byte).
const std::vector<std::string> kForeignValues = {
    "CAST('zq blob.jpg' AS BLOB)",       "CAST('{\"caption\":\"Zq é blob\"}' AS BLOB)",
    "CAST(x'7a71c3a9a9' AS TEXT)",       "CAST(x'78a979' AS TEXT)",
    "CAST(x'636166e083a9' AS TEXT)",     "CAST(x'f8808083a9' AS TEXT)",
    "CAST(x'7aeda080' AS TEXT)",         "CAST(x'efbfbf7a71' AS TEXT)",
    "CAST(x'636166c3' AS TEXT)",         "CAST(x'f888808080' AS TEXT)",
    "CAST(x'c181' AS TEXT)",             "CAST(x'5a6fc3ab80' AS TEXT)"};

// Rows whose text holds a NUL (LIKE reads each value only up to it), then a search by each way, with
// the blocks of the search text in each state: one test for each state and one for the lists, so
// that they run side by side.
class FastPathsHardRowsTest : public FastPathsTest {
 protected:
  void SetUp() override {
    FastPathsTest::SetUp();
    exec_sql("UPDATE photos SET filename = filename || char(0) || 'lighthouse' WHERE id % 97 = 0");
    exec_sql("UPDATE photos SET iptc_json = 'zoë' || char(0) || 'straße İstanbul' WHERE id % 89 = 0");
    exec_sql("UPDATE photos SET filename = 'ΣΊΣΥΦΟΣ ς.jpg', iptc_json = '{\"city\":\"İzmir ı\"}' WHERE id % 83 = 0");
    // Each foreign value as a file name and as IPTC text; the photo list cannot read these rows (its
    // record takes only UTF-8 text), the counts and matched sets can.
    for (std::size_t i = 0; i < kForeignValues.size(); ++i) {
      for (int column = 0; column < 2; ++column) {
        const std::int64_t id = 101 + 61 * static_cast<std::int64_t>(2 * i + column);
        exec_sql(std::string("UPDATE photos SET ") + (column ? "iptc_json" : "filename") + " = " + kForeignValues[i] +
                 " WHERE id = " + std::to_string(id));
      }
    }
    {
      db::Guard g = db::conn().lock();
      auto st = g->prepare("SELECT id, typeof(filename), CAST(filename AS BLOB), typeof(iptc_json), "
                           "CAST(iptc_json AS BLOB) FROM photos");
      ASSERT_TRUE(st.has_value()) << st.error();
      while (*st->step())
        for (int c : {1, 3})
          if (st->text(c) == "blob" || !is_valid_utf8(st->bytes(c + 1))) unreadable_.insert(st->int64(0));
    }
    EXPECT_GE(unreadable_.size(), 18u);
    exec_sql("INSERT INTO collections (id, name) VALUES (1, 'picks')");
    exec_sql("INSERT INTO collection_photos (collection_id, photo_id) SELECT 1, id FROM photos WHERE id % 5 = 0");
  }

  // Every block stale (read from the photo rows), built, or unreadable (cut short, or of another
  // format).
  static void set_blocks(std::string_view state) {
    if (state == "stale")
      exec_sql("INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos");
    else
      refresh_search_text();
    if (state == "unreadable")
      exec_sql("UPDATE photos_text_blocks SET body = CASE WHEN block % 2 = 0 THEN substr(body, 1, length(body) / 2) "
               "ELSE x'ff' || substr(body, 2) END");
  }

  // The search text scanned block by block on several readers: the count of each simple filter and
  // the matched sets, against the plain statements.
  void expect_scans_answer_as_plain(std::string_view state) {
    set_blocks(state);
    std::vector<PhotoFilter> filters(16);
    filters[1].hidden = "include";
    filters[2].hidden = "only";
    filters[3].source_id = 2;
    filters[4].source_id = 3;
    filters[4].set_name = "Harbour";
    filters[5].set_name = "";
    filters[6].min_rating = 3;
    filters[7].min_rating = 5;
    filters[7].hidden = "include";
    filters[8].date_from = "2024-03-12";
    filters[8].date_to = "2024-07-15 23:00";
    filters[9].date_to = "2024-05-01";
    filters[9].file_type = "video";
    filters[10].date_from = "no date";  // DATE() reads none: no photo
    filters[11].file_type = "image";
    filters[11].has_360 = "yes";
    filters[12].has_360 = "no";
    filters[12].color_label = " none ";
    filters[13].color_label = "RED";
    filters[14].color_label = "blue";
    filters[14].hidden = "only";
    filters[15].source_id = 1;
    filters[15].set_name = "Zoë";
    filters[15].min_rating = 1;
    for (const std::string& q : kSearchTexts) {
      SCOPED_TRACE("query [" + q + "]");
      const std::string_view text = trim_unicode(q);  // the calls hand the scan their trimmed text
      const bool fits = photos::detail::text_scan_fits(text);
      EXPECT_EQ(fits, q.find('\0') == std::string::npos && q.find('\xF8') == std::string::npos);
      const photos::detail::SearchScope none(photos::detail::SearchKind::count, false);
      for (std::size_t i = 0; i < filters.size(); ++i) {
        PhotoFilter f = filters[i];
        f.query = q;
        const auto plain = run(photos::detail::build_photo_count(f, SearchPath::plain), true);
        auto reader = db::conn().read();
        ASSERT_TRUE(reader.has_value()) << reader.error();
        auto n = photos::detail::text_scan_count(none, *reader, f);
        ASSERT_EQ(n.has_value(), fits);
        if (!n) continue;
        ASSERT_TRUE(n->has_value()) << n->error();
        EXPECT_EQ(**n, plain.at(0)) << "filter " << i;
      }
      auto reader = db::conn().read();
      ASSERT_TRUE(reader.has_value()) << reader.error();
      auto counts = photos::detail::text_scan_facets(none, *reader, text);
      ASSERT_EQ(counts.has_value(), fits);
      if (counts) {
        ASSERT_TRUE(counts->has_value()) << counts->error();
        std::map<std::pair<std::int64_t, std::string>, std::int64_t> got, want;
        for (const SearchFacet& f : **counts) got[{f.source_id, f.set_name}] = f.count;
        for (const SearchFacet& f : plain_facets(q)) want[{f.source_id, f.set_name}] = f.count;
        EXPECT_EQ(got, want);
      }
    }
  }

  std::set<std::int64_t> unreadable_;  // by the photo list
};

TEST_F(FastPathsHardRowsTest, ScansOfStaleBlocksAnswerWhatThePlainStatementsAnswer) {
  expect_scans_answer_as_plain("stale");
}

TEST_F(FastPathsHardRowsTest, ScansOfBuiltBlocksAnswerWhatThePlainStatementsAnswer) {
  expect_scans_answer_as_plain("built");
}

TEST_F(FastPathsHardRowsTest, ScansOfUnreadableBlocksAnswerWhatThePlainStatementsAnswer) {
  expect_scans_answer_as_plain("unreadable");
}

// The library's own calls, whichever way they take, under every sort and hidden choice and with a
// filter the search text does not hold, with unreadable blocks.
TEST_F(FastPathsHardRowsTest, ListsAndCountsAnswerWhatThePlainStatementsAnswer) {
  set_blocks("unreadable");
  for (const std::string& q : kSearchTexts) {
    SCOPED_TRACE("query [" + q + "]");
    expect_same_facets(q);
    for (const char* sort : {"date-desc", "date-asc", "name-asc", "name-desc", "size-asc", "size-desc",
                             "rating-asc", "rating-desc"}) {
      for (const char* hidden : {"", "include", "only"}) {
        PhotoFilter f;
        f.query = q;
        if (*hidden) f.hidden = hidden;
        // Filters the search text does not hold: above 5 stars, and a collection.
        if (std::string_view(sort) == "size-desc") f.min_rating = 2;
        if (std::string_view(sort) == "rating-asc") f.min_rating = 6;
        if (std::string_view(sort) == "name-desc") f.collection_id = 1;
        const auto keys = sort_keys(sort);
        const auto plain = run(photos::detail::build_photo_list(f, sort, -1, 0, SearchPath::plain), true);
        auto page = list_photos(f, sort, 40, 0);
        const auto plain_page = run(photos::detail::build_photo_list(f, sort, 40, 0, SearchPath::plain), true);
        if (std::any_of(plain_page.begin(), plain_page.end(), [&](std::int64_t id) { return unreadable_.count(id); })) {
          EXPECT_FALSE(page.has_value()) << sort << " hidden " << hidden;
        } else {
          ASSERT_TRUE(page.has_value()) << page.error();
          std::vector<std::string> have, want;
          for (const Photo& p : *page) have.push_back(keys.at(p.id));
          for (std::int64_t id : plain_page) want.push_back(keys.at(id));
          EXPECT_EQ(have, want) << sort << " hidden " << hidden;
        }
        auto count = count_photos(f);
        ASSERT_TRUE(count.has_value()) << count.error();
        EXPECT_EQ(static_cast<std::size_t>(*count), plain.size()) << sort << " hidden " << hidden;
      }
    }
  }
}

// The planner's bounds for one part of a test, and back as they were after it.
class LimitsFor {
 public:
  LimitsFor(bool race_plain, std::int64_t page_ids) : was_(photos::detail::planner_limits()) {
    photos::detail::planner_limits() = {race_plain, page_ids};
  }
  LimitsFor(const LimitsFor&) = delete;
  LimitsFor& operator=(const LimitsFor&) = delete;
  ~LimitsFor() { photos::detail::planner_limits() = was_; }

 private:
  photos::detail::PlannerLimits was_;
};

// Every filter of the photo list alone and with others, without text and with texts the blocks take
// and do not take, in the date orders and two others: the library's own pages (a first one and a later
// one, as the grid asks for them) and counts against the plain statements, whichever way the planner
// answers them. The planner is set so that each way is taken: as it ships (the plain statement races
// the blocks, and on a catalogue this small mostly wins), every page from the blocks alone, and the
// blocks bounded to fewer photos than a later page needs (the plain statement again).
TEST_F(FastPathsTest, EveryFilterAloneAndCombinedAnswersWhatThePlainStatementsAnswer) {
  // Dates the date orders sort past the texts (BLOBs another program stored where the photo list
  // reads none), and rows the photo list cannot read: a page that holds one fails on every way, one
  // that does not answers.
  exec_sql("UPDATE photos SET taken_at = NULL, file_created = CAST('2024-02-02 10:00:00' AS BLOB) WHERE id % 101 = 0");
  exec_sql("UPDATE photos SET taken_at = NULL, file_created = x'00' WHERE id % 103 = 0");
  exec_sql("UPDATE photos SET filename = CAST('blob light.jpg' AS BLOB) WHERE id IN (1499, 2999)");
  exec_sql("INSERT INTO collections (id, name) VALUES (1, 'picks')");
  exec_sql("INSERT INTO collection_photos (collection_id, photo_id) SELECT 1, id FROM photos WHERE id % 7 = 0");
  std::set<std::int64_t> unreadable = {1499, 2999};

  std::vector<std::pair<std::string, PhotoFilter>> filters;
  auto add = [&](std::string name, auto set) {
    PhotoFilter f;
    set(f);
    filters.emplace_back(std::move(name), f);
  };
  // Without text, the planner leaves to the photos' indexes what they serve (source, set, hidden),
  // and to the plain statement what the blocks do not hold (a collection, above 5 stars).
  const std::set<std::string> not_by_blocks = {"none",        "source",     "source and set", "source root",
                                               "hidden only", "hidden too", "collection",     "rating 6",
                                               "collection, rating 3"};
  // Alone.
  add("none", [](PhotoFilter&) {});
  add("source", [](PhotoFilter& f) { f.source_id = 2; });
  add("source and set", [](PhotoFilter& f) { f.source_id = 3, f.set_name = "Harbour"; });
  add("source root", [](PhotoFilter& f) { f.source_id = 1, f.set_name = ""; });
  add("date from", [](PhotoFilter& f) { f.date_from = "2024-06-01"; });
  add("date to", [](PhotoFilter& f) { f.date_to = "2024-02-15"; });
  add("a season", [](PhotoFilter& f) { f.date_from = "2024-03-01", f.date_to = "2024-05-31"; });
  add("a day", [](PhotoFilter& f) { f.date_from = f.date_to = "2024-04-12"; });
  add("unreadable date", [](PhotoFilter& f) { f.date_from = "no date"; });
  add("videos", [](PhotoFilter& f) { f.file_type = "video"; });
  add("images", [](PhotoFilter& f) { f.file_type = "image"; });
  add("collection", [](PhotoFilter& f) { f.collection_id = 1; });
  add("rating 3", [](PhotoFilter& f) { f.min_rating = 3; });
  add("rating 5", [](PhotoFilter& f) { f.min_rating = 5; });
  add("rating 6", [](PhotoFilter& f) { f.min_rating = 6; });
  add("red", [](PhotoFilter& f) { f.color_label = "red"; });
  add("RED", [](PhotoFilter& f) { f.color_label = "RED"; });
  add("no label", [](PhotoFilter& f) { f.color_label = " none "; });
  add("360", [](PhotoFilter& f) { f.has_360 = "yes"; });
  add("not 360", [](PhotoFilter& f) { f.has_360 = "no"; });
  add("hidden only", [](PhotoFilter& f) { f.hidden = "only"; });
  add("hidden too", [](PhotoFilter& f) { f.hidden = "include"; });
  // Combined.
  add("source, red", [](PhotoFilter& f) { f.source_id = 2, f.color_label = "red"; });
  add("set, rating 5", [](PhotoFilter& f) { f.source_id = 3, f.set_name = "harbour", f.min_rating = 5; });
  add("rating 3, season, videos", [](PhotoFilter& f) {
    f.min_rating = 3, f.date_from = "2024-03-01", f.date_to = "2024-05-31", f.file_type = "video";
  });
  add("360, no label, hidden too",
      [](PhotoFilter& f) { f.has_360 = "yes", f.color_label = "none", f.hidden = "include"; });
  add("images, date to, hidden only",
      [](PhotoFilter& f) { f.file_type = "image", f.date_to = "2024-05-01", f.hidden = "only"; });
  add("collection, rating 3", [](PhotoFilter& f) { f.collection_id = 1, f.min_rating = 3; });
  add("source, not 360, rating 1, blue", [](PhotoFilter& f) {
    f.source_id = 1, f.has_360 = "no", f.min_rating = 1, f.color_label = "blue";
  });
  // Texts: none, common, rare (trigram candidates), two letters (no candidates), and a NUL (the plain
  // statement alone).
  const std::vector<std::optional<std::string>> texts = {std::nullopt, "light", "Zoë", "ab", std::string("li\0", 3)};
  const char* sorts[] = {"date-desc", "date-asc", "name-asc", "rating-desc"};

  struct Want {
    std::string sort;
    std::vector<std::string> keys;  // of the whole list, in order
    std::vector<std::int64_t> ids;
    std::int64_t count = 0;
  };
  std::vector<Want> wants;  // per filter and text
  std::map<std::string, std::map<std::int64_t, std::string>> keys_of;
  for (const char* sort : sorts) keys_of[sort] = sort_keys(sort);
  std::size_t round = 0;
  for (const auto& [name, base] : filters)
    for (const auto& text : texts) {
      PhotoFilter f = base;
      f.query = text;
      const std::string sort = sorts[round++ % std::size(sorts)];
      Want w{sort, {}, run(photos::detail::build_photo_list(f, sort, -1, 0, SearchPath::plain), true), 0};
      for (std::int64_t id : w.ids) w.keys.push_back(keys_of[sort].at(id));
      w.count = run(photos::detail::build_photo_count(f, SearchPath::plain), true).at(0);
      wants.push_back(std::move(w));
    }

  // The road of each filter without text, and the first page the blocks pick for it (in a date order
  // every photo it holds is among the first that many, in the order's keys).
  refresh_search_text();
  {
    std::size_t i = 0;
    for (const auto& [name, f] : filters) {
      SCOPED_TRACE(name);
      const Want& w = wants[i];
      i += texts.size();
      const photos::detail::SearchScope none(photos::detail::SearchKind::list, false);
      auto reader = db::conn().read();
      ASSERT_TRUE(reader.has_value()) << reader.error();
      const bool blocks = !not_by_blocks.count(name);
      EXPECT_EQ(photos::detail::route_search(none, *reader, f).path, blocks ? SearchPath::blocks : SearchPath::plain);
      if (!blocks) continue;
      const auto order = photos::detail::block_order(w.sort);
      std::vector<std::int64_t> picked;
      auto s = photos::detail::text_scan_page(none, *reader, f, order, 40,
                                              [&](db::Connection&, const std::vector<std::int64_t>& ids) {
                                                picked = ids;
                                                return Status{};
                                              });
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->has_value()) << s->error();
      if (order == photos::detail::BlockOrder::none) {
        EXPECT_EQ(std::set<std::int64_t>(picked.begin(), picked.end()),
                  std::set<std::int64_t>(w.ids.begin(), w.ids.end()));
      } else {
        std::multiset<std::string> keys;
        for (std::int64_t id : picked) keys.insert(keys_of[w.sort].at(id));
        const auto first = w.keys.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(w.keys.size(), 40));
        EXPECT_EQ(keys, std::multiset<std::string>(w.keys.begin(), first));
      }
    }
  }

  // A first page and a later one, as the grid asks for them, and with `whole` every row at once.
  auto expect_all_same = [&](const std::string& when, bool whole = false) {
    std::size_t i = 0;
    for (const auto& [name, base] : filters)
      for (const auto& text : texts) {
        const Want& w = wants[i++];
        SCOPED_TRACE(when + ", " + name + ", text [" + text.value_or("") + "], " + w.sort);
        PhotoFilter f = base;
        f.query = text;
        auto count = count_photos(f);
        ASSERT_TRUE(count.has_value()) << count.error();
        EXPECT_EQ(*count, w.count);
        for (auto [limit, offset] : {std::pair<std::int64_t, std::int64_t>{40, 0}, {40, 40}, {-1, 0}}) {
          if (limit < 0 && !whole) continue;
          auto page = list_photos(f, w.sort, limit, offset);
          const auto from = std::min<std::size_t>(w.ids.size(), static_cast<std::size_t>(offset));
          const auto to = limit < 0 ? w.ids.size() : std::min<std::size_t>(w.ids.size(), from + limit);
          if (std::any_of(w.ids.begin() + from, w.ids.begin() + to,
                          [&](std::int64_t id) { return unreadable.count(id); })) {
            EXPECT_FALSE(page.has_value()) << "limit " << limit << ", offset " << offset;
            continue;
          }
          ASSERT_TRUE(page.has_value()) << page.error() << ", limit " << limit << ", offset " << offset;
          std::vector<std::string> have;
          for (const Photo& p : *page) have.push_back(keys_of[w.sort].at(p.id));
          EXPECT_EQ(have, std::vector<std::string>(w.keys.begin() + from, w.keys.begin() + to))
              << "limit " << limit << ", offset " << offset;
        }
      }
  };
  expect_all_same("as the planner ships", true);
  {
    const LimitsFor blocks(false, photos::detail::PlannerLimits{}.page_ids);
    expect_all_same("every page from the blocks");
    exec_sql("INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos");
    expect_all_same("every page from the blocks, every block stale");
  }
  {
    const LimitsFor few(false, 50);
    expect_all_same("the blocks bounded to 50 photos a page");
  }
}

// Every block of the search text holds its photos as they are now: the photo rows in the order of
// their ids, against each block's records. Stale blocks are rebuilt first; a change a trigger did
// not mark leaves a block that differs.
void expect_blocks_in_step() {
  refresh_search_text();
  db::Guard g = db::conn().lock();
  EXPECT_EQ(stale_blocks(*g), 0);
  auto blocks = g->prepare("SELECT block, body FROM photos_text_blocks ORDER BY block");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  std::map<std::int64_t, std::vector<db::TextRecord>> records;
  std::map<std::int64_t, std::string> bodies;  // the records' views point into these
  while (*blocks->step()) {
    const std::int64_t block = blocks->int64(0);
    bodies[block] = blocks->bytes(1);
    ASSERT_TRUE(db::detail::decode_text_block(block, bodies[block], records[block])) << "block " << block;
  }
  auto rows = g->prepare(
      "SELECT id >> 8, source_id, typeof(source_id) = 'integer', CAST(COALESCE(set_name, '') AS BLOB), set_name IS NULL, "
      "typeof(set_name) = 'text', CAST(lower(filename) AS BLOB), CAST(COALESCE(lower(iptc_json), '') AS BLOB), "
      "DATE(COALESCE(taken_at, imported_at)), LOWER(color_label), hidden = 0, hidden = 1, is_video = 0, "
      "is_video = 1, is_360 = 0, is_360 = 1, color_label IS NULL OR color_label = '', rating, id, "
      "COALESCE(taken_at, file_created) FROM photos ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::map<std::int64_t, std::size_t> seen;
  while (*rows->step()) {
    const std::int64_t block = rows->int64(0);
    ASSERT_TRUE(records.count(block)) << "block " << block;
    const std::size_t i = seen[block]++;
    ASSERT_LT(i, records[block].size()) << "block " << block;
    const db::TextRecord& r = records[block][i];
    using db::TextFlag;
    auto flag = [&](TextFlag f) { return (r.flags & db::text_bit(f)) != 0; };
    EXPECT_EQ(flag(TextFlag::source_integer), rows->int64(2) != 0);
    if (flag(TextFlag::source_integer)) {
      EXPECT_EQ(r.source_id, rows->int64(1));
    }
    EXPECT_EQ(r.set, rows->bytes(3));
    EXPECT_EQ(flag(TextFlag::set_null), rows->int64(4) != 0);
    EXPECT_EQ(flag(TextFlag::set_text), rows->int64(5) != 0);
    EXPECT_EQ(r.name, rows->bytes(6));
    EXPECT_EQ(r.iptc, rows->bytes(7));
    EXPECT_EQ(flag(TextFlag::date_null), rows->is_null(8));
    EXPECT_EQ(r.date, rows->bytes(8));
    EXPECT_EQ(flag(TextFlag::label_null), rows->is_null(9));
    EXPECT_EQ(r.label, rows->bytes(9));
    const TextFlag bits[] = {TextFlag::hidden0, TextFlag::hidden1, TextFlag::video0, TextFlag::video1,
                             TextFlag::no360,   TextFlag::yes360,  TextFlag::no_label};
    for (int b = 0; b < 7; ++b) EXPECT_EQ(flag(bits[b]), rows->int64(10 + b) != 0) << "bit " << b;
    for (int k = 1; k <= db::kTextRatings; ++k)
      EXPECT_EQ(flag(db::text_rating_flag(k)), !rows->is_null(17) && rows->int64(17) >= k) << "rating " << k;
    EXPECT_EQ(r.id, rows->int64(18));
    const int type = rows->column_type(19);
    EXPECT_EQ(r.when.type, type) << "photo " << r.id;
    if (type == SQLITE_INTEGER) {
      EXPECT_EQ(r.when.integer, rows->int64(19));
    } else if (type == SQLITE_FLOAT) {
      EXPECT_EQ(r.when.real, rows->real(19));
    } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      EXPECT_EQ(r.when.bytes, rows->bytes(19));
    }
  }
  for (auto& [block, list] : records) EXPECT_EQ(seen[block], list.size()) << "block " << block;
}

TEST_F(FastPathsTest, SearchTextFollowsEveryChangeOfItsRowsAndIsBuiltAfterStartUp) {
  auto changes = [] {
    exec_sql("UPDATE photos SET filename = 'LightHouse' || filename WHERE id % 7 = 0");
    exec_sql("UPDATE photos SET iptc_json = NULL, hidden = 1 - hidden WHERE id % 11 = 0");
    exec_sql("UPDATE photos SET set_name = 'Moved', source_id = 1 WHERE id % 13 = 0");
    exec_sql("UPDATE photos SET hidden = 5, set_name = x'00ff', rating = 4 WHERE id % 19 = 0");
    exec_sql("UPDATE photos SET taken_at = '2025-02-03 04:05', color_label = 'Green', is_video = 1, is_360 = 1 "
             "WHERE id % 23 = 0");
    exec_sql("DELETE FROM photos WHERE id % 17 = 0");
    // Into a block of its own, and out of the block it leaves empty.
    exec_sql("UPDATE photos SET id = id + 100000 WHERE id IN (SELECT max(id) FROM photos)");
    exec_sql("INSERT INTO photos (sha256, source_id, relative_path, filename, iptc_json) "
             "VALUES ('new' || abs(random()), 1, 'n.jpg', 'ZOË_light.jpg', '{\"caption\":\"50% off\"}')");
  };
  expect_blocks_in_step();
  changes();
  expect_blocks_in_step();
  // A catalogue of the version that kept one row per photo: its table and triggers go, and every
  // block is built after start-up, a step at a time, with changes in between.
  for (const char* drop : {"DROP TRIGGER photos_text_blocks_insert", "DROP TRIGGER photos_text_blocks_delete",
                           "DROP TRIGGER photos_text_blocks_update", "DROP TABLE photos_text_blocks",
                           "DROP TABLE photos_text_stale"})
    exec_sql(drop);
  exec_sql("CREATE TABLE photos_text (id INTEGER PRIMARY KEY, source_id, set_name, hidden, name, iptc)");
  exec_sql("CREATE TABLE photos_text_fill (done INTEGER NOT NULL, target INTEGER NOT NULL)");
  exec_sql("CREATE TRIGGER photos_text_insert AFTER INSERT ON photos BEGIN "
           "INSERT INTO photos_text(id, name) VALUES (new.id, lower(new.filename)); END");
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(db::prepare_catalogue(*g).has_value());
    auto left = g->prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('photos_text', 'photos_text_fill', "
                           "'photos_text_insert')");
    ASSERT_TRUE(left.has_value() && *left->step());
    EXPECT_EQ(left->int64(0), 0);
    EXPECT_GT(stale_blocks(*g), 1);
    auto r = db::fill_search_index(*g, 300);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(*r);
  }
  changes();
  PhotoFilter f;
  f.query = "ab";  // no trigram index for two letters: the search text, partly built
  EXPECT_EQ(*count_photos(f), run(photos::detail::build_photo_count(f, SearchPath::plain), true).at(0));
  expect_blocks_in_step();
  // One that lost a trigger (another program's doing) is made again at start-up rather than trusted.
  exec_sql("DROP TRIGGER photos_text_blocks_update");
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(db::prepare_catalogue(*g).has_value());
  }
  changes();
  expect_blocks_in_step();
}

// Each searched or filtered column changed alone marks its photo's block stale, so the block is
// rebuilt and holds the photo as it is; a column the search text does not hold marks nothing.
TEST_F(FastPathsTest, EveryColumnOfTheSearchTextChangedAloneMarksItsBlock) {
  struct Change {
    const char* column;
    const char* sql;  // changes one photo of block 3 (ids 768 ... 1023), or nothing
  };
  const Change changes[] = {
      {"id", "UPDATE photos SET id = 900000 WHERE id = 800"},
      {"source_id", "UPDATE photos SET source_id = 1 + source_id % 3 WHERE id = 801"},
      {"set_name", "UPDATE photos SET set_name = 'Moved' WHERE id = 802"},
      {"hidden", "UPDATE photos SET hidden = 1 - hidden WHERE id = 803"},
      {"filename", "UPDATE photos SET filename = 'zq' || filename WHERE id = 804"},
      {"iptc_json", "UPDATE photos SET iptc_json = '{\"city\":\"Moved\"}' WHERE id = 805"},
      {"taken_at", "UPDATE photos SET taken_at = '2031-01-01 10:00:00' WHERE id = 806"},
      {"imported_at", "UPDATE photos SET imported_at = '2032-02-02 10:00:00' WHERE id = 807"},
      {"file_created", "UPDATE photos SET file_created = '2033-03-03 10:00:00' WHERE id = 807"},
      {"is_video", "UPDATE photos SET is_video = 1 - is_video WHERE id = 808"},
      {"is_360", "UPDATE photos SET is_360 = 1 - is_360 WHERE id = 809"},
      {"rating", "UPDATE photos SET rating = CASE WHEN rating >= 3 THEN 0 ELSE 5 END WHERE id = 810"},
      {"color_label", "UPDATE photos SET color_label = 'Violet' WHERE id = 811"},
  };
  exec_sql("UPDATE photos SET taken_at = NULL WHERE id = 807");  // so that imported_at is the date read
  expect_blocks_in_step();
  for (const Change& c : changes) {
    SCOPED_TRACE(c.column);
    exec_sql(c.sql);
    {
      db::Guard g = db::conn().lock();
      EXPECT_EQ(stale_blocks(*g), std::string_view(c.column) == "id" ? 2 : 1);
    }
    expect_blocks_in_step();
  }
  exec_sql("UPDATE photos SET size_bytes = 1, thumb_ready = 1, mime = 'x', width = 2, lat = 1 WHERE id = 812");
  db::Guard g = db::conn().lock();
  EXPECT_EQ(stale_blocks(*g), 0);
}

// A count or matched set answers one committed state while another program commits: every answer
// is that of one of the two states the other connection switches between (a third of the photos
// hidden and moved to another set, or not).
TEST_F(FastPathsTest, CountsAnswerOneStateWhileAnotherProgramCommits) {
  exec_sql("UPDATE photos SET hidden = 0 WHERE id % 3 = 0");
  auto other = db::Connection::open((catalogue() / db::kDatabaseFileName).string());
  ASSERT_TRUE(other.has_value()) << other.error();
  sqlite3_busy_timeout(other->raw(), 5000);
  ASSERT_TRUE(other->exec("CREATE TEMP TABLE was AS SELECT id, set_name FROM photos WHERE id % 3 = 0").has_value());
  const std::string moved = "UPDATE photos SET hidden = 1, set_name = 'Moved' WHERE id % 3 = 0";
  const std::string back =
      "UPDATE photos SET hidden = 0, set_name = (SELECT set_name FROM was WHERE was.id = photos.id) WHERE id % 3 = 0";
  PhotoFilter f;
  f.query = "e";  // one letter: the search text is scanned
  using Facets = std::map<std::pair<std::int64_t, std::string>, std::int64_t>;
  auto facets_of = [](const std::vector<SearchFacet>& v) {
    Facets out;
    for (const SearchFacet& s : v) out[{s.source_id, s.set_name}] = s.count;
    return out;
  };
  std::set<std::int64_t> counts;
  std::vector<Facets> facets;
  for (const std::string& state : {moved, back}) {
    ASSERT_TRUE(other->exec(state).has_value());
    counts.insert(run(photos::detail::build_photo_count(f, SearchPath::plain), true).at(0));
    facets.push_back(facets_of(plain_facets("e")));
  }
  ASSERT_EQ(counts.size(), 2u);
  ASSERT_NE(facets[0], facets[1]);
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    for (int i = 0; !done && i < 100000; ++i) {
      auto r = other->exec(i % 2 ? back : moved);
      if (!r && !db::is_busy_error(r.error())) ADD_FAILURE() << r.error();
      ++commits;
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, writer};
  for (int i = 0; i < 60; ++i) {
    auto n = count_photos(f);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_TRUE(counts.count(*n)) << *n << " after " << commits << " commits";
    auto m = search_facets("e");
    ASSERT_TRUE(m.has_value()) << m.error();
    const Facets got = facets_of(*m);
    EXPECT_TRUE(got == facets[0] || got == facets[1]) << "after " << commits << " commits";
  }
  EXPECT_GT(commits, 0);
}

// Another program's INSERT OR REPLACE and UPDATE OR REPLACE remove the photos they replace without
// running their delete triggers: the counts, matched sets, sets and sources' counts still answer the
// photos as they are, and the set summary and the blocks are made again behind them. Each check has a
// round of its own, as the first answer that meets the lost photos has them made again.
TEST_F(FastPathsTest, PhotosAnotherProgramReplacesAreCountedAsGone) {
  auto other = db::Connection::open((catalogue() / db::kDatabaseFileName).string());
  ASSERT_TRUE(other.has_value()) << other.error();
  sqlite3_busy_timeout(other->raw(), 5000);
  PhotoFilter f;
  f.query = "e";  // one letter: the search text is scanned
  const std::vector<std::pair<const char*, std::function<void()>>> checks = {
      {"count",
       [&] {
         auto n = count_photos(f);
         ASSERT_TRUE(n.has_value()) << n.error();
         EXPECT_EQ(*n, run(photos::detail::build_photo_count(f, SearchPath::plain), true).at(0));
       }},
      {"matched sets", [&] { expect_same_facets("e"); }},
      {"sets", [&] { for (std::int64_t source : {1, 2, 3}) expect_same_sets(source); }},
      {"sources", [&] { expect_same_source_counts(); }},
  };
  auto made_again = [&] {
    bool whole = false;
    for (int i = 0; i < 6000 && !whole; ++i) {
      whole = plain_count("SELECT " + std::string(db::kSetSummaryWhole)) == 1;
      if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(whole);
    expect_blocks_in_step();
  };
  std::int64_t round = 0;
  for (const auto& [what, check] : checks) {
    SCOPED_TRACE(what);
    // Three photos of source 1, in blocks 0, 2 and 7: one replaced under its own id by a photo of
    // another source and set, one by a new id with its content, one by another row taking its content.
    const std::int64_t a = 10 + round, b = 600 + round, c = 2000 + round;
    exec_sql("UPDATE photos SET source_id = 1 WHERE id IN (" + std::to_string(a) + ", " + std::to_string(b) + ", " +
             std::to_string(c) + ")");
    refresh_search_text();
    for (const std::string& replace :
         {"INSERT OR REPLACE INTO photos (id, sha256, source_id, relative_path, filename, set_name) VALUES (" +
              std::to_string(a) + ", 'h" + std::to_string(a) + "', 3, 'r/new', 'new.jpg', 'Elsewhere')",
          "INSERT OR REPLACE INTO photos (id, sha256, source_id, relative_path, filename) VALUES (" +
              std::to_string(9000 + round) + ", 'h" + std::to_string(b) + "', 2, 'r/other', 'other.jpg')",
          "UPDATE OR REPLACE photos SET sha256 = 'h" + std::to_string(c) + "' WHERE id = " +
              std::to_string(2500 + round)})
      ASSERT_TRUE(other->exec(replace).has_value()) << replace;
    check();
    made_again();
    ++round;
  }
  for (const auto& [what, check] : checks) check();
}

// A search that reads stale blocks from the photo rows has them rebuilt behind it, so the searches
// after it read the blocks again.
TEST_F(FastPathsTest, ASearchThatMeetsStaleBlocksHasThemRebuilt) {
  refresh_search_text();
  exec_sql("UPDATE photos SET rating = 5 - rating WHERE id % 2 = 0");
  PhotoFilter f;
  f.query = "e";
  ASSERT_TRUE(count_photos(f).has_value());
  EXPECT_TRUE(no_stale_blocks_within_a_minute());
  expect_blocks_in_step();
}

// A text too long for LIKE's pattern: the search text does not answer it, so the count and the
// matched sets fail as the plain statements do, with SQLite's own error.
TEST_F(FastPathsTest, ATextTooLongForLikeFailsAsThePlainStatementDoes) {
  const std::string text(50000, 'e');
  PhotoFilter f;
  f.query = text;
  EXPECT_FALSE(photos::detail::text_scan_fits(text));
  auto n = count_photos(f);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "LIKE or GLOB pattern too complex");
  auto m = search_facets(text);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "LIKE or GLOB pattern too complex");
  f.query = std::string(49997, 'e');  // the pattern's two % make it as long as LIKE takes
  EXPECT_TRUE(photos::detail::text_scan_fits(*f.query));
  auto fits = count_photos(f);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(*fits, 0);
}

// The search text's blocks written in another format (by another version) are all marked stale at
// start-up, so they are rebuilt rather than read from their photo rows for ever.
TEST_F(FastPathsTest, BlocksOfAnotherFormatAreRebuiltAfterStartUp) {
  refresh_search_text();
  exec_sql("UPDATE photos_text_blocks SET body = x'ff' || substr(body, 2)");
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(db::prepare_catalogue(*g).has_value());
    auto blocks = g->prepare("SELECT count(*) FROM photos_text_blocks");
    ASSERT_TRUE(blocks.has_value() && *blocks->step());
    EXPECT_EQ(stale_blocks(*g), blocks->int64(0));
  }
  expect_blocks_in_step();
}

// The fill takes the write lock up front and tries again while another program holds it.
TEST_F(FastPathsTest, FillWaitsOutAnotherWriter) {
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos").has_value());
    sqlite3_busy_timeout(g->raw(), 50);  // so the fill meets the busy catalogue rather than waiting it out
  }
  auto other = db::Connection::open((catalogue() / db::kDatabaseFileName).string());
  ASSERT_TRUE(other.has_value()) << other.error();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  {
    db::Guard g = db::conn().lock();
    auto r = db::fill_search_index(*g, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(db::is_busy_error(r.error())) << r.error();
  }
  const std::uint64_t busy_before = db::detail::busy_fill_steps();
  db::fill_search_index_in_background();
  // At least one step finds it busy before the other writer commits.
  for (int i = 0; i < 6000 && db::detail::busy_fill_steps() == busy_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(db::detail::busy_fill_steps(), busy_before);
  ASSERT_TRUE(other->exec("COMMIT").has_value());
  EXPECT_TRUE(no_stale_blocks_within_a_minute());
}

// Reads go through readers of their own: a search answers while the writer's lock is held, and a
// newer search of the same kind stops the one still running, also while it waits for the scan
// workers, and a first page answers meanwhile. Every wait has its bound, and what could otherwise run
// on after a failed wait is stopped by the test itself.
TEST_F(FastPathsTest, ReadersAnswerBesideTheWriterAndNewerSearchesStopOlderOnes) {
  constexpr auto kBound = std::chrono::seconds(60);
  {
    std::optional<db::Guard> writer(db::conn().lock());
    PhotoFilter f;
    f.query = "light";
    auto count = std::async(std::launch::async, [&] { return count_photos(f); });
    auto facets = std::async(std::launch::async, [] { return search_facets("light"); });  // one keystroke's
    const bool answered =
        count.wait_for(kBound) == std::future_status::ready && facets.wait_for(kBound) == std::future_status::ready;
    writer.reset();  // so the futures end either way
    ASSERT_TRUE(answered);
    EXPECT_TRUE(count.get().has_value());
    EXPECT_TRUE(facets.get().has_value());
  }
  // A statement that would run for minutes stops once a newer search of its kind begins.
  using photos::detail::SearchKind;
  using photos::detail::SearchScope;
  std::optional<SearchScope> older(std::in_place, SearchKind::count, true);
  std::atomic<bool> began{false};
  auto running = std::async(std::launch::async, [&] {
    auto r = older->read();
    EXPECT_TRUE(r.has_value());
    auto st = (*r)->prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    EXPECT_TRUE(st.has_value());
    began = true;
    return st->step();
  });
  for (int i = 0; i < 6000 && !began; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::optional<SearchScope> newer(std::in_place, SearchKind::count, true);
  EXPECT_TRUE(older->stopped());
  const bool stopped = running.wait_for(kBound) == std::future_status::ready;
  older->flag()->store(true);  // ends the statement if the newer search did not
  ASSERT_TRUE(stopped);
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "interrupted");
  // A search that has ended is not stopped by the next one.
  const photos::detail::StopFlag newer_flag = newer->flag();
  newer.reset();
  {
    const SearchScope next(SearchKind::count, true);
    EXPECT_FALSE(newer_flag->load());
  }
  // The reader went back without its stop: the next search on it runs.
  PhotoFilter f;
  f.query = "ab";
  EXPECT_TRUE(count_photos(f).has_value());
  // A search stopped before it is answered reads as superseded.
  {
    auto reader = older->read();
    ASSERT_TRUE(reader.has_value());
    auto n = photos::detail::text_scan_count(*older, *reader, f);
    ASSERT_TRUE(n.has_value());
    ASSERT_FALSE(n->has_value());
    EXPECT_EQ(n->error(), kSearchSuperseded);
  }
  // A count that waits for the scan workers (another scan holds them) leaves the queue when a newer
  // count begins, and a first page answers while they are held.
  testing::HeldScan held;
  ASSERT_TRUE(held.holding());
  const SearchScope queued_count(SearchKind::count, true, "ab");
  auto queued = std::async(std::launch::async, [&] {
    auto reader = queued_count.read();
    EXPECT_TRUE(reader.has_value());
    auto n = photos::detail::text_scan_count(queued_count, *reader, f);
    EXPECT_TRUE(n.has_value());
    return n.value_or(Result<std::int64_t>(0));
  });
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // it waits its turn
  auto page = std::async(std::launch::async, [&] { return list_photos(f, "", 40, 0); });  // the same keystroke's
  const bool listed = page.wait_for(kBound) == std::future_status::ready;
  const SearchScope newer_count(SearchKind::count, true, "ab");  // stops the queued one
  const bool left = queued.wait_for(kBound) == std::future_status::ready;
  held.release();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(page.get().has_value());
  ASSERT_TRUE(left);
  auto q = queued.get();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), kSearchSuperseded);
  auto whole = held.answer(kBound);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->has_value());
  EXPECT_TRUE((*whole)->has_value());
}

// An older search that answers only after a newer one began must leave the newer one's stop in its
// place: the next keystroke stops the newer one, whatever the kind.
TEST(SearchStops, AnOlderSearchThatEndsLateLeavesTheNewerOneStoppable) {
  using photos::detail::SearchKind;
  using photos::detail::SearchScope;
  for (SearchKind kind : {SearchKind::list, SearchKind::count, SearchKind::facets}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::optional<SearchScope> older(std::in_place, kind, true);
    std::optional<SearchScope> newer(std::in_place, kind, true);
    EXPECT_TRUE(older->stopped());
    older.reset();  // the older one answers late
    std::optional<SearchScope> next(std::in_place, kind, true);
    EXPECT_TRUE(newer->stopped());
    newer.reset();
    const photos::detail::StopFlag next_flag = next->flag();
    next.reset();
    const SearchScope after(kind, true);
    EXPECT_FALSE(next_flag->load());  // ended: nothing left to stop
  }
}

// The list, count and matched sets of one keystroke look for one text and leave each other running; a
// search for another text (the next keystroke) stops those of every kind, so its count does not wait
// for the workers behind the matched sets of the keystroke before. A read that is no search stops none.
TEST(SearchStops, ASearchForAnotherTextStopsThoseOfEveryKind) {
  using photos::detail::SearchKind;
  using photos::detail::SearchScope;
  std::optional<SearchScope> list(std::in_place, SearchKind::list, true, "harb");
  std::optional<SearchScope> facets(std::in_place, SearchKind::facets, true, "harb");
  std::optional<SearchScope> count(std::in_place, SearchKind::count, true, "harb");
  EXPECT_FALSE(list->stopped());
  EXPECT_FALSE(facets->stopped());
  const SearchScope not_a_search(SearchKind::list, false);
  const SearchScope filter_only(SearchKind::count, false, "harbour");
  EXPECT_FALSE(list->stopped() || facets->stopped() || count->stopped());
  const SearchScope newer(SearchKind::facets, true, "harbour");
  EXPECT_TRUE(list->stopped());
  EXPECT_TRUE(facets->stopped());
  EXPECT_TRUE(count->stopped());
  // The older ones end late: the newer keystroke's own searches still leave each other running.
  list.reset();
  facets.reset();
  count.reset();
  const SearchScope newer_list(SearchKind::list, true, "harbour");
  const SearchScope newer_count(SearchKind::count, true, "harbour");
  EXPECT_FALSE(newer.stopped() || newer_list.stopped() || newer_count.stopped());
}

TEST(TrigramCandidates, PiecesAreQuotedAndShortTextsHaveNone) {
  using photos::detail::trigram_candidates_query;
  EXPECT_EQ(trigram_candidates_query("ab"), std::nullopt);
  EXPECT_EQ(trigram_candidates_query("zë"), std::nullopt);  // two characters, three bytes
  EXPECT_EQ(trigram_candidates_query("abc"), "\"abc\"");
  EXPECT_EQ(trigram_candidates_query("Zoë!"), "\"Zoë\" AND \"oë!\"");
  EXPECT_EQ(trigram_candidates_query("a\"bc"), "\"a\"\"b\" AND \"\"\"bc\"");
  EXPECT_EQ(trigram_candidates_query("aaaa"), "\"aaa\"");  // a piece that repeats is asked for once
  EXPECT_EQ(trigram_candidates_query(std::string("ab\0cd", 5)), std::nullopt);
}

}  // namespace
}  // namespace ardeno::photos
