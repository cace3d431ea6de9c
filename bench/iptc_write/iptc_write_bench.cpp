// Caption apply into JPEG originals against exiftool writing the same fields, in one run.
//
//   iptc_write [--photos N] [--rounds R] [--dir FOLDER]     (defaults 500, 3, $BENCH_DIR or /tmp/ardeno-bench-iptc)
//
// Generates N camera-like 12-megapixel JPEGs once (kept in FOLDER/src-N), then each round copies them
// twice, flushes the copies to disk (untimed), and times in turn:
//   ours:      caption_apply_task over the N photos of a catalogue whose source is the first copy: per
//              photo the row is read, the template rendered and merged, the JPEG rewritten through a
//              temporary file that is fsynced and renamed, and the fields stored;
//   exiftool:  one `exiftool -@ ARGFILE` process over the second copy writing the same fields with
//              -overwrite_original, one -execute block per file (each file its own rendered values);
//   exiftool, one command: the same process form with a single command over all the files and the
//              first photo's values for each (exiftool's fastest form: no per-file options).
// exiftool does not flush what it writes; its figures are given as it ends and again after a sync()
// that puts its files on disk, as ours are when caption_apply_task returns. Each round also times the
// floor of any writer that makes every file durable: the same bytes rewritten through a temporary
// file that is fsynced and renamed, one file at a time.
// Rounds alternate the order of the contenders. Prints each run and the medians in files per second.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/libgen/libgen.hpp"
#include "captions/captions.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "db/db.hpp"
#include "metadata/metadata.hpp"
#include "photos/photos.hpp"

namespace fs = std::filesystem;
using namespace ardeno;

namespace {

const char* kTemplate = R"({"byline":"A. Photographer","caption":"{basename}: {city} at dusk, {date}",)"
                        R"("city":"Lisbon","copyright":"(c) {year} A. Photographer","credit":"Tolvanic Pictures",)"
                        R"("headline":"{city} - {month}/{year}","keywords":["travel","{city}","dusk","{year}"],)"
                        R"("title":"{basename}"})";

std::string name_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "IMG_%05d.jpg", i + 1);
  return buf;
}

void die(const std::string& what) {
  std::fprintf(stderr, "iptc_write: %s\n", what.c_str());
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
        std::snprintf(when, sizeof when, "2023:%02d:%02d 10:%02d:00", 1 + i % 12, 1 + i % 28, i % 60);
        m.taken_at = when;
        m.title = "Frame " + std::to_string(i + 1);
        m.caption = "Straight from the camera";
        m.city = "Porto";
        m.keywords = {"raw", "camera"};
        const std::string bytes = libgen::make_jpeg(4000, 3000, static_cast<std::uint64_t>(i) + 1, m, 92);
        std::ofstream(dir / name_of(i), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    });
  }
  for (auto& w : workers) w.join();
}

void copy_all(const fs::path& from, const fs::path& to, int n) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (int i = 0; i < n; ++i) fs::copy_file(from / name_of(i), to / name_of(i));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The arguments exiftool gets for one file: our writer's table, minus the path.
std::vector<std::string> peer_args(const fs::path& file, const metadata::IptcFields& fields) {
  auto args = captions::exiftool_iptc_args(file, fields);
  if (!args) die("nothing to write");
  return *args;
}

// The durable-write floor: each file read, written whole to a temporary file beside it, fsynced,
// renamed over itself, and its folder fsynced, as the JPEG writer does, without any IPTC work.
double rewrite_floor(const fs::path& dir, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const fs::path p = dir / name_of(i), tmp = dir / (name_of(i) + ".floor");
    auto bytes = read_file(p);
    if (!bytes) die(bytes.error());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()) || ::fsync(fd) != 0)
      die("floor write " + tmp.string());
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) die("floor rename");
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
  return seconds_since(t0);
}

