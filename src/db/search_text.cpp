// The search text's blocks: their format, the tables and triggers that hold them, their reading and
// their rebuilding.
#include "db/search_text.hpp"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "db/catalogue_int.hpp"

namespace ardeno::db {

namespace {

// The first byte of every block; a block of another format is read from the photo rows until it
// is rebuilt. The number of its records follows, so a body cut short between two records is seen.
// A record holds a bit for each row of the conditions table, so a new row is a new format: the
// assertion pins the table's size to the format.
constexpr char kTextFormat = 4;
constexpr std::size_t kTextHeader = 1 + sizeof(std::uint32_t);
static_assert(kTextFormat != 4 || std::size(kTextConditions) == 17, "a new condition is a new format of block");

void put_u32(std::string& b, std::size_t v) {
  const auto n = static_cast<std::uint32_t>(v);
  b.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void put_bytes(std::string& b, const void* p, std::size_t n) {
  put_u32(b, n);
  if (n) b.append(static_cast<const char*>(p), n);
}

// Whether this SQLite's LIKE never matches a BLOB (a build option), or reads it as text.
bool like_skips_blobs() {
  static const bool skips = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  return skips;
}

// A searched column as LIKE reads it (like_text), or nothing where LIKE never matches.
void put_like(std::string& b, sqlite3_stmt* row, int c) {
  const int type = sqlite3_column_type(row, c);
  if (type == SQLITE_NULL || (type == SQLITE_BLOB && like_skips_blobs())) {
    put_u32(b, 0);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, c));
  const std::string form = like_text(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(row, c))));
  put_bytes(b, form.data(), form.size());
}

// Reads `n` bytes at `at`, or fails once the body is shorter.
struct Cursor {
  std::string_view body;
  std::size_t at = 0;
  bool take(void* out, std::size_t n) {
    if (body.size() - at < n) return false;
    memcpy(out, body.data() + at, n);
    at += n;
    return true;
  }
  bool view(std::string_view& out) {
    std::uint32_t n = 0;
    if (!take(&n, sizeof n) || body.size() - at < n) return false;
    out = body.substr(at, n);
    at += n;
    return true;
  }
  bool value(SqlValue& out) {
    unsigned char type = 0;
    if (!take(&type, 1)) return false;
    out.type = type;
    switch (type) {
      case SQLITE_NULL: return true;
      case SQLITE_INTEGER: return take(&out.integer, sizeof out.integer);
      case SQLITE_FLOAT: return take(&out.real, sizeof out.real);
      case SQLITE_TEXT:
      case SQLITE_BLOB: return view(out.bytes);
      default: return false;
    }
  }
};

// A column's value as SqlValue reads it back.
void put_value(std::string& b, sqlite3_stmt* row, int c) {
  const int type = sqlite3_column_type(row, c);
  b.push_back(static_cast<char>(type));
  if (type == SQLITE_INTEGER) {
    const std::int64_t v = sqlite3_column_int64(row, c);
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
  } else if (type == SQLITE_FLOAT) {
    const double v = sqlite3_column_double(row, c);
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
  } else if (type == SQLITE_TEXT) {
    put_bytes(b, sqlite3_column_text(row, c), static_cast<std::size_t>(sqlite3_column_bytes(row, c)));
  } else if (type == SQLITE_BLOB) {
    put_bytes(b, sqlite3_column_blob(row, c), static_cast<std::size_t>(sqlite3_column_bytes(row, c)));
  }
}

// The photos with ids ?1 to ?2 as a block holds them, in the order encode_text_record() reads them:
// the bits of every condition as SQL answers it for the photo, so the search compares nothing itself
// but bytes, then the values the search compares, the id and what the date orders sort by.
const std::string& block_rows() {
  static const std::string sql = [] {
    std::string out = "SELECT 0";
    for (const TextCondition& c : kTextConditions)
      out += " + " + std::to_string(text_bit(c.flag)) + " * COALESCE(" + std::string(c.sql) + ", 0)";
    return out +
           ", source_id, set_name, filename, iptc_json, DATE(COALESCE(taken_at, imported_at)), LOWER(color_label), "
           "id, COALESCE(taken_at, file_created) FROM photos WHERE id BETWEEN ?1 AND ?2";
  }();
  return sql;
}

