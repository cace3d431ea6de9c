// The catalogue store: the catalogue folder and its location file, the one database connection
// behind its lock, the schema and start-up migrations, and the key/value settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace ardeno::db {

// ---- catalogue folder -------------------------------------------------------------------------

inline constexpr std::string_view kCatalogueFolderName = "TolvanicArdeno";
inline constexpr std::string_view kLocationFileName = "_location.txt";
inline constexpr std::string_view kDatabaseFileName = "catalogue.db";
// Temporaries of the catalogue's own files (thumbnails); emptied at start-up, so a kill leaves
// nothing behind for long.
inline constexpr std::string_view kTempFolderName = "tmp";

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with TolvanicArdeno; created on every call.
Result<std::filesystem::path> default_catalogue_dir();
// The folder named by the location file when it names an existing folder, else the default folder.
Result<std::filesystem::path> catalogue_dir();
// True exactly when no location file exists as a regular file (its content is not read).
Result<bool> is_default_location();
// Writes the folder's path into the location file, or deletes the file when no folder is given.
Status write_location_file(const std::optional<std::filesystem::path>& folder);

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

class CatalogueDb {
 public:
  Guard lock() { return Guard(mutex_, &conn_); }

 private:
  friend Status init();
  friend void reset_for_tests();
  std::mutex mutex_;
  Connection conn_;
};

// Opens catalogue.db in the catalogue folder, applies pragmas, schema and migrations, cleans up, and
// stores the one connection of the process. A second call fails with "DB already initialised".
Status init();

// The process-wide catalogue; stops the program when init() has not stored a connection yet.
CatalogueDb& conn();

// Prepares a freshly opened connection: pragmas, base schema, migrations, tearsheet tables, junk
// clean-up and set-name backfill. Used by init() and by anything that opens a catalogue file.
Status prepare_catalogue(Connection& c);

// Runs on a connection the caller has already locked.
Status create_site_config_table(Connection& c);
// Whether the catalogue's trigram index (`photos_search`) holds every photo, so it may narrow a text
// search; false while the rows of an existing catalogue are still being added to it.
bool search_index_ready(Connection& c);
// Adds up to `rows` more photos to a trigram index still being filled, in one transaction with the
// mark of how far it got, so a kill loses at most this step. True when the index is complete.
Result<bool> fill_search_index(Connection& c, std::int64_t rows);
// Fills the trigram index on a thread of its own, one short step at a time under the catalogue lock;
// returns at once. Called once the program is up; nothing to do when the index is complete.
void fill_search_index_in_background();
Result<std::int64_t> mark_thumb_ready(Connection& c, std::int64_t photo_id);

// ---- key/value settings -----------------------------------------------------------------------

// Each takes the catalogue lock itself; the caller must not hold it.
std::optional<std::string> sync_state_get(std::string_view key);
void sync_state_set(std::string_view key, const std::optional<std::string>& value);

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

}  // namespace ardeno::db