double run_exiftool(const fs::path& argfile) {
  Command cmd{"exiftool", {"-q", "-@", argfile.string()}, std::chrono::hours(1)};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(cmd);
  const double s = seconds_since(t0);
  if (!r) die("exiftool: " + r.error());
  if (!r->exited_ok()) die("exiftool failed: " + r->err);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 500, rounds = 3;
  const char* env_dir = std::getenv("BENCH_DIR");
  fs::path dir = env_dir ? env_dir : "/tmp/ardeno-bench-iptc";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--photos")) n = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else die(std::string("unknown option ") + argv[i]);
  }
  if (n < 1 || rounds < 1) die("--photos and --rounds must be at least 1");

  const fs::path src = dir / ("src-" + std::to_string(n));
  const bool have = fs::exists(src / name_of(n - 1)) && !fs::exists(src / name_of(n));
  if (!have) {
    std::printf("generating %d JPEGs of 4000 x 3000 in %s\n", n, src.c_str());
    fs::remove_all(src);
    generate(src, n);
  }
  std::uintmax_t bytes = 0;
  for (int i = 0; i < n; ++i) bytes += fs::file_size(src / name_of(i));

  const fs::path ours = dir / "ours", theirs = dir / "theirs", xdg = dir / "xdg";
  fs::remove_all(xdg);
  fs::create_directories(xdg);
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (auto r = db::init(); !r) die(r.error());
  std::vector<std::int64_t> ids;
  {
    db::Guard g = db::conn().lock();
    auto src_row = g->prepare("INSERT INTO sources (label, root_path) VALUES ('bench', ?1)");
    src_row->bind(1, ours.string());
    if (!src_row->run()) die("insert source");
    const std::int64_t source = g->last_insert_rowid();
    auto st = g->prepare(
        "INSERT INTO photos (sha256, source_id, relative_path, filename, mime, width, height, taken_at) "
        "VALUES (?1, ?2, ?3, ?3, 'image/jpeg', 4000, 3000, ?4)");
    for (int i = 0; i < n; ++i) {
      char when[32];
      std::snprintf(when, sizeof when, "2023-%02d-%02d 10:%02d:00", 1 + i % 12, 1 + i % 28, i % 60);
      st->bind(1, "sha" + std::to_string(i)).bind(2, source).bind(3, name_of(i)).bind(4, std::string(when));
      if (!st->run() || !st->reset()) die("insert photo");
      ids.push_back(g->last_insert_rowid());
    }
  }
  const metadata::IptcFields tmpl = metadata::IptcFields::parse(kTemplate);

  // The argument files: per file with its own values, and one command with the first photo's values.
  const fs::path per_file = dir / "per-file.args", one_command = dir / "one-command.args";
  {
    std::ofstream pf(per_file), oc(one_command);
    std::vector<std::string> first;
    for (int i = 0; i < n; ++i) {
      auto photo = photos::photo_by_id(ids[static_cast<std::size_t>(i)]);
      if (!photo) die(photo.error());
      const metadata::IptcFields fields =
          captions::render_caption_template(*photo, tmpl, static_cast<std::uint64_t>(i) + 1);
      for (const auto& a : peer_args(theirs / name_of(i), fields)) pf << a << '\n';
      pf << "-execute\n";
      if (i == 0) {
        first = peer_args(theirs / name_of(i), fields);
        first.pop_back();
      }
    }
    for (const auto& a : first) oc << a << '\n';
    for (int i = 0; i < n; ++i) oc << (theirs / name_of(i)).string() << '\n';
  }

  std::printf("%d files, %.0f MB; %u cores; load average at start: ", n, static_cast<double>(bytes) / 1e6,
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("%-6s %-28s %10s %12s\n", "round", "contender", "seconds", "files/s");

  std::vector<double> ours_s, floor_s, per_file_s, per_file_sync_s, one_command_s, one_command_sync_s;
  auto time_ours = [&] {
    copy_all(src, ours, n);
    {
      db::Guard g = db::conn().lock();
      (void)g->exec("UPDATE photos SET iptc_json = NULL");
    }
    ::sync();
    floor_s.push_back(rewrite_floor(ours, n));
    const auto t0 = std::chrono::steady_clock::now();
    const captions::CaptionApplyResult r = captions::caption_apply_task(ids, tmpl, true);
    const double s = seconds_since(t0);
    if (r.written != static_cast<std::uint64_t>(n)) die("ours wrote " + std::to_string(r.written) + " files");
    return s;
  };
  // Answers exiftool's own time, and its time with the sync that makes its files durable.
  auto time_peer = [&](const fs::path& argfile) {
    copy_all(src, theirs, n);
    ::sync();
    const auto t0 = std::chrono::steady_clock::now();
    run_exiftool(argfile);
    const double alone = seconds_since(t0);
    ::sync();
    return std::pair{alone, seconds_since(t0)};
  };
  for (int r = 1; r <= rounds; ++r) {
    auto report = [&](const char* who, double s) { std::printf("%-6d %-28s %10.2f %12.1f\n", r, who, s, n / s); };
    std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"ours", [&] {
           ours_s.push_back(time_ours());
           report("floor (rewrite + fsync)", floor_s.back());
           report("ours", ours_s.back());
         }},
        {"exiftool", [&] {
           const auto [alone, synced] = time_peer(per_file);
           per_file_s.push_back(alone);
           per_file_sync_s.push_back(synced);
           report("exiftool", alone);
           report("exiftool + sync", synced);
         }},
        {"exiftool one command", [&] {
           const auto [alone, synced] = time_peer(one_command);
           one_command_s.push_back(alone);
           one_command_sync_s.push_back(synced);
           report("exiftool one command", alone);
           report("exiftool one command + sync", synced);
         }},
    };
    if (r % 2 == 0) std::reverse(steps.begin(), steps.end());
    for (auto& s : steps) s.second();
    std::fflush(stdout);
  }

  // The two sides wrote the same fields: our reader finds the same IPTC in both copies of the last
  // per-file round.
  copy_all(src, theirs, n);
  run_exiftool(per_file);
  int same = 0;
  for (int i = 0; i < n; ++i)
    same += metadata::read_iptc(ours / name_of(i)) == metadata::read_iptc(theirs / name_of(i));
  std::printf("files whose IPTC reads the same in both copies: %d of %d\n", same, n);

  const double o = median(ours_s), f = median(floor_s), p = median(per_file_s), ps = median(per_file_sync_s),
               c = median(one_command_s), cs = median(one_command_sync_s);
  std::printf("medians of %d rounds, files/s: ours %.1f, floor %.1f, exiftool %.1f (+ sync %.1f), "
              "exiftool one command %.1f (+ sync %.1f)\n",
              rounds, n / o, n / f, n / p, n / ps, n / c, n / cs);
  std::printf("ours / exiftool: %.2f (with its sync %.2f); ours / exiftool one command: %.2f (with its sync %.2f); "
              "ours / floor: %.2f\n",
              p / o, ps / o, c / o, cs / o, f / o);
  return 0;
}
