// Times the removal of one source with many photos and collection memberships: what the
// `remove_source` command runs (db::delete_source), against the plain statement "DELETE FROM sources
// WHERE id = ?1" with every cascade the foreign keys make (photos, memberships, collection covers,
// tearsheet links) on an identical catalogue in the same run. Each run builds fresh catalogue files
// in a temporary folder, so runs do not share caches of the database.
//
// Usage: build/release/bench/remove_source [--photos N] [--kept N] [--members N] [--runs N] [--plain]
//   --kept N: photos of the second source, which stay (default a fifth of --photos).
//   --plain drops the additive indexes on the link tables first, to show what they are worth.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace {

using ardeno::db::Connection;
namespace fs = std::filesystem;

void check(const ardeno::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    std::exit(1);
  }
}

std::int64_t scalar(Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st || !st->step().value_or(false)) {
    std::fprintf(stderr, "query failed: %s\n", sql);
    std::exit(1);
  }
  return st->int64(0);
}

// Source 1 holds `photos` photos and every membership; source 2 holds `others` photos that must
// survive the removal untouched.
void fill(Connection& c, int photos, int others, int members) {
  check(c.exec("BEGIN"), "begin");
  check(c.exec("INSERT INTO sources (id, label, root_path) VALUES (1, 'card', '/media/card'), (2, 'nas', '/srv/nas')"),
        "sources");
  auto ph = c.prepare(
      "INSERT INTO photos (id, sha256, source_id, relative_path, filename, set_name, size_bytes, taken_at) "
      "VALUES (?1, printf('%064x', ?1), ?2, ?3, ?4, ?5, 4000000, '2024-05-01 10:00:00')");
  check(ph.has_value() ? ardeno::Status{} : ardeno::fail(ph.error()), "prepare photos");
  for (int i = 1; i <= photos + others; ++i) {
    const std::string set = "set-" + std::to_string(i % 40);
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    ph->bind(1, std::int64_t{i}).bind(2, i <= photos ? 1 : 2).bind(3, set + "/" + name).bind(4, name).bind(5, set);
    check(ph->run(), "insert photo");
    check(ph->reset(), "reset");
  }
  constexpr int kCollections = 20;
  for (int k = 1; k <= kCollections; ++k) {
    // Covers and links that point at photos of the removed source are cleared by the cascade.
    check(c.exec("INSERT INTO collections (id, name, cover_photo_id) VALUES (" + std::to_string(k) + ", 'c" +
                 std::to_string(k) + "', " + std::to_string(k * 7) + ")"),
          "collection");
  }
  auto cp = c.prepare("INSERT INTO collection_photos (collection_id, photo_id) VALUES (?1, ?2)");
  for (int m = 0; m < members; ++m) {
    cp->bind(1, std::int64_t{m % kCollections + 1}).bind(2, std::int64_t{(m * 13) % photos + 1});
    check(cp->run(), "membership");
    check(cp->reset(), "reset");
  }
  for (int m = 0; m < 1000; ++m) {  // memberships of the photos that stay
    cp->bind(1, std::int64_t{m % kCollections + 1}).bind(2, std::int64_t{photos + 1 + m % others});
    (void)cp->run();
    check(cp->reset(), "reset");
  }
  check(c.exec("INSERT INTO tearsheets (id, title) VALUES (1, 't')"), "tearsheet");
  auto tp = c.prepare("INSERT INTO tearsheet_photos (tearsheet_id, photo_id) VALUES (1, ?1)");
  for (int m = 0; m < 500; ++m) {
    tp->bind(1, std::int64_t{m * 3 + 1});
    check(tp->run(), "tearsheet link");
    check(tp->reset(), "reset");
  }
  check(c.exec("COMMIT"), "commit");
}

// CPU time of this process: on a busy machine it says more than the wall clock.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  std::vector<double> ms, cpu;
};

