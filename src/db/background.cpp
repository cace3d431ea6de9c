// The catalogue's work behind the window, once the program is up: the readers and the scan workers
// warmed, so the first searches do not pay for the first reads of the file; the trigram index filled
// with an existing catalogue's photos; and the search text's stale blocks rebuilt. Each runs on a
// thread of its own, a short step at a time under the catalogue lock, so commands get the lock
// between steps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "db/catalogue_int.hpp"
#include "db/db.hpp"
#include "db/search_text.hpp"

namespace ardeno::db {

namespace {

// A fill waits this long after finding the catalogue busy, and gives up after this many such steps
// in a row (with SQLite's own wait of 5 s in each, about ten minutes).
constexpr auto kBusyPause = std::chrono::milliseconds(500);
constexpr int kBusyTries = 100;

// Photos indexed per step of the fill: tens of milliseconds of holding the catalogue lock.
constexpr std::int64_t kSearchFillStep = 1000;

std::atomic<bool> g_filling{false}, g_refreshing{false}, g_repairing{false};
std::atomic<std::uint64_t> g_busy_steps{0};

// Runs `step` on a thread of its own under the catalogue lock until it answers true, unless the
// thread `running` flags is still at it.
template <class Step>
void steps_in_background(std::atomic<bool>& running, Step step) {
  if (running.exchange(true)) return;  // the running thread sees the new work too
  std::thread([&running, step] {
    for (int busy = 0;;) {
      Result<bool> r = false;
      {
        // Through the catalogue itself rather than conn(): the catalogue may have been closed
        // (tests close it between cases); the thread then ends.
        Guard g = the_catalogue().lock();
        if (!catalogue_open()) break;
        r = step(*g);
      }
      if (!r && is_busy_error(r.error()) && ++busy < kBusyTries) {
        ++g_busy_steps;
        // Another program is writing to the catalogue; its transaction ends soon.
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      if (!r) {
        // Tried again at the next start or search; searches read what is missing from the photos.
        std::fprintf(stderr, "search index fill: %s\n", r.error().c_str());
        break;
      }
      if (*r) break;
      busy = 0;
      // Lets waiting commands have the lock between steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running = false;
  }).detach();
}

// The warm-up thread of the readers, which reset_for_tests() stops and waits for.
std::mutex g_warm_mutex;
std::condition_variable g_warm_done;
bool g_warming = false;
std::atomic<bool> g_warm_stop{false};

Status warm(const std::atomic<bool>* stop) {
  CatalogueDb& cat = the_catalogue();
  // Each reader of the pool opened and the list of blocks read through it (a scan's caller reads
  // it), all at once so that each is opened; given back before the scan, which needs only one.
  std::vector<Reader> pool;
  for (std::size_t i = 0; i < ReaderPool::kMaxReaders && !stop->load(); ++i) {
    auto r = cat.read();
    if (!r) return fail(r.error());
    if (auto v = text_blocks(**r); !v) return fail(v.error());
    pool.push_back(std::move(*r));
  }
  if (pool.empty()) return {};
  while (pool.size() > 1) pool.pop_back();
  // Each scan worker's share of the search text read once through its own map of the file.
  pool.front().stop_when(stop);
  auto scanned = scan_text_blocks(pool.front(), stop, [](std::size_t, const std::vector<TextRecord>&) {});
  if (scanned && !*scanned) return *scanned;
  return {};
}

}  // namespace

Result<bool> fill_search_index(Connection& c, std::int64_t rows) {
  auto indexed = fill_search_index_step(c, rows);
  if (!indexed) return fail(indexed.error());
  // One step per call, so the caller can let others have the lock in between.
  if (!*indexed) return false;
  if (!table_exists(c, "photos_text_stale")) return true;
  return refresh_search_text(c, std::max<std::int64_t>(rows / kTextBlockIds, 1));
}

Status warm_readers() {
  const std::atomic<bool> never{false};
  return warm(&never);
}

void stop_warming() {
  g_warm_stop = true;
  std::unique_lock lock(g_warm_mutex);
  g_warm_done.wait(lock, [] { return !g_warming; });
}

void fill_search_index_in_background() {
  {
    std::lock_guard lock(g_warm_mutex);
    if (!g_warming && catalogue_open()) {
      g_warming = true;
      g_warm_stop = false;
      std::thread([] {
        if (auto r = warm(&g_warm_stop); !r && !g_warm_stop)
          std::fprintf(stderr, "warming the readers: %s\n", r.error().c_str());
        {
          std::lock_guard lock(g_warm_mutex);
          g_warming = false;
        }
        g_warm_done.notify_all();
      }).detach();
    }
  }
  steps_in_background(g_filling, [](Connection& c) { return fill_search_index(c, kSearchFillStep); });
}

void refresh_search_text_in_background() {
  steps_in_background(g_refreshing, [](Connection& c) {
    return table_exists(c, "photos_text_stale") ? refresh_search_text(c, kSearchFillStep / kTextBlockIds)
                                                : Result<bool>(true);
  });
}

void repair_derived_in_background() {
  steps_in_background(g_repairing, [](Connection& c) -> Result<bool> {
    {
      auto txn = Txn::begin_immediate(c);
      if (!txn) return fail(txn.error());
      if (auto r = remake_set_summary_if_off(c); !r) return fail(r.error());
      if (auto r = mark_every_block_stale(c); !r) return fail(r.error());
      if (auto r = txn->commit(); !r) return fail(r.error());
    }
    refresh_search_text_in_background();
    return true;
  });
}

namespace detail {
std::uint64_t busy_fill_steps() { return g_busy_steps.load(); }
}  // namespace detail

}  // namespace ardeno::db
