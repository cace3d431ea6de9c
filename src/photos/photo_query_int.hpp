// The statements behind the photo list and its count, built but not run (tests read their plans).
#pragma once

#include "photos/photos.hpp"
#include "photos/sql_builder_int.hpp"

namespace ardeno::photos::detail {

// How a text search finds its rows: `candidates` first narrows them through the trigram index
// (when the query is long enough for it), `scan` tests every row. Both answer the same rows.
enum class SearchPath { candidates, scan };

// `candidates` when the catalogue has the trigram index (a SQLite without FTS5 cannot make it).
SearchPath search_path(db::Connection& c);

SqlBuilder build_photo_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit, std::int64_t offset,
                            SearchPath path = SearchPath::scan);
SqlBuilder build_photo_count(const PhotoFilter& filter, SearchPath path = SearchPath::scan);

// Adds the search condition for a trimmed, non-empty text: the candidate filter when `path` allows
// it and the text is long enough, then the LIKE test on file name and IPTC text; `qualified` names
// the columns as those of `photos p`.
void add_search(SqlBuilder& b, std::string_view text, SearchPath path, bool qualified = false);

}  // namespace ardeno::photos::detail