void encode_text_record(std::string& body, sqlite3_stmt* row) {
  const auto flags = static_cast<std::uint32_t>(sqlite3_column_int64(row, 0));
  body.append(reinterpret_cast<const char*>(&flags), sizeof flags);
  // The id within its block: the block gives the rest.
  body.push_back(static_cast<char>(sqlite3_column_int64(row, 7) & (kTextBlockIds - 1)));
  const std::int64_t source = sqlite3_column_int64(row, 1);
  body.append(reinterpret_cast<const char*>(&source), sizeof source);
  put_value(body, row, 8);
  const void* set = sqlite3_column_type(row, 2) == SQLITE_BLOB ? sqlite3_column_blob(row, 2) : sqlite3_column_text(row, 2);
  put_bytes(body, set, static_cast<std::size_t>(sqlite3_column_bytes(row, 2)));
  for (int c : {3, 4}) put_like(body, row, c);
  for (int c : {5, 6}) {
    const unsigned char* text = sqlite3_column_text(row, c);
    put_bytes(body, text, text ? static_cast<std::size_t>(sqlite3_column_bytes(row, c)) : 0);
  }
}

// A block's body made anew from the photo rows (`rows` prepared from block_rows()).
Status encode_block(Stmt& rows, std::int64_t block, std::string& body) {
  body.assign(1, kTextFormat);
  put_u32(body, 0);
  if (auto s = rows.reset(); !s) return s;
  const std::int64_t first = block * kTextBlockIds;
  rows.bind(1, first).bind(2, first + (kTextBlockIds - 1));
  for (std::uint32_t records = 0;; ++records) {
    auto row = rows.step();
    if (!row) return fail(row.error());
    if (!*row) {
      memcpy(body.data() + 1, &records, sizeof records);
      return {};
    }
    encode_text_record(body, rows.raw());
  }
}

// SQLite's reading of a UTF-8 lead byte: the value bits it keeps (for F8 and above, as SQLite has it).
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

}  // namespace

std::string like_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    std::uint32_t c = p[i++];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      continue;
    }
    if (c >= 0xC0) {
      c = kLeadBits[c - 0xC0];
      while (i < n && (p[i] & 0xC0) == 0x80) c = (c << 6) + (p[i++] & 0x3F);
      if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    if (c > 0x10FFFF)
      out.push_back(static_cast<char>(0xFF));
    else
      append_utf8(out, c);
  }
  return out;
}

namespace {

// An integer against a real as SQLite compares them: exactly, not through a conversion that rounds.
int compare_integer_real(std::int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto whole = static_cast<std::int64_t>(r);
  if (i != whole) return i < whole ? -1 : 1;
  const auto back = static_cast<double>(i);
  return back < r ? -1 : back > r ? 1 : 0;
}

int rank_of(int type) {
  switch (type) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    default: return 3;
  }
}

}  // namespace

int compare_sql_values(const SqlValue& a, const SqlValue& b) {
  const int ra = rank_of(a.type), rb = rank_of(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER)
      return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
    if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
    return a.type == SQLITE_INTEGER ? compare_integer_real(a.integer, b.real)
                                    : -compare_integer_real(b.integer, a.real);
  }
  const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
  if (const int c = n ? memcmp(a.bytes.data(), b.bytes.data(), n) : 0; c != 0) return c < 0 ? -1 : 1;
  return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

