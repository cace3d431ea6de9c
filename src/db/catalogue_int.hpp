// What the catalogue store's own files share, and no other area sees: the catalogue behind conn()
// (reached by the background threads also while it is closed), the steps every derived table takes
// at start-up, each derived table's part in start-up and in removing a source, and the search
// text's block reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/db.hpp"
#include "db/search_text.hpp"
#include "db/sqlite.hpp"

namespace ardeno::db {

// ---- the catalogue (database.cpp) -------------------------------------------------------------

// The process's catalogue whether or not it is open; conn() stops the program when it is not.
CatalogueDb& the_catalogue();
// Whether init() stored a connection that reset_for_tests() has not closed since.
bool catalogue_open();

// ---- derived tables (schema.cpp) --------------------------------------------------------------

bool table_exists(Connection& c, std::string_view name);
// Runs statements that create a derived table with its triggers and fill it, all or nothing. A
// SQLite without a feature one needs (FTS5 and its trigram tokenizer) leaves the catalogue without
// that table; the searches then take the plain statement.
void create_derived(Connection& c, const std::vector<std::string>& statements);
// Whether a derived table is there with its three triggers (named after it), so it is in step with
// the photos, and has `column` when one is named (one an earlier version made without it). One that
// is not, which another program or version may have left, is dropped with what is left of its
// triggers, to be made again.
bool derived_whole(Connection& c, std::string_view table, std::string_view column = {});
// The text of `sql` with every "ROW." written as `row` and a dot: a trigger's statement for the
// row before a change ("old") or after it ("new").
std::string for_row(std::string_view sql, std::string_view row);

// Each derived table made whole at start-up, or made anew with its triggers (search_index.cpp,
// set_summary.cpp, search_text.cpp).
void prepare_search_index(Connection& c);
void prepare_set_summary(Connection& c);
void prepare_search_text(Connection& c);

// ---- removing a source (photo_rows.cpp) ---------------------------------------------------------

// A derived table's delete trigger, which runs once for every photo deleted, and its work for every
// photo of source ?1 at once, while the photos are still there.
struct DeleteTrigger {
  std::string_view name;
  std::string_view whole_source;
};
extern const DeleteTrigger kSetSummaryDelete;
extern const DeleteTrigger kSearchTextDelete;
// The trigram index's, which skips the photos its fill has not reached yet; and the same for an index
// an earlier version made whole, which has no mark of a fill.
extern const DeleteTrigger kSearchIndexDelete;
extern const std::string_view kSearchIndexDeleteWhole;
// Makes the trigram index anew from the photos left; every photo is then in it, so a fill that was
// still under way is done.
Status remake_search_index(Connection& c);

// ---- the trigram index's fill (search_index.cpp) ----------------------------------------------

// One step of the fill of an existing catalogue's photos into the trigram index, of up to `rows`
// photos in one transaction; true once no photo is left to add (also when there was none).
Result<bool> fill_search_index_step(Connection& c, std::int64_t rows);

// ---- the search text's blocks (search_text.cpp) -----------------------------------------------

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

// Marks every block of the search text stale (every block written and every block that holds a
// photo), to be read from the photo rows until it is rebuilt.
Status mark_every_block_stale(Connection& c);

// ---- the set summary (set_summary.cpp) ----------------------------------------------------------

// Makes the set summary anew from the photos when it does not hold as many photos as they are
// (kSetSummaryWhole).
Status remake_set_summary_if_off(Connection& c);

// ---- the threads behind the window (background.cpp) -------------------------------------------

// Stops the warm-up of the readers and waits for it: the catalogue it reads is about to close.
void stop_warming();

}  // namespace ardeno::db
