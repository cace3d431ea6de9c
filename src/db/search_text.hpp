// The search text: each photo's file name and IPTC text lower-cased as LIKE folds case (ASCII letters
// only), with the columns a search's usual conditions read, kept in blocks of consecutive ids, one
// row per block. A search that matches most photos reads a few thousand rows instead of a million.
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

// One photo as the search sees it. The views point into the block they were read from.
struct TextRecord {
  std::int64_t source_id = 0;
  bool source_is_integer = false;  // only then can `source_id = ?` or the join with sources hold
  int hidden = 2;                  // 0 or 1 as stored; 2 for any other value, which neither filter takes
  bool set_is_null = true;
  bool set_is_text = false;        // `set_name = ?` with a text compares only text
  std::string_view set;            // as stored
  std::string_view name;           // lower-cased; bytes after a NUL kept, as lower() keeps them
  std::string_view iptc;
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

namespace detail {
// The photo columns a block is made of, in the order encode_text_record() reads them.
inline constexpr std::string_view kTextColumns = "source_id, set_name, hidden, filename, iptc_json";
void encode_text_record(std::string& body, sqlite3_stmt* row);
// False for a body this version did not write whole (it is then read from the photo rows).
bool decode_text_block(std::string_view body, std::vector<TextRecord>& out);
}  // namespace detail

}  // namespace ardeno::db
