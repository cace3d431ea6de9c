/*
 * Turns SQLite result rows into records and records into JSON objects with a fixed key order. The
 * row reader checks each column's storage class before taking its value, and a mismatch yields a
 * default while the first error is kept in the reader. A photo is therefore read in one straight
 * run of fields, and the error is looked at once, before the record is handed out. The JSON side
 * writes an absent optional as null, so its key is still present.
 */
#include <sqlite3.h>

#include "common/text.hpp"
#include "photos/photos.hpp"

namespace ardeno::photos {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace

// True means the value may be read. False means the caller must answer its default: silently for a
// permitted NULL, otherwise with an error recorded. For example, a NULL rating in column 16 gives
// "column 16 (rating): expected INTEGER, found NULL".
bool RowReader::expect(int col, int type, bool nullable) {
  const int got = st_.column_type(col);
  if (got == type) return true;
  if (got == SQLITE_NULL && nullable) return false;
  if (type == SQLITE_FLOAT && got == SQLITE_INTEGER) return true;  // widened by real()
  // Later mismatches in the row leave the first message in place.
  if (!error_) {
    // SQLite may return a null name when it runs out of memory, hence the "?" fallback.
    const char* name = sqlite3_column_name(st_.raw(), col);
    error_ = format_text("column {} ({}): expected {}, found {}",
                         {std::to_string(col), name ? name : "?", type_name(type), type_name(got)});
  }
  return false;
}

std::int64_t RowReader::i64(int col) { return expect(col, SQLITE_INTEGER, false) ? st_.int64(col) : 0; }

// An empty result stands for NULL or for a wrong type; only error() tells them apart.
std::optional<std::int64_t> RowReader::opt_i64(int col) {
  if (!expect(col, SQLITE_INTEGER, true)) return std::nullopt;
  return st_.int64(col);
}

std::string RowReader::text(int col) {
  if (!expect(col, SQLITE_TEXT, false)) return {};
  std::string s = st_.text(col);
  // The invalid bytes are still returned, so the caller must check error() before using them.
  if (!is_valid_utf8(s) && !error_) {
    const char* name = sqlite3_column_name(st_.raw(), col);
    error_ = format_text("column {} ({}): text is not valid UTF-8", {std::to_string(col), name ? name : "?"});
  }
  return s;
}

// NULL is handled here because text() rejects it. A wrong type gives a present but empty string,
// plus the error.
std::optional<std::string> RowReader::opt_text(int col) {
  if (st_.column_type(col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

bool RowReader::boolean(int col) { return i64(col) != 0; }

double RowReader::real(int col) { return expect(col, SQLITE_FLOAT, false) ? st_.real(col) : 0.0; }

ojson to_json(const Photo& p) {
  ojson j = ojson::object();
  j["id"] = p.id;
  j["sha256"] = p.sha256;
  j["source_id"] = p.source_id;
  j["relative_path"] = p.relative_path;
  j["filename"] = p.filename;
  j["set_name"] = opt(p.set_name);
  j["size_bytes"] = opt(p.size_bytes);
  j["mime"] = opt(p.mime);
  j["width"] = opt(p.width);
  j["height"] = opt(p.height);
  j["taken_at"] = opt(p.taken_at);
  j["imported_at"] = p.imported_at;
  j["iptc_json"] = opt(p.iptc_json);
  j["thumb_ready"] = p.thumb_ready;
  j["is_online"] = p.is_online;
  j["is_video"] = p.is_video;
  j["rating"] = p.rating;
  j["color_label"] = opt(p.color_label);
  j["is_360"] = p.is_360;
  j["hidden"] = p.hidden;
  j["corrupt"] = p.corrupt;
  return j;
}

// Columns are read by position, so the indexes must change together with kPhotoColumns.
Result<Photo> read_photo(const db::Stmt& st) {
  RowReader r(st);
  Photo p;
  p.id = r.i64(0);
  p.sha256 = r.text(1);
  p.source_id = r.i64(2);
  p.relative_path = r.text(3);
  p.filename = r.text(4);
  p.set_name = r.opt_text(5);
  p.size_bytes = r.opt_i64(6);
  p.mime = r.opt_text(7);
  p.width = r.opt_i64(8);
  p.height = r.opt_i64(9);
  p.taken_at = r.opt_text(10);
  p.imported_at = r.text(11);
  p.iptc_json = r.opt_text(12);
  p.thumb_ready = r.boolean(13);
  p.is_online = r.boolean(14);
  p.is_video = r.boolean(15);
  p.rating = r.i64(16);
  p.color_label = r.opt_text(17);
  p.is_360 = r.boolean(18);
  p.hidden = r.boolean(19);
  p.corrupt = r.boolean(20);
  // Until this check, p may hold defaults that stand in for unreadable columns.
  if (r.error()) return fail(*r.error());
  return p;
}

ojson to_json(const SetSummary& s) {
  ojson j = ojson::object();
  j["source_id"] = s.source_id;
  j["name"] = s.name;
  j["count"] = s.count;
  j["latest_date"] = opt(s.latest_date);
  return j;
}

ojson to_json(const SearchFacet& f) {
  ojson j = ojson::object();
  j["source_id"] = f.source_id;
  j["source_label"] = f.source_label;
  j["set_name"] = f.set_name;
  j["count"] = f.count;
  return j;
}

ojson to_json(const MapPhoto& m) {
  ojson j = ojson::object();
  j["id"] = m.id;
  j["sha256"] = m.sha256;
  j["filename"] = m.filename;
  j["lat"] = m.lat;
  j["lon"] = m.lon;
  j["thumb_ready"] = m.thumb_ready;
  j["is_video"] = m.is_video;
  j["source_id"] = m.source_id;
  j["taken_at"] = opt(m.taken_at);
  j["size_bytes"] = opt(m.size_bytes);
  j["width"] = opt(m.width);
  j["height"] = opt(m.height);
  return j;
}

}  // namespace ardeno::photos
