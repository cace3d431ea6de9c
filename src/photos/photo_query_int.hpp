// The photo list, its count and the matched sets of a search: the statements behind them, built but
// not run (tests read their plans), and the search planner that picks how each is answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/search_text.hpp"
#include "photos/photos.hpp"
#include "photos/sql_builder_int.hpp"

namespace ardeno::photos::detail {

// The trimmed search text of a filter; empty when it has none.
std::string_view search_text(const PhotoFilter& f);

// ---- how the list, the count and the matched sets are answered ------------------------------

// `candidates`: the trigram index narrows the rows to those of `match` (a full-text query over some
// of the text's pieces, as the planner picks them; empty: every piece), then LIKE tests them.
// `blocks`: the count and the matched sets scan the search text on the scan workers. A page of the
// list races its plain statement against the blocks: in the list's order the statement stops after a
// page where many photos meet the conditions, or where an index serves the order and the conditions;
// else the blocks pick the page's photos first, which the statement then reads by `ids`.
// `ids`: the statement reads only the photos whose ids `match` holds, as a JSON array.
// `plain`: every row is tested. All of them answer the same rows.
enum class SearchPath { candidates, blocks, ids, plain };

struct SearchRoute {
  SearchRoute(SearchPath p = SearchPath::plain, std::string m = {}) : path(p), match(std::move(m)) {}
  SearchPath path;
  std::string match;
};

// The planner's choices that tests change to reach every road on a small catalogue.
struct PlannerLimits {
  // Whether a page on the blocks' road races its plain statement (else the blocks alone answer it).
  bool race_plain = true;
  // The most photos the blocks pick for one page: with a date order the first offset + limit in that
  // order, with another order every photo that meets the conditions. Beyond, the plain statement.
  std::int64_t page_ids = 20000;
};
PlannerLimits& planner_limits();

// How the blocks' records are put in a list's order: the date orders by the date they sort by
// (COALESCE(taken_at, file_created), undated last) and then the id, the same way; the other orders
// sort by what the records do not hold.
enum class BlockOrder { none, date_desc, date_asc };
BlockOrder block_order(std::string_view sort);

// The photo list's conditions as the search text's records hold them (db/search_text.hpp): the flags
// a record must have, and the values to compare with its source, set, dates and label, each as the
// plain statement compares them. The statement builder writes it beside each condition of the plain
// statement; a condition the records do not hold leaves it unheld.
struct BlockFilter {
  bool held = true;
  // A condition no index of the photos serves (dates, kind, rating, label, panorama): without text,
  // the blocks are worth reading only then.
  bool narrows = false;
  std::uint32_t must = 0;
  std::optional<std::int64_t> source;
  std::optional<std::string> set;  // a name; no name is the flag set_null
  // The dates and the label as given; SQLite's DATE() and LOWER() read them in resolve().
  std::optional<std::string> date_from, date_to, label;
  bool nothing = false;  // a date DATE() cannot read: the statement's comparison holds for no photo

  void need(db::TextFlag f) { must |= db::text_bit(f); }
  // Reads the dates and the label as the plain statement's DATE(?) and LOWER(?) do; false when SQLite
  // could not.
  bool resolve(db::Connection& c);
  bool takes(const db::TextRecord& r) const;
};

// The block filter of a photo list's conditions, from the statement builder that writes them.
BlockFilter block_filter(const PhotoFilter& f);

SqlBuilder build_photo_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit, std::int64_t offset,
                            const SearchRoute& route = {});
SqlBuilder build_photo_count(const PhotoFilter& filter, const SearchRoute& route = {});

// Adds the search condition for a trimmed, non-empty text: the candidate filter when the route takes
// it and the text is long enough, then the LIKE test on file name and IPTC text; `qualified` names
// the columns as those of `photos p`.
void add_search(SqlBuilder& b, std::string_view text, const SearchRoute& route, bool qualified = false);

// ---- searches that keep up with typing --------------------------------------------------------

// One running search's stop flag, shared with whoever supersedes it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

enum class SearchKind { list, count, facets };

// One search from its start to its answer. Begun, it stops the search of its kind still running and
// takes its place, so that one's statements fail soon and it answers kSearchSuperseded; it stops the
// running searches of the other kinds too when they look for another text: they belong to an earlier
// keystroke, whose answers nobody waits for, while the list, count and matched sets of one keystroke
// share their text. At its end it leaves its place, unless a newer one has taken it. A read that is no
// search (no text, a later page) stops nothing and is never stopped.
class SearchScope {
 public:
  SearchScope(SearchKind kind, bool is_search, std::string_view text = {});
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;
  ~SearchScope();

  // A reader bound to this search's stop; without `wait`, none when every reader is lent out.
  Result<db::Reader> read(bool wait = true) const;
  bool stopped() const { return flag_ && flag_->load(); }
  // What a step of this search that failed answers: its error, or kSearchSuperseded once a newer
  // search stopped it, whatever failed then.
  std::string error(std::string e) const;
  // The stop flag; none for a read that is no search.
  const StopFlag& flag() const { return flag_; }

 private:
  SearchKind kind_;
  StopFlag flag_;
};

// How `f` is answered, decided once for the list, the count and the matched sets: trigram candidates
// when its text's candidates are few, else the search text's blocks when they hold every condition of
// `f` and its text (without text: when a condition narrows), else the plain statement.
SearchRoute route_search(const SearchScope& search, db::Reader& reader, const PhotoFilter& f);

// Whether the search text may answer this trimmed, non-empty text exactly as LIKE does: no NUL
// (where LIKE stops reading its pattern), a pattern within LIKE's length limit, and no character
// that SQLite reads beyond U+10FFFF (from bytes that are not UTF-8).
bool text_scan_fits(std::string_view text);

// The count of `f` by scanning the search text block by block on the scan workers; none when the
// blocks do not hold its conditions or text, or cannot serve (the plain statement then answers).
// `first` is the search's reader.
std::optional<Result<std::int64_t>> text_scan_count(const SearchScope& search, db::Reader& first, const PhotoFilter& f);

// The photos that may be on a page of `f` by the same scan: with a date order the first `want` photos
// in that order, else every photo that meets `f` while they are at most PlannerLimits::page_ids; then,
// in the scan's state, `read` on `first` with their ids. None when the blocks cannot serve, without a
// date order more photos meet `f`, or *answered became true meanwhile (the page was found another way).
std::optional<Status> text_scan_page(
    const SearchScope& search, db::Reader& first, const PhotoFilter& f, BlockOrder order, std::int64_t want,
    const std::function<Status(db::Connection&, const std::vector<std::int64_t>&)>& read,
    const std::atomic<bool>* answered = nullptr);

// The matched sets of a trimmed text by the same scan, unordered: per source (with its label, read in
// the same state) and set name (COALESCE(set_name, '')), how many photos contain the text; none when
// the search text cannot serve.
std::optional<Result<std::vector<SearchFacet>>> text_scan_facets(const SearchScope& search, db::Reader& first,
                                                                 std::string_view text);

}  // namespace ardeno::photos::detail
