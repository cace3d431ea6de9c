// The statements behind the photo list and its count, built but not run (tests read their plans).
#pragma once

#include <atomic>
#include <memory>
#include <tuple>

#include "db/db.hpp"
#include "photos/photos.hpp"
#include "photos/sql_builder_int.hpp"

namespace ardeno::photos::detail {

// How a text search finds its rows: `candidates` first narrows them through the trigram index
// (when the query is long enough for it), `scan` tests every row. Both answer the same rows. The
// candidates are those of `match` when given (a full-text query over some of the text's pieces, as
// few_candidates() answers it), else those of every piece.
enum class SearchPath { candidates, scan };

SqlBuilder build_photo_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit, std::int64_t offset,
                            SearchPath path = SearchPath::scan, std::string_view match = {});
SqlBuilder build_photo_count(const PhotoFilter& filter, SearchPath path = SearchPath::scan,
                             std::string_view match = {});

// Adds the search condition for a trimmed, non-empty text: the candidate filter when `path` allows
// it and the text is long enough, then the LIKE test on file name and IPTC text; `qualified` names
// the columns as those of `photos p`.
void add_search(SqlBuilder& b, std::string_view text, SearchPath path, bool qualified = false,
                std::string_view match = {});

// ---- searches that keep up with typing ----------------------------------------------------------

// One running search's stop flag, shared with whoever supersedes it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

enum class SearchKind { list, count, facets };

// Stops the running search of this kind, if any, and registers the new one; end_search() drops it
// again unless a newer one has taken its place.
StopFlag begin_search(SearchKind kind);
void end_search(SearchKind kind, const StopFlag& flag);

// Photos a text's trigram candidates may number for the candidate filter to be worth it: beyond
// this a plain scan in the list's own order finds a page sooner, and the search text counts sooner.
inline constexpr std::int64_t kFewCandidates = 20000;

// When the trigram index is complete and some of the text's pieces are each in fewer than
// kFewCandidates photos (a probe that reads at most that many of each), the full-text query over
// those pieces: their candidates are fewer still, and the pieces in most photos, which cost the most
// to read, are left out. None for a text it cannot narrow.
// A newer search stops the probe between pieces (once *stop is set it answers none).
std::optional<std::string> few_candidates(db::Connection& c, std::string_view text,
                                          const std::atomic<bool>* stop = nullptr);

// Whether the search text may answer this trimmed, non-empty text exactly as LIKE does: no NUL
// (where LIKE stops reading its pattern), a pattern within LIKE's length limit, and no character
// that SQLite reads beyond U+10FFFF (from bytes that are not UTF-8).
bool text_scan_fits(std::string_view text);

// The count of a text search under any filter but a collection or a rating above the ones the
// search text records, by scanning the search text block by block on the scan workers; none for
// another filter, or when the search text cannot serve. `first` is the caller's reader, already
// bound to `stop`.
std::optional<Result<std::int64_t>> text_scan_count(db::Reader& first, const PhotoFilter& f, std::string_view text,
                                                     const std::atomic<bool>* stop);

// The matched sets of a text by the same scan, unordered: per source (with its label, read in the
// same state) and set name (COALESCE(set_name, '')), how many photos contain the text; none when the
// search text cannot serve.
std::optional<Result<std::vector<SearchFacet>>> text_scan_facets(db::Reader& first, std::string_view text,
                                                                 const std::atomic<bool>* stop);

}  // namespace ardeno::photos::detail
