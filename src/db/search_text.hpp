// The search text: each photo's file name and IPTC text lower-cased as LIKE folds case (ASCII letters
// only), with what the photo list's other conditions (all but the collection) read, kept in blocks
// of consecutive ids, one row per block. A search that matches most photos reads a few thousand rows
// instead of a million.
//
// Triggers mark a block stale whenever a photo in it changes; a stale block is read from the photo
// rows themselves, so a search never waits for the blocks and never answers from an old one. Stale
// blocks are rebuilt a few at a time under the catalogue lock (refresh_search_text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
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
  std::string_view name;   // lower-cased; bytes after a NUL kept, as lower() keeps them
  std::string_view iptc;
  std::string_view date;   // DATE(COALESCE(taken_at, imported_at))
  std::string_view label;  // LOWER(color_label)
};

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
