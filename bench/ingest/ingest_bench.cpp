// Ingest of a card's worth of camera JPEGs against `cp -p` of the same files, in one run.
//
//   ingest [--photos N] [--rounds R] [--dir FOLDER]     (defaults 500, 3, $BENCH_DIR or /tmp/ardeno-bench-ingest)
//
// Generates N camera-like 12-megapixel JPEGs once (kept in FOLDER/card-N: the card), then each round
// times in turn, with a sync() before each so no contender pays for another's write-back:
//   cp -p:          one `cp -p` process copying every file into an empty folder;
//   cp -p, synced:  the same, then one `sync` of every copy and the folder: the standard tools' way
//                   of making the copies durable, as ingest does before it counts a copy;
//   ours, template: ingest_run over the same files into a new dated sub-folder of the library, with
//                   an IPTC template stamped into every copy (the copy phase);
//   ours, plain:    the same run without a template;
// and, after the copies, the cataloguing of the stamped copies (ingest_index: source registered,
// every copy hashed, read and thumbnailed). Rounds alternate the order of the copy contenders.
// Prints each run and the medians; the ratios are ours over cp's time and over the synced cp's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/libgen/libgen.hpp"
#include "common/process.hpp"
#include "db/db.hpp"
#include "ingest/ingest.hpp"

namespace fs = std::filesystem;
using namespace ardeno;

namespace {

const char* kTemplate = R"({"byline":"A. Photographer","city":"Lisbon","copyright":"(c) 2024 A. Photographer",)"
                        R"("credit":"Tolvanic Pictures","headline":"Lisbon at dusk","keywords":["travel","dusk"],)"
                        R"("source":"Card A","caption":"Trams on the hill at dusk"})";

std::string name_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "IMG_%04d.JPG", i + 1);
  return buf;
}

void die(const std::string& what) {
  std::fprintf(stderr, "ingest: %s\n", what.c_str());
  std::exit(1);
}

void generate(const fs::path& dir, int n) {
  fs::create_directories(dir);
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = static_cast<int>(t); i < n; i += static_cast<int>(threads)) {
        libgen::Meta m;
        char when[32];
        std::snprintf(when, sizeof when, "2024:%02d:%02d 18:%02d:00", 1 + i % 12, 1 + i % 28, i % 60);
        m.taken_at = when;
        m.title = "Frame " + std::to_string(i + 1);
        const std::string bytes = libgen::make_jpeg(4000, 3000, static_cast<std::uint64_t>(i) + 1, m, 92);
        std::ofstream(dir / name_of(i), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    });
  }
  for (auto& w : workers) w.join();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_tool(Command cmd) {
  auto r = run_process(cmd);
  if (!r) die(cmd.program + ": " + r.error());
  if (!r->exited_ok()) die(cmd.program + " failed: " + r->err);
}

double run_cp(const std::vector<std::string>& files, const fs::path& into, bool synced = false) {
  fs::create_directories(into);
  Command cmd{"cp", {"-p"}, std::chrono::hours(1)};
  cmd.args.insert(cmd.args.end(), files.begin(), files.end());
  cmd.args.push_back(into.string());
  Command sync{"sync", {}, std::chrono::hours(1)};
  for (const std::string& f : files) sync.args.push_back((into / fs::path(f).filename()).string());
  sync.args.push_back(into.string());
  const auto t0 = std::chrono::steady_clock::now();
  run_tool(cmd);
  if (synced) run_tool(sync);
  return seconds_since(t0);
}

