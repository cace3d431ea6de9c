#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "common/text.hpp"
#include "db/db.hpp"
#include "db/search_text.hpp"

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

// The text search's candidate filter: a trigram index over the two searched columns, kept in step
// with `photos` by triggers in the same statements that change the rows. It only narrows the rows
// the search's LIKE then checks, so its own (Unicode) case folding never decides a result.
//
// The rows already in an existing catalogue are indexed after start-up, a step at a time (at a
// million photos the whole fill takes minutes). `photos_search_fill` then holds one row: the ids in
// (done, target] are not indexed yet, every other row is. The triggers keep that true: they skip a
// row inside the range, which the fill reads as it is when it gets there. Each step indexes its rows
// and moves `done` in one transaction, so a kill loses at most one step; the row goes when the fill
// ends. Until then the search scans (search_index_ready).
#define ARDENO_SEARCH_INDEXED(r) \
  " WHERE NOT EXISTS (SELECT 1 FROM photos_search_fill WHERE " r ".id > done AND " r ".id <= target)"
constexpr std::string_view kSearchIndex[] = {
    "CREATE VIRTUAL TABLE photos_search USING fts5(filename, iptc_json, content='photos', content_rowid='id', "
    "tokenize='trigram', detail='none', columnsize=0)",
    "CREATE TABLE IF NOT EXISTS photos_search_fill (done INTEGER NOT NULL, target INTEGER NOT NULL)",
    "DELETE FROM photos_search_fill",
    "CREATE TRIGGER photos_search_insert AFTER INSERT ON photos BEGIN "
    "INSERT INTO photos_search(rowid, filename, iptc_json) SELECT new.id, new.filename, new.iptc_json"
    ARDENO_SEARCH_INDEXED("new") "; END",
    "CREATE TRIGGER photos_search_delete AFTER DELETE ON photos BEGIN "
    "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
    "SELECT 'delete', old.id, old.filename, old.iptc_json" ARDENO_SEARCH_INDEXED("old") "; END",
    "CREATE TRIGGER photos_search_update AFTER UPDATE OF id, filename, iptc_json ON photos BEGIN "
    "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
    "SELECT 'delete', old.id, old.filename, old.iptc_json" ARDENO_SEARCH_INDEXED("old") "; "
    "INSERT INTO photos_search(rowid, filename, iptc_json) SELECT new.id, new.filename, new.iptc_json"
    ARDENO_SEARCH_INDEXED("new") "; END",
    // The rows there are now wait for the fill; rows added from here on get higher ids.
    "INSERT INTO photos_search_fill(done, target) SELECT 0, id FROM photos ORDER BY id DESC LIMIT 1",
};
#undef ARDENO_SEARCH_INDEXED

// The search text in blocks of photos (db/search_text.hpp). Every change of a searched column marks
// the photo's block stale; the blocks of an existing catalogue start stale and are built after
// start-up. An earlier version kept one row per photo, which a count stepped through a million times.
#define ARDENO_TEXT_STALE(...) "INSERT OR IGNORE INTO photos_text_stale(block) VALUES " __VA_ARGS__ "; "
constexpr std::string_view kSearchText[] = {
    "DROP TRIGGER IF EXISTS photos_text_insert",
    "DROP TRIGGER IF EXISTS photos_text_delete",
    "DROP TRIGGER IF EXISTS photos_text_update",
    "DROP TABLE IF EXISTS photos_text",
    "DROP TABLE IF EXISTS photos_text_fill",
    "DROP TABLE IF EXISTS photos_text_stale",
    "CREATE TABLE photos_text_blocks (block INTEGER PRIMARY KEY, body BLOB NOT NULL)",
    "CREATE TABLE photos_text_stale (block INTEGER PRIMARY KEY)",
    "CREATE TRIGGER photos_text_blocks_insert AFTER INSERT ON photos BEGIN "
    ARDENO_TEXT_STALE("(new.id >> 8)") "END",
    "CREATE TRIGGER photos_text_blocks_delete AFTER DELETE ON photos BEGIN "
    ARDENO_TEXT_STALE("(old.id >> 8)") "END",
    "CREATE TRIGGER photos_text_blocks_update AFTER UPDATE OF id, source_id, set_name, hidden, filename, iptc_json, "
    "taken_at, imported_at, is_video, is_360, rating, color_label ON photos BEGIN " ARDENO_TEXT_STALE("(old.id >> 8), (new.id >> 8)") "END",
    "INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos",
};
#undef ARDENO_TEXT_STALE
static_assert(kTextBlockShift == 8, "the triggers above name the block of an id");

