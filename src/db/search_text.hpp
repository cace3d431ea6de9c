// The search text: each photo's file name and IPTC text lower-cased as LIKE folds case (ASCII letters
// only), with what the photo list's other conditions (all but the collection) read, kept in blocks
// of consecutive ids, one row per block. A search that matches most photos reads a few thousand rows
// instead of a million.
//
// Triggers mark a block stale whenever a photo in it changes; a stale block is read from the photo
// rows themselves, so a search never waits for the blocks and never answers from an old one. Stale
// blocks are rebuilt a few at a time under the catalogue lock (refresh_search_text).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace ardeno::db {

// Block b holds the photos with ids b * kTextBlockIds ... b * kTextBlockIds + kTextBlockIds - 1.
inline constexpr int kTextBlockShift = 8;
inline constexpr std::int64_t kTextBlockIds = std::int64_t{1} << kTextBlockShift;

// What a photo's record says of the conditions of the photo list, each as SQL answers it for that
// photo (NULL counts as false), so a filter is a mask of bits that must all be set.
enum TextFlags : std::uint32_t {
  kTextHidden0 = 1 << 0,        // hidden = 0
  kTextHidden1 = 1 << 1,        // hidden = 1
  kTextVideo0 = 1 << 2,         // is_video = 0
  kTextVideo1 = 1 << 3,         // is_video = 1
  kText360No = 1 << 4,          // is_360 = 0
  kText360Yes = 1 << 5,         // is_360 = 1
  kTextNoLabel = 1 << 6,        // color_label IS NULL OR color_label = ''
  kTextRating1 = 1 << 7,        // rating >= 1; the next four bits rating >= 2 ... rating >= 5
  kTextSourceInteger = 1 << 12, // only then can `source_id = ?` or the join with sources hold
  kTextSetNull = 1 << 13,       // set_name IS NULL
  kTextSetText = 1 << 14,       // `set_name = ?` with a text compares only a text
  kTextDateNull = 1 << 15,      // DATE(COALESCE(taken_at, imported_at)) IS NULL
  kTextLabelNull = 1 << 16,     // LOWER(color_label) IS NULL
};
inline constexpr int kTextRatings = 5;

// One photo as the search sees it. The views point into the block they were read from.
struct TextRecord {
  std::uint32_t flags = 0;
  std::int64_t source_id = 0;
  std::string_view set;    // as stored
  std::string_view name;   // as LIKE reads it (like_text); a BLOB, which LIKE never matches, as nothing
  std::string_view iptc;
  std::string_view date;   // DATE(COALESCE(taken_at, imported_at))
  std::string_view label;  // LOWER(color_label)
};

// A text as LIKE compares it: read character by character as SQLite reads UTF-8 (a lead byte takes
// every continuation byte after it, an overlong form reads as its value, a lone continuation byte as
// itself, a surrogate, U+FFFE, U+FFFF or a form of an ASCII letter as U+FFFD), written back as UTF-8
// with ASCII letters lower-cased and each character above U+10FFFF as the byte FF. A text LIKE
// '%needle%' ESCAPE '\' matches is then one whose form holds the needle's form before its first NUL,
// for a needle without NUL and without FF in its form: both are then sequences of whole characters,
// so bytes can only match where characters do. Valid UTF-8 without U+FFFE and U+FFFF keeps its bytes.
std::string like_text(std::string_view text);

// Reads blocks of the search text on one connection; stale, missing or unreadable blocks are read
// from the photo rows. The records of one block are valid until the next read.
class TextBlockReader {
 public:
  explicit TextBlockReader(Connection& c) : c_(&c) {}
  Result<const std::vector<TextRecord>*> read(std::int64_t block);
  // Whether any block read so far came from the photo rows.
  bool met_stale() const { return met_stale_; }

 private:
  Connection* c_;
  std::optional<Stmt> body_, rows_;
  std::string own_;
  std::vector<TextRecord> records_;
  bool met_stale_ = false;
};

// Every block that holds photos or is marked stale, in order.
Result<std::vector<std::int64_t>> text_blocks(Connection& c);

// ---- the scan of every block ------------------------------------------------------------------

// How many threads scan the search text: one per core, at most 8. Each keeps a reader of its own, so
// what its map of the catalogue file has read stays read, and reads mostly the same share of the
// blocks each time.
std::size_t text_scan_workers();

// What a scan that was stopped answers.
inline constexpr std::string_view kScanStopped = "interrupted";

// Work on the records of one block, on worker `worker` (0 ... text_scan_workers() - 1).
using TextScanWork = std::function<void(std::size_t worker, const std::vector<TextRecord>& records)>;

// Runs `work` for every block of the search text on the scan workers, and `in_state` on `first`, all
// reading one committed state of the catalogue, however many transactions other connections commit
// meanwhile. One scan runs at a time; the others wait their turn. Once *stop is set the scan stops
// between blocks (or leaves the queue) and fails, as on the first error. None when no common state was
// found in a few tries, or the blocks cannot be listed: the plain statement then answers. `first` is
// the caller's reader (bound to `stop`), outside a transaction, and is left outside one.
std::optional<Status> scan_text_blocks(Reader& first, const std::atomic<bool>* stop, const TextScanWork& work,
                                       const std::function<Status(Connection&)>& in_state = {});

// Rebuilds up to `blocks` stale blocks in one transaction; true when none is left stale.
Result<bool> refresh_search_text(Connection& c, std::int64_t blocks);

// Marks every block stale when the first one was written in another format (by another version),
// so they are rebuilt after start-up.
Status mark_other_formats_stale(Connection& c);

namespace detail {
// False for a body this version did not write whole (it is then read from the photo rows).
bool decode_text_block(std::string_view body, std::vector<TextRecord>& out);
}  // namespace detail

}  // namespace ardeno::db