// Builds a catalogue in `dir`, removes source 1 with `remove` and checks what is left. Answers the
// number of memberships before and after.
template <class Remove>
std::pair<std::int64_t, std::int64_t> timed_removal(const fs::path& dir, int photos, int others, int members,
                                                    bool plain, Remove remove, Timing& t) {
  auto c = Connection::open((dir / "catalogue.db").string());
  if (!c) std::exit(1);
  check(ardeno::db::prepare_catalogue(*c), "prepare catalogue");
  if (plain)
    check(c->exec("DROP INDEX idx_collection_photos_photo; DROP INDEX idx_tearsheet_photos_photo; "
                  "DROP INDEX idx_collections_cover;"),
          "drop indexes");
  fill(*c, photos, others, members);
  const std::int64_t links = scalar(*c, "SELECT COUNT(*) FROM collection_photos");

  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  check(remove(*c), "remove source");
  const auto t1 = std::chrono::steady_clock::now();
  t.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  t.cpu.push_back(cpu_ms() - c0);

  const std::int64_t left = scalar(*c, "SELECT COUNT(*) FROM photos");
  const std::int64_t kept_links = scalar(*c, "SELECT COUNT(*) FROM collection_photos");
  const std::int64_t covers = scalar(*c, "SELECT COUNT(*) FROM collections WHERE cover_photo_id IS NOT NULL");
  const std::int64_t dangling = scalar(*c, "SELECT COUNT(*) FROM tearsheet_photos WHERE photo_id IS NOT NULL");
  const std::int64_t sets = scalar(*c, "SELECT COUNT(*) FROM photo_sets WHERE source_id = 1");
  if (left != others || covers != 0 || dangling != 0 || kept_links >= links || sets != 0) {
    std::fprintf(stderr, "unexpected state after the removal\n");
    std::exit(1);
  }
  return {links, kept_links};
}

void print(const char* what, Timing t, int runs) {
  std::sort(t.ms.begin(), t.ms.end());
  std::sort(t.cpu.begin(), t.cpu.end());
  std::printf("%s wall: min %.1f ms, median %.1f ms, max %.1f ms over %d runs\n", what, t.ms.front(),
              t.ms[t.ms.size() / 2], t.ms.back(), runs);
  std::printf("%s cpu:  min %.1f ms, median %.1f ms, max %.1f ms\n", what, t.cpu.front(), t.cpu[t.cpu.size() / 2],
              t.cpu.back());
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 50000, kept = -1, members = 20000, runs = 5;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") plain = true;
    else if (a == "--photos" && i + 1 < argc) photos = std::atoi(argv[++i]);
    else if (a == "--kept" && i + 1 < argc) kept = std::atoi(argv[++i]);
    else if (a == "--members" && i + 1 < argc) members = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--photos N] [--kept N] [--members N] [--runs N] [--plain]\n", argv[0]);
      return 2;
    }
  }
  if (kept < 0) kept = photos / 5;
  if (photos < 5 || kept < 1 || members < 0 || runs < 1) return 2;
  Timing ours, statement;
  for (int r = 0; r < runs; ++r) {
    std::string tmpl = (fs::temp_directory_path() / "bench-remove-source-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    fs::create_directories(dir / "ours");
    fs::create_directories(dir / "statement");
    // The two contenders take turns going first.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        const auto [links, kept_links] =
            timed_removal(dir / "ours", photos, kept, members, plain,
                          [](Connection& c) { return ardeno::db::delete_source(c, 1); }, ours);
        if (r == 0)
          std::printf("photos %d (+%d kept), memberships %lld (%lld kept)%s\n", photos, kept,
                      static_cast<long long>(links), static_cast<long long>(kept_links),
                      plain ? ", without the link-table indexes" : "");
      } else {
        timed_removal(dir / "statement", photos, kept, members, plain,
                      [](Connection& c) -> ardeno::Status {
                        auto del = c.prepare("DELETE FROM sources WHERE id = ?1");
                        if (!del) return ardeno::fail(del.error());
                        del->bind(1, std::int64_t{1});
                        return del->run();
                      },
                      statement);
      }
    }
    fs::remove_all(dir);
  }
  print("remove_source (ours)", ours, runs);
  print("plain statement     ", statement, runs);
  return 0;
}
