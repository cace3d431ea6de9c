#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "db/db.hpp"

namespace ardeno::db {

namespace fs = std::filesystem;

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
};

// Lets SQLite gather the statistics its planner lacks; bounded so a large catalogue still starts
// quickly. Failures are harmless.
constexpr std::string_view kOptimize = "PRAGMA analysis_limit = 400; PRAGMA optimize = 0x10002;";


CatalogueDb& the_catalogue() {
  static CatalogueDb instance;
  return instance;
}

std::atomic<bool> g_initialised{false};

}  // namespace

Status prepare_catalogue(Connection& c) {
  if (sqlite3_busy_timeout(c.raw(), 5000) != SQLITE_OK) return fail(c.errmsg());
  if (auto r = c.exec(kPragmas); !r) return r;
  if (auto r = c.exec(kBaseSchema); !r) return r;
  for (std::string_view m : kMigrations) (void)c.exec(m);
  for (std::string_view t : kTearsheetTables)
    if (!c.exec(t)) break;  // without tearsheets there is no point creating its link table
  for (std::string_view ix : kExtraIndexes) (void)c.exec(ix);
  (void)c.exec(detail::kJunkCleanup);
  (void)c.exec(detail::kSetNameBackfill);
  (void)c.exec(kOptimize);
  return {};
}

Status init() {
  auto dir = catalogue_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::path db_path = fs::absolute(*dir / kDatabaseFileName, ec);
  if (ec) db_path = *dir / kDatabaseFileName;
  const std::string shown = path_text(db_path);
  fs::remove_all(*dir / kTempFolderName, ec);  // only what a killed run left half-written
  auto opened = Connection::open(db_path.native());
  if (!opened) return fail("open sqlite at " + shown, opened.error());
  Connection c = std::move(*opened);
  if (auto r = prepare_catalogue(c); !r) return r;  // c closes on return
  CatalogueDb& cat = the_catalogue();
  std::lock_guard lock(cat.mutex_);
  if (g_initialised) return fail("DB already initialised");
  cat.conn_ = std::move(c);
  g_initialised = true;
  return {};
}

CatalogueDb& conn() {
  if (!g_initialised) {
    std::fputs("db::init() must be called before conn()\n", stderr);
    std::abort();
  }
  return the_catalogue();
}

void reset_for_tests() {
  CatalogueDb& cat = the_catalogue();
  std::lock_guard lock(cat.mutex_);
  cat.conn_.close();
  g_initialised = false;
}

Status create_site_config_table(Connection& c) {
  return c.exec("CREATE TABLE IF NOT EXISTS site_config (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL)");
}

Result<std::int64_t> mark_thumb_ready(Connection& c, std::int64_t photo_id) {
  auto st = c.prepare("UPDATE photos SET thumb_ready = 1 WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, photo_id);
  if (auto r = st->run(); !r) return fail(r.error());
  return c.changes();
}

std::optional<std::string> sync_state_get(std::string_view key) {
  Guard g = conn().lock();
  auto st = g->prepare("SELECT value FROM sync_state WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return st->text(0);
}

void sync_state_set(std::string_view key, const std::optional<std::string>& value) {
  Guard g = conn().lock();
  if (value) {
    auto st = g->prepare("INSERT INTO sync_state(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2");
    if (!st) return;
    st->bind(1, key).bind(2, *value);
    (void)st->run();
  } else {
    auto st = g->prepare("DELETE FROM sync_state WHERE key = ?1");
    if (!st) return;
    st->bind(1, key);
    (void)st->run();
  }
}

}  // namespace ardeno::db
