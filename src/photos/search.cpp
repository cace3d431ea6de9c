// Searches that keep up with typing: newer searches stop older ones, the candidate probe, and the
// scan of the search text, block by block on the scan workers, all reading one committed state.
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

std::mutex g_searches_mutex;
StopFlag g_searches[3];

// LIKE refuses longer patterns (SQLite's default limit); the plain statement keeps that answer.
constexpr std::size_t kLikePatternLimit = 50000;

// The photo list's conditions as the search text holds them: the bits a record must have, and the
// values to compare with its source, set, date and label, each as the plain statement compares them.
struct BlockFilter {
  std::uint32_t must = 0;
  std::optional<std::int64_t> source;
  std::optional<std::string> set;
  std::optional<std::string> date_from, date_to, label;
  bool nothing = false;  // a date DATE() cannot read: the statement's comparison holds for no photo

  bool takes(const db::TextRecord& r) const {
    if ((r.flags & must) != must) return false;
    if (source && (!(r.flags & db::kTextSourceInteger) || r.source_id != *source)) return false;
    if (set && (set->empty() ? !(r.flags & db::kTextSetNull) : !(r.flags & db::kTextSetText) || r.set != *set))
      return false;
    if ((date_from || date_to) && (r.flags & db::kTextDateNull)) return false;
    if ((date_from && r.date < *date_from) || (date_to && r.date > *date_to)) return false;
    return !label || (!(r.flags & db::kTextLabelNull) && r.label == *label);
  }
};

// The filter for the search text, or none for a condition it does not hold (a collection, a rating
// above the ones it records) or when SQLite could not read the values. Dates and the label go through
// SQLite's own DATE() and LOWER().
std::optional<BlockFilter> block_filter(db::Connection& c, const PhotoFilter& f) {
  if (f.collection_id || (f.min_rating && *f.min_rating > db::kTextRatings)) return std::nullopt;
  BlockFilter out;
  out.source = f.source_id;
  out.set = f.set_name;
  if (f.min_rating && *f.min_rating > 0) out.must |= db::kTextRating1 << (*f.min_rating - 1);
  if (f.file_type == "video") out.must |= db::kTextVideo1;
  if (f.file_type == "image") out.must |= db::kTextVideo0;
  if (f.has_360 == "no") out.must |= db::kText360No;
  if (f.has_360 == "yes") out.must |= db::kText360Yes;
  if (f.hidden == "only") out.must |= db::kTextHidden1;
  else if (f.hidden != "include") out.must |= db::kTextHidden0;
  auto blank = [](const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); };
  std::string_view label;
  if (f.color_label) label = trim_unicode(*f.color_label);
  if (iequals_ascii(label, "none")) out.must |= db::kTextNoLabel;
  const bool by_label = !label.empty() && !iequals_ascii(label, "none");
  if (blank(f.date_from) && blank(f.date_to) && !by_label) return out;
  auto st = c.prepare("SELECT DATE(?1), DATE(?2), LOWER(?3)");
  if (!st) return std::nullopt;
  st->bind(1, f.date_from).bind(2, f.date_to).bind(3, std::string(label));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  for (auto [column, given, value] : {std::tuple{0, &f.date_from, &out.date_from}, {1, &f.date_to, &out.date_to}}) {
    if (blank(*given)) continue;
    if (st->is_null(column)) out.nothing = true;
    *value = st->text(column);
  }
  if (by_label) out.label = st->text(2);
  return out;
}

// LIKE reads a value only up to its first NUL, so a match counts only before one (the needle holds
// none); the NUL is looked for only in front of a match, so most values are read once. Both are in
// the form db::like_text() gives them.
bool contains(std::string_view value, std::string_view needle) {
  const void* at = memmem(value.data(), value.size(), needle.data(), needle.size());
  return at && !memchr(value.data(), 0, static_cast<std::size_t>(static_cast<const char*>(at) - value.data()));
}

