// The photo list and its count: their statements, built from fixed fragments and from the search
// text's table of conditions, and the runs behind list_photos and count_photos, which take the route
// the search planner (search.cpp) picks for their filter.
#include <chrono>
#include <future>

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
  BlockOrder blocks = BlockOrder::none;
};

// The first entry is the default for an absent or unknown key. The date orders are served by the
// index idx_photos_view_date, which holds exactly these expressions; the blocks' records hold them too.
constexpr SortOrder kSortOrders[] = {
    {"date-desc",
     " ORDER BY (taken_at IS NULL AND file_created IS NULL) ASC, COALESCE(taken_at, file_created) DESC, id DESC",
     BlockOrder::date_desc},
    {"date-asc",
     " ORDER BY (taken_at IS NULL AND file_created IS NULL) ASC, COALESCE(taken_at, file_created) ASC, id ASC",
     BlockOrder::date_asc},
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

// The conditions shared by the list and the count, in their fixed order, written into the statement
// and, as the search text's records hold them, into `blocks` beside each: a condition of the search
// text's table in that table's own SQL, any other with what the block filter compares for it. The
// text itself is tested by the route's own means; the ids the blocks picked for a page come first.
void add_filter(SqlBuilder& b, BlockFilter& blocks, const PhotoFilter& f, const SearchRoute& route,
                bool hidden_by_sort = false) {
  using db::TextFlag;
  // `unindexed`: written "+column = value", which keeps the planner from reading an index for it.
  auto flag = [&](TextFlag condition, bool unindexed = false) {
    b.add(unindexed ? Fragment(" AND +") : Fragment(" AND "));
    b.add(Fragment::condition(condition));
    blocks.need(condition);
  };
  if (route.path == SearchPath::ids) b.add(" AND id IN (SELECT value FROM json_each(?))", {route.match});
  if (f.source_id) {
    b.add(" AND source_id = ?", {*f.source_id});
    blocks.source = *f.source_id;
  }
  if (f.set_name) {
    if (f.set_name->empty()) {
      flag(TextFlag::set_null);
    } else {
      b.add(" AND set_name = ?", {*f.set_name});
      blocks.set = *f.set_name;
    }
  }
  const std::string_view q = search_text(f);
  if (!q.empty()) add_search(b, q, route);
  if (f.date_from && !trim_unicode(*f.date_from).empty()) {
    b.add(" AND DATE(COALESCE(taken_at, imported_at)) >= DATE(?)", {*f.date_from});
    blocks.date_from = *f.date_from;
    blocks.narrows = true;
  }
  if (f.date_to && !trim_unicode(*f.date_to).empty()) {
    b.add(" AND DATE(COALESCE(taken_at, imported_at)) <= DATE(?)", {*f.date_to});
    blocks.date_to = *f.date_to;
    blocks.narrows = true;
  }
  if (f.file_type == "video" || f.file_type == "image") {
    flag(f.file_type == "video" ? TextFlag::video1 : TextFlag::video0);
    blocks.narrows = true;
  }
  if (f.collection_id) {
    b.add(" AND id IN (SELECT photo_id FROM collection_photos WHERE collection_id = ?)", {*f.collection_id});
    blocks.held = false;
  }
  if (f.min_rating && *f.min_rating > 0) {
    b.add(" AND rating >= ?", {*f.min_rating});
    blocks.narrows = true;
    if (*f.min_rating <= db::kTextRatings)
      blocks.need(db::text_rating_flag(static_cast<int>(*f.min_rating)));
    else
      blocks.held = false;
  }
  if (f.color_label) {
    const std::string_view label = trim_unicode(*f.color_label);
    if (iequals_ascii(label, "none")) {
      flag(TextFlag::no_label);
      blocks.narrows = true;
    } else if (!label.empty()) {
      b.add(" AND LOWER(color_label) = LOWER(?)", {std::string(label)});
      blocks.label = std::string(label);
      blocks.narrows = true;
    }
  }
  if (f.has_360 == "no" || f.has_360 == "yes") {
    flag(f.has_360 == "no" ? TextFlag::no360 : TextFlag::yes360);
    blocks.narrows = true;
  }
  // Under another sort than the default view's, "+hidden" keeps the planner from picking an index for
  // the hidden test (where it would then sort every photo) over the sort's own index, which ends in
  // `hidden`; the unary plus changes no result.
  if (f.hidden == "only")
    flag(TextFlag::hidden1, hidden_by_sort);
  else if (f.hidden != "include")
    flag(TextFlag::hidden0, hidden_by_sort);
}

}  // namespace