// One table filled after start-up: its mark of how far it got, and the statement that copies the
// photos with ids in (?1, ?2] into it.
struct Fill {
  std::string_view mark;
  std::string_view copy;
};
constexpr Fill kFills[] = {
    {"photos_search_fill",
     "INSERT INTO photos_search(rowid, filename, iptc_json) SELECT id, filename, iptc_json FROM photos "
     "WHERE id > ?1 AND id <= ?2"},
};

// A fill waits this long after finding the catalogue busy, and gives up after this many such steps
// in a row (with SQLite's own wait of 5 s in each, about ten minutes).
constexpr auto kBusyPause = std::chrono::milliseconds(500);
constexpr int kBusyTries = 100;

// Photos indexed per step of the fill: tens of milliseconds of holding the catalogue lock.
constexpr std::int64_t kSearchFillStep = 1000;

// The sets of each source (name = COALESCE(set_name, ''), photo count, the count of those not hidden,
// latest COALESCE(taken_at, file_created)), kept in step with `photos` by triggers, so the sidebar
// reads a few rows instead of grouping every photo of a large source, and the sources' counts of
// visible photos are sums of those rows. A group's latest date is looked up again only when the photo
// leaving it held that date. The columns have no type, so a value keeps its storage class as in the
// grouping it stands for. A row goes when its count reaches 0.
#define ARDENO_SET_LEAVE(o)                                                                                   \
  "UPDATE photo_sets SET count = count - 1, visible = visible - COALESCE(" o ".hidden = 0, 0), latest = CASE " \
  "WHEN COALESCE(" o ".taken_at, " o ".file_created) IS NULL OR latest > COALESCE(" o ".taken_at, " o          \
  ".file_created) THEN latest ELSE (SELECT MAX(COALESCE(taken_at, file_created)) FROM photos "               \
  "WHERE source_id = " o ".source_id AND COALESCE(set_name, '') = COALESCE(" o ".set_name, '')) END "         \
  "WHERE source_id = " o ".source_id AND name = COALESCE(" o ".set_name, ''); "                               \
  "DELETE FROM photo_sets WHERE source_id = " o ".source_id AND name = COALESCE(" o ".set_name, '') "          \
  "AND count <= 0; "
#define ARDENO_SET_JOIN(n)                                                                                    \
  "INSERT INTO photo_sets(source_id, name, count, visible, latest) VALUES (" n ".source_id, COALESCE(" n      \
  ".set_name, ''), 1, COALESCE(" n ".hidden = 0, 0), COALESCE(" n ".taken_at, " n ".file_created)) "          \
  "ON CONFLICT(source_id, name) DO UPDATE SET count = count + 1, visible = visible + excluded.visible, "      \
  "latest = CASE WHEN latest IS NULL THEN excluded.latest "                                                   \
  "WHEN excluded.latest IS NULL THEN latest ELSE max(latest, excluded.latest) END; "
constexpr std::string_view kSetSummary[] = {
    "CREATE TABLE photo_sets (source_id, name, count, visible, latest, PRIMARY KEY (source_id, name)) "
    "WITHOUT ROWID",
    "CREATE TRIGGER photo_sets_insert AFTER INSERT ON photos BEGIN " ARDENO_SET_JOIN("new") "END",
    "CREATE TRIGGER photo_sets_delete AFTER DELETE ON photos BEGIN " ARDENO_SET_LEAVE("old") "END",
    "CREATE TRIGGER photo_sets_update AFTER UPDATE OF source_id, set_name, taken_at, file_created, hidden "
    "ON photos BEGIN " ARDENO_SET_LEAVE("old") ARDENO_SET_JOIN("new") "END",
    "INSERT INTO photo_sets(source_id, name, count, visible, latest) SELECT source_id, COALESCE(set_name, ''), "
    "COUNT(*), COALESCE(SUM(hidden = 0), 0), MAX(COALESCE(taken_at, file_created)) FROM photos "
    "GROUP BY source_id, COALESCE(set_name, '')",
};
#undef ARDENO_SET_LEAVE
#undef ARDENO_SET_JOIN

// Runs statements that create a derived table with its triggers and fill it, all or nothing. A
// SQLite without FTS5 or its trigram tokenizer leaves the catalogue without the search index; the
// search then scans.
void create_derived(Connection& c, std::span<const std::string_view> statements) {
  if (!c.exec("SAVEPOINT derived")) return;
  bool ok = true;
  for (std::string_view s : statements)
    if (!c.exec(s)) {
      ok = false;
      break;
    }
  if (!ok) (void)c.exec("ROLLBACK TO derived");
  (void)c.exec("RELEASE derived");
}

