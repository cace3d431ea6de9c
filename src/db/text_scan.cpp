// The scan of every block of the search text on the scan workers: threads that live as long as the
// program, each with a reader of its own, which read the blocks of one committed state of the
// catalogue together, one scan at a time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/catalogue_int.hpp"
#include "db/search_text.hpp"

namespace ardeno::db {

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

  // Waits until no other scan runs, unless `leave` answers true first (asked every few milliseconds).
  bool take_turn(const std::function<bool()>& leave) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (leave()) return false;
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

  // Runs `task` on every worker at once, and `meanwhile` on the caller's thread, and returns once each
  // has done it; only within a turn.
  void run(const Task& task, const std::function<void()>& meanwhile = {}) {
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      left_ = slots_.size();
      ++round_;
    }
    work_.notify_all();
    if (meanwhile) meanwhile();
    std::unique_lock lock(mutex_);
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
  ScanTurn(ScanWorkers& w, const std::function<bool()>& leave) : w_(w), held_(w.take_turn(leave)) {}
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

// The one integer a statement answers.
Result<std::int64_t> one_integer(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return st->int64(0);
}

Result<std::int64_t> data_version(Connection& c) { return one_integer(c, "PRAGMA data_version"); }

Result<std::int64_t> photo_count(Connection& c) { return one_integer(c, "SELECT count(*) FROM photos"); }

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
                                       const std::function<Status(Connection&)>& in_state,
                                       const std::function<bool()>& enough) {
  auto stopped = [stop] { return stop && stop->load(); };
  auto done = [&enough] { return enough && enough(); };
  ScanWorkers& workers = ScanWorkers::get();
  ScanTurn turn(workers, [&] { return stopped() || done(); });
  if (!turn) {
    if (stopped()) return fail(std::string(kScanStopped));
    return std::nullopt;
  }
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

  // Worker k reads its own share of the blocks first (the same share each time, while the number of
  // blocks stays), then helps with what is left of the others'.
  const std::size_t n = blocks.size();
  struct alignas(64) Next {  // a cache line each, as every worker moves its own
    std::atomic<std::size_t> at{0};
  };
  std::vector<Next> next(n_workers);
  for (std::size_t k = 0; k < n_workers; ++k) next[k].at = k * n / n_workers;
  std::atomic<bool> stale{false}, bad{false};
  // The blocks' records against the photos, which the caller counts meanwhile in the same state: a
  // block that holds a photo another program's REPLACE removed (no trigger marked it) makes more.
  std::atomic<std::int64_t> records{0};
  Result<std::int64_t> photos = 0;
  workers.run([&](ScanSlot& s) {
    {
      TextBlockReader reader(**s.reader);
      for (std::size_t j = 0; j < n_workers; ++j) {
        const std::size_t share = (s.index + j) % n_workers, end = (share + 1) * n / n_workers;
        for (;;) {
          const std::size_t i = next[share].at.fetch_add(1);
          if (i >= end || bad.load() || stopped() || done()) break;
          auto block = reader.read(blocks[i]);
          if (!block) {
            failed(block.error());
            bad = true;
            break;
          }
          records.fetch_add(static_cast<std::int64_t>((*block)->size()));
          work(s.index, **block);
        }
      }
      if (reader.met_stale()) stale = true;
    }  // its statements end before the transaction does
    end_read(**s.reader);
    s.reader->stop_when(nullptr);
  }, [&] { photos = photo_count(c); });
  // Blocks changed since they were built: rebuild them, so the next search reads fewer photo rows.
  if (stale) refresh_search_text_in_background();
  std::optional<Status> out = Status{};
  if (stopped()) {
    out = fail(std::string(kScanStopped));
  } else if (error) {
    out = fail(*error);
  } else if (!photos || done()) {
    out = std::nullopt;
  } else if (*photos != records.load()) {
    // The blocks cannot be trusted until they are made again from the rows; the plain statement
    // answers meanwhile.
    repair_derived_in_background();
    out = std::nullopt;
  } else if (in_state) {
    out = in_state(c);
    if (!*out && stopped()) out = fail(std::string(kScanStopped));
  }
  end_read(c);
  return out;
}

}  // namespace ardeno::db
