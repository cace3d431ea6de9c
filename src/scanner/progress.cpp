/*
 * Turns the scan's counters and set counts into JSON events for the page, and keeps one cancel
 * flag per source. The scan and whoever cancels it share that flag through a map guarded by a
 * mutex, while the scan itself polls the atomic without the lock.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "scanner/scanner.hpp"

namespace ardeno::scanner {

namespace {

// The counters a progress record shares with the summary, under the same keys in the same order.
template <class Counts>
ojson counts_json(const Counts& c) {
  ojson j = ojson::object();
  j["source_id"] = c.source_id;
  j["total_candidates"] = c.total_candidates;
  j["scanned"] = c.scanned;
  j["added"] = c.added;
  j["duplicates"] = c.duplicates;
  j["already_in"] = c.already_in;
  j["errors"] = c.errors;
  return j;
}

}  // namespace

ojson to_json(const ScanProgress& p) {
  ojson j = counts_json(p);
  // The key is present even without a file, as null.
  j["current_file"] = p.current_file ? ojson(*p.current_file) : ojson(nullptr);
  j["phase"] = p.phase;
  return j;
}

ojson to_json(const ScanSetsPreview& p) {
  ojson j = ojson::object();
  j["source_id"] = p.source_id;
  j["sets"] = ojson::array();
  for (const auto& s : p.sets) {
    ojson e = ojson::object();
    e["name"] = s.name;
    e["count"] = s.count;
    j["sets"].push_back(std::move(e));
  }
  return j;
}

namespace {

std::mutex g_flags_mu;
// Built on first use; callers must hold g_flags_mu, which guards the map and not the flags'
// values.
std::map<std::int64_t, CancelFlag>& flags() {
  static std::map<std::int64_t, CancelFlag> m;
  return m;
}

}  // namespace

// Creates the flag on first request and returns the same one afterwards. Entries are never erased,
// so a cancelled flag stays true until run_source_scan resets it.
CancelFlag scan_cancel_flag(std::int64_t source_id) {
  std::lock_guard lock(g_flags_mu);
  auto& slot = flags()[source_id];
  if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
  return slot;
}

// Does nothing for a source that never asked for a flag. Relaxed order is enough, since no other
// data is published through it.
void cancel_scan(std::int64_t source_id) {
  std::lock_guard lock(g_flags_mu);
  if (auto it = flags().find(source_id); it != flags().end()) it->second->store(true, std::memory_order_relaxed);
}

void emit_scan_progress(const EventEmit& emit, std::int64_t source_id, const ScanSummary& s,
                        std::optional<std::string> current_file) {
  ScanProgress p{source_id, s.total_candidates, s.scanned, s.added, s.duplicates, s.already_in, s.errors,
                 std::move(current_file), "processing"};
  emit("scan-progress", to_json(p));
}

void emit_sets_preview(const EventEmit& emit, std::int64_t source_id,
                       const std::vector<std::pair<std::string, std::uint64_t>>& set_counts) {
  ScanSetsPreview p{source_id, {}};
  p.sets.reserve(set_counts.size());
  for (const auto& [name, count] : set_counts) p.sets.push_back({name, count});
  // Largest set first, ties by name: b=2, a=2, c=5 becomes c, a, b. The counts come from an
  // unordered map, so without the tie-break equal sets could swap places between events.
  std::sort(p.sets.begin(), p.sets.end(), [](const SetCount& a, const SetCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  emit("scan-sets-preview", to_json(p));
}

ojson to_json(const ScanSummary& r) { return counts_json(r); }

}  // namespace ardeno::scanner
