// The catalogue store: the catalogue folder and its location file, the one database connection
// behind its lock and the readers beside it, the schema and start-up migrations, the work behind the
// window that fills the derived tables, a source's removal, and the key/value settings. The opening
// comment of database.cpp says which file holds which.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace ardeno::db {

// ---- catalogue folder -------------------------------------------------------------------------

inline constexpr std::string_view kCatalogueFolderName = "TolvanicArdeno";
inline constexpr std::string_view kLocationFileName = "_location.txt";
inline constexpr std::string_view kDatabaseFileName = "catalogue.db";
// Temporaries of the catalogue's own files (thumbnails, a move's copies); what a kill leaves there
// is removed at the next start (clear_temp_folder).
inline constexpr std::string_view kTempFolderName = "tmp";

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with TolvanicArdeno; created on every call.
Result<std::filesystem::path> default_catalogue_dir();
// The folder named by the location file when it names an existing folder, else the default folder.
Result<std::filesystem::path> catalogue_dir();
// True exactly when no location file exists as a regular file (its content is not read).
Result<bool> is_default_location();
// Writes the folder's path into the location file, or deletes the file when no folder is given.
Status write_location_file(const std::optional<std::filesystem::path>& folder);

// A thumbnail lies in thumbs/{its first two digits}/{digits}.jpg, named by the 64 lower-case hex
// digits of its photo's content: whether a name is that of such a folder, or of such a file.
bool is_thumbnail_shard(std::string_view name);
bool is_thumbnail_name(std::string_view name);
// Removes from the temporary folder of the catalogue folder `catalogue` the temporaries that killed
// writers of this program left there (a thumbnail's, a video frame's, a move's copy), by the rule
// of remove_stale_temporary, then the folder itself when nothing else is left in it. The folder may
// be one the user had before the catalogue moved in: anything else in it is neither read nor
// removed, and a link in its place is not followed.
void clear_temp_folder(const std::filesystem::path& catalogue);

// Body of the `app_data_dir` command: the catalogue folder in use as text.
Result<std::string> app_data_dir();

// ---- the connection ---------------------------------------------------------------------------

class CatalogueDb;

// Holds the catalogue lock for as long as it lives; the connection is only reachable through it.
class Guard {
 public:
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  friend class CatalogueDb;
  Guard(std::mutex& m, Connection* c) : lock_(m), conn_(c) {}
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// Readers beside the one writer: read-only connections to the same file that never wait for the
// writer's lock or for each other (WAL lets them read while it writes).
class ReaderPool {
 public:
  // At most this many readers are open at once; a caller beyond them waits for one to come back.
  static constexpr std::size_t kMaxReaders = 12;

  void open(std::string path);
  void close();
  Result<Connection> take(bool wait);
  // A reader of the pool's catalogue that is not one of its readers (not counted, never given back).
  Result<Connection> open_own();
  // Back from a reader taken while the pool was at `generation`; one from before a close is closed.
  void give_back(Connection c, std::uint64_t generation);
  std::uint64_t generation();

 private:
  Result<Connection> open_reader(const std::string& path);

