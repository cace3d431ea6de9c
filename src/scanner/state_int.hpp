// The state one scan shares with its per-file jobs. Private to the scanner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "scanner/scanner.hpp"

namespace ardeno::scanner {

struct ScanState {
  const EventEmit* emit = nullptr;
  CancelFlag cancel;
  std::filesystem::path root;
  std::int64_t source_id = 0;
  std::uint64_t total_candidates = 0;

  std::atomic<std::uint64_t> scanned{0}, added{0}, duplicates{0}, already_in{0}, errors{0};

  std::mutex progress_mu;  // only ever tried: a worker never waits to report progress
  std::chrono::steady_clock::time_point last_progress;

  // Keyed by the relative path's bytes, which tell apart names that show alike with U+FFFD.
  std::unordered_set<std::string> known_paths;
  std::unordered_map<std::string, std::optional<std::string>> known_mtimes;
  std::unordered_map<std::string, std::int64_t> iptc_missing;
  std::unordered_set<std::string> catalogue_hashes;

  std::mutex seen_mu;
  std::unordered_set<std::string> seen_hashes;

  bool cancelled() const { return cancel->load(std::memory_order_relaxed); }
  ScanSummary summary() const {
    return {source_id, total_candidates, scanned.load(), added.load(), duplicates.load(), already_in.load(), errors.load()};
  }
};

// The path below root as "/"-joined bytes, or the whole path when root is not a leading part of it.
// Not always UTF-8: utf8_lossy gives the text to store and show.
std::string relative_bytes(const std::filesystem::path& root, const std::filesystem::path& p);

ScanOutcome process_scan_candidate(ScanState& st, const std::filesystem::path& candidate);

}  // namespace ardeno::scanner
