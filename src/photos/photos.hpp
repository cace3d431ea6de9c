// The photo records of the catalogue and the queries that read them: the filtered, sorted, paged
// photo list and its count, the sets of a source, the search summary, map pins, one photo by id,
// hiding, and the file name and IPTC text for the online send.
//
// Every function that takes no connection reads through a reader of its own (db::conn().read()), or
// writes under the catalogue lock, which it takes itself (the caller must not hold it) and keeps
// until its last row is read. Functions that take a `db::Connection&` run on a
// connection the caller has already locked through `db::conn().lock()`. Errors are the database's own
// message text, unprefixed; a one-row read that finds nothing fails with `db::kNoRows`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace ardeno::photos {

using ojson = nlohmann::ordered_json;

// ---- strict row reading -----------------------------------------------------------------------

// Reads the columns of one result row by the catalogue's strict rules: integers from INTEGER only,
// text from TEXT that is valid UTF-8 only, NULL only where the field is optional, booleans from
// INTEGER (any value but 0 is true), floats from REAL or INTEGER. A mismatch does not throw: the
// reader keeps the first conversion error and answers a default value, so a record is read field by
// field and checked once at the end with `error()`.
class RowReader {
 public:
  explicit RowReader(const db::Stmt& st) : st_(st) {}

  std::int64_t i64(int col);
  std::optional<std::int64_t> opt_i64(int col);
  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  bool boolean(int col);
  double real(int col);

  // The first conversion error of this row, e.g. "column 6 (size_bytes): expected INTEGER, found TEXT".
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool expect(int col, int type, bool nullable);
  const db::Stmt& st_;
  std::optional<std::string> error_;
};

// ---- the photo record -------------------------------------------------------------------------

// One catalogued photo or video: 21 columns of `photos`, in the column order of every statement that
// reads one and the key order of its JSON form.
struct Photo {
  std::int64_t id = 0;
  std::string sha256;
  std::int64_t source_id = 0;
  std::string relative_path;
  std::string filename;
  std::optional<std::string> set_name;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> mime;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> taken_at;
  std::string imported_at;
  std::optional<std::string> iptc_json;  // written to JSON as a string, never parsed
  bool thumb_ready = false;
  bool is_online = false;
  bool is_video = false;
  std::int64_t rating = 0;
  std::optional<std::string> color_label;
  bool is_360 = false;
  bool hidden = false;
  bool corrupt = false;
};

// The 21 columns of a Photo, comma-separated, for statements that read one.
inline constexpr std::string_view kPhotoColumns =
    "id, sha256, source_id, relative_path, filename, set_name, size_bytes, mime, width, height, taken_at, "
    "imported_at, iptc_json, thumb_ready, is_online, is_video, rating, color_label, is_360, hidden, corrupt";

ojson to_json(const Photo& p);

// Maps the current row of a statement that selected kPhotoColumns (in that order) to a Photo.
Result<Photo> read_photo(const db::Stmt& st);

// ---- the photo list ---------------------------------------------------------------------------

// The filter values shared by the photo list and its count. An absent value sets no condition; an
// empty text is a present value (an empty set_name selects the photos at a source's root). The
// conditions are applied in the order of the fields:
//   source_id      photos of this source
//   set_name       "" = set_name IS NULL, else exactly equal (not trimmed)
//   query          trimmed; contained in filename or the raw iptc_json text (LIKE: ASCII letters in
//                  either case; %, _ and \ match only themselves)
//   date_from/to   ignored when blank; DATE(COALESCE(taken_at, imported_at)) >= / <= DATE(value as given)
//   file_type      exactly "video" or "image"; anything else no condition
//   collection_id  members of this collection
//   min_rating     rating >= value when value > 0
//   color_label    trimmed; "none" in any ASCII case = no label (NULL or ""), else equal ignoring ASCII case
//   has_360        exactly "yes" or "no"
//   hidden         exactly "only" = hidden only, exactly "include" = both, anything else = not hidden
struct PhotoFilter {
  std::optional<std::int64_t> source_id;
  std::optional<std::string> set_name;
  std::optional<std::string> query;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> file_type;
  std::optional<std::int64_t> collection_id;
  std::optional<std::int64_t> min_rating;
  std::optional<std::string> color_label;
  std::optional<std::string> has_360;
  std::optional<std::string> hidden;
};

