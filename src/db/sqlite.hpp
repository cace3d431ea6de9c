// A thin RAII layer over the SQLite C API: a connection, prepared statements and deferred
// transactions. Errors come back as SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ardeno::db {

class Stmt;

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* raw) : db_(raw) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  ~Connection() { close(); }

  // Opens a file by its plain path (never as a URI), read-write, created when missing, without
  // SQLite's own mutex: the catalogue lock serialises every use.
  static Result<Connection> open(const std::string& path);
  // The same file opened read-only, for the readers beside the one writer.
  static Result<Connection> open_read_only(const std::string& path);

  void close();
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs one or more statements with no parameters.
  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // Prepares `sql`, binds `id` at ?1 and steps to the first row: the statement standing on that row,
  // SQLite's error, or kNoRows when there is none.
  Result<Stmt> row_by_id(std::string_view sql, std::int64_t id);

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(st_);
      db_ = o.db_;
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  ~Stmt() { sqlite3_finalize(st_); }

  // Binds are 1-based, like SQLite's ?1, ?2 ...
  Stmt& bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); return *this; }
  Stmt& bind(int i, int v) { sqlite3_bind_int64(st_, i, v); return *this; }
  Stmt& bind(int i, bool v) { sqlite3_bind_int64(st_, i, v ? 1 : 0); return *this; }
  Stmt& bind(int i, double v) { sqlite3_bind_double(st_, i, v); return *this; }
  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullopt_t) { sqlite3_bind_null(st_, i); return *this; }
  // Bytes that need not be text (a file name that is not UTF-8); none binds NULL.
  Stmt& bind_blob(int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_blob64(st_, i, v->data(), v->size(), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st_, i);
    return *this;
  }
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }

  // true: a row is ready; false: done. The error is SQLite's message.
  Result<bool> step();
  // Steps to completion, for statements that return no rows.
  Status run();
  // Steps through every row left, answering the first column of each.
  Result<std::vector<std::int64_t>> int64_column();
  Result<std::vector<std::string>> text_column();
  Status reset();

  int param_count() const { return sqlite3_bind_parameter_count(st_); }
  int column_count() const { return sqlite3_column_count(st_); }
  bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  int column_type(int c) const { return sqlite3_column_type(st_, c); }
  std::int64_t int64(int c) const { return sqlite3_column_int64(st_, c); }
  double real(int c) const { return sqlite3_column_double(st_, c); }
  std::string text(int c) const;  // NULL reads as ""
  std::string bytes(int c) const;  // a text or blob value's bytes as stored; NULL reads as ""
  std::optional<std::string> opt_text(int c) const;
  std::optional<std::int64_t> opt_int64(int c) const;
  std::optional<double> opt_real(int c) const;
  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN DEFERRED (or IMMEDIATE) on construction; rolled back on destruction unless committed.
class Txn {
 public:
  static Result<Txn> begin(Connection& c);
  // Takes the write lock up front, so a transaction that reads and then writes cannot fail on
  // its first write because another writer came in between.
  static Result<Txn> begin_immediate(Connection& c);
  Txn(Txn&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  Txn& operator=(Txn&&) = delete;
  ~Txn();
  Status commit();

 private:
  explicit Txn(Connection* c) : c_(c) {}
  Connection* c_;
};

// True when an error text is SQLite's for a catalogue another connection holds locked.
bool is_busy_error(std::string_view message);

// The message for a one-row read that found no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

}  // namespace ardeno::db
