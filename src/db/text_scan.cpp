// The scan of every block of the search text on the scan workers: threads that live as long as the
// program, each with a reader of its own, which read the blocks of one committed state of the
// catalogue together, one pass at a time, led by a thread of their own. The scans waiting when a pass
// begins share it: each block is read once for all of them, so the count and the matched sets of one
// keystroke do not take turns. A scan that is stopped, or has its answer another way, leaves at once,
// while the pass goes on for the others.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "db/catalogue_int.hpp"
#include "db/search_text.hpp"

namespace ardeno::db {

namespace {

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

// A thread's place: its reader, kept from pass to pass, and the catalogue it was opened on.
struct ScanSlot {
  std::size_t index = 0;
  std::optional<Reader> reader;
  std::uint64_t generation = 0;

  // Opens the reader anew when the catalogue was closed since (tests open another).
  Status ready() {
    CatalogueDb& cat = conn();
    if (reader && generation == cat.generation()) return {};
    reader.reset();
    generation = cat.generation();
    auto r = cat.own_reader();
    if (!r) return fail(r.error());
    reader.emplace(std::move(*r));
    return {};
  }
};

// One scan asked for, and what its pass found for it. It is shared with the pass, which may outlive
// the caller's wait: once the caller has left, the pass no longer touches what the caller holds (its
// stop, `work`, `enough` and reader).
struct Scan {
  Reader* first;
  const std::atomic<bool>* stop;
  const TextScanWork* work;
  const std::function<bool()>* enough;
  // Under the workers' mutex: queued, then taken by a pass, its reader in the pass's state, finished.
  bool taken = false, began = false, finished = false;
  std::optional<Status> result = std::nullopt;  // set with `finished`; none: the plain statement
  std::atomic<bool> left{false};
  std::atomic<int> inside{0};  // pass threads using the caller's state right now

  bool stopped() const { return stop && stop->load(); }
  bool done() const { return *enough && (*enough)(); }
  bool out() const { return stopped() || done(); }
};

// A pass thread's use of a scan's caller state, which holds only while the caller has not left: the
// caller sets `left` and then waits until no pass thread is inside.
class Using {
 public:
  explicit Using(Scan& s) : s_(s) {
    s_.inside.fetch_add(1);
    ok_ = !s_.left.load();
  }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;
  ~Using() { s_.inside.fetch_sub(1); }
  explicit operator bool() const { return ok_; }

 private:
  Scan& s_;
  bool ok_;
};

bool out(Scan& s) {
  const Using use(s);
  return !use || s.out();
}

using Batch = std::vector<std::shared_ptr<Scan>>;

void run_pass(class ScanWorkers& workers, ScanSlot& lead, const Batch& batch);

// The scan workers: threads that live as long as the program and run one task on all of them at
// once, for one pass at a time, and the thread that leads each pass for the scans queued.
class ScanWorkers {
 public:
  using Task = std::function<void(ScanSlot&)>;

  static ScanWorkers& get() {
    static ScanWorkers* workers = new ScanWorkers();  // never destroyed: its threads never end
    return *workers;
  }

  std::size_t size() const { return slots_.size(); }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Queues `scan` and returns once its pass has finished, or once it is out (stopped, or enough):
  // at once while queued, and as soon as its reader is in the pass's state once taken.
  void take_part(const std::shared_ptr<Scan>& scan) {
    std::unique_lock lock(mutex_);
    queue_.push_back(scan);
    lead_.notify_one();
    for (;;) {
      if (scan->finished) return;
      if ((!scan->taken || scan->began) && scan->out()) {
        if (!scan->taken) {
          queue_.erase(std::find(queue_.begin(), queue_.end(), scan));
          return;
        }
        scan->left = true;
        lock.unlock();
        while (scan->inside.load() != 0) std::this_thread::yield();
        return;
      }
      // Checked every few milliseconds, as a stop comes without a notice here.
      turn_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

  // Marks the scans whose reader is in the pass's state.
  void began(const Batch& in) {
    std::lock_guard lock(mutex_);
    for (const auto& s : in) s->began = true;
  }

  // Gives each scan still waiting what its pass found: `find` says it, under the mutex, so no caller
  // leaves meanwhile.
  void finish(const Batch& batch, const std::function<std::optional<Status>(Scan&)>& find) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : batch) {
        if (s->left) continue;
        s->result = find(*s);
        s->finished = true;
      }
    }
    turn_.notify_all();
  }

