// The answers of the long-running commands. Each serialises to one JSON object with its keys in
// the declared order, every key present and none null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardeno {

using ojson = nlohmann::ordered_json;

struct ScanSummary {
  std::int64_t source_id = 0;
  std::uint64_t total_candidates = 0;
  std::uint64_t scanned = 0;
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t already_in = 0;
  std::uint64_t errors = 0;
};

struct ExportResult {
  std::uint64_t copied = 0;
  std::uint64_t failed = 0;
};

struct IngestResult {
  std::uint64_t copied = 0;
  std::uint64_t failed = 0;
  std::string dest;
  bool cancelled = false;
  std::vector<std::string> paths;
};

struct CaptionApplyResult {
  std::uint64_t written = 0;
  std::uint64_t indexed_only = 0;
  std::uint64_t failed = 0;
};

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string version;
  std::string body;
};

struct SiteBuildResult {
  std::string staging_dir;
  std::uint64_t galleries = 0;
  std::uint64_t images = 0;
  std::uint64_t skipped = 0;
};

struct SitePublishResult {
  std::string backed_up_to;
  std::uint64_t uploaded = 0;
};

ojson to_json(const ScanSummary& r);
ojson to_json(const ExportResult& r);
ojson to_json(const IngestResult& r);
ojson to_json(const CaptionApplyResult& r);
ojson to_json(const UpdateInfo& r);
ojson to_json(const SiteBuildResult& r);
ojson to_json(const SitePublishResult& r);

// Compact JSON text (no white space between tokens, UTF-8 kept as is).
template <class R>
std::string to_json_text(const R& r) {
  return to_json(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ardeno