void add_search(SqlBuilder& b, std::string_view text, const SearchRoute& route, bool qualified) {
  const std::string pattern = like_contains_pattern(text);
  // A pattern past SQLite's LIKE length limit fails on the first row it meets; the scan keeps that.
  if (route.path == SearchPath::candidates && text_scan_fits(text)) {
    if (auto match = route.match.empty() ? trigram_candidates_query(text) : std::optional<std::string>(route.match)) {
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
                            std::int64_t offset, const SearchRoute& route) {
  SqlBuilder b(kListHead);
  const SortOrder& order = sort_order(sort);
  BlockFilter unused;
  add_filter(b, unused, filter, route, &order != &kSortOrders[0]);
  b.add(order.order_by);
  b.add(" LIMIT ? OFFSET ?", {limit, offset});
  return b;
}

SqlBuilder build_photo_count(const PhotoFilter& filter, const SearchRoute& route) {
  SqlBuilder b(kCountHead);
  BlockFilter unused;
  add_filter(b, unused, filter, route);
  return b;
}

BlockOrder block_order(std::string_view sort) { return sort_order(sort).blocks; }

BlockFilter block_filter(const PhotoFilter& f) {
  SqlBuilder unused(kCountHead);
  BlockFilter out;
  add_filter(unused, out, f, {});
  return out;
}

std::string_view search_text(const PhotoFilter& f) { return f.query ? trim_unicode(*f.query) : std::string_view{}; }

}  // namespace detail

namespace {

using detail::SearchKind;
using detail::SearchScope;

// How long a page's plain statement runs alone before the blocks race it.
constexpr auto kPlainHeadStart = std::chrono::milliseconds(3);

// The rows of a built list statement.
Result<std::vector<Photo>> read_list(db::Connection& c, const detail::SqlBuilder& b, std::int64_t limit,
                                     const SearchScope& search) {
  auto st = b.prepare(c);
  if (!st) return fail(search.error(st.error()));
  std::vector<Photo> out;
  if (limit > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, kDefaultPhotoLimit)));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(search.error(row.error()));
    if (!*row) break;
    auto p = read_photo(*st);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// A page by the blocks' road: the plain statement in the list's order, on a reader of its own, races
// the blocks. Where many photos meet the conditions, or an index serves the order and them, the
// statement finds the page before the scan has read its blocks; else the blocks pick the page first.
// The first to answer stops the other. None when neither serves (the plain statement then answers).
std::optional<Result<std::vector<Photo>>> page_by_blocks(db::Reader& r, const PhotoFilter& filter,
                                                         std::string_view sort, std::int64_t limit,
                                                         std::int64_t offset, const SearchScope& search) {
  using detail::SearchPath;
  const detail::PlannerLimits& limits = detail::planner_limits();
  const std::int64_t want = std::max<std::int64_t>(offset, 0) + limit;
  if (limit < 0 || want > limits.page_ids) return std::nullopt;
  std::atomic<bool> answered{false};
  std::optional<Result<std::vector<Photo>>> plain, picked;
  std::optional<db::Reader> other;
  std::future<void> racing;
  // Only with a reader free now: the blocks alone answer rather than wait for one.
  if (limits.race_plain)
    if (auto o = search.read(false)) {
      other.emplace(std::move(*o));
      racing = std::async(std::launch::async, [&] {
        const db::AlsoStopWhen stop(*other, &answered);
        auto page = read_list(**other, detail::build_photo_list(filter, sort, limit, offset, SearchPath::blocks),
                              limit, search);
        // Stopped because the blocks answered first: theirs is the answer.
        if (!answered.exchange(true) || page) plain = std::move(page);
      });
      // Where many photos meet the conditions the statement is done in a few milliseconds: the scan
      // is not even queued, and takes no turn from a count or matched sets.
      if (racing.wait_for(kPlainHeadStart) == std::future_status::ready && plain) return plain;
    }
  auto s = detail::text_scan_page(
      search, r, filter, detail::block_order(sort), want,
      [&](db::Connection& c, const std::vector<std::int64_t>& ids) -> Status {
        std::string json = "[";
        for (std::int64_t id : ids) {
          if (json.size() > 1) json += ',';
          json += std::to_string(id);
        }
        json += ']';
        picked = read_list(c, detail::build_photo_list(filter, sort, limit, offset, {SearchPath::ids, json}), limit,
                           search);
        if (!*picked) return fail(picked->error());
        return {};
      },
      &answered);
  // A scan that did not answer leaves the statement to finish: its answer is the page then.
  if (s && *s) answered = true;
  if (racing.valid()) racing.wait();
  if (s && *s && picked) return picked;
  if (plain) return plain;
  if (s && !*s) return Result<std::vector<Photo>>(fail(search.error(s->error())));
  return std::nullopt;
}

Result<std::vector<Photo>> run_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                                    std::int64_t offset, const SearchScope& search) {
  auto r = search.read();
  if (!r) return fail(r.error());
  const detail::SearchRoute route = detail::route_search(search, *r, filter);
  if (route.path == detail::SearchPath::blocks)
    if (auto page = page_by_blocks(*r, filter, sort, limit, offset, search)) return std::move(*page);
  return read_list(**r, detail::build_photo_list(filter, sort, limit, offset, route), limit, search);
}

