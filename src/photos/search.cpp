// The search planner and the searches that keep up with typing: a newer search stops the older ones
// (of its kind, and of every kind that looks for another text), the route of a filter, with text or
// without, is decided once (trigram candidates, the search text's blocks, or the plain statement), and
// the block scan counts and picks a page's photos on the scan workers, all reading one committed state.
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "common/text.hpp"
#include "db/search_text.hpp"
#include "photos/photo_query_int.hpp"

namespace ardeno::photos::detail {

namespace {

// The running search of each kind and its text.
struct Running {
  StopFlag flag;
  std::string text;
};
std::mutex g_searches_mutex;
Running g_searches[3];

// LIKE refuses longer patterns (SQLite's default limit); the plain statement keeps that answer.
constexpr std::size_t kLikePatternLimit = 50000;

// LIKE reads a value only up to its first NUL, so a match counts only before one (the needle holds
// none); the NUL is looked for only in front of a match, so most values are read once. Both are in
// the form db::like_text() gives them.
bool contains(std::string_view value, std::string_view needle) {
  const void* at = memmem(value.data(), value.size(), needle.data(), needle.size());
  return at && !memchr(value.data(), 0, static_cast<std::size_t>(static_cast<const char*>(at) - value.data()));
}

// Whether a record is one the plain statement answers: its conditions hold and a searched text
// contains the needle (any, when there is no text).
bool matches(const BlockFilter& filter, std::string_view needle, const db::TextRecord& r) {
  return filter.takes(r) && (needle.empty() || contains(r.name, needle) || contains(r.iptc, needle));
}

// Runs `work(acc, records)` for the records of every block of the search text on the scan workers,
// each into an accumulator of its own, all reading one committed state, and merges the accumulators
// with `merge`; then `in_state` runs on `first` in that state. None when the search text cannot serve
// or `enough` answered true (the plain statement then answers, or reports what stopped it); a failure
// reads as the search's.
template <class Acc, class Work, class Merge>
std::optional<Status> scan_blocks(const SearchScope& search, db::Reader& first, Work work, Merge merge,
                                  const std::function<Status(db::Connection&)>& in_state = {},
                                  const std::function<bool()>& enough = {}) {
  // Each on a cache line of its own: workers that add to neighbouring counters would otherwise take
  // the line from each other at every match.
  struct alignas(64) Own {
    Acc acc{};
  };
  std::vector<Own> accs(db::text_scan_workers());
  auto s = db::scan_text_blocks(
      first, search.flag().get(),
      [&](std::size_t worker, const std::vector<db::TextRecord>& records) { work(accs[worker].acc, records); },
      [&](db::Connection& c) {
        for (Own& own : accs) merge(own.acc);
        return in_state ? in_state(c) : Status{};
      },
      enough);
  if (!s) return s;
  if (!*s) return Status(fail(search.error(s->error())));
  return s;
}

// A record's place in a date order, kept beyond the block it was read from.
struct Placed {
  db::SqlValue when;  // its bytes in `own`
  std::string own;
  std::int64_t id = 0;

