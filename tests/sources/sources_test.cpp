/*
 * Checks adding, listing, counting, looking up and removing photo sources against a real SQLite
 * catalogue and real folders under the fixture's home. Rows that the source calls do not create,
 * such as photos and collections, are written with direct SQL. That SQL runs under a db::Guard
 * whose scope ends before the next add, list or remove call, so those calls are made with no guard
 * held. The largest test removes a source in the catalogue, runs a plain cascading DELETE on a
 * copy, and compares the two as text.
 */
#include <vector>

#include "db/db.hpp"
#include "photos/photos.hpp"
#include "sources/sources.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::sources {
namespace {

using testing::CatalogueTest;
namespace fs = std::filesystem;

// Shared helpers for the tests below. Each one that touches the database takes its own guard and
// gives it back on return, so a test can mix them freely with the source calls.
class SourcesTest : public CatalogueTest {
 protected:
  std::string folder(const std::string& name) {
    fs::create_directories(home_.path() / name);
    return (home_.path() / name).string();
  }
  // Returns void because ASSERT_TRUE needs that. A failed statement ends only this helper and
  // marks the test failed; the calling test runs on.
  static void exec(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Reads column 0 of the first row, so the statement must yield at least one row, as a COUNT(*)
  // does. It uses EXPECT because a function that returns a value cannot hold an ASSERT.
  static std::int64_t scalar(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st.has_value() && *st->step());
    return st->int64(0);
  }
};

TEST_F(SourcesTest, AddListAndOrder) {
  EXPECT_TRUE(list_sources()->empty());

  // Added first although it sorts last, so the label check below tells sorting from insertion
  // order, which would give beta, Alpha, alpha. The empty kind is stored as "local".
  auto beta = add_source("beta", folder("b"), "");
  ASSERT_TRUE(beta.has_value()) << beta.error();
  EXPECT_EQ(beta->kind, "local");
  EXPECT_TRUE(beta->active);
  EXPECT_TRUE(beta->online_now);
  EXPECT_EQ(beta->photo_count, 0);
  EXPECT_EQ(beta->last_seen_at, std::nullopt);
  EXPECT_EQ(beta->created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  ASSERT_TRUE(add_source("Alpha", folder("A"), " usb ").has_value());
  ASSERT_TRUE(add_source("alpha", folder("a"), "nas").has_value());

  auto list = list_sources();
  ASSERT_TRUE(list.has_value()) << list.error();
  std::vector<std::string> labels, kinds;
  for (const Source& s : *list) labels.push_back(s.label), kinds.push_back(s.kind);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{" usb ", "nas", "local"}));  // stored as given

  // The last entry is beta. Keys are collected in iteration order and compared as a vector, so
  // moving a key fails the test just as losing one does.
  const ojson j = to_json(list->back());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "root_path", "kind", "active", "last_seen_at", "created_at",
                                            "online_now", "photo_count"}));
  // A source with no last-seen time keeps the key with a null value; the key is not left out.
  EXPECT_TRUE(j["last_seen_at"].is_null());
  EXPECT_EQ(j["root_path"], home_.path().string() + "/b");
}

TEST_F(SourcesTest, AddRefusals) {
  const std::string root = folder("pics");
  ASSERT_TRUE(add_source("one", root, "").has_value());
  // The same text again is refused; another spelling of the same folder is a second source.
  EXPECT_EQ(add_source("two", root, "").error(), "insert source");
  EXPECT_TRUE(add_source("three", root + "/", "").has_value());

  testing::write_bytes(home_.path() / "file.jpg", "x");
  const std::string file = (home_.path() / "file.jpg").string();
  const std::string missing = (home_.path() / "gone").string();
  EXPECT_EQ(add_source("f", file, "").error(), "path does not exist or is not a directory: " + file);
  EXPECT_EQ(add_source("m", missing, "").error(), "path does not exist or is not a directory: " + missing);
  // The quote and the SQL after it must come back unchanged inside the path error.
  EXPECT_EQ(add_source("q", "it's'; DROP TABLE sources; --", "").error(),
            "path does not exist or is not a directory: it's'; DROP TABLE sources; --");
  // The text up to the NUL names an existing folder. A check that stopped at the NUL would accept
  // it, so the refusal shows that the whole string counts.
  const std::string with_nul = root + std::string(1, '\0') + "x";
  EXPECT_EQ(add_source("n", with_nul, "").error(), "path does not exist or is not a directory: " + with_nul);
  // Only "one" and "three" were stored; no refused call left a row behind.
  EXPECT_EQ(list_sources()->size(), 2u);
}

