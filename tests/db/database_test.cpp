/*
 * Exercises the catalogue database from first start to concurrent use: schema creation, migration
 * of an old file, failures to open, key and value storage, transactions and the pool of readers.
 * Tests on the CatalogueTest fixture begin with an open catalogue; the plain ones choose a data
 * folder, call reset_for_tests and then init themselves. That order is needed because the
 * connection is shared by the whole process and a second init is refused. Most checks lock the
 * connection and look at the tables directly with SQL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueTest;
using testing::TempDir;

std::vector<std::string> column_names(db::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st);
  st->bind(1, table);
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// First column of the first row, as text. The SQL has to yield a row; count and group_concat
// without grouping do so even on an empty table.
std::string one_text(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->text(0);
}

TEST_F(CatalogueTest, FirstStartCreatesTheSchema) {
  EXPECT_TRUE(fs::is_regular_file(catalogue() / "catalogue.db"));
  // The guard holds the connection's lock until the end of the test.
  db::Guard g = db::conn().lock();
  EXPECT_EQ(column_names(*g, "photos"),
            (std::vector<std::string>{"id", "sha256", "source_id", "relative_path", "filename", "size_bytes", "mime",
                                      "width", "height", "taken_at", "imported_at", "iptc_json", "thumb_ready",
                                      "is_online", "set_name", "is_video", "rating", "color_label", "lat", "lon",
                                      "is_360", "file_created", "file_mtime", "hidden", "corrupt",
                                      "relative_path_bytes"}));
  EXPECT_EQ(column_names(*g, "collections"),
            (std::vector<std::string>{"id", "name", "kind", "smart_query", "cover_photo_id", "created_at",
                                      "cover_focus"}));
  for (const char* t : {"sources", "collection_photos", "sync_state", "iptc_templates", "tearsheets",
                        "tearsheet_photos"})
    EXPECT_FALSE(column_names(*g, t).empty()) << t;
  EXPECT_TRUE(column_names(*g, "site_config").empty()) << "made on demand only";
  for (const char* ix : {"idx_photos_source", "idx_photos_taken", "idx_photos_filename", "idx_photos_set",
                         "idx_photos_gps"})
    EXPECT_EQ(one_text(*g, std::string("SELECT count(*) FROM sqlite_master WHERE name='") + ix + "'"), "1") << ix;
  // SQLite answers these with numbers: synchronous 1 is NORMAL and temp_store 2 is MEMORY.
  EXPECT_EQ(one_text(*g, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_text(*g, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one_text(*g, "PRAGMA synchronous"), "1");
  EXPECT_EQ(one_text(*g, "PRAGMA temp_store"), "2");
  // Gives only a name, so that the value read next is the column's default.
  ASSERT_TRUE(g->exec("INSERT INTO collections(name) VALUES('c')"));
  EXPECT_EQ(one_text(*g, "SELECT cover_focus FROM collections"), "30.0");
}

TEST_F(CatalogueTest, SecondInitFailsAndKeepsTheConnection) {
  {
    // The block gives the lock back before the calls below, which take no guard and reach the
    // connection by themselves.
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("INSERT INTO sync_state VALUES('k','v')"));
  }
  auto again = db::init();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "DB already initialised");
  // The row written before the refused call is still readable, so the first connection was left in
  // place.
  EXPECT_EQ(db::sync_state_get("k"), "v");
}

TEST_F(CatalogueTest, RestartOnAnUpToDateCatalogueChangesNothing) {
  std::string before;
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("INSERT INTO sources(label, root_path) VALUES('s','/r');"
                        "INSERT INTO photos(sha256, source_id, relative_path, filename) VALUES('h1',1,'a.jpg','a.jpg');"));
    // All the SQL that defines the schema, joined into one string. A table, column or index that
    // the restart added or rebuilt differently would change it.
    before = one_text(*g, "SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
  db::Guard g = db::conn().lock();
  EXPECT_EQ(one_text(*g, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  // The photo lies directly in the root of its source, so it has no set. The backfill on restart
  // must leave it at NULL and not invent a name.
  EXPECT_EQ(one_text(*g, "SELECT count(*) FROM photos WHERE set_name IS NULL"), "1");
}

// A catalogue written before any migration existed, with rows, links and junk.
TEST(CatalogueMigration, LegacyCatalogueKeepsItsRows) {
  TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  const fs::path dir = home / "TolvanicArdeno";
  fs::create_directories(dir);
  {
    // Opened directly, without init, so no migration touches the file yet. The block closes this
    // connection before init opens the same file.
    auto c = db::Connection::open((dir / "catalogue.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(R"sql(
      CREATE TABLE sources (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, root_path TEXT NOT NULL UNIQUE,
        kind TEXT NOT NULL DEFAULT 'local', active INTEGER NOT NULL DEFAULT 1, last_seen_at TEXT,
        created_at TEXT NOT NULL DEFAULT (datetime('now')));
      CREATE TABLE photos (id INTEGER PRIMARY KEY AUTOINCREMENT, sha256 TEXT NOT NULL UNIQUE,
        source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE, relative_path TEXT NOT NULL,
        filename TEXT NOT NULL, size_bytes INTEGER, mime TEXT, width INTEGER, height INTEGER, taken_at TEXT,
        imported_at TEXT NOT NULL DEFAULT (datetime('now')), iptc_json TEXT, thumb_ready INTEGER NOT NULL DEFAULT 0,
        is_online INTEGER NOT NULL DEFAULT 1);
      CREATE TABLE collections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
        kind TEXT NOT NULL DEFAULT 'manual', smart_query TEXT,
        cover_photo_id INTEGER REFERENCES photos(id) ON DELETE SET NULL,
        created_at TEXT NOT NULL DEFAULT (datetime('now')));
      CREATE TABLE collection_photos (collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
        photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
        added_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (collection_id, photo_id));
      INSERT INTO sources(label, root_path) VALUES ('Card', '/photos');
      INSERT INTO photos(sha256, source_id, relative_path, filename, size_bytes, taken_at, thumb_ready) VALUES
        ('h1', 1, '2021\trip\a.jpg', 'a.jpg', 1000, '2021-05-01 10:00:00', 1),
        ('h2', 1, 'a.jpg', 'a.jpg', 2000, NULL, 0),
        ('h3', 1, '\a.jpg', 'a.jpg', 3, NULL, 0),
        ('h4', 1, 'x/y/b.png', 'b.png', 4, NULL, 0),
        ('j1', 1, 'x/.DS_Store', '.DS_Store', 1, NULL, 0),
        ('j2', 1, 'x/._IMG_0001.JPG', '._IMG_0001.JPG', 1, NULL, 0),
        ('j3', 1, 'THUMBS.DB', 'THUMBS.DB', 1, NULL, 0),
        ('j4', 1, 'Desktop.ini', 'Desktop.ini', 1, NULL, 0);
      INSERT INTO collections(name, cover_photo_id) VALUES ('Best', 5);
      INSERT INTO collection_photos(collection_id, photo_id) VALUES (1, 1), (1, 5), (1, 6);
    )sql")) << c->errmsg();
  }
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
  db::Guard g = db::conn().lock();
  // The old table has 14 columns and the migration adds 12, which gives the same number as a fresh
  // catalogue.
  EXPECT_EQ(column_names(*g, "photos").size(), 26u);
  auto st = g->prepare("SELECT sha256, set_name, size_bytes, taken_at, thumb_ready, is_video, rating, hidden, corrupt, "
                       "relative_path_bytes IS NOT NULL FROM photos ORDER BY id");
  ASSERT_TRUE(st);
  struct Row {
    std::string sha;
    // Optional, since a NULL set and an empty set name mean different things in the checks below.
    std::optional<std::string> set;
    std::int64_t size;
  };
  std::vector<Row> rows;
  while (*st->step()) {
    rows.push_back({st->text(0), st->opt_text(1), st->int64(2)});
    // Column 9 is the test IS NOT NULL, so a zero there means the new path column was left empty
    // for old rows.
    EXPECT_EQ(st->int64(5) + st->int64(6) + st->int64(7) + st->int64(8) + st->int64(9), 0)
        << "new columns take their defaults";
  }
  ASSERT_EQ(rows.size(), 4u) << "junk rows are gone, the others kept";
  EXPECT_EQ(rows[0].sha, "h1");
  // The set is the part of the path before the first separator, be it a backslash or a slash:
  // "2021\trip\a.jpg" gives "2021" and "x/y/b.png" gives "x". Without a separator, as in "a.jpg",
  // it stays NULL; with a leading one, as in "\a.jpg", it is the empty string.
  EXPECT_EQ(rows[0].set, "2021");
  EXPECT_EQ(rows[0].size, 1000);
  EXPECT_EQ(rows[1].set, std::nullopt);
  EXPECT_EQ(rows[2].set, "");
  EXPECT_EQ(rows[3].set, "x");
  // Ids follow the order of insertion, so photos 5 and 6 were the junk files .DS_Store and
  // ._IMG_0001.JPG. Their links have to go with them, which leaves photo 1, and the cover that
  // pointed to photo 5 becomes NULL.
  EXPECT_EQ(one_text(*g, "SELECT group_concat(photo_id) FROM collection_photos"), "1");
  EXPECT_EQ(one_text(*g, "SELECT coalesce(cover_photo_id, 'null') FROM collections"), "null");
  EXPECT_EQ(one_text(*g, "SELECT cover_focus FROM collections"), "30.0");
  EXPECT_FALSE(column_names(*g, "tearsheets").empty());
}

TEST(CatalogueOpen, FailuresGiveTheirTexts) {
  {
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // A plain file stands where the data folder should be, so the folder cannot be made.
    testing::write_bytes(home / "TolvanicArdeno", "not a folder");
    db::reset_for_tests();
    auto r = db::init();
    ASSERT_FALSE(r);
    // Only the form of the system error is checked, not its number.
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  }
  {
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    fs::create_directories(home / "TolvanicArdeno/catalogue.db");  // a folder where the file should be
    db::reset_for_tests();
    auto r = db::init();
    ASSERT_FALSE(r);
    const std::string want = "open sqlite at " + (home / "TolvanicArdeno/catalogue.db").string();
    // Compares just the beginning, since what follows is the reason given for the failed open.
    EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
  }
  {
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // SQLite does not read the header when it opens a file, so this one fails later than the
    // folder above, once a statement needs the content.
    testing::write_bytes(home / "TolvanicArdeno/catalogue.db", std::string(4096, 'x'));  // not a database
    db::reset_for_tests();
    auto r = db::init();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not a database"), std::string::npos) << r.error();
  }
}

TEST(CatalogueOpen, AFolderNamedLikeAUriStaysAPlainPath) {
  TempDir home;
  TempDir other;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  // In a SQLite URI the part after the question mark would be read as options, here asking for
  // read-only access. As a plain path it is just part of the folder's name.
  const fs::path odd = other / "file:x.db?mode=ro";
  fs::create_directories(odd);
  // Directs init to the odd folder instead of the default one under XDG_DATA_HOME, so it has to be
  // written before init runs.
  ASSERT_TRUE(db::write_location_file(odd));
  db::reset_for_tests();
  ASSERT_TRUE(db::init());
  EXPECT_TRUE(fs::is_regular_file(odd / "catalogue.db"));
  db::sync_state_set("k", "written");  // read-only mode from the name would make this fail
  EXPECT_EQ(db::sync_state_get("k"), "written");
}

TEST(CatalogueConn, UseBeforeInitStopsTheProgram) {
  // An earlier test in the same process may have left a connection open, and then conn would
  // succeed.
  db::reset_for_tests();
  // The statement runs in a child process, so the test itself survives. The text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(db::conn(), "db::init\\(\\) must be called before conn\\(\\)");
}

// The clean-up and backfill run on every start: each must read only its partial index, never the
// whole photo table.
TEST_F(CatalogueTest, StartUpMaintenanceReadsOnlyItsPartialIndexes) {
  db::Guard g = db::conn().lock();
  const std::pair<std::string_view, const char*> cases[] = {{db::detail::kJunkCleanup, "idx_photos_junk"},
                                                            {db::detail::kSetNameBackfill, "idx_photos_set_missing"}};
  for (const auto& [sql, index] : cases) {
    auto st = g->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    ASSERT_TRUE(st) << st.error();
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
    std::string plan;
    while (*st->step()) plan += st->text(3) + "\n";
    // A scan is fine as long as it names the index: a partial index holds just the rows that match
    // its condition, so the cost grows with those rows and not with the table. A bare "SCAN
    // photos" would mean the whole table.
    EXPECT_NE(plan.find(std::string("SCAN photos USING INDEX ") + index), std::string::npos) << plan;
  }
}

TEST_F(CatalogueTest, SingleStatementHelpers) {
  db::Guard g = db::conn().lock();
  ASSERT_TRUE(g->exec("INSERT INTO sources(label, root_path) VALUES('s','/r');"
                      "INSERT INTO photos(sha256, source_id, relative_path, filename) VALUES('h',1,'a.jpg','a.jpg')"));
  EXPECT_EQ(db::mark_thumb_ready(*g, 1), 1);
  // The result is the number of rows changed, so an unknown id gives 0 and is not an error.
  EXPECT_EQ(db::mark_thumb_ready(*g, 99), 0);
  EXPECT_EQ(one_text(*g, "SELECT thumb_ready FROM photos"), "1");
  ASSERT_TRUE(db::create_site_config_table(*g));
  ASSERT_TRUE(g->exec("INSERT INTO site_config VALUES(1, '{}')"));
  // Creating the table a second time must succeed and keep the row that is already there.
  ASSERT_TRUE(db::create_site_config_table(*g));
  EXPECT_EQ(one_text(*g, "SELECT json FROM site_config"), "{}");
}

TEST_F(CatalogueTest, SyncStateReadsAndWrites) {
  EXPECT_EQ(db::sync_state_get("never"), std::nullopt);
  db::sync_state_set("k", "one");
  EXPECT_EQ(db::sync_state_get("k"), "one");
  db::sync_state_set("k", "two");
  EXPECT_EQ(db::sync_state_get("k"), "two");
  // An empty text is a stored value and must not be read back as none.
  db::sync_state_set("empty", "");
  EXPECT_EQ(db::sync_state_get("empty"), "");
  // Writing no value removes the row, and doing so for a key that does not exist, as with "never"
  // below, adds nothing.
  db::sync_state_set("k", std::nullopt);
  EXPECT_EQ(db::sync_state_get("k"), std::nullopt);
  db::sync_state_set("never", std::nullopt);
  {
    db::Guard g = db::conn().lock();
    // x'35' is a blob, not text, even though its single byte is the character 5.
    ASSERT_TRUE(g->exec("INSERT INTO sync_state VALUES('null', NULL), ('num', x'35')"));
    // The three rows are "empty", "null" and "num". A row left behind for "k" or added for "never"
    // would raise the count.
    EXPECT_EQ(one_text(*g, "SELECT count(*) FROM sync_state"), "3");
  }
  EXPECT_EQ(db::sync_state_get("null"), std::nullopt);
  EXPECT_EQ(db::sync_state_get("num"), std::nullopt) << "a value that is not text counts as none";
}

TEST_F(CatalogueTest, TheLockSerialisesWriters) {
  // Four threads write 50 keys each and no key repeats, so a lost write would show as fewer than
  // 200 rows.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) db::sync_state_set("k" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  for (auto& th : threads) th.join();
  db::Guard g = db::conn().lock();
  EXPECT_EQ(one_text(*g, "SELECT count(*) FROM sync_state"), "200");
}

TEST_F(CatalogueTest, AbandonedTransactionRollsBack) {
  db::Guard g = db::conn().lock();
  {
    // The transaction ends with its block. Without a commit the insert has to be undone, although
    // the statement itself succeeded.
    auto t = db::Txn::begin(*g);
    ASSERT_TRUE(t);
    ASSERT_TRUE(g->exec("INSERT INTO sync_state VALUES('a','1')"));
  }
  EXPECT_EQ(one_text(*g, "SELECT count(*) FROM sync_state"), "0");
  {
    auto t = db::Txn::begin(*g);
    ASSERT_TRUE(g->exec("INSERT INTO sync_state VALUES('a','1')"));
    // The same insert again: the key is free because the first attempt was rolled back, and the
    // commit makes it last beyond the block.
    ASSERT_TRUE(t->commit());
  }
  EXPECT_EQ(one_text(*g, "SELECT count(*) FROM sync_state"), "1");
}

// The readers are bounded: a caller beyond them waits until one comes back, then gets that one.
TEST_F(CatalogueTest, ACallerBeyondEveryReaderWaitsForOneToComeBack) {
  // Holds the readers that are out; removing an element gives that reader back to the pool.
  std::vector<db::Reader> out;
  for (std::size_t i = 0; i < db::ReaderPool::kMaxReaders; ++i) {
    auto r = db::conn().read();
    ASSERT_TRUE(r.has_value()) << r.error();
    out.push_back(std::move(*r));
  }
  // Atomic because the waiting thread sets it while this one polls it.
  std::atomic<bool> got{false};
  std::thread beyond([&] {
    auto r = db::conn().read();
    // A check that does not return, so that got is set even after a failure and the loop below can
    // end.
    EXPECT_TRUE(r.has_value());
    if (r) {
      // The reader that was handed over has to be usable, not merely granted.
      EXPECT_EQ(one_text(**r, "SELECT count(*) FROM sync_state"), "0");
    }
    got = true;
  });
  // Gives the thread time to reach the pool. If it starts later than this the check below still
  // passes, so a slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);  // still waiting: every reader is out
  out.pop_back();     // one comes back
  // At most 6000 waits of 10 ms, about a minute, so a reader that is not passed on fails the test
  // and does not hang it.
  for (int i = 0; i < 6000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(got);
  if (!got) out.clear();  // so the thread ends either way
  // The thread refers to local variables of this test, so it has to end before they go.
  beyond.join();
}

}  // namespace
}  // namespace ardeno