  explicit Placed(const db::TextRecord& r) : when(r.when), own(r.when.bytes), id(r.id) { when.bytes = own; }
  Placed(Placed&& o) noexcept : when(o.when), own(std::move(o.own)), id(o.id) { when.bytes = own; }
  Placed& operator=(Placed&& o) noexcept {
    when = o.when;
    own = std::move(o.own);
    id = o.id;
    when.bytes = own;
    return *this;
  }
};

// Whether a photo comes before another in a date order: dated ones first, then by the date, then by
// the id, both descending or both ascending, as the statement's ORDER BY puts them.
bool comes_before(BlockOrder order, const db::SqlValue& a, std::int64_t a_id, const db::SqlValue& b,
                  std::int64_t b_id) {
  const bool a_undated = a.type == SQLITE_NULL, b_undated = b.type == SQLITE_NULL;
  if (a_undated != b_undated) return b_undated;
  const int c = a_undated ? 0 : db::compare_sql_values(a, b);
  if (order == BlockOrder::date_desc) return c != 0 ? c > 0 : a_id > b_id;
  return c != 0 ? c < 0 : a_id < b_id;
}

// Photos a text's trigram candidates may number for the candidate filter to be worth it: beyond
// this a plain scan in the list's own order finds a page sooner, and the search text counts sooner.
constexpr std::int64_t kFewCandidates = 20000;

// When the trigram index is complete and the text's pieces together are in fewer than kFewCandidates
// photos (a probe that reads at most that many), the full-text query over the pieces each in fewer
// than that, or over all of them when none is: the pieces in most photos, which cost the most to
// read, are left out. None for a text it cannot narrow.
// A newer search stops the probe between pieces (once *stop is set it answers none).
std::optional<std::string> few_candidates(db::Connection& c, std::string_view text, const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop && stop->load(); };
  if (!text_scan_fits(text) || !db::search_index_ready(c)) return std::nullopt;
  auto st = c.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM photos_search WHERE photos_search MATCH ?1 LIMIT ?2)");
  if (!st) return std::nullopt;
  auto few = [&](const std::string& match) {
    if (stopped() || !st->reset()) return false;
    st->bind(1, match).bind(2, kFewCandidates);
    auto row = st->step();
    return row && *row && st->int64(0) < kFewCandidates;
  };
  const std::vector<std::string> pieces = trigram_pieces(text);
  // Every piece is in all the photos that hold them all: when those are many, so is each piece, and
  // one probe has answered for a text in most photos, as every prefix of a common word typed is.
  if (pieces.empty() || !few(all_pieces(pieces))) return std::nullopt;
  if (pieces.size() == 1) return pieces.front();
  std::vector<std::string> rare;
  for (const std::string& piece : pieces) {
    // A newer search stops this one between probes too, not only inside SQLite's steps.
    if (stopped()) return std::nullopt;
    if (few(piece)) rare.push_back(piece);
  }
  if (stopped()) return std::nullopt;
  return all_pieces(rare.empty() ? pieces : rare);
}

// The sources' labels, for the matched sets' join with them.
Status read_labels(db::Connection& c, std::map<std::int64_t, std::string>& labels) {
  auto st = c.prepare("SELECT id, label FROM sources");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    RowReader r(*st);
    std::string label = r.text(1);
    if (r.error()) return fail(*r.error());
    labels.emplace(st->int64(0), std::move(label));
  }
}

}  // namespace

// ---- the block filter -------------------------------------------------------------------------

bool BlockFilter::resolve(db::Connection& c) {
  if (!date_from && !date_to && !label) return true;
  auto st = c.prepare("SELECT DATE(?1), DATE(?2), LOWER(?3)");
  if (!st) return false;
  st->bind(1, date_from).bind(2, date_to).bind(3, label);
  auto row = st->step();
  if (!row || !*row) return false;
  for (auto [column, value] : {std::pair{0, &date_from}, {1, &date_to}}) {
    if (!*value) continue;
    if (st->is_null(column)) nothing = true;
    *value = st->text(column);
  }
  if (label) label = st->text(2);
  return true;
}

bool BlockFilter::takes(const db::TextRecord& r) const {
  using db::TextFlag;
  auto has = [&](TextFlag f) { return (r.flags & db::text_bit(f)) != 0; };
  if ((r.flags & must) != must) return false;
  if (source && (!has(TextFlag::source_integer) || r.source_id != *source)) return false;
  if (set && (!has(TextFlag::set_text) || r.set != *set)) return false;
  if ((date_from || date_to) && has(TextFlag::date_null)) return false;
  if ((date_from && r.date < *date_from) || (date_to && r.date > *date_to)) return false;
  return !label || (!has(TextFlag::label_null) && r.label == *label);
}

// ---- one search ---------------------------------------------------------------------------------

SearchScope::SearchScope(SearchKind kind, bool is_search, std::string_view text) : kind_(kind) {
  if (!is_search) return;
  flag_ = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(g_searches_mutex);
  for (Running& running : g_searches)
    if (running.flag && (&running == &g_searches[static_cast<int>(kind_)] || running.text != text))
      running.flag->store(true);
  g_searches[static_cast<int>(kind_)] = {flag_, std::string(text)};
}

