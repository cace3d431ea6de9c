/*
 * Stores a batch of scan outcomes in one transaction, so a failure part way leaves none of the
 * batch behind. The connection stays locked throughout, and three prepared statements are reused
 * across the outcomes: one for new photos, one for missing IPTC data, one for duplicates. A new
 * photo the catalogue turns out to hold already passes from the first statement to the third.
 * Skipped and failed files write nothing. Two helpers stand apart from the batch: one derives a
 * photo's set from its path, the other reads a row that awaits a thumbnail.
 */
#include "db/db.hpp"
#include "scanner/scanner.hpp"

namespace ardeno::scanner {

namespace {

// A row that breaks a uniqueness rule is dropped without an error, so the caller has to look at
// the change count. `is_online` is the literal 1, so from `is_video` on each placeholder number is
// one behind its column's position: the 14th column takes ?13.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO photos (sha256, source_id, relative_path, filename, set_name, size_bytes, mime, width, "
    "height, taken_at, iptc_json, thumb_ready, is_online, is_video, rating, color_label, lat, lon, is_360, "
    "file_created, file_mtime, corrupt, relative_path_bytes) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 1, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";

// The NULL test keeps IPTC data stored since the scan looked; matching no row is not an error.
constexpr std::string_view kFill = "UPDATE photos SET iptc_json = ?1 WHERE id = ?2 AND iptc_json IS NULL";

constexpr std::string_view kDuplicate =
    "INSERT OR REPLACE INTO scan_duplicates (source_id, path, size_bytes, file_mtime, sha256) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

template <class T>
std::optional<std::int64_t> as_i64(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// The reset must come before the next bind, and since it keeps the old bindings they are cleared
// separately, so no value carries over into the next row. A failed run returns without a reset,
// which ends the batch.
Status step_once(db::Stmt& st) {
  if (auto r = st.run(); !r) return r;
  if (auto r = st.reset(); !r) return r;
  sqlite3_clear_bindings(st.raw());
  return {};
}

}  // namespace

// Returns how many new photos were not inserted. The analysis had already counted each of them as
// added.
Result<std::uint64_t> write_scan_batch(std::int64_t source_id, const std::vector<ScanOutcome>& outcomes) {
  if (outcomes.empty()) return 0;
  db::Guard g = db::conn().lock();
  // Declared after the lock and before the statements: on an early return the statements go first,
  // then the transaction, and the lock last.
  auto txn = db::Txn::begin(*g);
  if (!txn) return fail(txn.error());
  auto insert = g->prepare(kInsert);
  if (!insert) return fail(insert.error());
  auto fill = g->prepare(kFill);
  if (!fill) return fail(fill.error());
  auto dup = g->prepare(kDuplicate);
  if (!dup) return fail(dup.error());
  std::uint64_t already_held = 0;
  // The path is bound as a blob because its bytes need not be UTF-8; later scans look it up by
  // those bytes.
  const auto remember_duplicate = [&](const std::string& path_bytes, std::string_view sha256, std::uint64_t size,
                                      const std::optional<std::string>& mtime) {
    dup->bind(1, source_id).bind_blob(2, path_bytes).bind(3, static_cast<std::int64_t>(size)).bind(4, mtime).bind(5, sha256);
    return step_once(*dup);
  };
  for (const ScanOutcome& o : outcomes) {
    if (const auto* n = std::get_if<NewPhoto>(&o)) {
      insert->bind(1, n->sha256)
          .bind(2, source_id)
          .bind(3, n->relative_path)
          .bind(4, n->filename)
          .bind(5, n->set_name)
          .bind(6, as_i64(n->size_bytes))
          .bind(7, n->mime)
          .bind(8, as_i64(n->width))
          .bind(9, as_i64(n->height))
          .bind(10, n->taken_at)
          .bind(11, n->iptc_json)
          .bind(12, n->thumb_ready)
          .bind(13, n->is_video)
          .bind(14, n->rating)
          .bind(15, n->color_label)
          .bind(16, n->lat)
          .bind(17, n->lon)
          .bind(18, n->is_360)
          .bind(19, n->file_created)
          .bind(20, n->file_mtime)
          .bind(21, n->corrupt)
          .bind_blob(22, n->relative_path_bytes);
      if (auto r = step_once(*insert); !r) return fail(r.error());  // the transaction rolls back on return
      // Another scan or program catalogued this content since the scan looked: the file is a
      // duplicate, remembered as one when its time is known, as the scan itself would.
      if (g->changes() == 0) {
        ++already_held;
        // A later scan skips a duplicate only when its time matches, so a row without a time would
        // never be of use.
        if (n->file_mtime)
          if (auto r = remember_duplicate(n->relative_path_bytes.value_or(n->relative_path), n->sha256,
                                          n->size_bytes.value_or(0), n->file_mtime);
              !r)
            return fail(r.error());
      }
    } else if (const auto* f = std::get_if<FillIptc>(&o)) {
      fill->bind(1, f->iptc_json).bind(2, f->id);
      if (auto r = step_once(*fill); !r) return fail(r.error());
    } else if (const auto* d = std::get_if<Duplicate>(&o)) {
      if (auto r = remember_duplicate(d->path_bytes, d->sha256, d->size_bytes, d->file_mtime); !r)
        return fail(r.error());
    }
  }
  *insert = db::Stmt();
  *fill = db::Stmt();
  *dup = db::Stmt();
  if (auto r = txn->commit(); !r) return fail(r.error());
  return already_held;
}

// The set is the first folder of the path: "trip/day1/a.jpg" gives "trip", while "a.jpg" and
// "/a.jpg" give none. Backslashes count as separators too.
std::optional<std::string> set_name_of(std::string_view relative_path) {
  std::string p(relative_path);
  for (char& c : p)
    if (c == '\\') c = '/';
  const auto slash = p.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return p.substr(0, slash);
}

// The query must select id, sha256, relative_path and is_video in this order. Types are checked
// first because SQLite would otherwise convert quietly, reading a NULL id as 0.
Result<PendingThumb> pending_thumb_row(const db::Stmt& row) {
  if (row.column_type(0) != SQLITE_INTEGER) return fail("invalid column type for id");
  if (row.column_type(1) != SQLITE_TEXT) return fail("invalid column type for sha256");
  // A path may be text or a blob, the latter for names that are not UTF-8.
  if (row.column_type(2) != SQLITE_TEXT && row.column_type(2) != SQLITE_BLOB)
    return fail("invalid column type for relative_path");
  if (row.column_type(3) != SQLITE_INTEGER) return fail("invalid column type for is_video");
  return PendingThumb{row.int64(0), row.text(1), row.bytes(2), row.int64(3) != 0};
}

}  // namespace ardeno::scanner