  std::mutex mutex_;
  std::condition_variable returned_;
  std::string path_;
  std::vector<Connection> idle_;
  std::size_t out_ = 0;
  std::uint64_t generation_ = 0;
};

// A reader lent from the pool for as long as it lives; it goes back with no stop flag set.
class Reader {
 public:
  Reader(ReaderPool* pool, Connection c, std::uint64_t generation)
      : pool_(pool), conn_(std::move(c)), generation_(generation) {}
  Reader(Reader&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        conn_(std::move(o.conn_)),
        generation_(o.generation_),
        stop_(std::exchange(o.stop_, nullptr)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader& operator=(Reader&&) = delete;
  ~Reader();

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

  // From now on every statement on this reader fails with SQLite's "interrupted" soon after *stop
  // becomes true; none clears it. The flag must outlive the reader's use of it.
  void stop_when(const std::atomic<bool>* stop);

 private:
  friend class AlsoStopWhen;
  ReaderPool* pool_;
  Connection conn_;
  std::uint64_t generation_;
  const std::atomic<bool>* stop_ = nullptr;
};

// While it lives, the statements on a reader also fail with SQLite's "interrupted" soon after *also
// becomes true, as they do at the reader's own stop: a statement raced against another way of
// answering is stopped once that one has answered. The flag must outlive it.
class AlsoStopWhen {
 public:
  AlsoStopWhen(Reader& reader, const std::atomic<bool>* also);
  AlsoStopWhen(const AlsoStopWhen&) = delete;
  AlsoStopWhen& operator=(const AlsoStopWhen&) = delete;
  ~AlsoStopWhen();  // the reader's own stop alone again

 private:
  static int check(void* self);
  Reader& reader_;
  const std::atomic<bool>* also_;
};

class CatalogueDb {
 public:
  Guard lock() { return Guard(mutex_, &conn_); }
  // A reader of the catalogue; waits while every reader is lent out, or without `wait` fails at once.
  Result<Reader> read(bool wait = true);
  // A reader of its own for a thread that keeps it (the search text's scan workers): not one of the
  // pool's, so it never waits for them nor they for it. It is closed when it ends.
  Result<Reader> own_reader();
  // Changes whenever the catalogue is closed: a reader kept from before belongs to another one.
  std::uint64_t generation() { return readers_.generation(); }

 private:
  friend Status init();
  friend void reset_for_tests();
  std::mutex mutex_;
  Connection conn_;
  ReaderPool readers_;
};

// Opens catalogue.db in the catalogue folder, applies pragmas, schema and migrations, cleans up, and
// stores the one connection of the process. A second call fails with "DB already initialised".
Status init();

// The process-wide catalogue; stops the program when init() has not stored a connection yet.
CatalogueDb& conn();

// Prepares a freshly opened connection: pragmas, base schema, migrations, tearsheet tables, junk
// clean-up and set-name backfill. Used by init() and by anything that opens a catalogue file.
Status prepare_catalogue(Connection& c);
// The tables prepare_catalogue() derives from the photos and keeps in step by triggers: the trigram
// index, the set summary and the search text, each with its mark of what is still to be filled.
inline constexpr std::string_view kDerivedTables[] = {"photos_search", "photos_search_fill", "photo_sets",
                                                      "photos_text_blocks", "photos_text_stale"};

// Runs on a connection the caller has already locked.
Status create_site_config_table(Connection& c);
// Whether the catalogue's trigram index (`photos_search`) holds every photo, so it may narrow a text
// search; false while the rows of an existing catalogue are still being added to it.
bool search_index_ready(Connection& c);
// Adds up to `rows` more photos to the trigram index while it is still being filled, in one
// transaction with the mark of how far it got, so a kill loses at most this step; once it is
// complete, rebuilds stale blocks of the search text (db/search_text.hpp) for about as many photos
// instead. True when the index is complete and no block is stale.
Result<bool> fill_search_index(Connection& c, std::int64_t rows);
// Runs fill_search_index() on a thread of its own, one short step at a time under the catalogue
// lock, until it is complete; returns at once, and does nothing while that thread still runs. A step
// that finds the catalogue busy (another program writing) is tried again after a pause; the thread
// gives up after a long run of them or at any other error. Called once the program is up.
void fill_search_index_in_background();
// Rebuilds the stale blocks of the search text the same way; called by searches that read some.
void refresh_search_text_in_background();
// Another program's INSERT OR REPLACE or UPDATE OR REPLACE removes the photos it replaces without
// running their delete triggers (SQLite runs them only under that program's own
// PRAGMA recursive_triggers), so the set summary and the search text's blocks keep photos that are
// gone: they then hold more photos than `photos` does. This is true in SQL while the set summary holds
// as many photos as `photos`; a read that finds it false answers from the photos themselves.
inline constexpr std::string_view kSetSummaryWhole =
    "(SELECT COALESCE(SUM(count), 0) FROM photo_sets) = (SELECT COUNT(*) FROM photos)";
// kSetSummaryWhole read on `c`.
Result<bool> set_summary_whole(Connection& c);
// Called by a read that found a derived table holding more photos than `photos`: on a thread of its
// own, under the catalogue lock, makes the set summary anew when kSetSummaryWhole is false and marks
// every block of the search text stale, then rebuilds those blocks as
// refresh_search_text_in_background() does.
void repair_derived_in_background();
// Opens every reader of the pool, and lets each of the search text's scan workers open its reader
// and read its share of the blocks once, so the first searches after start-up do not pay for the
// first reads of the catalogue file's pages (each reader maps the file itself).
// fill_search_index_in_background() runs it on a thread of its own first.
Status warm_readers();
Result<std::int64_t> mark_thumb_ready(Connection& c, std::int64_t photo_id);

// Deletes a source with its photos and what the foreign keys tie to them, leaving the catalogue as
// "DELETE FROM sources WHERE id = ?1" with the keys' actions leaves it, in one transaction. The
// derived tables' work is done once for the whole source rather than by a trigger per photo, and the
// photo table's indexes and trigram index are made again when no more photos stay than go. Runs on a
// connection the caller has locked, outside a transaction.
Status delete_source(Connection& c, std::int64_t source_id);

// ---- key/value settings -----------------------------------------------------------------------

// Each takes the catalogue lock itself; the caller must not hold it.
std::optional<std::string> sync_state_get(std::string_view key);
// Sets the key, or deletes it when there is no value. The error is the database's text.
Status sync_state_set(std::string_view key, const std::optional<std::string>& value);
// The same for several keys in one transaction: all of them change, or none.
using SyncStateEntry = std::pair<std::string_view, std::optional<std::string>>;
Status sync_state_set_all(std::span<const SyncStateEntry> entries);

namespace detail {
// System files that a scan of an old version let in; the foreign keys drop their links with them.
inline constexpr std::string_view kJunkCleanup =
    "DELETE FROM photos WHERE filename LIKE '.%' OR filename = 'Thumbs.db' OR filename = 'desktop.ini' "
    "OR lower(filename) = 'thumbs.db' OR lower(filename) = 'desktop.ini'";

// Only rows that really lie in a folder: root-level rows keep NULL and are not rewritten each start.
inline constexpr std::string_view kSetNameBackfill =
    "UPDATE photos SET set_name = substr(replace(relative_path, '\\', '/'), 1, "
    "instr(replace(relative_path, '\\', '/'), '/') - 1) "
    "WHERE set_name IS NULL AND instr(replace(relative_path, '\\', '/'), '/') > 0";
}  // namespace detail

// Tests only: forget the stored connection so a test can init() a fresh catalogue in-process.
void reset_for_tests();

namespace detail {
// How many steps of the background fills have found the catalogue busy so far (tests wait for one).
std::uint64_t busy_fill_steps();
}  // namespace detail

}  // namespace ardeno::db
