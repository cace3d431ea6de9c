// The catalogue's schema: the pragmas of the writer, the base tables, the migrations of older
// catalogues, the tearsheet tables and the indexes that change no result, in the order
// prepare_catalogue() applies them; then each derived table (the trigram index, the set summary, the
// search text, each in a file of its own with its triggers) is made whole, and the start-up
// clean-ups run. Also the steps every derived table shares.
#include <vector>

#include "db/catalogue_int.hpp"
#include "db/db.hpp"

namespace ardeno::db {

namespace {

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA temp_store = MEMORY;";

constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  label        TEXT NOT NULL,
  root_path    TEXT NOT NULL UNIQUE,
  kind         TEXT NOT NULL DEFAULT 'local',   -- local | usb | nas | other
  active       INTEGER NOT NULL DEFAULT 1,
  last_seen_at TEXT,
  created_at   TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS photos (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  sha256        TEXT NOT NULL UNIQUE,
  source_id     INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,                  -- path relative to source.root_path
  filename      TEXT NOT NULL,
  size_bytes    INTEGER,
  mime          TEXT,
  width         INTEGER,
  height        INTEGER,
  taken_at      TEXT,
  imported_at   TEXT NOT NULL DEFAULT (datetime('now')),
  iptc_json     TEXT,                           -- raw JSON blob of IPTC fields
  thumb_ready   INTEGER NOT NULL DEFAULT 0,
  is_online     INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_photos_source ON photos(source_id);
CREATE INDEX IF NOT EXISTS idx_photos_taken ON photos(taken_at);
CREATE INDEX IF NOT EXISTS idx_photos_filename ON photos(filename);
CREATE TABLE IF NOT EXISTS collections (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  name           TEXT NOT NULL,
  kind           TEXT NOT NULL DEFAULT 'manual', -- manual | smart
  smart_query    TEXT,                           -- JSON describing the saved search
  cover_photo_id INTEGER REFERENCES photos(id) ON DELETE SET NULL,
  created_at     TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS collection_photos (
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  photo_id      INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  added_at      TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (collection_id, photo_id)
);
CREATE TABLE IF NOT EXISTS sync_state (
  key   TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS iptc_templates (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT NOT NULL UNIQUE,
  fields_json TEXT NOT NULL,
  created_at  TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Applied on every start in this order; one that was applied before fails and is ignored.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE photos ADD COLUMN set_name TEXT",
    "ALTER TABLE photos ADD COLUMN is_video INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS idx_photos_set ON photos(source_id, set_name)",
    "ALTER TABLE photos ADD COLUMN rating INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE photos ADD COLUMN color_label TEXT",
    "ALTER TABLE photos ADD COLUMN lat REAL",
    "ALTER TABLE photos ADD COLUMN lon REAL",
    "CREATE INDEX IF NOT EXISTS idx_photos_gps ON photos(lat, lon) WHERE lat IS NOT NULL AND lon IS NOT NULL",
    "ALTER TABLE photos ADD COLUMN is_360 INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE photos ADD COLUMN file_created TEXT",
    "ALTER TABLE photos ADD COLUMN file_mtime TEXT",
    "ALTER TABLE collections ADD COLUMN cover_focus REAL NOT NULL DEFAULT 30",
    "ALTER TABLE photos ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE photos ADD COLUMN corrupt INTEGER NOT NULL DEFAULT 0",
    // The relative path's own bytes, kept only where they are not valid UTF-8: relative_path and
    // filename then hold the text shown (U+FFFD for each bad sequence), which no longer names the file.
    "ALTER TABLE photos ADD COLUMN relative_path_bytes BLOB",
    // Files a scan found to hold a photo the catalogue has under another path, by their path's bytes:
    // a rescan that finds one unchanged (size and modification time) counts it without reading it.
    "CREATE TABLE IF NOT EXISTS scan_duplicates (source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE "
    "CASCADE, path BLOB NOT NULL, size_bytes INTEGER NOT NULL, file_mtime TEXT, sha256 TEXT NOT NULL, "
    "PRIMARY KEY (source_id, path)) WITHOUT ROWID",
};

constexpr std::string_view kTearsheetTables[] = {
    R"sql(CREATE TABLE IF NOT EXISTS tearsheets (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  kind         TEXT NOT NULL DEFAULT 'print',
  title        TEXT NOT NULL,
  publication  TEXT,
  published_at TEXT,
  url          TEXT,
  file_path    TEXT,
  status       TEXT NOT NULL DEFAULT 'unpaid',
  fee          REAL,
  currency     TEXT DEFAULT 'GBP',
  paid_at      TEXT,
  notes        TEXT,
  created_at   TEXT NOT NULL DEFAULT (datetime('now'))
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS tearsheet_photos (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  tearsheet_id INTEGER NOT NULL REFERENCES tearsheets(id) ON DELETE CASCADE,
  photo_id     INTEGER REFERENCES photos(id) ON DELETE SET NULL,
  image_url    TEXT
))sql",
};

// Indexes that change no result. Without them every photo delete scans the link tables for its
// foreign keys, and a rescan looks up each file by path through the whole source.
constexpr std::string_view kExtraIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_collection_photos_photo ON collection_photos(photo_id)",
    "CREATE INDEX IF NOT EXISTS idx_tearsheet_photos_photo ON tearsheet_photos(photo_id)",
    "CREATE INDEX IF NOT EXISTS idx_collections_cover ON collections(cover_photo_id)",
    "CREATE INDEX IF NOT EXISTS idx_photos_source_path ON photos(source_id, relative_path)",
    // The photo grid's default view (not hidden, newest first) and its count: the index holds the
    // sort's own expressions, so a page is read in order instead of sorting every photo, and a page
    // deep in the list skips index entries without visiting the rows.
    "CREATE INDEX IF NOT EXISTS idx_photos_view_date ON photos(hidden, (taken_at IS NULL AND file_created IS NULL), "
    "COALESCE(taken_at, file_created) DESC, id DESC)",
    // The same order within one set of one source; without it a small set is searched for along the
    // whole default view.
    "CREATE INDEX IF NOT EXISTS idx_photos_set_view ON photos(source_id, set_name, hidden, "
    "(taken_at IS NULL AND file_created IS NULL), COALESCE(taken_at, file_created) DESC, id DESC)",
    // The per-source counts of visible photos in the source list, read from the index alone.
    "CREATE INDEX IF NOT EXISTS idx_photos_source_hidden ON photos(source_id, hidden)",
    // Start-up clean-up and backfill look only at rows that need them: both partial indexes hold
    // exactly the rows their statement's condition picks, which are almost always none, so neither
    // statement reads the whole photo table on every start.
    "CREATE INDEX IF NOT EXISTS idx_photos_junk ON photos(id) WHERE filename LIKE '.%' OR filename = 'Thumbs.db' "
    "OR filename = 'desktop.ini' OR lower(filename) = 'thumbs.db' OR lower(filename) = 'desktop.ini'",
    "CREATE INDEX IF NOT EXISTS idx_photos_set_missing ON photos(id) "
    "WHERE set_name IS NULL AND instr(replace(relative_path, '\\', '/'), '/') > 0",
    // The latest date of one set in one seek, which the set summary needs when its latest photo goes.
    "CREATE INDEX IF NOT EXISTS idx_photos_set_latest ON photos(source_id, COALESCE(set_name, ''), "
    "COALESCE(taken_at, file_created))",
    // The photo list's other sort orders, each holding that order's own expressions and then `hidden`,
    // so one index serves "not hidden", "include" and "only": a first page reads its entries in order
    // and checks `hidden` in the index. The date orders put undated photos last in both directions,
    // which no single index can serve both ways.
    "CREATE INDEX IF NOT EXISTS idx_photos_date_all ON photos((taken_at IS NULL AND file_created IS NULL), "
    "COALESCE(taken_at, file_created) DESC, id DESC, hidden)",
    "CREATE INDEX IF NOT EXISTS idx_photos_date_asc ON photos((taken_at IS NULL AND file_created IS NULL), "
    "COALESCE(taken_at, file_created), id, hidden)",
    "CREATE INDEX IF NOT EXISTS idx_photos_name ON photos(LOWER(filename), hidden)",
    "CREATE INDEX IF NOT EXISTS idx_photos_size ON photos(size_bytes, hidden)",
    "CREATE INDEX IF NOT EXISTS idx_photos_rating_desc ON photos(rating DESC, "
    "(taken_at IS NULL AND file_created IS NULL), COALESCE(taken_at, file_created) DESC, hidden)",
    "CREATE INDEX IF NOT EXISTS idx_photos_rating_asc ON photos(rating, "
    "(taken_at IS NULL AND file_created IS NULL), COALESCE(taken_at, file_created) DESC, hidden)",
};

// Lets SQLite gather the statistics its planner lacks; bounded so a large catalogue still starts
// quickly. Failures are harmless.
constexpr std::string_view kOptimize = "PRAGMA analysis_limit = 400; PRAGMA optimize = 0x10002;";

}  // namespace

bool table_exists(Connection& c, std::string_view name) {
  auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return false;
  st->bind(1, name);
  auto row = st->step();
  return row && *row;
}

void create_derived(Connection& c, const std::vector<std::string>& statements) {
  if (!c.exec("SAVEPOINT derived")) return;
  bool ok = true;
  for (const std::string& s : statements)
    if (!c.exec(s)) {
      ok = false;
      break;
    }
  if (!ok) (void)c.exec("ROLLBACK TO derived");
  (void)c.exec("RELEASE derived");
}

bool derived_whole(Connection& c, std::string_view table, std::string_view column) {
  if (!table_exists(c, table)) return false;
  bool has_column = column.empty();
  if (!has_column) {
    auto st = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!st) return true;
    st->bind(1, table).bind(2, column);
    auto row = st->step();
    has_column = row && *row;
  }
  std::vector<std::string> triggers;
  {
    auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'photos' "
                        "AND substr(name, 1, length(?1) + 1) = ?1 || '_'");
    if (!st) return true;
    st->bind(1, table);
    for (auto row = st->step(); row && *row; row = st->step()) triggers.push_back(st->text(0));
  }
  if (triggers.size() == 3 && has_column) return true;
  for (const std::string& t : triggers) (void)c.exec("DROP TRIGGER \"" + t + "\"");
  (void)c.exec("DROP TABLE \"" + std::string(table) + "\"");
  return false;
}

