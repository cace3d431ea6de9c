/*
 * Keeps photo collections in the catalogue database and turns them into JSON. The functions that
 * read or write them use the one shared connection and hold its lock while they do. Changes made
 * by a single statement go through run_one, and those that must hit an existing collection add a
 * row check in change_collection. Membership changes share for_each_member, which wraps the whole
 * id list in one transaction. A database error is handed up to the caller as a failed result.
 */
#include "collections/collections.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/db.hpp"

namespace ardeno::collections {

namespace {

using db::Guard;
using db::Stmt;

// Reads by position, so a query must select id, name, kind, cover_photo_id, cover_focus and
// created_at in that order. The count is not read here and stays 0 unless the caller fills it.
Collection read_collection(const Stmt& st) {
  Collection c;
  c.id = st.int64(0);
  c.name = st.text(1);
  c.kind = st.text(2);
  c.cover_photo_id = st.opt_int64(3);
  c.cover_focus = st.real(4);
  c.created_at = st.text(5);
  return c;
}

// The trimmed name, or none when nothing but white space is left.
std::optional<std::string> clean_name(std::string_view name) {
  // Names arrive from parsed JSON and so are valid UTF-8; the lossy pass only guards other callers.
  const std::string valid = is_valid_utf8(name) ? std::string(name) : utf8_lossy(name);
  const std::string_view trimmed = trim_unicode(valid);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One statement; how many rows it changed.
Result<std::int64_t> run_one(std::string_view sql, auto&&... binds) {
  // The lock is held until changes() is read, because that number belongs to the connection's
  // latest statement.
  Guard g = db::conn().lock();
  auto st = g->prepare(sql);
  if (!st) return fail(st.error());
  // SQL parameters count from 1: the fold raises i before each bind, so the first argument lands
  // in ?1 and the second in ?2.
  int i = 0;
  (st->bind(++i, binds), ...);
  if (auto r = st->run(); !r) return fail(r.error());
  return g->changes();
}

// A statement that changes one collection: one that is not there changed nothing, which is not
// what the caller asked for.
Status change_collection(std::string_view sql, auto&&... binds) {
  auto changed = run_one(sql, binds...);
  if (!changed) return fail(changed.error());
  // SQLite counts the rows an UPDATE matched, even when the new value equals the old one, so
  // renaming to the same name is not mistaken for a missing collection.
  if (*changed == 0) return fail(std::string(kCollectionNotFound));
  return {};
}

// One deferred transaction over the ids with one reused statement; the first failure undoes all.
Result<std::int64_t> for_each_member(std::string_view sql, std::int64_t collection_id,
                                     std::span<const std::int64_t> photo_ids) {
  // An empty list answers 0 before any lock or transaction, so the collection id is not checked
  // either.
  if (photo_ids.empty()) return 0;
  Guard g = db::conn().lock();
  auto txn = db::Txn::begin(*g);
  if (!txn) return fail(txn.error());
  std::int64_t changed = 0;
  {
    auto st = g->prepare(sql);
    if (!st) return fail(st.error());
    for (std::int64_t photo_id : photo_ids) {
      st->bind(1, collection_id).bind(2, photo_id);
      if (auto r = st->run(); !r) return fail(r.error());
      // Adds what this one run changed: removing 5, 5 and 9, where 5 is a member and 9 is not,
      // adds 1, 0 and 0 and answers 1.
      changed += g->changes();
      // SQLite refuses new binds on a statement that has run and was not reset.
      if (auto r = st->reset(); !r) return fail(r.error());
    }
  }
  if (auto r = txn->commit(); !r) return fail(r.error());
  return changed;
}

}  // namespace

nlohmann::ordered_json to_json(const Collection& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["kind"] = c.kind;
  j["count"] = c.count;
  // An empty json value is null, so the key is present even without a cover.
  j["cover_photo_id"] = c.cover_photo_id ? nlohmann::ordered_json(*c.cover_photo_id) : nlohmann::ordered_json();
  j["cover_focus"] = c.cover_focus;
  j["created_at"] = c.created_at;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Collection>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const Collection& c : list) a.push_back(to_json(c));
  return a;
}

Result<std::vector<Collection>> list_collections() {
  Guard g = db::conn().lock();
  // The first six columns follow read_collection's order and the count comes after them as column
  // 6. The join leaves out membership rows whose photo is gone, and a collection without members
  // still gets a row, with 0.
  auto st = g->prepare(
      "SELECT c.id, c.name, c.kind, c.cover_photo_id, c.cover_focus, c.created_at, "
      "(SELECT COUNT(*) FROM collection_photos cp JOIN photos p ON p.id = cp.photo_id "
      "WHERE cp.collection_id = c.id) AS n "
      "FROM collections c ORDER BY c.name COLLATE NOCASE");
  if (!st) return fail(st.error());
  std::vector<Collection> out;
  for (;;) {
    // Two answers in one: a failed result is a database error and drops the rows gathered so far,
    // while a false value marks the end.
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Collection c = read_collection(*st);
    c.count = st->int64(6);
    out.push_back(std::move(c));
  }
  return out;
}

Result<Collection> create_collection(std::string_view name) {
  auto clean = clean_name(name);
  if (!clean) return fail(std::string(kCollectionNameRequired));
  // One lock spans the insert and last_insert_rowid(), which is kept per connection; another
  // insert in between would make the wrong row come back.
  Guard g = db::conn().lock();
  {
    auto ins = g->prepare("INSERT INTO collections (name, kind) VALUES (?1, 'manual')");
    if (!ins) return fail(ins.error());
    ins->bind(1, *clean);
    if (auto r = ins->run(); !r) return fail(r.error());
  }
  // Read back because the insert sets only name and kind. The count stays at its default of 0,
  // which is right for a new collection.
  auto st = g->row_by_id("SELECT id, name, kind, cover_photo_id, cover_focus, created_at FROM collections WHERE id = ?1",
                         g->last_insert_rowid());
  if (!st) return fail(st.error());
  return read_collection(*st);
}

Status rename_collection(std::int64_t id, std::string_view name) {
  auto clean = clean_name(name);
  if (!clean) return fail(std::string(kCollectionNameRequired));
  return change_collection("UPDATE collections SET name = ?1 WHERE id = ?2", *clean, id);
}

Status delete_collection(std::int64_t id) {
  if (auto r = run_one("DELETE FROM collections WHERE id = ?1", id); !r) return fail(r.error());
  return {};
}

// A pair already stored is skipped and adds 0 to the answer. OR IGNORE does not cover foreign key
// violations, which still fail the statement.
Result<std::int64_t> add_photos_to_collection(std::int64_t collection_id, std::span<const std::int64_t> photo_ids) {
  return for_each_member("INSERT OR IGNORE INTO collection_photos (collection_id, photo_id) VALUES (?1, ?2)",
                         collection_id, photo_ids);
}

Result<std::int64_t> remove_photos_from_collection(std::int64_t collection_id,
                                                   std::span<const std::int64_t> photo_ids) {
  return for_each_member("DELETE FROM collection_photos WHERE collection_id = ?1 AND photo_id = ?2", collection_id,
                         photo_ids);
}

Status set_collection_cover(std::int64_t collection_id, std::optional<std::int64_t> photo_id) {
  // Binds follow ?1 and ?2, so the new value goes before the id, the reverse of this function's
  // own parameters.
  return change_collection("UPDATE collections SET cover_photo_id = ?1 WHERE id = ?2", photo_id, collection_id);
}

Status set_collection_cover_focus(std::int64_t collection_id, double focus) {
  return change_collection("UPDATE collections SET cover_focus = ?1 WHERE id = ?2", std::clamp(focus, 0.0, 100.0),
                           collection_id);
}

}  // namespace ardeno::collections
