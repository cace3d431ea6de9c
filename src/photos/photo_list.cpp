#include "common/text.hpp"
#include "db/db.hpp"
#include "photos/photo_query_int.hpp"

namespace ardeno::photos {

namespace detail {

namespace {

constexpr char kListHead[] =
    "SELECT id, sha256, source_id, relative_path, filename, set_name, size_bytes, mime, width, height, taken_at, "
    "imported_at, iptc_json, thumb_ready, is_online, is_video, rating, color_label, is_360, hidden, corrupt "
    "FROM photos WHERE 1=1";
static_assert(std::string_view(kListHead).substr(7, kPhotoColumns.size()) == kPhotoColumns);

constexpr char kCountHead[] = "SELECT COUNT(*) FROM photos WHERE 1=1";

struct SortOrder {
  std::string_view key;
  Fragment order_by;
};

// The first entry is the default for an absent or unknown key. The date orders are served by the
// index idx_photos_view_date, which holds exactly these expressions.
constexpr SortOrder kSortOrders[] = {
    {"date-desc",
     " ORDER BY (taken_at IS NULL AND file_created IS NULL) ASC, COALESCE(taken_at, file_created) DESC, id DESC"},
    {"date-asc",
     " ORDER BY (taken_at IS NULL AND file_created IS NULL) ASC, COALESCE(taken_at, file_created) ASC, id ASC"},
    {"name-asc", " ORDER BY LOWER(filename) ASC"},
    {"name-desc", " ORDER BY LOWER(filename) DESC"},
    {"size-asc", " ORDER BY size_bytes ASC"},
    {"size-desc", " ORDER BY size_bytes DESC"},
    {"rating-asc",
     " ORDER BY rating ASC, (taken_at IS NULL AND file_created IS NULL) ASC, COALESCE(taken_at, file_created) DESC"},
    {"rating-desc",
     " ORDER BY rating DESC, (taken_at IS NULL AND file_created IS NULL) ASC, COALESCE(taken_at, file_created) DESC"},
};

const SortOrder& sort_order(std::string_view key) {
  for (const SortOrder& s : kSortOrders)
    if (s.key == key) return s;
  return kSortOrders[0];
}

// The conditions shared by the list and the count, in their fixed order.
void add_filter(SqlBuilder& b, const PhotoFilter& f, SearchPath path, bool hidden_by_sort = false,
                std::string_view match = {}) {
  if (f.source_id) b.add(" AND source_id = ?", {*f.source_id});
  if (f.set_name) {
    if (f.set_name->empty())
      b.add(" AND set_name IS NULL");
    else
      b.add(" AND set_name = ?", {*f.set_name});
  }
  if (f.query) {
    const std::string_view q = trim_unicode(*f.query);
    if (!q.empty()) add_search(b, q, path, false, match);
  }
  if (f.date_from && !trim_unicode(*f.date_from).empty())
    b.add(" AND DATE(COALESCE(taken_at, imported_at)) >= DATE(?)", {*f.date_from});
  if (f.date_to && !trim_unicode(*f.date_to).empty())
    b.add(" AND DATE(COALESCE(taken_at, imported_at)) <= DATE(?)", {*f.date_to});
  if (f.file_type == "video")
    b.add(" AND is_video = 1");
  else if (f.file_type == "image")
    b.add(" AND is_video = 0");
  if (f.collection_id)
    b.add(" AND id IN (SELECT photo_id FROM collection_photos WHERE collection_id = ?)", {*f.collection_id});
  if (f.min_rating && *f.min_rating > 0) b.add(" AND rating >= ?", {*f.min_rating});
  if (f.color_label) {
    const std::string_view label = trim_unicode(*f.color_label);
    if (iequals_ascii(label, "none"))
      b.add(" AND (color_label IS NULL OR color_label = '')");
    else if (!label.empty())
      b.add(" AND LOWER(color_label) = LOWER(?)", {std::string(label)});
  }
  if (f.has_360 == "no")
    b.add(" AND is_360 = 0");
  else if (f.has_360 == "yes")
    b.add(" AND is_360 = 1");
  // Under another sort than the default view's, "+hidden" keeps the planner from picking an index for
  // the hidden test (where it would then sort every photo) over the sort's own index, which ends in
  // `hidden`; the unary plus changes no result.
  if (f.hidden == "only")
    hidden_by_sort ? b.add(" AND +hidden = 1") : b.add(" AND hidden = 1");
  else if (f.hidden != "include")
    hidden_by_sort ? b.add(" AND +hidden = 0") : b.add(" AND hidden = 0");
}

}  // namespace

void add_search(SqlBuilder& b, std::string_view text, SearchPath path, bool qualified, std::string_view given) {
  const std::string pattern = like_contains_pattern(text);
  // A pattern past SQLite's LIKE length limit fails on the first row it meets; the scan keeps that.
  if (path == SearchPath::candidates && text_scan_fits(text)) {
    if (auto match = given.empty() ? trigram_candidates_query(text) : std::optional<std::string>(given)) {
      if (qualified)
        b.add(" AND p.id IN (SELECT rowid FROM photos_search WHERE photos_search MATCH ?)", {*match});
      else
        b.add(" AND id IN (SELECT rowid FROM photos_search WHERE photos_search MATCH ?)", {*match});
    }
  }
  if (qualified)
    b.add(" AND (p.filename LIKE ? ESCAPE '\\' OR p.iptc_json LIKE ? ESCAPE '\\')", {pattern, pattern});
  else
    b.add(" AND (filename LIKE ? ESCAPE '\\' OR iptc_json LIKE ? ESCAPE '\\')", {pattern, pattern});
}

SqlBuilder build_photo_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                            std::int64_t offset, SearchPath path, std::string_view match) {
  SqlBuilder b(kListHead);
  const SortOrder& order = sort_order(sort);
  add_filter(b, filter, path, &order != &kSortOrders[0], match);
  b.add(order.order_by);
  b.add(" LIMIT ? OFFSET ?", {limit, offset});
  return b;
}

SqlBuilder build_photo_count(const PhotoFilter& filter, SearchPath path, std::string_view match) {
  SqlBuilder b(kCountHead);
  add_filter(b, filter, path, false, match);
  return b;
}

}  // namespace detail

