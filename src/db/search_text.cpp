#include "db/search_text.hpp"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.hpp"

namespace ardeno::db {

namespace {

// The first byte of every block; a block of another format is read from the photo rows until it
// is rebuilt. The number of its records follows, so a body cut short between two records is seen.
constexpr char kTextFormat = 3;
constexpr std::size_t kTextHeader = 1 + sizeof(std::uint32_t);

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
  for (int c : {3, 4}) put_like(body, row, c);
  for (int c : {5, 6}) {
    const unsigned char* text = sqlite3_column_text(row, c);
    put_bytes(body, text, text ? static_cast<std::size_t>(sqlite3_column_bytes(row, c)) : 0);
  }
}

// A block's body made anew from the photo rows (`rows` prepared from kBlockRows).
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

namespace detail {

bool decode_text_block(std::string_view body, std::vector<TextRecord>& out) {
  out.clear();
  if (body.empty() || body[0] != kTextFormat) return false;
  Cursor c{body, 1};
  std::uint32_t records = 0;
  if (!c.take(&records, sizeof records) || records > kTextBlockIds) return false;
  while (c.at < body.size()) {
    TextRecord r;
    if (!c.take(&r.flags, sizeof r.flags) || !c.take(&r.source_id, sizeof r.source_id) || !c.view(r.set) ||
        !c.view(r.name) || !c.view(r.iptc) || !c.view(r.date) || !c.view(r.label))
      return false;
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

namespace {

// A worker's place: its reader, kept from scan to scan, and the catalogue it was opened on.
struct ScanSlot {
  std::size_t index = 0;
  std::optional<Reader> reader;
  std::uint64_t generation = 0;
};

// The scan workers: threads that live as long as the program and run one task on all of them at
// once, for one scan at a time.
class ScanWorkers {
 public:
  using Task = std::function<void(ScanSlot&)>;

  static ScanWorkers& get() {
    static ScanWorkers* workers = new ScanWorkers();  // never destroyed: its threads never end
    return *workers;
  }

  std::size_t size() const { return slots_.size(); }

  // Waits until no other scan runs, unless *stop is set first (checked every few milliseconds).
  bool take_turn(const std::atomic<bool>* stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop && stop->load()) return false;
      if (!busy_) break;
      turn_.wait_for(lock, std::chrono::milliseconds(2));
    }
    busy_ = true;
    return true;
  }

  void end_turn() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    turn_.notify_all();
  }

  // Runs `task` on every worker at once and returns once each has done it; only within a turn.
  void run(const Task& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    left_ = slots_.size();
    ++round_;
    work_.notify_all();
    done_.wait(lock, [&] { return left_ == 0; });
    task_ = nullptr;
  }

 private:
  ScanWorkers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    slots_.resize(std::min(cores, 8u));
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].index = i;
      std::thread([this, i] { loop(slots_[i]); }).detach();
    }
  }

  void loop(ScanSlot& slot) {
    std::uint64_t seen = 0;
    for (;;) {
      const Task* task = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        task = task_;
      }
      (*task)(slot);
      std::lock_guard lock(mutex_);
      if (--left_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable turn_, work_, done_;
  bool busy_ = false;
  const Task* task_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t left_ = 0;
  std::vector<ScanSlot> slots_;  // each slot is touched only by its own worker
};

// The turn of one scan, given back however the scan ends.
class ScanTurn {
 public:
  ScanTurn(ScanWorkers& w, const std::atomic<bool>* stop) : w_(w), held_(w.take_turn(stop)) {}
  ScanTurn(const ScanTurn&) = delete;
  ScanTurn& operator=(const ScanTurn&) = delete;
  ~ScanTurn() {
    if (held_) w_.end_turn();
  }
  explicit operator bool() const { return held_; }

 private:
  ScanWorkers& w_;
  bool held_;
};

// How often a scan looks for one committed state that every reader reads before it leaves the
// count to the plain statement.
constexpr int kStateTries = 4;

Result<std::int64_t> data_version(Connection& c) {
  auto st = c.prepare("PRAGMA data_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return st->int64(0);
}

// Begins a read transaction and reads from it, so its state is fixed from now on.
Status begin_read(Connection& c) {
  if (auto r = c.exec("BEGIN"); !r) return r;
  if (auto v = data_version(c); !v) {
    (void)c.exec("ROLLBACK");
    return fail(v.error());
  }
  return {};
}

// Ends a read transaction that may or may not be open.
void end_read(Connection& c) {
  if (!sqlite3_get_autocommit(c.raw())) (void)c.exec("ROLLBACK");
}

}  // namespace

std::size_t text_scan_workers() { return ScanWorkers::get().size(); }

std::optional<Status> scan_text_blocks(Reader& first, const std::atomic<bool>* stop, const TextScanWork& work,
                                       const std::function<Status(Connection&)>& in_state) {
  auto stopped = [stop] { return stop && stop->load(); };
  ScanWorkers& workers = ScanWorkers::get();
  ScanTurn turn(workers, stop);
  if (!turn) return fail(std::string(kScanStopped));
  const std::size_t n_workers = workers.size();
  Connection& c = *first;
  std::mutex mutex;
  std::optional<std::string> error;
  auto failed = [&](std::string e) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
  };
  auto end_all = [&] {
    workers.run([](ScanSlot& s) {
      if (!s.reader) return;
      end_read(**s.reader);
      s.reader->stop_when(nullptr);
    });
    end_read(c);
  };
  // Every worker begins a read transaction between two looks of `first` at the catalogue's version,
  // and `first` begins its own at the second: when nothing was committed in between, all of them
  // read the state of the first look. The window is kept short: nothing else is read in it.
  bool same = false;
  for (int attempt = 0; attempt < kStateTries && !same; ++attempt) {
    if (stopped()) return fail(std::string(kScanStopped));
    auto before = data_version(c);
    if (!before) {
      if (stopped()) return fail(std::string(kScanStopped));
      return std::nullopt;
    }
    workers.run([&](ScanSlot& s) {
      CatalogueDb& cat = conn();
      if (!s.reader || s.generation != cat.generation()) {
        s.reader.reset();
        s.generation = cat.generation();
        auto r = cat.own_reader();
        if (!r) {
          failed(r.error());
          return;
        }
        s.reader.emplace(std::move(*r));
      }
      s.reader->stop_when(stop);
      if (auto r = begin_read(**s.reader); !r) failed(r.error());
    });
    if (error || !begin_read(c)) {
      end_all();
      if (stopped()) return fail(std::string(kScanStopped));
      return std::nullopt;  // the plain statement answers, or reports what is wrong
    }
    auto after = data_version(c);
    same = after && *after == *before;
    if (!same) end_all();
  }
  if (!same) return std::nullopt;
  auto listed = text_blocks(c);
  if (!listed) {
    end_all();
    if (stopped()) return fail(std::string(kScanStopped));
    return std::nullopt;
  }
  const std::vector<std::int64_t>& blocks = *listed;
  if (in_state)
    if (auto r = in_state(c); !r) {
      end_all();
      if (stopped()) return fail(std::string(kScanStopped));
      return r;
    }

  // Worker k reads its own share of the blocks first (the same share each time, while the number of
  // blocks stays), then helps with what is left of the others'.
  const std::size_t n = blocks.size();
  struct alignas(64) Next {  // a cache line each, as every worker moves its own
    std::atomic<std::size_t> at{0};
  };
  std::vector<Next> next(n_workers);
  for (std::size_t k = 0; k < n_workers; ++k) next[k].at = k * n / n_workers;
  std::atomic<bool> stale{false}, bad{false};
  workers.run([&](ScanSlot& s) {
    {
      TextBlockReader reader(**s.reader);
      for (std::size_t j = 0; j < n_workers; ++j) {
        const std::size_t share = (s.index + j) % n_workers, end = (share + 1) * n / n_workers;
        for (;;) {
          const std::size_t i = next[share].at.fetch_add(1);
          if (i >= end || bad.load() || stopped()) break;
          auto records = reader.read(blocks[i]);
          if (!records) {
            failed(records.error());
            bad = true;
            break;
          }
          work(s.index, **records);
        }
      }
      if (reader.met_stale()) stale = true;
    }  // its statements end before the transaction does
    end_read(**s.reader);
    s.reader->stop_when(nullptr);
  });
  end_read(c);
  // Blocks changed since they were built: rebuild them, so the next search reads fewer photo rows.
  if (stale) refresh_search_text_in_background();
  if (stopped()) return fail(std::string(kScanStopped));
  if (error) return fail(*error);
  return Status{};
}

}  // namespace ardeno::db