TEST_F(SourcesTest, CountsOnlineStateAndRemoval) {
  // Both folders must exist while the sources are added, since add_source refuses a missing one;
  // "gone" is deleted only afterwards.
  const std::string kept = folder("kept"), gone = folder("gone");
  const std::int64_t a = add_source("a", kept, "")->id;
  const std::int64_t b = add_source("b", gone, "")->id;
  exec("INSERT INTO photos (id, sha256, source_id, relative_path, filename, hidden) VALUES "
       "(1, 'h1', " + std::to_string(a) + ", '1.jpg', '1.jpg', 0), (2, 'h2', " + std::to_string(a) +
       ", '2.jpg', '2.jpg', 1), (3, 'h3', " + std::to_string(b) + ", '3.jpg', '3.jpg', 0), (4, 'h4', " +
       std::to_string(b) + ", '4.jpg', '4.jpg', 0)");
  exec("INSERT INTO collections (id, name) VALUES (1, 'c')");
  exec("INSERT INTO collection_photos (collection_id, photo_id) VALUES (1, 1), (1, 3), (1, 4)");
  fs::remove(gone);  // a disconnected drive

  auto list = list_sources();
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].online_now);
  EXPECT_EQ((*list)[0].photo_count, 1);  // the hidden photo is not counted
  EXPECT_FALSE((*list)[1].online_now);
  EXPECT_EQ((*list)[1].photo_count, 2);

  // Photos 3 and 4 go with source b, and so do their two collection entries. That leaves photos 1
  // and 2 (the hidden one included), the entry for photo 1, and the collection itself.
  ASSERT_TRUE(remove_source(b).has_value());
  ASSERT_TRUE(remove_source(12345).has_value());  // no such source is still success
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collection_photos"), 1);
  EXPECT_EQ(list_sources()->size(), 1u);
}

// Every row of the tables a removal touches, and the schema's own statements, as text.
std::string catalogue_state(db::Connection& c) {
  std::string out;
  for (const char* sql :
       {"SELECT * FROM sources ORDER BY id", "SELECT * FROM photos ORDER BY id",
        "SELECT * FROM collection_photos ORDER BY collection_id, photo_id", "SELECT * FROM collections ORDER BY id",
        "SELECT * FROM tearsheet_photos ORDER BY id", "SELECT * FROM scan_duplicates ORDER BY source_id, path",
        "SELECT * FROM photo_sets ORDER BY source_id, name", "SELECT * FROM photos_text_stale ORDER BY block",
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' ORDER BY name",
        "PRAGMA foreign_keys"}) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    if (!st) continue;
    out += std::string(sql) + "\n";
    for (auto row = st->step(); row && *row; row = st->step()) {
      for (int i = 0; i < st->column_count(); ++i) out += (i ? "|" : "") + std::to_string(st->column_type(i)) + ":" + st->bytes(i);
      out += "\n";
    }
  }
  return out;
}

