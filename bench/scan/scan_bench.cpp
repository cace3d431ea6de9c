// bench/scan DIR [--threads N]
// Scans DIR into a fresh catalogue (first scan), then again (rescan), and prints seconds, files per
// second, MB per second and the peak resident memory. XDG_DATA_HOME should point at a scratch folder.
// When the catalogue there already has DIR as a source, only rescans it, five times (for profiling).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "scanner/scanner.hpp"

using namespace ardeno;

// Looks DIR up among the catalogue's sources and times scans of it from there. A known source gets
// the repeated rescans and the program ends; otherwise a source row is inserted and the same id is
// scanned twice, so the second pass meets the catalogue the first one left. Each scan gets a
// callback that discards its events, so printing progress adds nothing to the times.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan DIR [--threads N]\n");
    return 2;
  }
  std::optional<std::uint64_t> threads;
  // Stays empty unless the flag is the second argument and a value follows it.
  if (argc >= 4 && std::string(argv[2]) == "--threads") threads = std::strtoull(argv[3], nullptr, 10);
  if (auto r = db::init(); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().c_str());
    return 1;
  }
  EventEmit quiet = [](std::string_view, const ojson&) {};
  std::optional<std::int64_t> known;
  {
    // The block ends the guard's life before any scan starts, so this thread does not hold the
    // connection while scanning.
    db::Guard g = db::conn().lock();
    auto s = g->prepare("SELECT id FROM sources WHERE root_path = ?1");
    // Matched as typed: "/photos" and "/photos/" are two different sources.
    s->bind(1, std::string(argv[1]));
    if (auto row = s->step(); row && *row) known = s->int64(0);
  }
  if (known) {
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto again = scanner::run_source_scan(quiet, *known, threads);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!again) return 1;
      std::printf("rescan: %.3f s (%llu already in)\n", s, static_cast<unsigned long long>(again->already_in));
    }
    return 0;
  }
  std::int64_t id;
  {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("INSERT INTO sources(label, root_path) VALUES ('bench', ?1)");
    s->bind(1, std::string(argv[1]));
    if (!s->run()) return 1;
    // Read under the same guard as the insert, before another insert on this connection can change
    // it.
    id = g->last_insert_rowid();
  }
  // Summed before the clock starts, so this walk is not timed; it counts every regular file,
  // whether or not the scan takes it.
  std::uint64_t bytes = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file()) bytes += e.file_size();
  const auto t0 = std::chrono::steady_clock::now();
  auto first = scanner::run_source_scan(quiet, id, threads);
  const auto t1 = std::chrono::steady_clock::now();
  if (!first) {
    std::fprintf(stderr, "scan: %s\n", first.error().c_str());
    return 1;
  }
  auto again = scanner::run_source_scan(quiet, id, threads);
  const auto t2 = std::chrono::steady_clock::now();
  if (!again) return 1;
  const double s1 = std::chrono::duration<double>(t1 - t0).count();
  const double s2 = std::chrono::duration<double>(t2 - t1).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // MB/s uses decimal megabytes: 3,000,000,000 bytes in 20 s print as 150.0.
  std::printf("first scan: %.2f s, %llu files (%llu added), %.1f files/s, %.1f MB/s\n", s1,
              static_cast<unsigned long long>(first->total_candidates), static_cast<unsigned long long>(first->added),
              first->total_candidates / s1, bytes / 1e6 / s1);
  std::printf("rescan: %.3f s (%llu already in)\n", s2, static_cast<unsigned long long>(again->already_in));
  // Linux gives ru_maxrss in kilobytes, so 204800 prints as 200.0; the peak covers both scans.
  std::printf("peak RSS: %.1f MB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
