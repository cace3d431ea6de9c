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
#include <algorithm>
#include <string>

#include "db/catalogue_int.hpp"
#include "db/db.hpp"

namespace ardeno::db {

namespace {

constexpr std::string_view kFillMark = "photos_search_fill";

// A photo ROW into the index and out of it, unless the fill has yet to reach it.
constexpr std::string_view kAddRow =
    "INSERT INTO photos_search(rowid, filename, iptc_json) SELECT ROW.id, ROW.filename, ROW.iptc_json"
    " WHERE NOT EXISTS (SELECT 1 FROM photos_search_fill WHERE ROW.id > done AND ROW.id <= target)";
constexpr std::string_view kRemoveRow =
    "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
    "SELECT 'delete', ROW.id, ROW.filename, ROW.iptc_json"
    " WHERE NOT EXISTS (SELECT 1 FROM photos_search_fill WHERE ROW.id > done AND ROW.id <= target)";

// The statements that make the index, its triggers and its mark of the fill.
std::vector<std::string> search_index_ddl() {
  return {
      "CREATE VIRTUAL TABLE photos_search USING fts5(filename, iptc_json, content='photos', content_rowid='id', "
      "tokenize='trigram', detail='none', columnsize=0)",
      "CREATE TABLE IF NOT EXISTS photos_search_fill (done INTEGER NOT NULL, target INTEGER NOT NULL)",
      "DELETE FROM photos_search_fill",
      "CREATE TRIGGER photos_search_insert AFTER INSERT ON photos BEGIN " + for_row(kAddRow, "new") + "; END",
      "CREATE TRIGGER photos_search_delete AFTER DELETE ON photos BEGIN " + for_row(kRemoveRow, "old") + "; END",
      "CREATE TRIGGER photos_search_update AFTER UPDATE OF id, filename, iptc_json ON photos BEGIN " +
          for_row(kRemoveRow, "old") + "; " + for_row(kAddRow, "new") + "; END",
      // The rows there are now wait for the fill; rows added from here on get higher ids.
      "INSERT INTO photos_search_fill(done, target) SELECT 0, id FROM photos ORDER BY id DESC LIMIT 1",
  };
}

// Whether the fill's mark is gone (or was never made: a catalogue whose index was made whole at once).
bool fill_done(Connection& c) {
  if (!table_exists(c, kFillMark)) return true;
  auto st = c.prepare("SELECT 1 FROM photos_search_fill");
  if (!st) return false;
  auto row = st->step();
  return row && !*row;
}

}  // namespace

void prepare_search_index(Connection& c) {
  if (derived_whole(c, "photos_search")) return;
  create_derived(c, search_index_ddl());
}

bool search_index_ready(Connection& c) {
  // A catalogue whose index was made whole at start-up by an earlier version has no fill table.
  return table_exists(c, "photos_search") && fill_done(c);
}

Result<bool> fill_search_index_step(Connection& c, std::int64_t rows) {
  if (fill_done(c)) return true;
  // Reads the mark and then writes: the write lock is taken first, so no other writer can come in
  // between and fail this transaction's first write.
  auto txn = Txn::begin_immediate(c);
  if (!txn) return fail(txn.error());
  std::int64_t done = 0, target = 0;
  {
    auto st = c.prepare("SELECT done, target FROM photos_search_fill");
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
    auto st = c.prepare(
        "INSERT INTO photos_search(rowid, filename, iptc_json) SELECT id, filename, iptc_json FROM photos "
        "WHERE id > ?1 AND id <= ?2");
    if (!st) return fail(st.error());
    st->bind(1, done).bind(2, upto);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  const bool complete = upto >= target;
  {
    auto st = complete ? c.prepare("DELETE FROM photos_search_fill")
                       : c.prepare("UPDATE photos_search_fill SET done = ?1");
    if (!st) return fail(st.error());
    if (!complete) st->bind(1, upto);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  if (auto r = txn->commit(); !r) return fail(r.error());
  return complete;
}

const DeleteTrigger kSearchIndexDelete = {
    "photos_search_delete",
    "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
    "SELECT 'delete', id, filename, iptc_json FROM photos p WHERE source_id = ?1 AND NOT EXISTS "
    "(SELECT 1 FROM photos_search_fill WHERE p.id > done AND p.id <= target)"};
const std::string_view kSearchIndexDeleteWhole =
    "INSERT INTO photos_search(photos_search, rowid, filename, iptc_json) "
    "SELECT 'delete', id, filename, iptc_json FROM photos WHERE source_id = ?1";

Status remake_search_index(Connection& c) {
  if (!table_exists(c, "photos_search")) return {};
  if (auto r = c.exec("INSERT INTO photos_search(photos_search) VALUES ('rebuild')"); !r) return r;
  if (table_exists(c, kFillMark))
    if (auto r = c.exec("DELETE FROM photos_search_fill"); !r) return r;
  return {};
}

}  // namespace ardeno::db