namespace detail {

bool decode_text_block(std::int64_t block, std::string_view body, std::vector<TextRecord>& out) {
  out.clear();
  if (body.empty() || body[0] != kTextFormat) return false;
  Cursor c{body, 1};
  std::uint32_t records = 0;
  if (!c.take(&records, sizeof records) || records > kTextBlockIds) return false;
  while (c.at < body.size()) {
    TextRecord r;
    unsigned char id = 0;
    if (!c.take(&r.flags, sizeof r.flags) || !c.take(&id, 1) || !c.take(&r.source_id, sizeof r.source_id) ||
        !c.value(r.when) || !c.view(r.set) || !c.view(r.name) || !c.view(r.iptc) || !c.view(r.date) ||
        !c.view(r.label))
      return false;
    r.id = block * kTextBlockIds + id;
    out.push_back(r);
  }
  return out.size() == records;
}

}  // namespace detail

Result<const std::vector<TextRecord>*> TextBlockReader::read(std::int64_t block) {
  if (!body_) {
    auto st = c_->prepare(
        "SELECT body FROM photos_text_blocks WHERE block = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM photos_text_stale WHERE block = ?1)");
    if (!st) return fail(st.error());
    body_ = std::move(*st);
  }
  if (auto s = body_->reset(); !s) return fail(s.error());
  body_->bind(1, block);
  auto row = body_->step();
  if (!row) return fail(row.error());
  if (*row) {
    sqlite3_stmt* raw = body_->raw();
    const auto* p = static_cast<const char*>(sqlite3_column_blob(raw, 0));
    const std::string_view body(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    if (detail::decode_text_block(block, body, records_)) return &records_;
  }
  // Stale, or not written by this version: the photo rows themselves.
  met_stale_ = true;
  if (!rows_) {
    auto st = c_->prepare(block_rows());
    if (!st) return fail(st.error());
    rows_ = std::move(*st);
  }
  if (auto s = encode_block(*rows_, block, own_); !s) return fail(s.error());
  if (!detail::decode_text_block(block, own_, records_)) return fail("search text: a block could not be read back");
  return &records_;
}

Result<std::vector<std::int64_t>> text_blocks(Connection& c) {
  auto st = c.prepare("SELECT block FROM photos_text_blocks UNION SELECT block FROM photos_text_stale");
  if (!st) return fail(st.error());
  return st->int64_column();
}

Result<bool> refresh_search_text(Connection& c, std::int64_t blocks) {
  // Reads the stale marks and then writes: the write lock is taken first, so no other writer can
  // come in between and fail this transaction's first write.
  auto txn = Txn::begin_immediate(c);
  if (!txn) return fail(txn.error());
  std::vector<std::int64_t> stale;
  {
    auto st = c.prepare("SELECT block FROM photos_text_stale ORDER BY block LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind(1, blocks);
    auto listed = st->int64_column();
    if (!listed) return fail(listed.error());
    stale = std::move(*listed);
  }
  auto rows = c.prepare(block_rows());
  auto put = c.prepare("INSERT OR REPLACE INTO photos_text_blocks(block, body) VALUES (?1, ?2)");
  auto drop = c.prepare("DELETE FROM photos_text_blocks WHERE block = ?1");
  auto fresh = c.prepare("DELETE FROM photos_text_stale WHERE block = ?1");
  for (auto* st : {&rows, &put, &drop, &fresh})
    if (!*st) return fail(st->error());
  std::string body;
  for (std::int64_t b : stale) {
    if (auto s = encode_block(*rows, b, body); !s) return fail(s.error());
    Stmt& write = body.size() > kTextHeader ? *put : *drop;
    if (auto s = write.reset(); !s) return fail(s.error());
    write.bind(1, b);
    if (body.size() > kTextHeader) sqlite3_bind_blob64(write.raw(), 2, body.data(), body.size(), SQLITE_STATIC);
    if (auto s = write.run(); !s) return fail(s.error());
    if (auto s = fresh->reset(); !s) return fail(s.error());
    fresh->bind(1, b);
    if (auto s = fresh->run(); !s) return fail(s.error());
  }
  bool left = false;
  {
    auto st = c.prepare("SELECT EXISTS (SELECT 1 FROM photos_text_stale)");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    left = *row && st->int64(0) != 0;
  }
  if (auto s = txn->commit(); !s) return fail(s.error());
  return !left;
}

// ---- the tables and their triggers -------------------------------------------------------------

namespace {

static_assert(kTextBlockShift == 8, "the statements below name the block of an id");

// The columns of `photos` the block statement reads, as SQLite's authorizer names them while it
// prepares the statement: a change of any of them may change a block.
Result<std::string> block_columns(Connection& c) {
  std::vector<std::string> columns;
  auto note = [](void* out, int action, const char* table, const char* column, const char*, const char*) {
    auto& seen = *static_cast<std::vector<std::string>*>(out);
    if (action == SQLITE_READ && table && column && std::string_view(table) == "photos" &&
        std::find(seen.begin(), seen.end(), column) == seen.end())
      seen.emplace_back(column);
    return SQLITE_OK;
  };
  sqlite3_set_authorizer(c.raw(), note, &columns);
  auto st = c.prepare(block_rows());
  sqlite3_set_authorizer(c.raw(), nullptr, nullptr);
  if (!st) return fail(st.error());
  std::string out;
  for (const std::string& column : columns) out += (out.empty() ? "" : ", ") + column;
  return out;
}

// The statements that make the search text's tables and triggers, dropping those of the version that
// kept one row per photo, which a count stepped through a million times. Every change of a column a
// block reads marks the photo's block stale; the blocks of an existing catalogue start stale and are
// built after start-up.
Result<std::vector<std::string>> search_text_ddl(Connection& c) {
  auto columns = block_columns(c);
  if (!columns) return fail(columns.error());
  const std::string stale = "INSERT OR IGNORE INTO photos_text_stale(block) VALUES ";
  return std::vector<std::string>{
      "DROP TRIGGER IF EXISTS photos_text_insert",
      "DROP TRIGGER IF EXISTS photos_text_delete",
      "DROP TRIGGER IF EXISTS photos_text_update",
      "DROP TABLE IF EXISTS photos_text",
      "DROP TABLE IF EXISTS photos_text_fill",
      "DROP TABLE IF EXISTS photos_text_stale",
      "CREATE TABLE photos_text_blocks (block INTEGER PRIMARY KEY, body BLOB NOT NULL)",
      "CREATE TABLE photos_text_stale (block INTEGER PRIMARY KEY)",
      "CREATE TRIGGER photos_text_blocks_insert AFTER INSERT ON photos BEGIN " + stale + "(new.id >> 8); END",
      "CREATE TRIGGER photos_text_blocks_delete AFTER DELETE ON photos BEGIN " + stale + "(old.id >> 8); END",
      "CREATE TRIGGER photos_text_blocks_update AFTER UPDATE OF " + *columns + " ON photos BEGIN " + stale +
          "(old.id >> 8), (new.id >> 8); END",
      "INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos",
  };
}

// Marks every block stale when the first one was written in another format (by another version), so
// they are rebuilt after start-up.
Status mark_other_formats_stale(Connection& c) {
  bool other = false;
  {
    auto st = c.prepare("SELECT substr(body, 1, 1) FROM photos_text_blocks LIMIT 1");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    other = *row && st->bytes(0) != std::string_view(&kTextFormat, 1);
  }
  if (!other) return {};
  return mark_every_block_stale(c);
}

}  // namespace

Status mark_every_block_stale(Connection& c) {
  if (!table_exists(c, "photos_text_stale")) return {};
  // The blocks written and those that hold photos: after a change no trigger saw, either may lack one.
  return c.exec("INSERT OR IGNORE INTO photos_text_stale(block) SELECT block FROM photos_text_blocks "
                "UNION SELECT id >> 8 FROM photos");
}

void prepare_search_text(Connection& c) {
  if (derived_whole(c, "photos_text_blocks")) {
    (void)mark_other_formats_stale(c);
    return;
  }
  if (auto ddl = search_text_ddl(c)) create_derived(c, *ddl);
}

const DeleteTrigger kSearchTextDelete = {
    "photos_text_blocks_delete",
    "INSERT OR IGNORE INTO photos_text_stale(block) SELECT DISTINCT id >> 8 FROM photos WHERE source_id = ?1"};

}  // namespace ardeno::db