Result<std::int64_t> run_count(const PhotoFilter& filter, const SearchScope& search) {
  auto r = search.read();
  if (!r) return fail(r.error());
  const detail::SearchRoute route = detail::route_search(search, *r, filter);
  if (route.path == detail::SearchPath::blocks)
    if (auto n = detail::text_scan_count(search, *r, filter)) return *n;
  auto st = detail::build_photo_count(filter, route).prepare(**r);
  if (!st) return fail(search.error(st.error()));
  auto row = st->step();
  if (!row) return fail(search.error(row.error()));
  if (!*row) return fail(std::string(db::kNoRows));
  return st->int64(0);
}

}  // namespace

Result<std::vector<Photo>> query_photos(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                                        std::int64_t offset) {
  return run_list(filter, sort, limit, offset, SearchScope(SearchKind::list, false));
}

Result<std::int64_t> query_photo_count(const PhotoFilter& filter) {
  return run_count(filter, SearchScope(SearchKind::count, false));
}

Result<std::vector<Photo>> list_photos(const PhotoFilter& filter, std::string_view sort,
                                       std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  const std::int64_t lim = limit.value_or(kDefaultPhotoLimit), off = offset.value_or(kDefaultPhotoOffset);
  // A later page belongs to a search already shown; only a first page is a new search.
  const std::string_view text = detail::search_text(filter);
  const SearchScope search(SearchKind::list, !text.empty() && off <= 0, text);
  return run_list(filter, sort, lim, off, search);
}

Result<std::int64_t> count_photos(const PhotoFilter& filter) {
  const std::string_view text = detail::search_text(filter);
  const SearchScope search(SearchKind::count, !text.empty(), text);
  return run_count(filter, search);
}

}  // namespace ardeno::photos