  // Runs `task` on every worker at once, and `meanwhile` on the caller's thread, and returns once each
  // has done it; only within a pass.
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
    std::thread([this] { lead(); }).detach();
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

  // Takes every scan queued into a pass, one pass after another.
  void lead() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        lead_.wait(lock, [&] { return !queue_.empty(); });
        batch.assign(queue_.begin(), queue_.end());
        queue_.clear();
        for (const auto& s : batch) s->taken = true;
      }
      run_pass(*this, leader_, batch);
    }
  }

  std::mutex mutex_;
  std::condition_variable turn_, work_, done_, lead_;
  std::deque<std::shared_ptr<Scan>> queue_;
  const Task* task_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t left_ = 0;
  std::vector<ScanSlot> slots_;  // each slot is touched only by its own worker
  ScanSlot leader_;              // touched only by the leading thread
};

// One pass over every block for the scans of `batch`, all reading one committed state: the workers'
// readers, the leading thread's and each scan's own `first`, which stays in that state for the
// scan's reading after the pass. The leading thread's reader looks at the catalogue's version, lists
// the blocks and counts the photos, bound to the pass's own stop, which comes once every scan of it
// is out.
void run_pass(ScanWorkers& workers, ScanSlot& lead, const Batch& batch) {
  std::atomic<bool> all_out{false};
  // SQLite counts a table's rows in one step of its machine, which its progress handler does not
  // break into: the count is interrupted instead, only while it runs.
  std::mutex counting_mutex;
  bool counting = false;
  Connection* c = nullptr;
  auto check_out = [&] {
    if (all_out.load()) return true;
    if (!std::all_of(batch.begin(), batch.end(), [](const auto& s) { return out(*s); })) return false;
    all_out = true;
    std::lock_guard lock(counting_mutex);
    if (counting) sqlite3_interrupt(c->raw());
    return true;
  };
  auto count_photos = [&] {
    {
      std::lock_guard lock(counting_mutex);
      counting = !all_out.load();
      if (!counting) return Result<std::int64_t>(fail(std::string(kScanStopped)));
    }
    auto n = photo_count(*c);
    std::lock_guard lock(counting_mutex);
    counting = false;
    return n;
  };
  const std::size_t n_workers = workers.size();
  std::mutex mutex;
  std::optional<std::string> error;
  auto failed = [&](std::string e) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(e);
  };
  auto end_workers = [&] {
    workers.run([](ScanSlot& s) {
      if (!s.reader) return;
      end_read(**s.reader);
      s.reader->stop_when(nullptr);
    });
  };
  // A scan's own reader ends its transaction in the scan's thread, after the pass.
  auto finish = [&](std::optional<Status> result) {
    if (c) {
      end_read(*c);
      lead.reader->stop_when(nullptr);
    }
    workers.finish(batch, [&](Scan& s) -> std::optional<Status> {
      if (s.stopped()) return fail(std::string(kScanStopped));
      if (result && !*result) return result;
      if (!result || s.done()) return std::nullopt;
      return Status{};
    });
  };
  if (auto r = lead.ready(); !r) return finish(std::nullopt);
  c = &**lead.reader;
  lead.reader->stop_when(&all_out);
  // Every worker and every scan's reader begins a read transaction between two looks of the leading
  // reader at the catalogue's version, which begins its own before the second: when nothing was
  // committed in between, all of them read the state of the first look. The window is kept short:
  // nothing else is read in it.
  Batch in;  // the scans whose reader began its transaction
  bool same = false;
  for (int attempt = 0; attempt < kStateTries && !same; ++attempt) {
    if (check_out()) return finish(std::nullopt);
    auto before = data_version(*c);
    if (!before) return finish(std::nullopt);
    workers.run([&](ScanSlot& s) {
      if (auto r = s.ready(); !r) {
        failed(r.error());
        return;
      }
      s.reader->stop_when(&all_out);
      if (auto r = begin_read(**s.reader); !r) failed(r.error());
    });
    in.clear();
    // Their callers wait meanwhile: none leaves before its reader is in the pass's state.
    for (const auto& s : batch)
      if (begin_read(**s->first)) in.push_back(s);
    const bool lead_in = begin_read(*c).has_value();
    auto after = data_version(*c);
    same = !error && lead_in && in.size() == batch.size() && after && *after == *before;
    if (!same) {
      end_workers();
      end_read(*c);
      for (const auto& s : in) end_read(**s->first);
      // The plain statement answers, or reports what is wrong.
      if (error || !lead_in || in.size() != batch.size()) return finish(std::nullopt);
    }
  }
  if (!same) return finish(std::nullopt);
  workers.began(in);
  auto listed = text_blocks(*c);
  if (!listed) {
    end_workers();
    return finish(std::nullopt);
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
  // The blocks' records against the photos, which the leading reader counts meanwhile in the same
  // state: a block that holds a photo another program's REPLACE removed (no trigger marked it) makes
  // more.
  std::atomic<std::int64_t> records{0};
  Result<std::int64_t> photos = 0;
  workers.run([&](ScanSlot& s) {
    {
      TextBlockReader reader(**s.reader);
      for (std::size_t j = 0; j < n_workers; ++j) {
        const std::size_t share = (s.index + j) % n_workers, end = (share + 1) * n / n_workers;
        for (;;) {
          const std::size_t i = next[share].at.fetch_add(1);
          if (i >= end || bad.load() || check_out()) break;
          auto block = reader.read(blocks[i]);
          if (!block) {
            failed(block.error());
            bad = true;
            break;
          }
          records.fetch_add(static_cast<std::int64_t>((*block)->size()));
          for (const auto& scan : batch) {
            const Using use(*scan);
            if (use && !scan->out()) (*scan->work)(s.index, **block);
          }
        }
      }
      if (reader.met_stale()) stale = true;
    }  // its statements end before the transaction does
    end_read(**s.reader);
    s.reader->stop_when(nullptr);
  }, [&] { photos = count_photos(); });
  // Blocks changed since they were built: rebuild them, so the next search reads fewer photo rows.
  if (stale) refresh_search_text_in_background();
  if (error) return finish(Status(fail(*error)));
  if (!photos || check_out()) return finish(std::nullopt);
  if (*photos != records.load()) {
    // The blocks cannot be trusted until they are made again from the rows; the plain statement
    // answers meanwhile.
    repair_derived_in_background();
    return finish(std::nullopt);
  }
  finish(Status{});
}

}  // namespace

std::size_t text_scan_workers() { return ScanWorkers::get().size(); }

std::size_t detail::scans_waiting() { return ScanWorkers::get().waiting(); }

std::optional<Status> scan_text_blocks(Reader& first, const std::atomic<bool>* stop, const TextScanWork& work,
                                       const std::function<Status(Connection&)>& in_state,
                                       const std::function<bool()>& enough) {
  auto scan = std::make_shared<Scan>();
  scan->first = &first;
  scan->stop = stop;
  scan->work = &work;
  scan->enough = &enough;
  ScanWorkers::get().take_part(scan);
  std::optional<Status> out;
  if (!scan->finished) {  // left the queue or the pass
    if (scan->stopped()) out = fail(std::string(kScanStopped));
  } else {
    out = scan->result;
    if (out && *out && in_state) {
      out = in_state(*first);
      if (!*out && scan->stopped()) out = fail(std::string(kScanStopped));
    }
  }
  end_read(*first);
  return out;
}

}  // namespace ardeno::db