// A removal leaves the catalogue exactly as the plain statement with the foreign keys' actions does,
// whether the photo table's indexes are made again (fewer photos stay than go) or kept, with the
// trigram index still being filled, and with another program's key on the photos (then the plain
// statement runs). A removal that fails part way changes nothing.
TEST_F(SourcesTest, RemovalLeavesWhatTheCascadeLeaves) {
  // Inserted directly because add_source accepts only folders that exist, and the test needs fixed
  // ids.
  exec("INSERT INTO sources (id, label, root_path) VALUES (1, 'big', '/big'), (2, 'mid', '/mid'), "
       "(3, 'small', '/small'), (4, 'empty', '/empty')");
  // Source 1 holds 600 photos, 2 holds 300 and 3 holds 100, in sets, at the root and hidden.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO photos (id, sha256, source_id, relative_path, filename, set_name, taken_at, iptc_json, hidden) "
       "SELECT i, 'h' || i, CASE WHEN i % 10 < 6 THEN 1 WHEN i % 10 < 9 THEN 2 ELSE 3 END, 'r/' || i, "
       "'IMG_' || i || '.jpg', CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'set ' || (i % 7) END, "
       "CASE WHEN i % 5 = 0 THEN NULL ELSE datetime(1700000000 + i * 3600, 'unixepoch') END, "
       "'{\"caption\":\"harbour ' || i || '\"}', i % 9 = 0 FROM n");
  // Covers 10 and 13 belong to source 1 (10 % 10 = 0, 13 % 10 = 3) and 19 to source 3 (19 % 10 =
  // 9), so removing either source touches some covers and leaves others.
  exec("INSERT INTO collections (id, name, cover_photo_id) VALUES (1, 'a', 10), (2, 'b', 13), (3, 'c', 19), "
       "(4, 'd', NULL)");
  // Photo 12 goes to collection 1 and belongs to source 1; photo 9 goes to collection 2 and
  // belongs to source 3.
  exec("INSERT INTO collection_photos (collection_id, photo_id) SELECT 1 + id % 4, id FROM photos WHERE id % 3 = 0");
  exec("INSERT INTO tearsheets (id, title) VALUES (1, 't')");
  exec("INSERT INTO tearsheet_photos (tearsheet_id, photo_id) SELECT 1, id FROM photos WHERE id % 11 = 0");
  exec("INSERT INTO scan_duplicates (source_id, path, size_bytes, sha256) VALUES (1, x'61', 1, 'h1'), "
       "(2, x'62', 2, 'h2'), (3, x'63', 3, 'h3')");
  {
    db::Guard g = db::conn().lock();
    auto r = db::fill_search_index(*g, 100000);  // the search text built, so removals mark it stale
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  const fs::path before = home_.path() / "before.db";
  {
    db::Guard g = db::conn().lock();
    // VACUUM INTO writes the whole database to one file with no log beside it, so each case can
    // start from a plain file copy.
    auto st = g->prepare("VACUUM INTO ?1");
    ASSERT_TRUE(st.has_value()) << st.error();
    st->bind(1, before.string());
    ASSERT_TRUE(st->run().has_value());
  }
  // One removal to compare: the label shown on failure, the id to remove, and SQL run on the
  // restored catalogue first.
  struct Case {
    const char* what;
    std::int64_t source;
    std::vector<std::string> setup;
  };
  // Of 1000 photos, removing source 1 takes 600 and leaves 400, while removing source 3 takes 100
  // and leaves 900.
  const std::vector<Case> cases = {
      {"more go than stay", 1, {}},
      {"more stay than go", 3, {}},
      {"a source without photos", 4, {}},
      {"no such source", 99, {}},
      {"the trigram index part filled",
       1,
       {"DROP TRIGGER photos_search_insert", "DROP TRIGGER photos_search_delete", "DROP TRIGGER photos_search_update",
        "DROP TABLE photos_search", "DROP TABLE photos_search_fill"}},
      {"the trigram index part filled, more stay", 3,
       {"DROP TRIGGER photos_search_insert", "DROP TRIGGER photos_search_delete", "DROP TRIGGER photos_search_update",
        "DROP TABLE photos_search", "DROP TABLE photos_search_fill"}},
      {"another program's key", 1,
       {"CREATE TABLE picks (photo_id INTEGER REFERENCES photos(id) ON DELETE CASCADE)",
        "INSERT INTO picks SELECT id FROM photos WHERE id % 2 = 0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The order matters: reset, then replace the file, then init() on the restored one. Log files
    // left from the previous case belong to the old database and must not be read with the new
    // file; removing one that is absent is no error.
    db::reset_for_tests();
    fs::copy_file(before, catalogue() / db::kDatabaseFileName, fs::copy_options::overwrite_existing);
    fs::remove(catalogue() / "catalogue.db-wal");
    fs::remove(catalogue() / "catalogue.db-shm");
    ASSERT_TRUE(db::init().has_value());
    for (const std::string& sql : k.setup) exec(sql);
    // The first setup statement decides this, so a new case that begins with a DROP also gets the
    // partial fill.
    const bool part_filled = !k.setup.empty() && k.setup[0].starts_with("DROP");
    if (part_filled) {
      db::Guard g = db::conn().lock();
      ASSERT_TRUE(db::prepare_catalogue(*g).has_value());
      // A limit of 350 against 1000 photos leaves work over, and the false answer confirms that
      // the removal will meet an unfinished index.
      auto r = db::fill_search_index(*g, 350);
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_FALSE(*r);
    }
    // The plain statement on a copy, the removal on the catalogue.
    const fs::path copy = home_.path() / "copy.db";
    // VACUUM INTO refuses a target that already has content, so the previous case's copy goes
    // first. The new one is taken after the setup and partial fill, so both removals start from
    // the same state.
    fs::remove(copy);
    {
      db::Guard g = db::conn().lock();
      auto st = g->prepare("VACUUM INTO ?1");
      ASSERT_TRUE(st.has_value()) << st.error();
      st->bind(1, copy.string());
      ASSERT_TRUE(st->run().has_value());
    }
    auto plain = db::Connection::open(copy.string());
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(plain->exec("PRAGMA foreign_keys = ON").has_value());
    {
      auto st = plain->prepare("DELETE FROM sources WHERE id = ?1");
      ASSERT_TRUE(st.has_value()) << st.error();
      st->bind(1, k.source);
      ASSERT_TRUE(st->run().has_value());
    }
    ASSERT_TRUE(remove_source(k.source).has_value());
    db::Guard g = db::conn().lock();
    // The state text leaves out the rows of photos_search, which is why the index is checked
    // separately below.
    EXPECT_EQ(catalogue_state(*g), catalogue_state(*plain));
    // The trigram index holds what its rows say, once any fill still under way is done.
    for (int steps = 0;; ++steps) {
      // Bounds the loop, so a fill that never reports completion fails the test instead of hanging
      // it.
      ASSERT_LT(steps, 20);
      auto r = db::fill_search_index(*g, 1000);
      ASSERT_TRUE(r.has_value()) << r.error();
      if (*r) break;
    }
    // Rank 1 makes FTS5 compare the index with its external content as well as with itself, and a
    // mismatch fails the insert. It has to wait for the fill, since photos not yet indexed would
    // count as mismatches.
    auto check = g->exec("INSERT INTO photos_search(photos_search, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(check.has_value()) << check.error();
  }
  // A removal that fails part way (another program's trigger refuses it) leaves everything as it was.
  exec("CREATE TRIGGER keep_sources BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'sources are kept'); END");
  std::string was;
  {
    // Taken after the trigger is created, so the trigger is part of the expected state.
    db::Guard g = db::conn().lock();
    was = catalogue_state(*g);
  }
  // The last case already removed source 1; sources 2 and 3 still hold 300 and 100 photos.
  for (std::int64_t source : {2, 3}) {
    auto r = remove_source(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "sources are kept");
    db::Guard g = db::conn().lock();
    EXPECT_EQ(catalogue_state(*g), was);
  }
}

TEST_F(SourcesTest, IdByRootMatchesExactText) {
  const std::string root = folder("Exact");
  const std::int64_t id = add_source("e", root, "")->id;
  // The lookup works on the connection it is given, so the guard is taken here, after add_source
  // has returned.
  db::Guard g = db::conn().lock();
  EXPECT_EQ(source_id_by_root(*g, root).value(), std::optional<std::int64_t>(id));
  // No match is a successful result holding nullopt, not an error. A trailing slash or a
  // lower-case "e" is enough to miss.
  EXPECT_EQ(source_id_by_root(*g, root + "/").value(), std::nullopt);
  EXPECT_EQ(source_id_by_root(*g, home_.path().string() + "/exact").value(), std::nullopt);
}

}  // namespace
}  // namespace ardeno::sources
