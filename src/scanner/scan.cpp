#include <fcntl.h>
#include <malloc.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <unordered_map>

#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/memory_budget.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "scanner/intake_int.hpp"
#include "scanner/state_int.hpp"

namespace ardeno::scanner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 500;
// Whole originals in memory at once, over all workers, with what their decodes hold beside them.
// Only PNG and WebP files are held whole (a JPEG is decoded as it is read, and charged only for a
// progressive one's coefficients): enough to keep eight cores decoding large ones, while the scan's
// memory stays the same for any number of threads and files.
constexpr std::uint64_t kOriginalsBudget = kDecodeBudgetBytes;

ScanProgress walking(std::int64_t source_id, std::uint64_t candidates, std::uint64_t seen, std::string current) {
  return {source_id, candidates, seen, 0, 0, 0, 0, std::move(current), "walking"};
}

// Runs fn(i) for i in [0, n) on the arena's workers and waits.
template <class Fn>
void run_parallel(tbb::task_arena& arena, std::size_t n, Fn&& fn) {
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
    });
  });
}

}  // namespace

namespace {

// The source's folder as the catalogue stores it; a folder that is not there (a drive unplugged)
// fails the scan before it sends anything, so the page keeps what it showed.
Result<fs::path> read_root(std::int64_t source_id) {
  std::string root_text;
  {
    db::Guard g = db::conn().lock();
    auto s = g->row_by_id("SELECT root_path FROM sources WHERE id = ?1", source_id);
    if (!s) return fail(s.error());
    root_text = s->text(0);
  }
  fs::path root(root_text);
  if (!is_folder_at(root)) return fail("source root offline: " + root_text);
  return root;
}

// The files to look at: exactly the given paths (what an ingest just copied), or every supported
// file of a walk of the folder. The walk tells the page how far it got and how the files fall into
// sets, at most every 200 ms, and stops on the cancel flag; a cancelled walk fails the scan, so
// nothing is written. Candidates are kept as plain text: a path object holds each of its components
// as a path of its own, about four times the memory, for every file of the source.
Result<std::vector<std::string>> collect_candidates(const EventEmit& emit, std::int64_t source_id, const fs::path& root,
                                                    const std::optional<std::vector<fs::path>>& paths,
                                                    const std::atomic<bool>& cancel) {
  const auto walk_start = Clock::now();
  auto last_walk_event = walk_start;
  emit("scan-progress", to_json(walking(source_id, 0, 0, "Walking " + root.native() + "...")));

  std::vector<std::string> candidates;
  std::unordered_map<std::string, std::uint64_t> set_counts;
  std::uint64_t files_seen = 0;
  const auto add_candidate = [&](const fs::path& p) {
    const std::string rel = utf8_lossy(relative_bytes(root, p.native()));
    set_counts[set_name_of(rel).value_or("")] += 1;
    candidates.push_back(p.native());
  };
  const auto counts_list = [&] {
    return std::vector<std::pair<std::string, std::uint64_t>>(set_counts.begin(), set_counts.end());
  };

  if (paths) {
    for (const fs::path& p : *paths) {
      if (!is_regular_file_at(p) || !detail::is_supported_media(p)) continue;
      add_candidate(p);
      ++files_seen;
    }
  } else {
    bool fresh = false, cancelled = false;
    // Links are reported but never followed; unreadable folders and vanished entries are dropped.
    auto visit = [&](const fs::path& p, EntryKind kind) {
      if (cancel.load(std::memory_order_relaxed)) {
        emit("scan-progress", to_json(walking(source_id, candidates.size(), files_seen, "Cancelled by user.")));
        cancelled = true;
        return WalkStep::stop;
      }
      if (kind != EntryKind::folder && kind != EntryKind::link) {
        ++files_seen;
        // Only regular files: a FIFO or device named like a photo would hang the hash.
        if (kind == EntryKind::file && detail::is_supported_media(p)) {
          add_candidate(p);
          fresh = true;
        }
      }
      const auto now = Clock::now();
      if (now - last_walk_event >= std::chrono::milliseconds(200)) {
        last_walk_event = now;
        emit("scan-progress", to_json(walking(source_id, candidates.size(), files_seen, path_text(p))));
        if (fresh) emit_sets_preview(emit, source_id, counts_list());
        fresh = false;
      }
      return WalkStep::go_on;
    };
    // The source folder is the walk's first item, so a cancel that came before any entry still
    // stops the walk; it is followed when it is a link.
    if (visit(root, EntryKind::folder) == WalkStep::go_on)
      (void)walk_folder(root, {}, [&](const WalkEntry& e) {
        // A write-back killed before its rename left its temporary beside the original.
        if (e.kind == EntryKind::file) {
          if (const auto writer = detail::write_back_temp_writer(e.name);
              writer && remove_stale_temporary(e.dirfd, std::string(e.name).c_str(), *writer))
            return WalkStep::go_on;
        }
        return visit(e.path, e.kind);
      });
    if (cancelled) return fail("scan cancelled");
  }

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - walk_start).count();
  emit("scan-progress", to_json(walking(source_id, candidates.size(), files_seen,
                                        "Found " + std::to_string(candidates.size()) + " media files in " +
                                            std::to_string(secs) + "s. Starting scan...")));
  emit_sets_preview(emit, source_id, counts_list());
  return candidates;
}