namespace {

// The trimmed search text of a filter; empty when it has none.
std::string_view search_text(const PhotoFilter& f) { return f.query ? trim_unicode(*f.query) : std::string_view{}; }

// A reader bound to the stop flag of the search it runs for, if any.
Result<db::Reader> reader_for(const detail::StopFlag& stop) {
  auto r = db::conn().read();
  if (!r) return fail(r.error());
  if (stop) r->stop_when(stop.get());
  return r;
}

// An error of a search that a newer one stopped reads as such, whatever SQLite said.
std::string stopped_or(const detail::StopFlag& stop, std::string error) {
  return stop && stop->load() ? std::string(kSearchSuperseded) : std::move(error);
}

Result<std::vector<Photo>> run_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                                    std::int64_t offset, const detail::StopFlag& stop) {
  auto r = reader_for(stop);
  if (!r) return fail(r.error());
  db::Connection& c = **r;
  // The candidate filter serves only a text whose candidates are few: for a text in most photos a
  // plain scan in the list's own order stops after one page instead of sorting nearly every photo.
  const std::string_view q = search_text(filter);
  const auto match = q.empty() ? std::nullopt : detail::few_candidates(c, q, stop.get());
  auto st = detail::build_photo_list(filter, sort, limit, offset,
                                     match ? detail::SearchPath::candidates : detail::SearchPath::scan,
                                     match.value_or(""))
                .prepare(c);
  if (!st) return fail(stopped_or(stop, st.error()));
  std::vector<Photo> out;
  if (limit > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, kDefaultPhotoLimit)));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(stopped_or(stop, row.error()));
    if (!*row) break;
    auto p = read_photo(*st);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::int64_t> run_count(const PhotoFilter& filter, const detail::StopFlag& stop) {
  auto r = reader_for(stop);
  if (!r) return fail(r.error());
  const std::string_view q = search_text(filter);
  std::optional<std::string> match;
  if (!q.empty()) {
    // Few candidates: the trigram index narrows the rows; many, or a text too short for it: the
    // search text is scanned on the scan workers; the plain statement for everything else.
    match = detail::few_candidates(**r, q, stop.get());
    if (!match)
      if (auto n = detail::text_scan_count(*r, filter, q, stop.get())) return *n ? *n : fail(stopped_or(stop, n->error()));
  }
  auto st = detail::build_photo_count(filter, match ? detail::SearchPath::candidates : detail::SearchPath::scan,
                                      match.value_or(""))
                .prepare(**r);
  if (!st) return fail(stopped_or(stop, st.error()));
  auto row = st->step();
  if (!row) return fail(stopped_or(stop, row.error()));
  if (!*row) return fail(std::string(db::kNoRows));
  return st->int64(0);
}

// Runs `work` as a search of `kind` when the filter has a text, so a newer one stops it.
template <class F>
auto as_search(detail::SearchKind kind, bool is_search, F work) {
  if (!is_search) return work(detail::StopFlag{});
  detail::StopFlag stop = detail::begin_search(kind);
  auto out = work(stop);
  detail::end_search(kind, stop);
  return out;
}

}  // namespace

Result<std::vector<Photo>> query_photos(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                                        std::int64_t offset) {
  return run_list(filter, sort, limit, offset, {});
}

Result<std::int64_t> query_photo_count(const PhotoFilter& filter) { return run_count(filter, {}); }

Result<std::vector<Photo>> list_photos(const PhotoFilter& filter, std::string_view sort,
                                       std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  const std::int64_t lim = limit.value_or(kDefaultPhotoLimit), off = offset.value_or(kDefaultPhotoOffset);
  // A later page belongs to a search already shown; only a first page is a new search.
  return as_search(detail::SearchKind::list, !search_text(filter).empty() && off <= 0,
                   [&](const detail::StopFlag& stop) { return run_list(filter, sort, lim, off, stop); });
}

Result<std::int64_t> count_photos(const PhotoFilter& filter) {
  return as_search(detail::SearchKind::count, !search_text(filter).empty(),
                   [&](const detail::StopFlag& stop) { return run_count(filter, stop); });
}

}  // namespace ardeno::photos