std::string for_row(std::string_view sql, std::string_view row) {
  constexpr std::string_view kRow = "ROW.";
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = sql.find(kRow, at);
    if (next == std::string_view::npos) return out.append(sql.substr(at));
    out.append(sql.substr(at, next - at)).append(row).push_back('.');
    at = next + kRow.size();
  }
}

Status prepare_catalogue(Connection& c) {
  if (sqlite3_busy_timeout(c.raw(), 5000) != SQLITE_OK) return fail(c.errmsg());
  if (auto r = c.exec(kPragmas); !r) return r;
  if (auto r = c.exec(kBaseSchema); !r) return r;
  for (std::string_view m : kMigrations) (void)c.exec(m);
  for (std::string_view t : kTearsheetTables)
    if (!c.exec(t)) break;  // without tearsheets there is no point creating its link table
  for (std::string_view ix : kExtraIndexes) (void)c.exec(ix);
  prepare_search_index(c);
  prepare_set_summary(c);
  prepare_search_text(c);
  (void)c.exec(detail::kJunkCleanup);
  (void)c.exec(detail::kSetNameBackfill);
  (void)c.exec(kOptimize);
  return {};
}

Status create_site_config_table(Connection& c) {
  return c.exec("CREATE TABLE IF NOT EXISTS site_config (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL)");
}

}  // namespace ardeno::db