// This source's rows whose thumbnail should be made again: those marked without one, and those
// marked ready whose file is gone (deleted, or lost to a kill), which are looked for later, after
// the lock is given back.
struct ThumbRows {
  std::vector<PendingThumb> pending, ready;
};

// What the catalogue already knows, read once under one hold of the lock so that the workers look
// files up in memory and never wait on the database for it: this source's rows (with what each file
// was when last seen), every content hash of the catalogue, and this source's remembered duplicates.
Result<ThumbRows> read_known_rows(ScanState& st) {
  ThumbRows thumbs;
  db::Guard g = db::conn().lock();
  auto s = g->prepare(
      "SELECT id, sha256, COALESCE(relative_path_bytes, relative_path), is_video, thumb_ready, iptc_json IS NULL, "
      "file_mtime, size_bytes FROM photos WHERE source_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, st.source_id);
  for (;;) {
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string rel = s->bytes(2);
    if (s->int64(5) != 0) st.iptc_missing[rel] = s->int64(0);
    std::optional<std::uint64_t> size;
    if (s->column_type(7) == SQLITE_INTEGER && s->int64(7) >= 0) size = static_cast<std::uint64_t>(s->int64(7));
    st.known_files[rel] = {s->opt_text(6), size};
    st.known_paths.insert(std::move(rel));
    auto r = pending_thumb_row(*s);
    if (!r) continue;
    (s->int64(4) != 0 ? thumbs.ready : thumbs.pending).push_back(std::move(*r));
  }
  auto h = g->prepare("SELECT sha256 FROM photos");
  if (!h) return fail(h.error());
  for (;;) {
    auto row = h->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (h->column_type(0) == SQLITE_TEXT) st.catalogue_hashes.insert(h->text(0));
  }
  auto d = g->prepare("SELECT path, size_bytes, file_mtime, sha256 FROM scan_duplicates WHERE source_id = ?1");
  if (!d) return fail(d.error());
  d->bind(1, st.source_id);
  for (;;) {
    auto row = d->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Duplicate dup{d->bytes(0), d->text(3), static_cast<std::uint64_t>(d->int64(1)), d->opt_text(2)};
    st.known_duplicates.emplace(dup.path_bytes, std::move(dup));
  }
  return thumbs;
}

// Thumbnails that earlier scans left missing, or whose files went, made on the pool before any new
// file, each image read within the scan's budget for originals. A row is marked by whether its
// thumbnail file is there afterwards; a maker's failure is that row's alone.
void redo_missing_thumbnails(tbb::task_arena& arena, const fs::path& root, ThumbRows thumbs,
                             OriginalsBudget& originals) {
  std::vector<PendingThumb>& pending = thumbs.pending;
  if (auto cat = db::catalogue_dir(); cat && !thumbs.ready.empty()) {
    std::vector<std::string> hashes;
    hashes.reserve(thumbs.ready.size());
    for (const PendingThumb& r : thumbs.ready) hashes.push_back(r.sha256);
    const auto present = detail::thumbs_present(*cat, hashes);
    for (PendingThumb& r : thumbs.ready) {
      if (!detail::is_content_hash(r.sha256) || present.count(r.sha256 + ".jpg")) continue;
      pending.push_back(std::move(r));
    }
    thumbs.ready = {};
  }
  if (pending.empty()) return;
  run_parallel(arena, pending.size(), [&](std::size_t i) { pending_thumb_job(root, pending[i], originals); });
  db::Guard g = db::conn().lock();
  auto clear = g->prepare("UPDATE photos SET thumb_ready = 0 WHERE id = ?1 AND thumb_ready = 1");
  for (const auto& row : pending) {
    auto tp = detail::thumb_path(row.sha256);
    if (tp && is_regular_file_at(*tp)) {
      (void)db::mark_thumb_ready(*g, row.id);
    } else if (clear) {
      (void)clear->reset();
      clear->bind(1, row.id);
      (void)clear->run();
    }
  }
}

// The candidates in chunks of 500, each processed on the pool and written in one transaction, so
// no transaction holds the catalogue longer than one chunk's writes and a failed write loses only
// its chunk. A cancel stops before the next chunk; the finished ones stay written.
Status process_chunks(tbb::task_arena& arena, ScanState& st, const std::vector<std::string>& candidates) {
  st.last_progress = Clock::now();
  std::vector<ScanOutcome> outcomes;
  std::vector<const std::string*> work;
  for (std::size_t at = 0; at < candidates.size();) {
    const std::size_t n = std::min(kChunk, candidates.size() - at);
    if (st.cancelled()) break;
    // Files as the catalogue last saw them take one stat each, here: in a rescan that is nearly
    // every file, and handing them to the workers would cost more than the stat.
    work.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (!skip_unchanged(st, candidates[at + i])) work.push_back(&candidates[at + i]);
    outcomes.assign(work.size(), Skip{});
    if (!work.empty())
      run_parallel(arena, work.size(), [&](std::size_t i) { outcomes[i] = process_scan_candidate(st, fs::path(*work[i])); });
    auto held = write_scan_batch(st.source_id, outcomes);
    if (!held) return fail(held.error());
    // Counted as added when analysed, they turned out to be duplicates when written.
    st.added.fetch_sub(*held);
    st.duplicates.fetch_add(*held);
    at += n;
  }
  return {};
}

// The source was seen now; after a scan that added rows, fresh statistics keep the planner on the
// indexes.
Status mark_seen(std::int64_t source_id, bool added_rows) {
  db::Guard g = db::conn().lock();
  auto s = g->prepare("UPDATE sources SET last_seen_at = datetime('now') WHERE id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, source_id);
  if (auto r = s->run(); !r) return fail(r.error());
  if (added_rows) (void)g->exec("PRAGMA optimize");
  return {};
}

}  // namespace

Result<ScanSummary> run_source_scan(const EventEmit& emit, std::int64_t source_id,
                                    std::optional<std::uint64_t> io_threads,
                                    const std::optional<std::vector<fs::path>>& paths) {
  auto root = read_root(source_id);
  if (!root) return fail(root.error());

  // A new scan clears a cancel meant for an earlier one.
  CancelFlag cancel = scan_cancel_flag(source_id);
  cancel->store(false, std::memory_order_relaxed);

  detail::bound_allocator();

  // The scan's own pool, dropped when it ends: the caller's size (two for a spinning disk), else one
  // worker per core.
  const int workers = (io_threads && *io_threads > 0)
                          ? static_cast<int>(std::min<std::uint64_t>(*io_threads, 1024))
                          : tbb::task_arena::automatic;
  tbb::task_arena arena(workers);

  auto candidates = collect_candidates(emit, source_id, *root, paths, *cancel);
  if (!candidates) return fail(candidates.error());
  emit("scan-progress",
       to_json(ScanProgress{source_id, candidates->size(), 0, 0, 0, 0, 0, std::nullopt, "processing"}));

  ScanState st;
  st.emit = &emit;
  st.cancel = cancel;
  st.root = *root;
  st.source_id = source_id;
  st.total_candidates = candidates->size();
  OriginalsBudget originals(kOriginalsBudget);
  st.originals = &originals;
  auto thumbs = read_known_rows(st);
  if (!thumbs) return fail(thumbs.error());
  redo_missing_thumbnails(arena, st.root, std::move(*thumbs), originals);

  if (auto r = process_chunks(arena, st, *candidates); !r) return fail(r.error());
  // What the workers freed goes back to the system now, not when the allocator next finds it needs to.
  malloc_trim(0);

  if (auto r = mark_seen(source_id, st.added.load() > 0); !r) return fail(r.error());
  const ScanSummary summary = st.summary();
  emit_scan_progress(emit, source_id, summary, std::nullopt);
  return summary;
}

}  // namespace ardeno::scanner