SearchScope::~SearchScope() {
  if (!flag_) return;
  std::lock_guard lock(g_searches_mutex);
  Running& slot = g_searches[static_cast<int>(kind_)];
  if (slot.flag == flag_) slot = {};
}

Result<db::Reader> SearchScope::read(bool wait) const {
  auto r = db::conn().read(wait);
  if (!r) return fail(r.error());
  if (flag_) r->stop_when(flag_.get());
  return r;
}

std::string SearchScope::error(std::string e) const {
  return stopped() ? std::string(kSearchSuperseded) : std::move(e);
}

// ---- the route ----------------------------------------------------------------------------------

PlannerLimits& planner_limits() {
  static PlannerLimits limits;
  return limits;
}

SearchRoute route_search(const SearchScope& search, db::Reader& reader, const PhotoFilter& f) {
  const std::string_view q = search_text(f);
  // The candidate filter serves only a text whose candidates are few: for a text in most photos the
  // list's plain statement in its own order stops after one page, and the blocks count sooner.
  if (!q.empty())
    if (auto match = few_candidates(*reader, q, search.flag().get()))
      return {SearchPath::candidates, std::move(*match)};
  const BlockFilter blocks = block_filter(f);
  if (!blocks.held) return {};
  // Without text, source, set and hidden alone are served by the photos' indexes, for a page in every
  // order and for the count.
  if (q.empty() ? blocks.narrows : text_scan_fits(q)) return {SearchPath::blocks, {}};
  return {};
}

bool text_scan_fits(std::string_view text) {
  return text.find('\0') == std::string_view::npos && like_contains_pattern(text).size() <= kLikePatternLimit &&
         db::like_text(text).find('\xFF') == std::string::npos;
}

// ---- the block scan -----------------------------------------------------------------------------

std::optional<Result<std::int64_t>> text_scan_count(const SearchScope& search, db::Reader& first,
                                                     const PhotoFilter& f) {
  const std::string_view text = search_text(f);
  if (!text_scan_fits(text)) return std::nullopt;
  BlockFilter filter = block_filter(f);
  if (!filter.held || !filter.resolve(*first)) return std::nullopt;
  if (filter.nothing) return Result<std::int64_t>(0);
  const std::string needle = db::like_text(text);
  std::int64_t total = 0;
  struct Acc {
    std::int64_t n = 0;
  };
  auto work = [&](Acc& acc, const std::vector<db::TextRecord>& records) {
    for (const db::TextRecord& r : records)
      if (matches(filter, needle, r)) ++acc.n;
  };
  auto s = scan_blocks<Acc>(search, first, work, [&](Acc& acc) { total += acc.n; });
  if (!s) return std::nullopt;
  if (!*s) return Result<std::int64_t>(fail(s->error()));
  return Result<std::int64_t>(total);
}

