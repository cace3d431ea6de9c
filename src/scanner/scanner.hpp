// The source scan: walks a source folder (or takes a list of paths), identifies each media file by
// the SHA-256 of its content, reads its metadata, makes its thumbnail and writes the catalogue in
// chunks of one transaction each, reporting progress by events and stopping on a cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/records.hpp"
#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace ardeno::scanner {

// The command's answer: one JSON object, keys in this order, every key present and none null.
struct ScanSummary {
  std::int64_t source_id = 0;
  std::uint64_t total_candidates = 0;
  std::uint64_t scanned = 0;
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t already_in = 0;
  std::uint64_t errors = 0;
};

ojson to_json(const ScanSummary& r);

// ---- progress records and cancel flags ---------------------------------------------------------

struct ScanProgress {
  std::int64_t source_id = 0;
  std::uint64_t total_candidates = 0, scanned = 0, added = 0, duplicates = 0, already_in = 0, errors = 0;
  std::optional<std::string> current_file;
  std::string phase;  // "walking" or "processing"
};

struct SetCount {
  std::string name;
  std::uint64_t count = 0;
};

struct ScanSetsPreview {
  std::int64_t source_id = 0;
  std::vector<SetCount> sets;
};

ojson to_json(const ScanProgress& p);
ojson to_json(const ScanSetsPreview& p);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The source's flag, created cleared when the source has none yet. Entries live for the process.
CancelFlag scan_cancel_flag(std::int64_t source_id);
// Sets the source's flag when it has one; creates nothing.
void cancel_scan(std::int64_t source_id);

void emit_scan_progress(const EventEmit& emit, std::int64_t source_id, const ScanSummary& s,
                        std::optional<std::string> current_file);
// Sets by count descending, then name ascending in byte order.
void emit_sets_preview(const EventEmit& emit, std::int64_t source_id,
                       const std::vector<std::pair<std::string, std::uint64_t>>& set_counts);

// ---- per-file results and their writing --------------------------------------------------------

struct NewPhoto {
  std::string sha256, relative_path, filename;  // text, U+FFFD for bytes that are not UTF-8
  std::optional<std::string> relative_path_bytes;  // only when relative_path is not the path's own bytes
  std::optional<std::string> set_name;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> mime;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> taken_at, iptc_json;
  bool thumb_ready = false, is_video = false;
  std::int64_t rating = 0;
  std::optional<std::string> color_label;
  std::optional<double> lat, lon;
  bool is_360 = false;
  std::optional<std::string> file_created, file_mtime;
  bool corrupt = false;
};

struct FillIptc {
  std::int64_t id = 0;
  std::string iptc_json;
};
// A file whose content the catalogue already holds under another path. Remembered with its size and
// modification time, so a later scan that finds it unchanged counts it again without reading it.
struct Duplicate {
  std::string path_bytes, sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> file_mtime;
};
struct Skip {};
struct Error {};

using ScanOutcome = std::variant<NewPhoto, FillIptc, Duplicate, Skip, Error>;

// One transaction for a whole chunk; an empty list touches nothing. Answers how many new photos the
// catalogue already held by then (their content came in meanwhile): those rows are not added, and
// each file is remembered as a duplicate.
Result<std::uint64_t> write_scan_batch(std::int64_t source_id, const std::vector<ScanOutcome>& outcomes);

// First folder of a relative path (backslashes read as "/"); none at the source root.
std::optional<std::string> set_name_of(std::string_view relative_path);

struct PendingThumb {
  std::int64_t id = 0;
  std::string sha256, relative_path;  // the path's bytes, which reach the file
  bool is_video = false;
};
Result<PendingThumb> pending_thumb_row(const db::Stmt& row);

// ---- small file facts ---------------------------------------------------------------------------

// True when one read of up to 4096 bytes returned at least one byte and all of them are zero.
bool is_zero_filled(const std::filesystem::path& p);
// Modification and creation (birth) times as UTC "%Y-%m-%d %H:%M:%S"; none when unknown.
std::optional<std::string> file_modified_text(const std::filesystem::path& p);
std::optional<std::string> file_created_text(const std::filesystem::path& p);

// ---- the scan -----------------------------------------------------------------------------------

// Scans one source: the walk of its folder, or exactly the given paths (ingest cataloguing).
Result<ScanSummary> run_source_scan(const EventEmit& emit, std::int64_t source_id,
                                    std::optional<std::uint64_t> io_threads,
                                    const std::optional<std::vector<std::filesystem::path>>& paths = std::nullopt);

// ---- thumbnails made afterwards -----------------------------------------------------------------

Result<bool> rebuild_thumbnail(std::int64_t photo_id);
std::uint64_t rebuild_thumbs_task(const std::vector<std::int64_t>& photo_ids);

}  // namespace ardeno::scanner