bool table_exists(Connection& c, std::string_view name) {
  auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return false;
  st->bind(1, name);
  auto row = st->step();
  return row && *row;
}

// Whether a derived table is there with its three triggers (named after it), so it is in step with
// the photos, and has `column` when one is named (one an earlier version made without it). One that
// is not, which another program or version may have left, is dropped with what is left of its
// triggers, to be made again.
bool derived_whole(Connection& c, std::string_view table, std::string_view column = {}) {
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
  if (!derived_whole(c, "photos_search")) create_derived(c, kSearchIndex);
  if (!derived_whole(c, "photo_sets", "visible")) create_derived(c, kSetSummary);
  if (!derived_whole(c, "photos_text_blocks"))
    create_derived(c, kSearchText);
  else
    (void)mark_other_formats_stale(c);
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
  clear_temp_folder(*dir);  // what a killed run left half-written
  auto opened = Connection::open(db_path.native());
  if (!opened) return fail("open sqlite at " + shown, opened.error());
  Connection c = std::move(*opened);
  if (auto r = prepare_catalogue(c); !r) return r;  // c closes on return
  CatalogueDb& cat = the_catalogue();
  std::lock_guard lock(cat.mutex_);
  if (g_initialised) return fail("DB already initialised");
  cat.conn_ = std::move(c);
  cat.readers_.open(db_path.native());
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

namespace {

// The warm-up thread of the readers, which reset_for_tests() stops and waits for.
std::mutex g_warm_mutex;
std::condition_variable g_warm_done;
bool g_warming = false;
std::atomic<bool> g_warm_stop{false};

// Stops the warm-up thread and waits for it: the catalogue it reads is about to close.
void stop_warming() {
  g_warm_stop = true;
  std::unique_lock lock(g_warm_mutex);
  g_warm_done.wait(lock, [] { return !g_warming; });
}

}  // namespace

void reset_for_tests() {
  stop_warming();
  CatalogueDb& cat = the_catalogue();
  std::lock_guard lock(cat.mutex_);
  cat.conn_.close();
  cat.readers_.close();
  g_initialised = false;
}


namespace {

// Whether a fill's mark is gone (or was never made: a catalogue whose table was made whole at once).
bool fill_done(Connection& c, std::string_view mark) {
  if (!table_exists(c, mark)) return true;
  auto st = c.prepare("SELECT 1 FROM " + std::string(mark));
  if (!st) return false;
  auto row = st->step();
  return row && !*row;
}

// One step of one fill; true when it is complete.
Result<bool> fill_step(Connection& c, const Fill& fill, std::int64_t rows) {
  const std::string mark(fill.mark);
  // Reads the mark and then writes: the write lock is taken first, so no other writer can come in
  // between and fail this transaction's first write.
  auto txn = Txn::begin_immediate(c);
  if (!txn) return fail(txn.error());
  std::int64_t done = 0, target = 0;
  {
    auto st = c.prepare("SELECT done, target FROM " + mark);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return true;
    done = st->int64(0);
    target = st->int64(1);
  }
  // The last id of this step: the rows-th photo after done, or the target when fewer are left.
  std::int64_t upto = target;
  {
    auto st = c.prepare("SELECT id FROM photos WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT 1 OFFSET ?3");
    if (!st) return fail(st.error());
    st->bind(1, done).bind(2, target).bind(3, std::max<std::int64_t>(rows, 1) - 1);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) upto = st->int64(0);
  }
  {
    auto st = c.prepare(fill.copy);
    if (!st) return fail(st.error());
    st->bind(1, done).bind(2, upto);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  const bool complete = upto >= target;
  {
    auto st = complete ? c.prepare("DELETE FROM " + mark) : c.prepare("UPDATE " + mark + " SET done = ?1");
    if (!st) return fail(st.error());
    if (!complete) st->bind(1, upto);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  if (auto r = txn->commit(); !r) return fail(r.error());
  return complete;
}

}  // namespace

bool search_index_ready(Connection& c) {
  // A catalogue whose index was made whole at start-up by an earlier version has no fill table.
  return table_exists(c, "photos_search") && fill_done(c, "photos_search_fill");
}

Result<bool> fill_search_index(Connection& c, std::int64_t rows) {
  for (const Fill& fill : kFills) {
    if (fill_done(c, fill.mark)) continue;
    auto r = fill_step(c, fill, rows);
    if (!r) return fail(r.error());
    // One step per call, so the caller can let others have the lock in between.
    if (!*r) return false;
  }
  if (!table_exists(c, "photos_text_stale")) return true;
  return refresh_search_text(c, std::max<std::int64_t>(rows / kTextBlockIds, 1));
}

namespace {

std::atomic<bool> g_filling{false}, g_refreshing{false};
std::atomic<std::uint64_t> g_busy_steps{0};

// Runs `step` on a thread of its own under the catalogue lock until it answers true, unless the
// thread `running` flags is still at it.
template <class Step>
void steps_in_background(std::atomic<bool>& running, Step step) {
  if (running.exchange(true)) return;  // the running thread sees the new work too
  std::thread([&running, step] {
    for (int busy = 0;;) {
      Result<bool> r = false;
      {
        // Through the catalogue itself rather than conn(): the catalogue may have been closed
        // (tests close it between cases); the thread then ends.
        Guard g = the_catalogue().lock();
        if (!g_initialised) break;
        r = step(*g);
      }
      if (!r && is_busy_error(r.error()) && ++busy < kBusyTries) {
        ++g_busy_steps;
        // Another program is writing to the catalogue; its transaction ends soon.
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      if (!r) {
        // Tried again at the next start or search; searches read what is missing from the photos.
        std::fprintf(stderr, "search index fill: %s\n", r.error().c_str());
        break;
      }
      if (*r) break;
      busy = 0;
      // Lets waiting commands have the lock between steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running = false;
  }).detach();
}

Status warm(const std::atomic<bool>* stop) {
  CatalogueDb& cat = the_catalogue();
  // Each reader of the pool opened and the list of blocks read through it (a scan's caller reads
  // it), all at once so that each is opened; given back before the scan, which needs only one.
  std::vector<Reader> pool;
  for (std::size_t i = 0; i < ReaderPool::kMaxReaders && !stop->load(); ++i) {
    auto r = cat.read();
    if (!r) return fail(r.error());
    if (auto v = text_blocks(**r); !v) return fail(v.error());
    pool.push_back(std::move(*r));
  }
  if (pool.empty()) return {};
  while (pool.size() > 1) pool.pop_back();
  // Each scan worker's share of the search text read once through its own map of the file.
  pool.front().stop_when(stop);
  auto scanned = scan_text_blocks(pool.front(), stop, [](std::size_t, const std::vector<TextRecord>&) {});
  if (scanned && !*scanned) return *scanned;
  return {};
}

}  // namespace

Status warm_readers() {
  const std::atomic<bool> never{false};
  return warm(&never);
}

void fill_search_index_in_background() {
  {
    std::lock_guard lock(g_warm_mutex);
    if (!g_warming && g_initialised) {
      g_warming = true;
      g_warm_stop = false;
      std::thread([] {
        if (auto r = warm(&g_warm_stop); !r && !g_warm_stop)
          std::fprintf(stderr, "warming the readers: %s\n", r.error().c_str());
        {
          std::lock_guard lock(g_warm_mutex);
          g_warming = false;
        }
        g_warm_done.notify_all();
      }).detach();
    }
  }
  steps_in_background(g_filling, [](Connection& c) { return fill_search_index(c, kSearchFillStep); });
}

namespace detail {
std::uint64_t busy_fill_steps() { return g_busy_steps.load(); }
}  // namespace detail

void refresh_search_text_in_background() {
  steps_in_background(g_refreshing, [](Connection& c) {
    return table_exists(c, "photos_text_stale") ? refresh_search_text(c, kSearchFillStep / kTextBlockIds)
                                                : Result<bool>(true);
  });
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

namespace {

// Every foreign key on a table a removal deletes from, as "table column parent action", sorted: the
// removal below does their actions itself, so any other key (another program's table) leaves it to
// the plain statement.
constexpr std::string_view kRemovalKeys[] = {
    "collection_photos photo_id photos CASCADE", "collections cover_photo_id photos SET NULL",
    "photos source_id sources CASCADE", "scan_duplicates source_id sources CASCADE",
    "tearsheet_photos photo_id photos SET NULL"};

// What the foreign keys do when a source goes, for the photos of source ?1, while they are off.
constexpr std::string_view kRemovalLinks[] = {
    "DELETE FROM collection_photos WHERE photo_id IN (SELECT id FROM photos WHERE source_id = ?1)",
    "UPDATE collections SET cover_photo_id = NULL WHERE cover_photo_id IN (SELECT id FROM photos WHERE source_id = ?1)",
    "UPDATE tearsheet_photos SET photo_id = NULL WHERE photo_id IN (SELECT id FROM photos WHERE source_id = ?1)",
    "DELETE FROM scan_duplicates WHERE source_id = ?1",
};

// The delete triggers of the derived tables, and each one's work for every photo of source ?1 at
// once. The trigram index's is done this way only while it is kept (else it is made again).
struct DeleteTrigger {
  std::string_view name;
  std::string_view whole_source;
};
constexpr DeleteTrigger kDeleteTriggers[] = {
    {"photo_sets_delete", "DELETE FROM photo_sets WHERE source_id = ?1"},
    {"photos_text_blocks_delete",
     "INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos WHERE source_id = ?1"},
    {"photos_search_delete",
     "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
     "SELECT 'delete', id, filename, iptc_json FROM photos p WHERE source_id = ?1 AND NOT EXISTS "
     "(SELECT 1 FROM photos_search_fill WHERE p.id > done AND p.id <= target)"},
};
// The same for an index an earlier version made whole, which has no mark of a fill.
constexpr std::string_view kSearchDeleteWhole =
    "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
    "SELECT 'delete', id, filename, iptc_json FROM photos WHERE source_id = ?1";

Status run_for_source(Connection& c, std::string_view sql, std::int64_t source_id) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  if (st->param_count() > 0) st->bind(1, source_id);
  return st->run();
}

Result<std::int64_t> count_of(Connection& c, std::string_view sql, std::int64_t value) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, value);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->int64(0) : 0;
}

Result<std::vector<std::string>> column_of(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(st->text(0));
  }
}

// Whether the foreign keys are the ones the removal knows, so it may do their actions itself.
bool removal_keys_known(Connection& c) {
  auto keys = column_of(c,
                        "SELECT m.name || ' ' || f.\"from\" || ' ' || f.\"table\" || ' ' || f.on_delete AS k "
                        "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND "
                        "f.\"table\" IN ('sources', 'photos', 'collection_photos', 'scan_duplicates') ORDER BY k");
  return keys && std::equal(keys->begin(), keys->end(), std::begin(kRemovalKeys), std::end(kRemovalKeys));
}

// Turns the foreign keys off for as long as it lives (outside a transaction, where SQLite allows it).
class KeysOff {
 public:
  explicit KeysOff(Connection& c) : c_(c) { (void)c_.exec("PRAGMA foreign_keys = OFF"); }
  KeysOff(const KeysOff&) = delete;
  KeysOff& operator=(const KeysOff&) = delete;
  ~KeysOff() { (void)c_.exec("PRAGMA foreign_keys = ON"); }

 private:
  Connection& c_;
};

}  // namespace

Status delete_source(Connection& c, std::int64_t source_id) {
  if (!removal_keys_known(c)) return run_for_source(c, "DELETE FROM sources WHERE id = ?1", source_id);
  KeysOff keys_off(c);
  auto txn = Txn::begin_immediate(c);
  if (!txn) return fail(txn.error());
  auto removed = count_of(c, "SELECT count(*) FROM photos WHERE source_id = ?1", source_id);
  if (!removed) return fail(removed.error());
  // Counted only as far as it decides anything, so a large catalogue is not stepped through.
  auto listed = count_of(c, "SELECT count(*) FROM (SELECT 1 FROM photos LIMIT ?1)", 2 * *removed + 1);
  if (!listed) return fail(listed.error());
  // Re-making an index costs about what deleting as many of its entries does.
  const bool remake = *removed > 0 && *listed - *removed <= *removed;

  // The derived tables' delete triggers would each run once per photo: their work is done once.
  std::vector<std::string> triggers;
  for (const DeleteTrigger& t : kDeleteTriggers) {
    std::string sql;
    {
      auto st = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
      if (!st) return fail(st.error());
      st->bind(1, t.name);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) continue;
      sql = st->text(0);
    }  // finalised before the schema changes
    triggers.push_back(std::move(sql));
    if (auto r = c.exec("DROP TRIGGER \"" + std::string(t.name) + "\""); !r) return r;
    if (t.name == "photos_search_delete") {
      if (remake) continue;
      if (!table_exists(c, "photos_search_fill")) {
        if (auto r = run_for_source(c, kSearchDeleteWhole, source_id); !r) return r;
        continue;
      }
    }
    if (auto r = run_for_source(c, t.whole_source, source_id); !r) return r;
  }
  for (std::string_view sql : kRemovalLinks)
    if (auto r = run_for_source(c, sql, source_id); !r) return r;
  std::vector<std::string> indexes;
  if (remake) {
    auto sql = column_of(c, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'photos' "
                            "AND sql IS NOT NULL");
    if (!sql) return fail(sql.error());
    auto names = column_of(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'photos' "
                              "AND sql IS NOT NULL");
    if (!names) return fail(names.error());
    indexes = std::move(*sql);
    for (const std::string& n : *names)
      if (auto r = c.exec("DROP INDEX \"" + n + "\""); !r) return r;
  }
  if (auto r = run_for_source(c, "DELETE FROM photos WHERE source_id = ?1", source_id); !r) return r;
  if (auto r = run_for_source(c, "DELETE FROM sources WHERE id = ?1", source_id); !r) return r;
  for (const std::string& sql : indexes)
    if (auto r = c.exec(sql); !r) return r;
  if (remake && table_exists(c, "photos_search")) {
    // Every photo left is in the index after this, so a fill that was still under way is done.
    if (auto r = c.exec("INSERT INTO photos_search(photos_search) VALUES ('rebuild')"); !r) return r;
    if (table_exists(c, "photos_search_fill"))
      if (auto r = c.exec("DELETE FROM photos_search_fill"); !r) return r;
  }
  // The planner lost what it knew of the indexes made again.
  if (remake)
    if (auto r = c.exec("PRAGMA analysis_limit = 400; ANALYZE photos"); !r) return r;
  for (const std::string& sql : triggers)
    if (auto r = c.exec(sql); !r) return r;
  return txn->commit();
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

// ---- the readers ------------------------------------------------------------------------------

void ReaderPool::open(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void ReaderPool::close() {
  {
    std::lock_guard lock(mutex_);
    idle_.clear();
    path_.clear();
    out_ = 0;
    ++generation_;  // readers still lent out are closed when they come back
  }
  returned_.notify_all();
}

Result<Connection> ReaderPool::take(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) returned_.wait(lock, [&] { return !idle_.empty() || out_ < kMaxReaders; });
  if (!idle_.empty()) {
    Connection c = std::move(idle_.back());
    idle_.pop_back();
    ++out_;
    return c;
  }
  if (out_ >= kMaxReaders) return fail("every reader is in use");
  auto c = open_reader(path_);
  if (!c) return fail(c.error());
  ++out_;
  return c;
}

Result<Connection> ReaderPool::open_own() {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    path = path_;
  }
  return open_reader(path);
}

