// The search text: each photo's file name and IPTC text in the form LIKE compares them (like_text),
// with what the photo list's other conditions (all but the collection) read, its id and the date the
// date orders sort by, kept in blocks of consecutive ids, one row per block. A count, or a first page
// of photos few of which meet the list's conditions, reads a few thousand rows instead of a million.
//
// Triggers mark a block stale whenever a photo in it changes; a stale block is read from the photo
// rows themselves, so a search never waits for the blocks and never answers from an old one. Stale
// blocks are rebuilt a few at a time under the catalogue lock (search_text.cpp, with the tables'
// statements); the scan of every block on the scan workers is in text_scan.cpp.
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

// ---- what a record says of the photo list's conditions ----------------------------------------

// The conditions a record answers with one bit each (1 << flag), in the order of kTextConditions.
enum class TextFlag : std::uint8_t {
  hidden0, hidden1, video0, video1, no360, yes360, no_label,
  rating1, rating2, rating3, rating4, rating5,
  source_integer, set_null, set_text, date_null, label_null,
};

struct TextCondition {
  TextFlag flag;
  std::string_view sql;  // as the photo list writes it; NULL counts as false
};

// Each flag's condition in SQL, the one place it is written: a block computes its records' bits from
// this table, a change of any column it reads marks a block stale, and the photo list writes these
// conditions from here, so the block scan tests what the plain statement tests. Blocks hold the bits,
// so a change of the table is a new format of block (kTextFormat in search_text.cpp).
inline constexpr TextCondition kTextConditions[] = {
    {TextFlag::hidden0, "hidden = 0"},
    {TextFlag::hidden1, "hidden = 1"},
    {TextFlag::video0, "is_video = 0"},
    {TextFlag::video1, "is_video = 1"},
    {TextFlag::no360, "is_360 = 0"},
    {TextFlag::yes360, "is_360 = 1"},
    {TextFlag::no_label, "(color_label IS NULL OR color_label = '')"},
    {TextFlag::rating1, "rating >= 1"},
    {TextFlag::rating2, "rating >= 2"},
    {TextFlag::rating3, "rating >= 3"},
    {TextFlag::rating4, "rating >= 4"},
    {TextFlag::rating5, "rating >= 5"},
    // Whether the list's comparisons with a record's values can hold: `source_id = ?` and the join
    // with sources take only an integer, `set_name = ?` with a text compares only a text, and a date
    // or label that is NULL equals nothing.
    {TextFlag::source_integer, "typeof(source_id) = 'integer'"},
    {TextFlag::set_null, "set_name IS NULL"},
    {TextFlag::set_text, "typeof(set_name) = 'text'"},
    {TextFlag::date_null, "DATE(COALESCE(taken_at, imported_at)) IS NULL"},
    {TextFlag::label_null, "LOWER(color_label) IS NULL"},
};

constexpr std::uint32_t text_bit(TextFlag f) { return std::uint32_t{1} << static_cast<unsigned>(f); }
constexpr std::string_view text_condition(TextFlag f) { return kTextConditions[static_cast<std::size_t>(f)].sql; }

// `rating >= n` has a flag for 1 <= n <= kTextRatings.
inline constexpr int kTextRatings = 5;
constexpr TextFlag text_rating_flag(int n) {
  return static_cast<TextFlag>(static_cast<int>(TextFlag::rating1) + n - 1);
}

namespace detail {
consteval bool conditions_in_flag_order() {
  for (std::size_t i = 0; i < std::size(kTextConditions); ++i)
    if (static_cast<std::size_t>(kTextConditions[i].flag) != i) return false;
  for (int n = 1; n <= kTextRatings; ++n) {
    const std::string_view sql = text_condition(text_rating_flag(n));
    if (sql.size() != 11 || sql.substr(0, 10) != "rating >= " || sql[10] != '0' + n) return false;
  }
  return std::size(kTextConditions) <= 32;
}
static_assert(conditions_in_flag_order(), "row i of kTextConditions is flag i, and the ratings' rows are in order");
}  // namespace detail

// A value as SQLite holds it: its storage class (SQLITE_INTEGER ... SQLITE_NULL) and the part of it
// that class uses.
struct SqlValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // of a TEXT or a BLOB
};

// How SQLite's ORDER BY puts two values under the BINARY collation: below 0 when `a` comes first, 0
// when they tie. NULL first, then numbers by value (an integer and a real too), then texts, then BLOBs,
// each of the last two by their bytes, a shorter one first when it is the other's beginning.
int compare_sql_values(const SqlValue& a, const SqlValue& b);

// One photo as the search sees it. The views point into the block they were read from.
struct TextRecord {
  std::uint32_t flags = 0;
  std::int64_t id = 0;
  std::int64_t source_id = 0;
  SqlValue when;           // COALESCE(taken_at, file_created), by which the date orders sort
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

// ---- the scan of every block (text_scan.cpp) ---------------------------------------------------

// How many threads scan the search text: one per core, at most 8. Each keeps a reader of its own, so
// what its map of the catalogue file has read stays read, and reads mostly the same share of the
// blocks each time.
std::size_t text_scan_workers();

// What a scan that was stopped answers.
inline constexpr std::string_view kScanStopped = "interrupted";

// Work on the records of one block, on worker `worker` (0 ... text_scan_workers() - 1).
using TextScanWork = std::function<void(std::size_t worker, const std::vector<TextRecord>& records)>;

// Runs `work` for every block of the search text on the scan workers, then `in_state` on `first` once
// every block is done, all reading one committed state of the catalogue, however many transactions
// other connections commit meanwhile: `in_state` may read rows the scan picked. One pass over the
// blocks runs at a time; the scans that wait for it meanwhile share the next, each block read once
// for all of them. Once *stop is set the scan takes no further block (or leaves the queue) and fails,
// as on the first error; `in_state`'s failure is the scan's. None when no common state was found in a
// few tries, the blocks cannot be listed, or they hold more photos than `photos` has
// (repair_derived_in_background() is then called): the plain statement then answers, and `in_state`
// does not run. Once `enough` answers true (the caller has its answer another way, or `work` has seen
// that the blocks will not give it), the scan takes no further block or leaves the queue, and answers
// none as well. `first` is the caller's reader (bound to `stop`), outside a transaction, and is left
// outside one.
std::optional<Status> scan_text_blocks(Reader& first, const std::atomic<bool>* stop, const TextScanWork& work,
                                       const std::function<Status(Connection&)>& in_state = {},
                                       const std::function<bool()>& enough = {});

namespace detail {
// How many scans wait for the next pass (for tests).
std::size_t scans_waiting();

// False for a body this version did not write whole (it is then read from the photo rows). `block`
// is the block's number, from which the records' ids are read.
bool decode_text_block(std::int64_t block, std::string_view body, std::vector<TextRecord>& out);
}  // namespace detail

}  // namespace ardeno::db
