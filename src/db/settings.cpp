// The catalogue's key/value settings (`sync_state`): the online service's address and pairing, the
// update feed's address. Each call takes the catalogue lock itself.
#include "db/db.hpp"

namespace ardeno::db {

std::optional<std::string> sync_state_get(std::string_view key) {
  Guard g = conn().lock();
  auto st = g->prepare("SELECT value FROM sync_state WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return st->text(0);
}

Status sync_state_set(std::string_view key, const std::optional<std::string>& value) {
  const SyncStateEntry entry{key, value};
  return sync_state_set_all({&entry, 1});
}

Status sync_state_set_all(std::span<const SyncStateEntry> entries) {
  Guard g = conn().lock();
  auto txn = Txn::begin(*g);  // rolled back on every early return
  if (!txn) return fail(txn.error());
  {
    auto set = g->prepare("INSERT INTO sync_state(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2");
    if (!set) return fail(set.error());
    auto remove = g->prepare("DELETE FROM sync_state WHERE key = ?1");
    if (!remove) return fail(remove.error());
    for (const auto& [key, value] : entries) {
      Stmt& st = value ? *set : *remove;
      st.bind(1, key);
      if (value) st.bind(2, *value);
      if (auto r = st.run(); !r) return r;
      if (auto r = st.reset(); !r) return r;
    }
  }  // the statements are finalised before COMMIT
  return txn->commit();
}

}  // namespace ardeno::db
