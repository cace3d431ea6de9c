// Searches that keep up with typing: newer searches stop older ones, the candidate probe, and the
// scan of the lower-cased search text, block by block on several readers at once.
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "db/search_text.hpp"
#include "photos/photo_query_int.hpp"

namespace ardeno::photos::detail {

namespace {

std::mutex g_searches_mutex;
StopFlag g_searches[3];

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
bool contains(std::string_view value, std::string_view needle) {
  const void* at = memmem(value.data(), value.size(), needle.data(), needle.size());
  return at && !memchr(value.data(), 0, static_cast<std::size_t>(static_cast<const char*>(at) - value.data()));
}

// Runs `work(acc, records)` for the records of every block of the search text, on the caller's
// reader and as many more as are idle (up to one per core), and merges what each reader gathered
// with `merge`. Stops at the first error or when *stop is set. None when the blocks cannot be
// listed (the plain statement then answers, or reports what stopped it).
template <class Acc, class Work, class Merge>
std::optional<Status> scan_blocks(db::Reader& first, const std::atomic<bool>* stop, Work work, Merge merge) {
  auto listed = db::text_blocks(*first);
  if (!listed) return std::nullopt;
  const std::vector<std::int64_t>& blocks = *listed;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false}, stale{false};
  std::mutex merge_mutex;
  std::optional<std::string> error;
  auto run = [&](db::Reader& r) {
    Acc acc{};
    db::TextBlockReader reader(*r);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= blocks.size() || failed.load() || (stop && stop->load())) break;
      auto records = reader.read(blocks[i]);
      if (!records) {
        std::lock_guard lock(merge_mutex);
        if (!error) error = records.error();
        failed = true;
        break;
      }
      work(acc, **records);
    }
    if (reader.met_stale()) stale = true;
    std::lock_guard lock(merge_mutex);
    merge(acc);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers_wanted = std::min<std::size_t>(std::min(cores, 8u) - 1, blocks.size() / 2);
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
  // Blocks changed since they were built: rebuild them, so the next search reads fewer photo rows.
  if (stale) db::refresh_search_text_in_background();
  if (stop && stop->load()) return fail(std::string(kSearchSuperseded));
  if (error) return fail(*error);
  return Status{};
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
  if (!simple_filter(f) || !text_scan_fits(text)) return std::nullopt;
  // The plain statement's conditions on the values as it compares them: `source_id = ?` holds only
  // for an integer, `set_name = ?` only for a text, `hidden = 0` and `hidden = 1` only for those.
  const std::optional<std::string_view> set =
      f.set_name ? std::optional<std::string_view>(*f.set_name) : std::nullopt;
  const int hidden = f.hidden == "only" ? 1 : f.hidden == "include" ? -1 : 0;
  auto wanted = [&](const db::TextRecord& r) {
    if (f.source_id && (!r.source_is_integer || r.source_id != *f.source_id)) return false;
    if (set && (set->empty() ? !r.set_is_null : !r.set_is_text || r.set != *set)) return false;
    return hidden < 0 || r.hidden == hidden;
  };
  const std::string needle = ascii_lower(text);
  std::int64_t total = 0;
  struct Acc {
    std::int64_t n = 0;
  };
  auto work = [&](Acc& acc, const std::vector<db::TextRecord>& records) {
    for (const db::TextRecord& r : records)
      if (wanted(r) && (contains(r.name, needle) || contains(r.iptc, needle))) ++acc.n;
  };
  auto s = scan_blocks<Acc>(first, stop, work, [&](Acc& acc) { total += acc.n; });
  if (!s) return std::nullopt;
  if (!*s) return Result<std::int64_t>(fail(stopped_or(stop, s->error())));
  return Result<std::int64_t>(total);
}

std::optional<Result<FacetCounts>> text_scan_facets(db::Reader& first, std::string_view text,
                                                    const std::atomic<bool>* stop) {
  if (!text_scan_fits(text)) return std::nullopt;
  const std::string needle = ascii_lower(text);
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
      // The join with sources takes only integer ids.
      if (!r.source_is_integer || !(contains(r.name, needle) || contains(r.iptc, needle))) continue;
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
  auto s = scan_blocks<Acc>(first, stop, work, [&](Acc& acc) {
    for (auto& [source, sets] : acc.groups)
      for (auto& [set, n] : sets) total[source][set] += n;
  });
  if (!s) return std::nullopt;
  if (!*s) return Result<FacetCounts>(fail(stopped_or(stop, s->error())));
  FacetCounts out;
  for (auto& [source, sets] : total)
    for (auto& [set, n] : sets) out.emplace_back(source, set, n);
  return Result<FacetCounts>(std::move(out));
}

}  // namespace ardeno::photos::detail
