// Searches that keep up with typing: newer searches stop older ones, the candidate probe, and the
// scan of the lower-cased search text over ranges of ids on several readers at once.
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "photos/photo_query_int.hpp"

namespace ardeno::photos::detail {

namespace {

std::mutex g_searches_mutex;
StopFlag g_searches[3];

// Ids per piece of work: about 64 pieces, so the readers finish together, of at least 256 ids, so
// a statement's bind and reset cost nothing beside its rows, and at most 8192.
std::int64_t chunk_ids(std::int64_t span) { return std::clamp<std::int64_t>(span / 64, 256, 8192); }
// LIKE refuses longer patterns (SQLite's default limit); the plain statement keeps that answer.
constexpr std::size_t kLikePatternLimit = 50000;

// The filters the search text holds the columns for; any other condition keeps the plain statement.
bool simple_filter(const PhotoFilter& f) {
  auto blank = [](const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); };
  return !f.collection_id && blank(f.date_from) && blank(f.date_to) && f.file_type != "video" &&
         f.file_type != "image" && (!f.min_rating || *f.min_rating <= 0) && blank(f.color_label) &&
         f.has_360 != "yes" && f.has_360 != "no";
}

// LIKE reads a value only up to its first NUL, so a match counts only before one (the needle holds
// none); the NUL is looked for only in front of a match, so most values are read once.
bool contains(const unsigned char* value, int bytes, std::string_view needle) {
  if (!value) return false;
  const void* at = memmem(value, static_cast<std::size_t>(bytes), needle.data(), needle.size());
  return at && !memchr(value, 0, static_cast<std::size_t>(static_cast<const unsigned char*>(at) - value));
}

// Runs `work(reader, lo, hi)` for every range of ids (chunk_ids) between the search text's lowest and
// highest id, on the caller's reader and as many more as are idle (up to one per core), and merges
// what each reader gathered with `merge`. Stops at the first error or when *stop is set.
template <class Acc, class Work, class Merge>
Status scan_ranges(db::Reader& first, const std::atomic<bool>* stop, Work work, Merge merge) {
  std::int64_t lo = 0, hi = -1;
  {
    auto st = first->prepare("SELECT min(id), max(id) FROM photos_text");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row || st->is_null(0)) return {};
    lo = st->int64(0);
    hi = st->int64(1);
  }
  const std::int64_t step = chunk_ids(hi - lo + 1);
  const std::int64_t chunks = (hi - lo) / step + 1;
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex merge_mutex;
  std::optional<std::string> error;
  auto run = [&](db::Reader& r) {
    Acc acc{};
    for (;;) {
      const std::int64_t c = next.fetch_add(1);
      if (c >= chunks || failed.load() || (stop && stop->load())) break;
      const std::int64_t from = lo + c * step;
      if (auto s = work(r, acc, from, from + step); !s) {
        std::lock_guard lock(merge_mutex);
        if (!error) error = s.error();
        failed = true;
        break;
      }
    }
    std::lock_guard lock(merge_mutex);
    merge(acc);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto helpers_wanted = static_cast<std::size_t>(std::min<std::int64_t>(std::min(cores, 8u) - 1, chunks - 1));
  std::vector<db::Reader> helpers;
  for (std::size_t i = 0; i < helpers_wanted; ++i) {
    auto r = db::conn().try_read();
    if (!r) break;
    r->stop_when(stop);
    helpers.push_back(std::move(*r));
  }
  std::vector<std::thread> threads;
  for (db::Reader& r : helpers) threads.emplace_back([&run, &r] { run(r); });
  run(first);
  for (std::thread& t : threads) t.join();
  if (stop && stop->load()) return fail(std::string(kSearchSuperseded));
  if (error) return fail(*error);
  return {};
}

// Whatever failed in a search that a newer one stopped (SQLite's "interrupted" or anything after
// it), it answers as superseded.
std::string stopped_or(const std::atomic<bool>* stop, std::string error) {
  return stop && stop->load() ? std::string(kSearchSuperseded) : std::move(error);
}

}  // namespace

StopFlag begin_search(SearchKind kind) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(g_searches_mutex);
  StopFlag& slot = g_searches[static_cast<int>(kind)];
  if (slot) slot->store(true);
  slot = flag;
  return flag;
}

void end_search(SearchKind kind, const StopFlag& flag) {
  std::lock_guard lock(g_searches_mutex);
  StopFlag& slot = g_searches[static_cast<int>(kind)];
  if (slot == flag) slot.reset();
}

bool few_candidates(db::Connection& c, std::string_view text) {
  if (!db::search_index_ready(c)) return false;
  const auto match = trigram_candidates_query(text);
  if (!match) return false;
  auto st = c.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM photos_search WHERE photos_search MATCH ?1 LIMIT ?2)");
  if (!st) return false;
  st->bind(1, *match).bind(2, kFewCandidates);
  auto row = st->step();
  return row && *row && st->int64(0) < kFewCandidates;
}

