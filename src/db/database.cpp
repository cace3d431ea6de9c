// The catalogue store's opening and its readers. The store's other jobs each have a file of their
// own: schema.cpp (tables, migrations, indexes), one file per table derived from the photos and kept
// in step by triggers (search_index.cpp, set_summary.cpp, search_text.cpp, whose scan is in
// text_scan.cpp), background.cpp (the work behind the window), photo_rows.cpp (a source removed
// whole), settings.cpp (key/value settings) and location.cpp (the catalogue folder).
//
// Start-up, in order: init() finds the catalogue folder (the location file's, or the default one),
// clears what killed writers left in its temporary folder, opens catalogue.db and prepares it
// (prepare_catalogue: the writer's pragmas, the base tables, the migrations, the indexes, then each
// derived table is checked whole or made anew, system files an old scan let in go, set names are
// filled in, and SQLite gathers statistics), stores the one writer connection and lets readers open
// on the same file. Once the window is up, the program calls fill_search_index_in_background(): one
// thread warms the readers and the search text's scan workers, another fills the trigram index with
// the photos it lacks and rebuilds stale blocks of the search text, a step at a time.
//
// The writer is reached only under the catalogue lock (conn().lock()); reads go through readers lent
// from a pool (conn().read()), read-only connections that WAL lets read while the writer writes.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "db/catalogue_int.hpp"
#include "db/db.hpp"

namespace ardeno::db {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_initialised{false};

}  // namespace

CatalogueDb& the_catalogue() {
  static CatalogueDb instance;
  return instance;
}

bool catalogue_open() { return g_initialised; }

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

void reset_for_tests() {
  stop_warming();
  CatalogueDb& cat = the_catalogue();
  std::lock_guard lock(cat.mutex_);
  cat.conn_.close();
  cat.readers_.close();
  g_initialised = false;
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

// Stops are checked every thousand virtual machine steps: microseconds, so a stop takes effect at once.
constexpr int kStepsPerCheck = 1000;

void Reader::stop_when(const std::atomic<bool>* stop) {
  stop_ = stop;
  sqlite3_progress_handler(conn_.raw(), kStepsPerCheck, stop ? stop_requested : nullptr,
                           const_cast<std::atomic<bool>*>(stop));
}

AlsoStopWhen::AlsoStopWhen(Reader& reader, const std::atomic<bool>* also) : reader_(reader), also_(also) {
  sqlite3_progress_handler(reader_->raw(), kStepsPerCheck, check, this);
}

AlsoStopWhen::~AlsoStopWhen() { reader_.stop_when(reader_.stop_); }

int AlsoStopWhen::check(void* self) {
  const auto* s = static_cast<const AlsoStopWhen*>(self);
  return (s->reader_.stop_ && s->reader_.stop_->load()) || s->also_->load() ? 1 : 0;
}

Reader::~Reader() {
  if (!pool_ || !conn_) return;
  sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  pool_->give_back(std::move(conn_), generation_);
}

Result<Reader> CatalogueDb::read(bool wait) {
  const std::uint64_t generation = readers_.generation();
  auto c = readers_.take(wait);
  if (!c) return fail(c.error());
  return Reader(&readers_, std::move(*c), generation);
}

Result<Reader> CatalogueDb::own_reader() {
  auto c = readers_.open_own();
  if (!c) return fail(c.error());
  return Reader(nullptr, std::move(*c), 0);
}

}  // namespace ardeno::db
