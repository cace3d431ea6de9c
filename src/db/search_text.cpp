#include "db/search_text.hpp"

#include <string.h>

namespace ardeno::db {

namespace {

// The first byte of every block; a block of another format is read from the photo rows until it
// is rebuilt.
constexpr char kTextFormat = 2;

void put_u32(std::string& b, std::size_t v) {
  const auto n = static_cast<std::uint32_t>(v);
  b.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void put_bytes(std::string& b, const void* p, std::size_t n) {
  put_u32(b, n);
  if (n) b.append(static_cast<const char*>(p), n);
}

// Lower-cased as SQLite's lower() and LIKE fold: ASCII letters only, every byte kept.
void put_lowered(std::string& b, const unsigned char* p, std::size_t n) {
  put_u32(b, n);
  const std::size_t at = b.size();
  if (n) b.append(reinterpret_cast<const char*>(p), n);
  for (std::size_t i = at; i < b.size(); ++i)
    if (b[i] >= 'A' && b[i] <= 'Z') b[i] = static_cast<char>(b[i] - 'A' + 'a');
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
};


// The photos with ids ?1 to ?2 as a block holds them, in the order encode_text_record() reads them: each
// condition as SQL answers it for the photo, so the search compares nothing itself but bytes.
constexpr std::string_view kBlockRows =
    "SELECT COALESCE(hidden = 0, 0) + 2 * COALESCE(hidden = 1, 0) + 4 * COALESCE(is_video = 0, 0) "
    "+ 8 * COALESCE(is_video = 1, 0) + 16 * COALESCE(is_360 = 0, 0) + 32 * COALESCE(is_360 = 1, 0) "
    "+ 64 * (color_label IS NULL OR color_label = '') + 128 * COALESCE(rating >= 1, 0) "
    "+ 256 * COALESCE(rating >= 2, 0) + 512 * COALESCE(rating >= 3, 0) + 1024 * COALESCE(rating >= 4, 0) "
    "+ 2048 * COALESCE(rating >= 5, 0) + 4096 * (typeof(source_id) = 'integer') + 8192 * (set_name IS NULL) "
    "+ 16384 * (typeof(set_name) = 'text') + 32768 * (DATE(COALESCE(taken_at, imported_at)) IS NULL) "
    "+ 65536 * (color_label IS NULL), "
    "source_id, set_name, filename, iptc_json, DATE(COALESCE(taken_at, imported_at)), LOWER(color_label) "
    "FROM photos WHERE id BETWEEN ?1 AND ?2";

void encode_text_record(std::string& body, sqlite3_stmt* row) {
  const auto flags = static_cast<std::uint32_t>(sqlite3_column_int64(row, 0));
  body.append(reinterpret_cast<const char*>(&flags), sizeof flags);
  const std::int64_t source = sqlite3_column_int64(row, 1);
  body.append(reinterpret_cast<const char*>(&source), sizeof source);
  const void* set = sqlite3_column_type(row, 2) == SQLITE_BLOB ? sqlite3_column_blob(row, 2) : sqlite3_column_text(row, 2);
  put_bytes(body, set, static_cast<std::size_t>(sqlite3_column_bytes(row, 2)));
  for (int c : {3, 4}) {
    const unsigned char* text = sqlite3_column_text(row, c);
    put_lowered(body, text, text ? static_cast<std::size_t>(sqlite3_column_bytes(row, c)) : 0);
  }
  for (int c : {5, 6}) {
    const unsigned char* text = sqlite3_column_text(row, c);
    put_bytes(body, text, text ? static_cast<std::size_t>(sqlite3_column_bytes(row, c)) : 0);
  }
}

// A block's body made anew from the photo rows (`rows` prepared from kBlockRows).
Status encode_block(Stmt& rows, std::int64_t block, std::string& body) {
  body.assign(1, kTextFormat);
  if (auto s = rows.reset(); !s) return s;
  const std::int64_t first = block * kTextBlockIds;
  rows.bind(1, first).bind(2, first + (kTextBlockIds - 1));
  for (;;) {
    auto row = rows.step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    encode_text_record(body, rows.raw());
  }
}

}  // namespace

namespace detail {

bool decode_text_block(std::string_view body, std::vector<TextRecord>& out) {
  out.clear();
  if (body.empty() || body[0] != kTextFormat) return false;
  Cursor c{body, 1};
  while (c.at < body.size()) {
    TextRecord r;
    if (!c.take(&r.flags, sizeof r.flags) || !c.take(&r.source_id, sizeof r.source_id) || !c.view(r.set) ||
        !c.view(r.name) || !c.view(r.iptc) || !c.view(r.date) || !c.view(r.label))
      return false;
    out.push_back(r);
  }
  return true;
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
    if (detail::decode_text_block(body, records_)) return &records_;
  }
  // Stale, or not written by this version: the photo rows themselves.
  met_stale_ = true;
  if (!rows_) {
    auto st = c_->prepare(kBlockRows);
    if (!st) return fail(st.error());
    rows_ = std::move(*st);
  }
  if (auto s = encode_block(*rows_, block, own_); !s) return fail(s.error());
  if (!detail::decode_text_block(own_, records_)) return fail("search text: a block could not be read back");
  return &records_;
}

Result<std::vector<std::int64_t>> text_blocks(Connection& c) {
  auto st = c.prepare("SELECT block FROM photos_text_blocks UNION SELECT block FROM photos_text_stale");
  if (!st) return fail(st.error());
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(st->int64(0));
  }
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
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      stale.push_back(st->int64(0));
    }
  }
  auto rows = c.prepare(kBlockRows);
  auto put = c.prepare("INSERT OR REPLACE INTO photos_text_blocks(block, body) VALUES (?1, ?2)");
  auto drop = c.prepare("DELETE FROM photos_text_blocks WHERE block = ?1");
  auto fresh = c.prepare("DELETE FROM photos_text_stale WHERE block = ?1");
  for (auto* st : {&rows, &put, &drop, &fresh})
    if (!*st) return fail(st->error());
  std::string body;
  for (std::int64_t b : stale) {
    if (auto s = encode_block(*rows, b, body); !s) return fail(s.error());
    Stmt& write = body.size() > 1 ? *put : *drop;
    if (auto s = write.reset(); !s) return fail(s.error());
    write.bind(1, b);
    if (body.size() > 1) sqlite3_bind_blob64(write.raw(), 2, body.data(), body.size(), SQLITE_STATIC);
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
  return c.exec("INSERT OR IGNORE INTO photos_text_stale(block) SELECT block FROM photos_text_blocks");
}

}  // namespace ardeno::db
