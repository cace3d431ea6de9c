// Writes to the photo rows that the catalogue store makes itself: a thumbnail's mark, and the removal
// of a whole source, which does the foreign keys' and the derived tables' work once for all its
// photos rather than row by row.
#include <algorithm>
#include <string>
#include <vector>

#include "db/catalogue_int.hpp"
#include "db/db.hpp"

namespace ardeno::db {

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

// The derived tables' delete triggers (each written beside its table). The trigram index's work is
// done this way only while the index is kept; else it is made anew.
const DeleteTrigger* const kDeleteTriggers[] = {&kSetSummaryDelete, &kSearchTextDelete, &kSearchIndexDelete};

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
  return st->text_column();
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
  for (const DeleteTrigger* t : kDeleteTriggers) {
    std::string sql;
    {
      auto st = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
      if (!st) return fail(st.error());
      st->bind(1, t->name);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) continue;
      sql = st->text(0);
    }  // finalised before the schema changes
    triggers.push_back(std::move(sql));
    if (auto r = c.exec("DROP TRIGGER \"" + std::string(t->name) + "\""); !r) return r;
    if (t == &kSearchIndexDelete) {
      if (remake) continue;
      if (!table_exists(c, "photos_search_fill")) {
        if (auto r = run_for_source(c, kSearchIndexDeleteWhole, source_id); !r) return r;
        continue;
      }
    }
    if (auto r = run_for_source(c, t->whole_source, source_id); !r) return r;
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
  if (remake) {
    if (auto r = remake_search_index(c); !r) return r;
    // The planner lost what it knew of the indexes made again.
    if (auto r = c.exec("PRAGMA analysis_limit = 400; ANALYZE photos"); !r) return r;
  }
  for (const std::string& sql : triggers)
    if (auto r = c.exec(sql); !r) return r;
  return txn->commit();
}

}  // namespace ardeno::db