std::optional<Status> text_scan_page(
    const SearchScope& search, db::Reader& first, const PhotoFilter& f, BlockOrder order, std::int64_t want,
    const std::function<Status(db::Connection&, const std::vector<std::int64_t>&)>& read,
    const std::atomic<bool>* answered) {
  const std::string_view text = search_text(f);
  if (want < 0 || !text_scan_fits(text)) return std::nullopt;
  BlockFilter filter = block_filter(f);
  if (!filter.held || !filter.resolve(*first)) return std::nullopt;
  if (filter.nothing) {  // no photo: the page is read from no ids
    Status s = read(*first, {});
    if (!s) return Status(fail(search.error(s.error())));
    return s;
  }
  const std::string needle = db::like_text(text);
  const auto limit = static_cast<std::size_t>(want);
  const auto page_ids = static_cast<std::size_t>(std::max<std::int64_t>(planner_limits().page_ids, 0));
  // With a date order, the first `want` in it so far, the last of them on top; else every match.
  auto later = [order](const Placed& a, const Placed& b) { return comes_before(order, a.when, a.id, b.when, b.id); };
  struct Acc {
    std::vector<Placed> first;
    std::vector<std::int64_t> ids;
  };
  std::atomic<std::size_t> found{0};
  std::atomic<bool> too_many{false};
  auto work = [&](Acc& acc, const std::vector<db::TextRecord>& records) {
    for (const db::TextRecord& r : records) {
      if (!matches(filter, needle, r)) continue;
      if (order == BlockOrder::none) {
        if (too_many.load(std::memory_order_relaxed)) return;
        if (found.fetch_add(1, std::memory_order_relaxed) >= page_ids) {
          too_many = true;
          return;
        }
        acc.ids.push_back(r.id);
      } else if (acc.first.size() < limit) {
        acc.first.emplace_back(r);
        std::push_heap(acc.first.begin(), acc.first.end(), later);
      } else if (limit > 0 && comes_before(order, r.when, r.id, acc.first.front().when, acc.first.front().id)) {
        std::pop_heap(acc.first.begin(), acc.first.end(), later);
        acc.first.back() = Placed(r);
        std::push_heap(acc.first.begin(), acc.first.end(), later);
      }
    }
  };
  std::vector<Placed> placed;
  std::vector<std::int64_t> ids;
  auto merge = [&](Acc& acc) {
    for (Placed& p : acc.first) placed.push_back(std::move(p));
    ids.insert(ids.end(), acc.ids.begin(), acc.ids.end());
  };
  auto in_state = [&](db::Connection& c) -> Status {
    if (placed.size() > limit) {
      std::nth_element(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(limit), placed.end(), later);
      placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(limit), placed.end());
    }
    for (const Placed& p : placed) ids.push_back(p.id);
    return read(c, ids);
  };
  return scan_blocks<Acc>(search, first, work, merge, in_state,
                          [&] { return too_many.load() || (answered && answered->load()); });
}

std::optional<Result<std::vector<SearchFacet>>> text_scan_facets(const SearchScope& search, db::Reader& first,
                                                                 std::string_view text) {
  using Out = Result<std::vector<SearchFacet>>;
  if (!text_scan_fits(text)) return std::nullopt;
  const std::string needle = db::like_text(text);
  // Every photo with the text, hidden ones too; the join with sources takes only integer ids.
  BlockFilter filter;
  filter.need(db::TextFlag::source_integer);
  // Per source, per set name (COALESCE(set_name, '')).
  using Groups = std::map<std::int64_t, std::map<std::string, std::int64_t, std::less<>>>;
  Groups total;
  struct Acc {
    Groups groups;
    // The group of the last match: neighbouring photos mostly share their set.
    std::int64_t last_source = 0;
    std::pair<const std::string, std::int64_t>* last = nullptr;
  };
  auto work = [&](Acc& acc, const std::vector<db::TextRecord>& records) {
    for (const db::TextRecord& r : records) {
      if (!matches(filter, needle, r)) continue;
      if (acc.last && acc.last_source == r.source_id && acc.last->first == r.set) {
        ++acc.last->second;
        continue;
      }
      auto& sets = acc.groups[r.source_id];
      auto it = sets.find(r.set);
      if (it == sets.end()) it = sets.emplace(std::string(r.set), 0).first;
      ++it->second;
      acc.last_source = r.source_id;
      acc.last = &*it;
    }
  };
  // The sources' labels, for the join, from the state the scan reads.
  std::map<std::int64_t, std::string> labels;
  auto s = scan_blocks<Acc>(
      search, first, work,
      [&](Acc& acc) {
        for (auto& [source, sets] : acc.groups)
          for (auto& [set, n] : sets) total[source][set] += n;
      },
      [&](db::Connection& c) { return read_labels(c, labels); });
  if (!s) return std::nullopt;
  if (!*s) return Out(fail(s->error()));
  std::vector<SearchFacet> out;
  for (auto& [source, sets] : total) {
    auto label = labels.find(source);
    if (label == labels.end()) continue;  // the join drops photos of no source
    for (auto& [set, n] : sets) out.push_back({source, label->second, set, n});
  }
  return Out(std::move(out));
}

}  // namespace ardeno::photos::detail