bool text_scan_fits(std::string_view text) {
  return text.find('\0') == std::string_view::npos && like_contains_pattern(text).size() <= kLikePatternLimit;
}

std::optional<Result<std::int64_t>> text_scan_count(db::Reader& first, const PhotoFilter& f, std::string_view text,
                                                     const std::atomic<bool>* stop) {
  if (!simple_filter(f) || !text_scan_fits(text) || !db::search_text_ready(*first)) return std::nullopt;
  // The same conditions as the plain statement's, in SQL, so they compare values as it does.
  SqlBuilder b("SELECT name, iptc FROM photos_text WHERE 1=1");
  b.add(" AND id >= ? AND id < ?", {std::int64_t{0}, std::int64_t{0}});
  if (f.source_id) b.add(" AND source_id = ?", {*f.source_id});
  if (f.set_name) {
    if (f.set_name->empty())
      b.add(" AND set_name IS NULL");
    else
      b.add(" AND set_name = ?", {*f.set_name});
  }
  if (f.hidden == "only")
    b.add(" AND hidden = 1");
  else if (f.hidden != "include")
    b.add(" AND hidden = 0");
  const std::string needle = ascii_lower(text);
  std::int64_t total = 0;
  struct Acc {
    std::int64_t n = 0;
    std::optional<db::Stmt> st;
  };
  auto work = [&](db::Reader& r, Acc& acc, std::int64_t from, std::int64_t to) -> Status {
    if (!acc.st) {
      auto st = b.prepare(*r);
      if (!st) return fail(st.error());
      acc.st = std::move(*st);
    }
    db::Stmt& st = *acc.st;
    if (auto s = st.reset(); !s) return s;
    st.bind(1, from).bind(2, to);
    sqlite3_stmt* raw = st.raw();
    for (;;) {
      auto row = st.step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      const auto* name = sqlite3_column_text(raw, 0);
      const int name_bytes = sqlite3_column_bytes(raw, 0);
      if (contains(name, name_bytes, needle)) {
        ++acc.n;
        continue;
      }
      const auto* iptc = sqlite3_column_text(raw, 1);
      if (contains(iptc, sqlite3_column_bytes(raw, 1), needle)) ++acc.n;
    }
  };
  auto s = scan_ranges<Acc>(first, stop, work, [&](Acc& acc) { total += acc.n; });
  if (!s) return Result<std::int64_t>(fail(stopped_or(stop, s.error())));
  return Result<std::int64_t>(total);
}

std::optional<Result<FacetCounts>> text_scan_facets(db::Reader& first, std::string_view text,
                                                    const std::atomic<bool>* stop) {
  if (!text_scan_fits(text) || !db::search_text_ready(*first)) return std::nullopt;
  const std::string needle = ascii_lower(text);
  // Per source, per set name; looked up by the row's own bytes, so a matching row costs no copy.
  using Groups = std::map<std::int64_t, std::map<std::string, std::int64_t, std::less<>>>;
  Groups total;
  struct Acc {
    Groups groups;
    std::optional<db::Stmt> st;
  };
  auto work = [&](db::Reader& r, Acc& acc, std::int64_t from, std::int64_t to) -> Status {
    if (!acc.st) {
      auto st = r->prepare(
          "SELECT source_id, COALESCE(set_name, ''), name, iptc FROM photos_text WHERE id >= ?1 AND id < ?2");
      if (!st) return fail(st.error());
      acc.st = std::move(*st);
    }
    db::Stmt& st = *acc.st;
    if (auto s = st.reset(); !s) return s;
    st.bind(1, from).bind(2, to);
    sqlite3_stmt* raw = st.raw();
    for (;;) {
      auto row = st.step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      if (!contains(sqlite3_column_text(raw, 2), sqlite3_column_bytes(raw, 2), needle) &&
          !contains(sqlite3_column_text(raw, 3), sqlite3_column_bytes(raw, 3), needle))
        continue;
      auto& sets = acc.groups[st.int64(0)];
      const auto* set = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
      const std::string_view name(set ? set : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
      if (auto it = sets.find(name); it != sets.end())
        ++it->second;
      else
        sets.emplace(std::string(name), 1);
    }
  };
  auto s = scan_ranges<Acc>(first, stop, work, [&](Acc& acc) {
    for (auto& [source, sets] : acc.groups)
      for (auto& [set, n] : sets) total[source][set] += n;
  });
  if (!s) return Result<FacetCounts>(fail(stopped_or(stop, s.error())));
  FacetCounts out;
  for (auto& [source, sets] : total)
    for (auto& [set, n] : sets) out.emplace_back(source, set, n);
  return Result<FacetCounts>(std::move(out));
}

}  // namespace ardeno::photos::detail