// Sort keys, matched exactly: "date-desc" (also the fallback for an empty or unknown key), "date-asc",
// "name-asc", "name-desc", "size-asc", "size-desc", "rating-asc", "rating-desc". Photos with neither
// taken_at nor file_created come last in the date and rating orders.
inline constexpr std::int64_t kDefaultPhotoLimit = 500;
inline constexpr std::int64_t kDefaultPhotoOffset = 0;

// The photo list. A negative limit means no limit; a negative offset counts as 0.
Result<std::vector<Photo>> query_photos(const PhotoFilter& filter, std::string_view sort, std::int64_t limit,
                                        std::int64_t offset);
// The number of photos that match the filter (sort, limit and offset play no part).
Result<std::int64_t> query_photo_count(const PhotoFilter& filter);

// Bodies of the `list_photos` and `count_photos` commands: an absent limit is 500, an absent offset 0.
// A search (a non-blank query) started by one of them, by `search_facets` (or by a first page of
// `list_photos`) stops the one of the same kind still running, and those of the other kinds that look
// for another text; each answers kSearchSuperseded.
Result<std::vector<Photo>> list_photos(const PhotoFilter& filter, std::string_view sort,
                                       std::optional<std::int64_t> limit = std::nullopt,
                                       std::optional<std::int64_t> offset = std::nullopt);
Result<std::int64_t> count_photos(const PhotoFilter& filter);

// What a search stopped by a newer one answers; the page drops it.
inline constexpr std::string_view kSearchSuperseded = "superseded by a newer search";

// ---- library views ----------------------------------------------------------------------------

// One set of a source: the first folder level under its root; "" for the photos at the root.
struct SetSummary {
  std::int64_t source_id = 0;
  std::string name;
  std::int64_t count = 0;                  // hidden photos included
  std::optional<std::string> latest_date;  // greatest COALESCE(taken_at, file_created)
};

// One row of the search summary: a source and set holding matches.
struct SearchFacet {
  std::int64_t source_id = 0;
  std::string source_label;
  std::string set_name;
  std::int64_t count = 0;  // hidden photos included
};

// One map pin.
struct MapPhoto {
  std::int64_t id = 0;
  std::string sha256;
  std::string filename;
  double lat = 0;
  double lon = 0;
  bool thumb_ready = false;
  bool is_video = false;
  std::int64_t source_id = 0;
  std::optional<std::string> taken_at;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};

// The file name and IPTC text of one photo, for the online send.
struct FilenameIptc {
  std::string filename;
  std::optional<std::string> iptc_json;
};

ojson to_json(const SetSummary& s);
ojson to_json(const SearchFacet& f);
ojson to_json(const MapPhoto& m);

// `list_sets`: the sets of a source, named ones by name ignoring ASCII case, the root group ("") last.
// A source without photos, or an id that names no source, gives an empty list.
Result<std::vector<SetSummary>> list_sets(std::int64_t source_id);

// `search_facets`: where a search finds its matches, over every source, hidden photos counted; by
// count descending, then source label, then set name (byte order). A blank query gives an empty list.
Result<std::vector<SearchFacet>> search_facets(std::string_view query);

// `list_gps_photos`: every photo with both coordinates that is not hidden, limited to the collection
// and the source when given; by taken_at (undated first), then id. No row limit.
Result<std::vector<MapPhoto>> list_gps_photos(std::optional<std::int64_t> source_id,
                                              std::optional<std::int64_t> collection_id);

// `photo_by_id`: hidden photos too. No such photo: db::kNoRows.
Result<Photo> photo_by_id(std::int64_t photo_id);

// `set_photos_hidden`: sets or clears `hidden` on each listed photo in one transaction and answers the
// number of photos whose state changed (an unknown id, a repeated id and a photo already in that state
// add 0). An empty list answers 0 without touching the catalogue. On any failure nothing of the call
// persists.
Result<std::int64_t> set_photos_hidden(std::span<const std::int64_t> photo_ids, bool hidden);

// Runs on a connection the caller has locked. No such photo: db::kNoRows.
Result<FilenameIptc> query_filename_iptc(db::Connection& locked, std::int64_t photo_id);

}  // namespace ardeno::photos
