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
void add_filter(SqlBuilder& b, const PhotoFilter& f, SearchPath path, bool hidden_by_sort = false) {
  if (f.source_id) b.add(" AND source_id = ?", {*f.source_id});
  if (f.set_name) {
    if (f.set_name->empty())
      b.add(" AND set_name IS NULL");
    else
      b.add(" AND set_name = ?", {*f.set_name});
  }
  if (f.query) {
    const std::string_view q = trim_unicode(*f.query);
    if (!q.empty()) add_search(b, q, path);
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

SearchPath search_path(db::Connection& c) {
  return db::search_index_ready(c) ? SearchPath::candidates : SearchPath::scan;
}

void add_search(SqlBuilder& b, std::string_view text, SearchPath path, bool qualified) {
  const std::string pattern = like_contains_pattern(text);
  // A pattern past SQLite's LIKE length limit fails on the first row it meets; the scan keeps that.
  constexpr std::size_t kLikePatternLimit = 50000;
  if (path == SearchPath::candidates && pattern.size() <= kLikePatternLimit) {
    if (auto match = trigram_candidates_query(text)) {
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
                            std::int64_t offset, SearchPath path) {
  SqlBuilder b(kListHead);
  const SortOrder& order = sort_order(sort);
  add_filter(b, filter, path, &order != &kSortOrders[0]);
  b.add(order.order_by);
  b.add(" LIMIT ? OFFSET ?", {limit, offset});
  return b;
}

SqlBuilder build_photo_count(const PhotoFilter& filter, SearchPath path) {
  SqlBuilder b(kCountHead);
  add_filter(b, filter, path);
  return b;
}

}  // namespace detail

Result<std::vector<Photo>> query_photos(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                                        std::int64_t offset) {
  db::Guard g = db::conn().lock();
  auto st = detail::build_photo_list(filter, sort, limit, offset, detail::search_path(*g)).prepare(*g);
  if (!st) return fail(st.error());
  std::vector<Photo> out;
  if (limit > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, kDefaultPhotoLimit)));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto p = read_photo(*st);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::int64_t> query_photo_count(const PhotoFilter& filter) {
  db::Guard g = db::conn().lock();
  auto st = detail::build_photo_count(filter, detail::search_path(*g)).prepare(*g);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(db::kNoRows));
  return st->int64(0);
}

Result<std::vector<Photo>> list_photos(const PhotoFilter& filter, std::string_view sort,
                                       std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return query_photos(filter, sort, limit.value_or(kDefaultPhotoLimit), offset.value_or(kDefaultPhotoOffset));
}

Result<std::int64_t> count_photos(const PhotoFilter& filter) { return query_photo_count(filter); }

}  // namespace ardeno::photos