Result<Connection> ReaderPool::open_reader(const std::string& path) {
  if (path.empty()) return fail("no catalogue is open");
  auto opened = Connection::open_read_only(path);
  if (!opened) return fail(opened.error());
  Connection c = std::move(*opened);
  if (sqlite3_busy_timeout(c.raw(), 5000) != SQLITE_OK) return fail(c.errmsg());
  // Readers map the file rather than copy each page into a cache of their own: a search that scans
  // the search text reads most of it on every reader at once.
  if (auto r = c.exec("PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 2147418112"); !r) return fail(r.error());
  return c;
}

void ReaderPool::give_back(Connection c, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;  // a reader of a catalogue closed since (tests open another)
    --out_;
    idle_.push_back(std::move(c));
  }
  returned_.notify_one();
}

std::uint64_t ReaderPool::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

namespace {
int stop_requested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }
}  // namespace

void Reader::stop_when(const std::atomic<bool>* stop) {
  // Checked every thousand virtual machine steps: microseconds, so a stop takes effect at once.
  sqlite3_progress_handler(conn_.raw(), 1000, stop ? stop_requested : nullptr, const_cast<std::atomic<bool>*>(stop));
}

Reader::~Reader() {
  if (!pool_ || !conn_) return;
  sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  pool_->give_back(std::move(conn_), generation_);
}

Result<Reader> CatalogueDb::read() {
  const std::uint64_t generation = readers_.generation();
  auto c = readers_.take(true);
  if (!c) return fail(c.error());
  return Reader(&readers_, std::move(*c), generation);
}

Result<Reader> CatalogueDb::own_reader() {
  auto c = readers_.open_own();
  if (!c) return fail(c.error());
  return Reader(nullptr, std::move(*c), 0);
}

}  // namespace ardeno::db
