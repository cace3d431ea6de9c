#include "sources/sources.hpp"

#include <filesystem>

#include "db/db.hpp"
#include "photos/photos.hpp"

namespace ardeno::sources {

namespace {

// The count of photos not hidden is read from the set summary while it holds every photo and no
// other (db::kSetSummaryWhole), else counted from the photos; the last column says which.
const std::string kSourceSelect =
    "WITH w(whole) AS MATERIALIZED (SELECT " + std::string(db::kSetSummaryWhole) + ") "
    "SELECT s.id, s.label, s.root_path, s.kind, s.active, s.last_seen_at, s.created_at, "
    "CASE WHEN (SELECT whole FROM w) THEN (SELECT COALESCE(SUM(visible), 0) FROM photo_sets ps "
    "WHERE ps.source_id = s.id) ELSE (SELECT COUNT(*) FROM photos p WHERE p.source_id = s.id AND p.hidden = 0) END, "
    "(SELECT whole FROM w) ";

// Whether a row of kSourceSelect was counted from a set summary that holds other photos than `photos`
// (which is then made anew).
bool summary_off(const db::Stmt& st) { return st.int64(8) == 0; }

bool is_existing_folder(const std::string& path) {
  // The system sees a path only up to its first NUL; "/home\0x" must not pass for "/home".
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

// Reads one row of kSourceSelect; online_now is left for the caller to fill in.
Result<Source> read_source(const db::Stmt& st) {
  photos::RowReader r(st);
  Source s;
  s.id = r.i64(0);
  s.label = r.text(1);
  s.root_path = r.text(2);
  s.kind = r.text(3);
  s.active = r.boolean(4);
  s.last_seen_at = r.opt_text(5);
  s.created_at = r.text(6);
  s.photo_count = r.i64(7);
  if (r.error()) return fail(*r.error());
  return s;
}

}  // namespace

ojson to_json(const Source& s) {
  ojson j = ojson::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["root_path"] = s.root_path;
  j["kind"] = s.kind;
  j["active"] = s.active;
  j["last_seen_at"] = s.last_seen_at ? ojson(*s.last_seen_at) : ojson(nullptr);
  j["created_at"] = s.created_at;
  j["online_now"] = s.online_now;
  j["photo_count"] = s.photo_count;
  return j;
}

Result<std::vector<Source>> list_sources() {
  std::vector<Source> out;
  bool off = false;
  {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(kSourceSelect + "FROM sources s ORDER BY s.label");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto s = read_source(*st);
      if (!s) return fail(s.error());
      off = off || summary_off(*st);
      out.push_back(std::move(*s));
    }
  }
  if (off) db::repair_derived_in_background();
  // A folder on an unreachable share can take the system's whole time-out to answer: test outside
  // the lock so no other catalogue user waits for it.
  for (Source& s : out) s.online_now = is_existing_folder(s.root_path);
  return out;
}

Result<Source> add_source(std::string_view label, std::string_view root_path, std::string_view kind) {
  const std::string_view stored_kind = kind.empty() ? std::string_view("local") : kind;
  const std::string root(root_path);
  if (!is_existing_folder(root)) return fail(format_text("path does not exist or is not a directory: {}", {root}));
  Result<Source> added;
  {
    db::Guard g = db::conn().lock();
    auto ins = g->prepare("INSERT INTO sources (label, root_path, kind) VALUES (?1, ?2, ?3)");
    if (!ins) return fail("insert source");
    ins->bind(1, label).bind(2, root_path).bind(3, stored_kind);
    if (!ins->run()) return fail("insert source");
    const std::int64_t id = g->last_insert_rowid();
    auto st = g->row_by_id(kSourceSelect + "FROM sources s WHERE s.id = ?1", id);
    if (!st) return fail(st.error());
    added = read_source(*st);
  }
  if (added) added->online_now = is_existing_folder(added->root_path);
  return added;
}

Status remove_source(std::int64_t id) {
  db::Guard g = db::conn().lock();
  return db::delete_source(*g, id);
}

Result<std::optional<std::int64_t>> source_id_by_root(db::Connection& locked, std::string_view root_path) {
  auto st = locked.prepare("SELECT id FROM sources WHERE root_path = ?1");
  if (!st) return fail(st.error());
  st->bind(1, root_path);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  photos::RowReader r(*st);
  const std::int64_t id = r.i64(0);
  if (r.error()) return fail(*r.error());
  return std::optional<std::int64_t>{id};
}

}  // namespace ardeno::sources