// Runs `work(acc, records)` for the records of every block of the search text on the scan workers,
// each into an accumulator of its own, all reading one committed state, and merges the accumulators
// with `merge`; `in_state` runs on `first` in that state. None when the search text cannot serve
// (the plain statement then answers, or reports what stopped it).
template <class Acc, class Work, class Merge>
std::optional<Status> scan_blocks(db::Reader& first, const std::atomic<bool>* stop, Work work, Merge merge,
                                  const std::function<Status(db::Connection&)>& in_state = {}) {
  // Each on a cache line of its own: workers that add to neighbouring counters would otherwise take
  // the line from each other at every match.
  struct alignas(64) Own {
    Acc acc{};
  };
  std::vector<Own> accs(db::text_scan_workers());
  auto s = db::scan_text_blocks(
      first, stop,
      [&](std::size_t worker, const std::vector<db::TextRecord>& records) { work(accs[worker].acc, records); },
      in_state);
  if (s && *s)
    for (Own& own : accs) merge(own.acc);
  return s;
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
  std::vector<std::string> rare;
  for (const std::string& piece : pieces) {
    // A newer search stops this one between probes too, not only inside SQLite's steps.
    if (stopped()) return std::nullopt;
    if (few(piece)) rare.push_back(piece);
  }
  if (stopped()) return std::nullopt;
  if (!rare.empty()) return all_pieces(rare);
  // Every piece is common, and only all of them together may be rare.
  if (!pieces.empty() && few(all_pieces(pieces))) return all_pieces(pieces);
  return std::nullopt;
}

bool text_scan_fits(std::string_view text) {
  return text.find('\0') == std::string_view::npos && like_contains_pattern(text).size() <= kLikePatternLimit &&
         db::like_text(text).find('\xFF') == std::string::npos;
}

std::optional<Result<std::int64_t>> text_scan_count(db::Reader& first, const PhotoFilter& f, std::string_view text,
                                                     const std::atomic<bool>* stop) {
  if (!text_scan_fits(text)) return std::nullopt;
  const auto filter = block_filter(*first, f);
  if (!filter) return std::nullopt;
  if (filter->nothing) return Result<std::int64_t>(0);
  const std::string needle = db::like_text(text);
  std::int64_t total = 0;
  struct Acc {
    std::int64_t n = 0;
  };
  auto work = [&](Acc& acc, const std::vector<db::TextRecord>& records) {
    for (const db::TextRecord& r : records)
      if (filter->takes(r) && (contains(r.name, needle) || contains(r.iptc, needle))) ++acc.n;
  };
  auto s = scan_blocks<Acc>(first, stop, work, [&](Acc& acc) { total += acc.n; });
  if (!s) return std::nullopt;
  if (!*s) return Result<std::int64_t>(fail(stopped_or(stop, s->error())));
  return Result<std::int64_t>(total);
}

std::optional<Result<std::vector<SearchFacet>>> text_scan_facets(db::Reader& first, std::string_view text,
                                                                 const std::atomic<bool>* stop) {
  using Out = Result<std::vector<SearchFacet>>;
  if (!text_scan_fits(text)) return std::nullopt;
  const std::string needle = db::like_text(text);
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
      if (!(r.flags & db::kTextSourceInteger) || !(contains(r.name, needle) || contains(r.iptc, needle))) continue;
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
  auto read_labels = [&](db::Connection& c) -> Status {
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
  };
  auto s = scan_blocks<Acc>(
      first, stop, work,
      [&](Acc& acc) {
        for (auto& [source, sets] : acc.groups)
          for (auto& [set, n] : sets) total[source][set] += n;
      },
      read_labels);
  if (!s) return std::nullopt;
  if (!*s) return Out(fail(stopped_or(stop, s->error())));
  std::vector<SearchFacet> out;
  for (auto& [source, sets] : total) {
    auto label = labels.find(source);
    if (label == labels.end()) continue;  // the join drops photos of no source
    for (auto& [set, n] : sets) out.push_back({source, label->second, set, n});
  }
  return Out(std::move(out));
}

}  // namespace ardeno::photos::detail
