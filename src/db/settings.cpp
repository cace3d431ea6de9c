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
