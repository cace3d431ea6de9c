// The set summary: the sets of each source (name = COALESCE(set_name, ''), photo count, the count of
// those not hidden, latest COALESCE(taken_at, file_created)), kept in step with `photos` by triggers,
// so the sidebar (photos::list_sets) reads a few rows instead of grouping every photo of a large
// source, and the sources' counts of visible photos are sums of those rows. A group's latest date is
// looked up again only when the photo leaving it held that date. The columns have no type, so a value
// keeps its storage class as in the grouping it stands for. A row goes when its count reaches 0.
#include <string>
#include <vector>

#include "db/catalogue_int.hpp"

namespace ardeno::db {

namespace {

// A photo ROW leaves its set.
constexpr std::string_view kLeave =
    "UPDATE photo_sets SET count = count - 1, visible = visible - COALESCE(ROW.hidden = 0, 0), latest = CASE "
    "WHEN COALESCE(ROW.taken_at, ROW.file_created) IS NULL OR latest > COALESCE(ROW.taken_at, ROW.file_created) "
    "THEN latest ELSE (SELECT MAX(COALESCE(taken_at, file_created)) FROM photos "
    "WHERE source_id = ROW.source_id AND COALESCE(set_name, '') = COALESCE(ROW.set_name, '')) END "
    "WHERE source_id = ROW.source_id AND name = COALESCE(ROW.set_name, ''); "
    "DELETE FROM photo_sets WHERE source_id = ROW.source_id AND name = COALESCE(ROW.set_name, '') "
    "AND count <= 0; ";

// A photo ROW joins its set.
constexpr std::string_view kJoin =
    "INSERT INTO photo_sets(source_id, name, count, visible, latest) VALUES (ROW.source_id, "
    "COALESCE(ROW.set_name, ''), 1, COALESCE(ROW.hidden = 0, 0), COALESCE(ROW.taken_at, ROW.file_created)) "
    "ON CONFLICT(source_id, name) DO UPDATE SET count = count + 1, visible = visible + excluded.visible, "
    "latest = CASE WHEN latest IS NULL THEN excluded.latest "
    "WHEN excluded.latest IS NULL THEN latest ELSE max(latest, excluded.latest) END; ";

// Every set of every source, from the photos.
constexpr std::string_view kFill =
    "INSERT INTO photo_sets(source_id, name, count, visible, latest) SELECT source_id, COALESCE(set_name, ''), "
    "COUNT(*), COALESCE(SUM(hidden = 0), 0), MAX(COALESCE(taken_at, file_created)) FROM photos "
    "GROUP BY source_id, COALESCE(set_name, '')";

std::vector<std::string> set_summary_ddl() {
  return {
      "CREATE TABLE photo_sets (source_id, name, count, visible, latest, PRIMARY KEY (source_id, name)) "
      "WITHOUT ROWID",
      "CREATE TRIGGER photo_sets_insert AFTER INSERT ON photos BEGIN " + for_row(kJoin, "new") + "END",
      "CREATE TRIGGER photo_sets_delete AFTER DELETE ON photos BEGIN " + for_row(kLeave, "old") + "END",
      "CREATE TRIGGER photo_sets_update AFTER UPDATE OF source_id, set_name, taken_at, file_created, hidden "
      "ON photos BEGIN " + for_row(kLeave, "old") + for_row(kJoin, "new") + "END",
      std::string(kFill),
  };
}

}  // namespace

void prepare_set_summary(Connection& c) {
  if (derived_whole(c, "photo_sets", "visible")) return;
  create_derived(c, set_summary_ddl());
}

Result<bool> set_summary_whole(Connection& c) {
  auto st = c.prepare("SELECT " + std::string(kSetSummaryWhole));
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return st->int64(0) != 0;
}

Status remake_set_summary_if_off(Connection& c) {
  if (!table_exists(c, "photo_sets")) return {};
  auto whole = set_summary_whole(c);
  if (!whole) return fail(whole.error());
  if (*whole) return {};
  if (auto r = c.exec("DELETE FROM photo_sets"); !r) return r;
  return c.exec(std::string(kFill));
}

const DeleteTrigger kSetSummaryDelete = {"photo_sets_delete", "DELETE FROM photo_sets WHERE source_id = ?1"};

}  // namespace ardeno::db