double run_ours(const std::vector<std::string>& files, const fs::path& root, const std::string& sub,
                const std::optional<nlohmann::json>& fields, ingest::IngestResult* out = nullptr) {
  const EventEmit quiet = [](std::string_view, const ojson&) {};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ingest::ingest_run(quiet, fields, root.string(), sub, files);
  const double s = seconds_since(t0);
  if (!r) die("ingest_run: " + r.error());
  if (r->copied != files.size()) die("ingest_run copied " + std::to_string(r->copied));
  if (out) *out = std::move(*r);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 500, rounds = 3;
  fs::path dir = std::getenv("BENCH_DIR") ? fs::path(std::getenv("BENCH_DIR")) : fs::path("/tmp/ardeno-bench-ingest");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) n = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else die("usage: ingest [--photos N] [--rounds R] [--dir FOLDER]");
  }
  const fs::path card = dir / ("card-" + std::to_string(n));
  if (!fs::exists(card / name_of(n - 1))) {
    std::printf("generating %d photos in %s...\n", n, card.c_str());
    generate(card, n);
  }
  std::vector<std::string> files;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    files.push_back((card / name_of(i)).string());
    bytes += fs::file_size(card / name_of(i));
  }
  std::printf("%d photos, %.1f MB\n", n, static_cast<double>(bytes) / 1e6);

  const fs::path home = dir / "xdg";
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  if (auto r = db::init(); !r) die("init: " + r.error());
  auto fields = nlohmann::json::parse(kTemplate);

  const fs::path out = dir / "out";
  std::vector<double> cp_s, synced_s, stamped_s, plain_s, index_s;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(out);
    const fs::path library = out / "Library";
    std::vector<std::function<void()>> contenders = {
        [&] {
          ::sync();
          cp_s.push_back(run_cp(files, out / "cp"));
          std::printf("round %d  cp -p            %7.2f s\n", round + 1, cp_s.back());
        },
        [&] {
          ::sync();
          synced_s.push_back(run_cp(files, out / "cp-synced", true));
          std::printf("round %d  cp -p, synced    %7.2f s\n", round + 1, synced_s.back());
        },
        [&] {
          ::sync();
          ingest::IngestResult r;
          stamped_s.push_back(run_ours(files, library, "stamped", fields, &r));
          std::printf("round %d  ours, template   %7.2f s\n", round + 1, stamped_s.back());
          ::sync();
          const EventEmit quiet = [](std::string_view, const ojson&) {};
          const auto t0 = std::chrono::steady_clock::now();
          auto id = ingest::ingest_index(quiet, r.paths, r.dest);
          index_s.push_back(seconds_since(t0));
          if (!id) die("ingest_index: " + id.error());
          std::printf("round %d  cataloguing      %7.2f s\n", round + 1, index_s.back());
        },
        [&] {
          ::sync();
          plain_s.push_back(run_ours(files, library, "plain", std::nullopt));
          std::printf("round %d  ours, plain      %7.2f s\n", round + 1, plain_s.back());
        },
    };
    if (round % 2 == 1) std::reverse(contenders.begin(), contenders.end());
    for (auto& c : contenders) c();
    // The next round starts from an empty catalogue again: its copies are new files.
    db::Guard g = db::conn().lock();
    if (auto r = g->exec("DELETE FROM photos; DELETE FROM sources;"); !r) die(r.error());
  }
  fs::remove_all(out);

  const double cp = median(cp_s), synced = median(synced_s), stamped = median(stamped_s), plain = median(plain_s), index = median(index_s);
  std::printf("\nmedians of %d rounds (%d photos, %.1f MB):\n", rounds, n, static_cast<double>(bytes) / 1e6);
  std::printf("  cp -p            %7.2f s  %7.1f MB/s\n", cp, static_cast<double>(bytes) / 1e6 / cp);
  std::printf("  cp -p, synced    %7.2f s  %7.1f MB/s\n", synced, static_cast<double>(bytes) / 1e6 / synced);
  for (auto [name, s] : {std::pair{"ours, template", stamped}, {"ours, plain   ", plain}})
    std::printf("  %s   %7.2f s  %7.1f MB/s  %.2f x cp  %.2f x synced cp\n", name, s, static_cast<double>(bytes) / 1e6 / s,
                s / cp, s / synced);
  std::printf("  cataloguing      %7.2f s  %7.1f photos/s\n", index, n / index);
  return 0;
}
