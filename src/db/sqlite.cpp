/*
 * Implements the connection, statement and transaction wrappers over the SQLite C API, turning
 * result codes into Result or Status values that carry message text. A Connection prepares a Stmt,
 * which is bound, stepped and read column by column; the column readers apply to the row the last
 * step reached. A Txn keeps a pointer to its Connection, so that connection must stay in place
 * until the transaction ends.
 */
#include "db/sqlite.hpp"

namespace ardeno::db {

namespace {

// No SQLITE_OPEN_URI: a catalogue folder called "file:..." must stay a plain path.
Result<sqlite3*> open_with(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the text is copied
    // before the handle is closed; the handle is null only when SQLite could not allocate it.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  return raw;
}

}  // namespace

Result<Connection> Connection::open(const std::string& path) {
  auto raw = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!raw) return fail(raw.error());
  return Connection(*raw);
}

Result<Connection> Connection::open_read_only(const std::string& path) {
  auto raw = open_with(path, SQLITE_OPEN_READONLY);
  if (!raw) return fail(raw.error());
  return Connection(*raw);
}

void Connection::close() {
  if (db_) {
    // With statements still open, the v2 close defers the real close until the last of them is
    // finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement in the text is compiled, as the tail pointer is not asked for.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(errmsg());
  }
  return Stmt(db_, st);
}

Result<Stmt> Connection::row_by_id(std::string_view sql, std::int64_t id) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return st;
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(db_)));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

namespace {

// Starts with the next step, so a row the statement already stands on is left out; an error drops
// the values gathered so far.
template <class T, class Read>
Result<std::vector<T>> first_column(Stmt& st, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(read(st));
  }
}

}  // namespace

Result<std::vector<std::int64_t>> Stmt::int64_column() {
  return first_column<std::int64_t>(*this, [](const Stmt& s) { return s.int64(0); });
}

Result<std::vector<std::string>> Stmt::text_column() {
  return first_column<std::string>(*this, [](const Stmt& s) { return s.text(0); });
}

Status Stmt::reset() {
  // sqlite3_reset repeats the error of the last step, so a failure here can be that step's.
  if (sqlite3_reset(st_) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
  return {};
}

std::string Stmt::text(int c) const {
  // The text is fetched before its length because fetching may convert the value, and the byte
  // count must be that of the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c)));
}

std::string Stmt::bytes(int c) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c)));
}

std::optional<std::string> Stmt::opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}

std::optional<std::int64_t> Stmt::opt_int64(int c) const {
  if (is_null(c)) return std::nullopt;
  return int64(c);
}

std::optional<double> Stmt::opt_real(int c) const {
  if (is_null(c)) return std::nullopt;
  return real(c);
}

Result<Txn> Txn::begin(Connection& c) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return fail(r.error());
  return Txn(&c);
}

Result<Txn> Txn::begin_immediate(Connection& c) {
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Txn(&c);
}

bool is_busy_error(std::string_view message) {
  return message.find(sqlite3_errstr(SQLITE_BUSY)) != std::string_view::npos;
}

Txn::~Txn() {
  if (c_) (void)c_->exec("ROLLBACK");
}

Status Txn::commit() {
  // Clearing c_ first keeps the destructor from rolling back again, so commit may be called only
  // once. A COMMIT that fails as busy leaves the transaction open, hence the explicit ROLLBACK.
  Connection* c = std::exchange(c_, nullptr);
  if (auto r = c->exec("COMMIT"); !r) {
    (void)c->exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace ardeno::db
