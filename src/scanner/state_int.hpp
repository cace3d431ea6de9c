// The state one scan shares with its per-file jobs. Private to the scanner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "scanner/intake_int.hpp"
#include "scanner/scanner.hpp"

namespace ardeno::scanner {

// The whole originals the workers hold in memory at once, as one byte budget over all of them, so the
// scan's memory follows the budget, not the number of threads or the sizes of the files. Buffers
// come back to a pool and are handed out again; pooled buffers count against the budget too.
class OriginalsBudget {
 public:
  explicit OriginalsBudget(std::uint64_t bytes) : limit_(bytes) {}

  // A buffer with room for `bytes`, held until it is given back; `beside` is what the holder's work
  // keeps beside it (a picture decoded whole), charged to the budget but not allocated here. Waits
  // while that would pass the budget; a file larger than the whole budget gets its buffer when no
  // other buffer is out.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), buf_(std::move(o.buf_)), charge_(o.charge_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->give_back(std::move(buf_), charge_);
    }
    std::string& buffer() { return buf_; }

   private:
    friend class OriginalsBudget;
    OriginalsBudget* owner_ = nullptr;
    std::string buf_;
    std::uint64_t charge_ = 0;
  };
  Lease take(std::uint64_t bytes, std::uint64_t beside = 0);

 private:
  void give_back(std::string buf, std::uint64_t charge);

  std::mutex mu_;
  std::condition_variable freed_;
  const std::uint64_t limit_;
  std::uint64_t out_ = 0;   // charged to buffers handed out
  std::uint64_t kept_ = 0;  // capacity of the pooled buffers
  std::vector<std::string> pool_;
};

// What a whole read asks for beyond the file's size: the read that finds its end.
inline constexpr std::uint64_t kReadSlack = 65537;

// Renders the thumbnail of a PNG or WebP from its whole file, read into a buffer of the budget that
// is charged with what the decode holds beside it too: thumbnails made outside the per-file
// analysis, and of files too large to read once, hold no more than the scan's budget either. A
// JPEG is streamed from its file, and waits on the budget only for a progressive one's coefficients.
Result<detail::Size> budgeted_image_thumbnail(OriginalsBudget& budget, const std::filesystem::path& src,
                                              const std::filesystem::path& thumb);

// Makes the thumbnail of a row that has none, when its original is there to make it from; an image
// is decoded within the budget.
void pending_thumb_job(const std::filesystem::path& root, const PendingThumb& row, OriginalsBudget& budget);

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
  // What the catalogue stored of each known file: its modification text and its size. A file
  // counts as unchanged only when both still hold; a same-second edit changes the size alone.
  struct KnownFile {
    std::optional<std::string> mtime;
    std::optional<std::uint64_t> size;
  };
  std::unordered_map<std::string, KnownFile> known_files;
  std::unordered_map<std::string, std::int64_t> iptc_missing;
  std::unordered_set<std::string> catalogue_hashes;
  std::unordered_map<std::string, Duplicate> known_duplicates;

  OriginalsBudget* originals = nullptr;

  std::mutex seen_mu;
  std::unordered_set<std::string> seen_hashes;

  bool cancelled() const { return cancel->load(std::memory_order_relaxed); }
  ScanSummary summary() const {
    return {source_id, total_candidates, scanned.load(), added.load(), duplicates.load(), already_in.load(), errors.load()};
  }
};

// The path below root as "/"-joined bytes, or the whole path when root is not a leading part of it.
// Not always UTF-8: utf8_lossy gives the text to store and show.
std::string relative_bytes(const std::filesystem::path& root, std::string_view p);

// Counts a file that needs no reading: a known photo or a remembered duplicate whose file is as the
// catalogue last saw it (one stat). False when the file needs process_scan_candidate. Takes the path's
// text: a rescan asks this of every file, and a path object would take each one apart.
bool skip_unchanged(ScanState& st, const std::string& candidate);
ScanOutcome process_scan_candidate(ScanState& st, const std::filesystem::path& candidate);

}  // namespace ardeno::scanner
