/*
 * Answers the library's questions beside the photo list: the sets of a source, the sets a search
 * text matches, the photos with coordinates and single photos, and it switches the hidden flag.
 * The queries that open their own reader prepare a statement and map its rows to values, through
 * read_all where there can be many. An error at any step is returned in place of a partial result.
 * set_photos_hidden takes the connection's lock and a transaction instead, as it changes photo
 * rows.
 */
#include <algorithm>
#include <map>
#include <tuple>

#include "common/text.hpp"
#include "db/db.hpp"
#include "photos/photo_query_int.hpp"

namespace ardeno::photos {

using detail::SqlBuilder;

namespace {

// Steps through every row of a prepared statement, mapping each with `read`; all or nothing.
template <class R, class F>
Result<std::vector<R>> read_all(db::Stmt& st, F read) {
  std::vector<R> out;
  for (;;) {
    auto row = st.step();
    // Two levels: an empty outer result is a failed step, an inner false is the regular end of the
    // rows.
    if (!row) return fail(row.error());
    if (!*row) return out;
    Result<R> r = read(st);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
}

}  // namespace

// Sets come sorted by name, ignoring ASCII case. Photos without a set share the empty name and
// come last, since name = '' is 0 for a named set and 1 for that one.
Result<std::vector<SetSummary>> list_sets(std::int64_t source_id) {
  auto g = db::conn().read();
  if (!g) return fail(g.error());
  // The check and the rows read one state.
  auto txn = db::Txn::begin(**g);
  if (!txn) return fail(txn.error());
  auto whole = db::set_summary_whole(**g);
  if (!whole) return fail(whole.error());
  // photo_sets holds, row for row, what grouping the source's photos by COALESCE(set_name, '') gives;
  // triggers keep it in step with every change of a photo row. When it holds other photos than
  // `photos`, the grouping itself answers.
  auto st = (*g)->prepare(
      std::string(*whole ? "SELECT name, count, latest FROM photo_sets WHERE source_id = ?1 "
                         : "SELECT COALESCE(set_name, '') AS name, COUNT(*), MAX(COALESCE(taken_at, file_created)) "
                           "FROM photos WHERE source_id = ?1 GROUP BY COALESCE(set_name, '') ") +
      "ORDER BY name = '' ASC, name COLLATE NOCASE ASC");
  if (!st) return fail(st.error());
  st->bind(1, source_id);
  // Both statements give name, count and latest date in this order, so one mapping serves either;
  // keep them alike.
  auto out = read_all<SetSummary>(*st, [&](const db::Stmt& s) -> Result<SetSummary> {
    RowReader r(s);
    SetSummary out{source_id, r.text(0), r.i64(1), r.opt_text(2)};
    // Asked once after the last column: a single unreadable value fails the whole list.
    if (r.error()) return fail(*r.error());
    return out;
  });
  // The rows above already came from the grouping, so this answer does not depend on the repair.
  if (!*whole) db::repair_derived_in_background();
  return out;
}

namespace {

// Counts the matches per source and set, by the block scan if the route chose it and it answers,
// otherwise by a grouping statement.
Result<std::vector<SearchFacet>> run_facets(std::string_view q, const detail::SearchScope& search) {
  auto reader = search.read();
  if (!reader) return fail(reader.error());
  // The matched sets count every photo with the text, hidden ones too.
  PhotoFilter every;
  every.query = std::string(q);
  every.hidden = "include";
  const detail::SearchRoute route = detail::route_search(search, *reader, every);
  if (route.path == detail::SearchPath::blocks) {
    // An empty optional means that the scan gave no answer and the statement below takes over; an
    // error inside it ends the call.
    if (auto facets = detail::text_scan_facets(search, *reader, q)) {
      if (!*facets) return fail(facets->error());
      // The order the statement below gives.
      std::vector<SearchFacet> out = std::move(**facets);
      std::sort(out.begin(), out.end(), [](const SearchFacet& a, const SearchFacet& b) {
        // The counts are swapped between the sides, which sorts them downwards while label and
        // name go upwards: a count of 9 comes before 5.
        return std::tie(b.count, a.source_label, a.set_name) < std::tie(a.count, b.source_label, b.set_name);
      });
      return out;
    }
  }
  SqlBuilder b(
      "SELECT p.source_id, s.label, COALESCE(p.set_name, '') AS sn, COUNT(*) AS c "
      "FROM photos p JOIN sources s ON s.id = p.source_id WHERE 1=1");
  // The final true asks for column names with the "p." prefix; sources has an id too, so a bare id
  // would be ambiguous here. The fragment begins with AND, hence the 1=1 above.
  detail::add_search(b, q, route, true);
  b.add(" GROUP BY p.source_id, sn ORDER BY c DESC, s.label ASC, sn ASC");
  auto st = b.prepare(**reader);
  if (!st) return fail(search.error(st.error()));
  auto out = read_all<SearchFacet>(*st, [](const db::Stmt& s) -> Result<SearchFacet> {
    RowReader r(s);
    SearchFacet out{r.i64(0), r.text(1), r.text(2), r.i64(3)};
    if (r.error()) return fail(*r.error());
    return out;
  });
  if (!out) return fail(search.error(out.error()));
  return out;
}

}  // namespace

Result<std::vector<SearchFacet>> search_facets(std::string_view query) {
  const std::string_view q = trim_unicode(query);
  // Blank text yields no sets, before a search scope or reader is taken.
  if (q.empty()) return std::vector<SearchFacet>{};
  const detail::SearchScope search(detail::SearchKind::facets, true, q);
  return run_facets(q, search);
}

Result<std::vector<MapPhoto>> list_gps_photos(std::optional<std::int64_t> source_id,
                                              std::optional<std::int64_t> collection_id) {
  auto g = db::conn().read();
  if (!g) return fail(g.error());
  SqlBuilder b(
      "SELECT p.id, p.sha256, p.filename, p.lat, p.lon, p.thumb_ready, p.is_video, p.source_id, p.taken_at, "
      "p.size_bytes, p.width, p.height FROM photos p");
  // The join's placeholder precedes the source's in the text, so the values must be added in that
  // order too.
  if (collection_id) b.add(" JOIN collection_photos cp ON cp.photo_id = p.id AND cp.collection_id = ?", {*collection_id});
  // The NULL tests also protect the mapping below, which reads lat and lon as plain numbers, not
  // optional ones.
  b.add(" WHERE p.lat IS NOT NULL AND p.lon IS NOT NULL AND p.hidden = 0");
  if (source_id) b.add(" AND p.source_id = ?", {*source_id});
  b.add(" ORDER BY p.taken_at, p.id");
  auto st = b.prepare(**g);
  if (!st) return fail(st.error());
  return read_all<MapPhoto>(*st, [](const db::Stmt& s) -> Result<MapPhoto> {
    RowReader r(s);
    MapPhoto m;
    m.id = r.i64(0);
    m.sha256 = r.text(1);
    m.filename = r.text(2);
    m.lat = r.real(3);
    m.lon = r.real(4);
    m.thumb_ready = r.boolean(5);
    m.is_video = r.boolean(6);
    m.source_id = r.i64(7);
    m.taken_at = r.opt_text(8);
    m.size_bytes = r.opt_i64(9);
    m.width = r.opt_i64(10);
    m.height = r.opt_i64(11);
    if (r.error()) return fail(*r.error());
    return m;
  });
}

Result<Photo> photo_by_id(std::int64_t photo_id) {
  auto g = db::conn().read();
  if (!g) return fail(g.error());
  // The photo list's SELECT starts with the same kPhotoColumns and its rows also go through
  // read_photo, so a change to the columns concerns both.
  auto st = (*g)->row_by_id("SELECT " + std::string(kPhotoColumns) + " FROM photos WHERE id = ?1", photo_id);
  if (!st) return fail(st.error());
  return read_photo(*st);
}

Result<std::int64_t> set_photos_hidden(std::span<const std::int64_t> photo_ids, bool hidden) {
  if (photo_ids.empty()) return 0;
  db::Guard g = db::conn().lock();
  auto txn = db::Txn::begin(*g);  // rolled back on every early return
  if (!txn) return fail(txn.error());
  std::int64_t changed = 0;
  {
    // Only a row that changes is counted (and touched): a repeated id, or a photo already in that
    // state, was not hidden or shown by this call.
    auto st = g->prepare("UPDATE photos SET hidden = ?1 WHERE id = ?2 AND hidden IS NOT ?1");
    // IS NOT also matches a row whose flag is NULL, which <> would pass over.
    if (!st) return fail(st.error());
    for (std::int64_t id : photo_ids) {
      st->bind(1, hidden ? std::int64_t{1} : std::int64_t{0}).bind(2, id);
      if (auto r = st->run(); !r) return fail(r.error());
      // Adds 1 or 0 per id: hiding 4, 4 and 7, with 7 already hidden, adds 1, 0 and 0 and answers
      // 1.
      changed += g->changes();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next id needs this.
      if (auto r = st->reset(); !r) return fail(r.error());
    }
  }  // the statement is finalised before COMMIT
  if (auto r = txn->commit(); !r) return fail(r.error());
  return changed;
}

// Runs on the caller's connection and takes no lock or reader of its own, so inside the caller's
// transaction it also sees changes not yet committed.
Result<FilenameIptc> query_filename_iptc(db::Connection& locked, std::int64_t photo_id) {
  auto st = locked.row_by_id("SELECT filename, iptc_json FROM photos WHERE id = ?1", photo_id);
  if (!st) return fail(st.error());
  RowReader r(*st);
  FilenameIptc out{r.text(0), r.opt_text(1)};
  if (r.error()) return fail(*r.error());
  return out;
}

}  // namespace ardeno::photos
