// The photo list at a million photos. Builds a synthetic catalogue in SQL (5 sources, 200 sets, IPTC
// text of a few hundred bytes, 5% hidden), then times the library's own calls on it and, in the same
// run, the same statements through the sqlite3 shell on a copy that has only the schema's own indexes.
//
//   list_photos [--rows N] [--runs R] [--dir FOLDER] [--keep] [--reuse]
//
// --reuse takes the reference catalogue a kept earlier run left in FOLDER instead of generating it.
//
// Figures are medians over R runs after one warm-up, in milliseconds; the shell reports whole
// milliseconds per statement (its ".timer").
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/reference_shell.hpp"
#include "db/db.hpp"
#include "photos/photo_query_int.hpp"
#include "photos/photos.hpp"
#include "sources/sources.hpp"

namespace fs = std::filesystem;
using namespace ardeno;
using bench::Answer;
using bench::Case;
using bench::Figure;
using bench::count_case;
using bench::die;
using bench::list_case;
using bench::median;
using bench::must;

namespace {

// Rows generated in SQL. ?1 = number of photos. Sources get 40/20/20/10/10% of the sets; 2% of the
// photos lie at a source root, 1% are undated (0.5% without any date), 0.5% have no size, 5% are
// hidden, 10% have no IPTC text, 20% are geotagged; "lighthouse" is a keyword of 1 photo in 211.
constexpr const char* kGenerate = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1),
g AS (
  SELECT i, (i * 7919) % 200 AS k, (i * 48271) % 473040000 AS secs,
    CASE WHEN i % 33 = 0 THEN printf('MVI_%07d.MP4', i)
         WHEN i % 5 = 1 THEN printf('IMG_%07d.CR3', i)
         ELSE printf('IMG_%07d.JPG', i) END AS fn
  FROM n),
h AS (
  SELECT g.*,
    printf('%04d-%02d %s %03d', 2010 + k % 15, 1 + k % 12,
      json_extract('["Harbour","Market","Wedding","Portraits","Festival","Coast","Studio","Mountains","Street","Concert"]',
                   printf('$[%d]', k % 10)), k) AS sn,
    json_extract('["Amsterdam","Lisbon","Reykjavik","Tallinn","Porto","Bergen","Galway","Split"]', printf('$[%d]', i % 8)) AS city,
    json_extract('["Netherlands","Portugal","Iceland","Estonia","Portugal","Norway","Ireland","Croatia"]', printf('$[%d]', i % 8)) AS country,
    json_extract('["fishing boats at dawn","a street market","the bride and groom","a studio portrait","dancers on stage","waves on the rocks","a jazz trio","a mountain ridge"]', printf('$[%d]', i % 8)) AS subject
  FROM g)
INSERT INTO photos (sha256, source_id, relative_path, filename, size_bytes, mime, width, height, taken_at,
  imported_at, iptc_json, thumb_ready, is_online, set_name, is_video, rating, color_label, lat, lon, is_360,
  file_created, file_mtime, hidden, corrupt)
SELECT
  lower(hex(randomblob(32))),
  CASE WHEN k < 80 THEN 1 WHEN k < 120 THEN 2 WHEN k < 160 THEN 3 WHEN k < 180 THEN 4 ELSE 5 END,
  CASE WHEN i % 50 = 0 THEN fn ELSE sn || '/' || fn END,
  fn,
  CASE WHEN i % 200 = 7 THEN NULL ELSE 2000000 + (i * 104729) % 28000000 END,
  CASE WHEN i % 33 = 0 THEN 'video/mp4' WHEN i % 5 = 1 THEN 'image/x-canon-cr3' ELSE 'image/jpeg' END,
  CASE WHEN i % 3 = 0 THEN 4000 ELSE 6000 END,
  CASE WHEN i % 3 = 0 THEN 6000 ELSE 4000 END,
  CASE WHEN i % 100 = 3 THEN NULL ELSE datetime(1262304000 + secs, 'unixepoch') END,
  datetime(1700000000 + i, 'unixepoch'),
  CASE WHEN i % 10 = 9 THEN NULL ELSE json_object(
    'headline', subject || ', ' || city,
    'caption', printf('%s photographed in %s, %s during the %s assignment, frame %d of the series.',
                      subject, city, country, sn, i),
    'keywords', json_array(city, country, CASE WHEN i % 211 = 0 THEN 'lighthouse' ELSE 'travel' END,
                           CASE WHEN i % 2 = 0 THEN 'colour' ELSE 'black and white' END),
    'byline', 'Anna Verhoek', 'credit', 'Verhoek Photography', 'city', city, 'country', country,
    'copyright', 'Copyright 2024 Anna Verhoek, all rights reserved') END,
  1, 1,
  CASE WHEN i % 50 = 0 THEN NULL ELSE sn END,
  CASE WHEN i % 33 = 0 THEN 1 ELSE 0 END,
  (i * 31) % 6,
  CASE i % 13 WHEN 0 THEN 'red' WHEN 1 THEN 'Green' WHEN 2 THEN '' ELSE NULL END,
  CASE WHEN i % 5 = 2 THEN -60 + (i % 12000) / 100.0 ELSE NULL END,
  CASE WHEN i % 5 = 2 THEN -180 + (i % 36000) / 100.0 ELSE NULL END,
  CASE WHEN i % 200 = 11 THEN 1 ELSE 0 END,
  CASE WHEN i % 200 = 3 THEN NULL ELSE datetime(1262304000 + secs + 3600, 'unixepoch') END,
  datetime(1262304000 + secs + 7200, 'unixepoch'),
  CASE WHEN i % 20 = 5 THEN 1 ELSE 0 END,
  0
FROM h
)sql";

// Fractional milliseconds since t0. The steady clock never steps back, so a change of the system
// time during a run cannot distort a figure.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time used so far by the calling thread alone, in milliseconds: 2 s and 500,000 ns give
// 2000.5. Only the difference of two readings means anything, and work a call hands to another
// thread shows in the elapsed time but not here.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

}  // namespace

// Prepares two catalogues with the same rows, times all cases on ours, then all on the reference
// through the shell, and prints figures only once the answers agree. Each failing step ends the
// program through must or die, which leaves the working folder as it stands.
int main(int argc, char** argv) {
  std::int64_t rows = 1'000'000;
  int runs = 9;
  fs::path dir;
  bool keep = false, reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A value option given last, without its value, fails the i + 1 test, falls through the whole
    // chain and ends in the usage message.
    if (a == "--rows" && i + 1 < argc) rows = std::stoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--reuse") reuse = true;
    else die("usage: list_photos [--rows N] [--runs R] [--dir FOLDER] [--keep] [--reuse]");
  }
  if (dir.empty()) {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and tmpl holds the
    // real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "ardeno-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = tmpl;
  }
  fs::create_directories(dir);
  const fs::path ref_db = dir / "reference.db";
  const fs::path home = dir / "home";
  const fs::path cat_dir = home / db::kCatalogueFolderName;
  // Without a reference.db in the folder, --reuse falls back to generating one. The row count is
  // not read from a reused file: --rows has to match the earlier run, since the deep page's offset
  // and the printed photo count come from it.
  reuse = reuse && fs::exists(ref_db);
  if (!reuse) fs::remove(ref_db);
  // Our side starts afresh even with --reuse: the first start-up has to find a copy without our
  // indexes to build them, and VACUUM INTO refuses a target that already has content.
  fs::remove_all(home);
  fs::create_directories(cat_dir);

  // 1. The catalogue with only the schema's own indexes, filled in SQL.
  auto t0 = std::chrono::steady_clock::now();
  {
    auto c = must(db::Connection::open(ref_db.string()), "open");
    if (!reuse) {
      // The full set-up runs first and is then stripped, before any row goes in, so the bulk
      // insert neither fires triggers nor maintains indexes that would be dropped anyway.
      must(db::prepare_catalogue(c), "schema");
      must(bench::keep_schema_only(c), "keep the schema only");
      must(c.exec("BEGIN"), "begin");
      // kGenerate writes source_id 1 to 5 as plain numbers, so these five rows must come first and
      // receive those ids in order.
      for (int s = 1; s <= 5; ++s) {
        const fs::path root = dir / ("source-" + std::to_string(s));
        fs::create_directories(root);
        auto ins = must(c.prepare("INSERT INTO sources (label, root_path) VALUES (?1, ?2)"), "source");
        ins.bind(1, "Source " + std::to_string(s)).bind(2, root.string());
        must(ins.run(), "source");
      }
      auto gen = must(c.prepare(kGenerate), "generate");
      gen.bind(1, rows);
      must(gen.run(), "generate");
      must(c.exec("COMMIT"), "commit");
      // Moves the write-ahead log's content into reference.db and empties the log, so the timed
      // statements read from the database file itself.
      must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    // 2. Our catalogue: the same rows, then a normal start-up, which adds our indexes.
    auto vac = must(c.prepare("VACUUM INTO ?1"), "copy");
    // This must be the place where db::init looks under XDG_DATA_HOME, hence the names taken from
    // db. The copy also has to wait for the COMMIT, because VACUUM cannot run inside a
    // transaction.
    vac.bind(1, (cat_dir / db::kDatabaseFileName).string());
    must(vac.run(), "copy");
  }
  // Includes the copy into our catalogue; with --reuse it is the time of that copy alone.
  const double gen_ms = ms_since(t0);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  t0 = std::chrono::steady_clock::now();
  must(db::init(), "db::init");
  const double init_ms = ms_since(t0);
  // The trigram index of a catalogue older than it is filled after start-up, a step at a time, as
  // the program does behind its window; the search figures below are those of the filled index.
  t0 = std::chrono::steady_clock::now();
  // The guard lives for one pass, so the connection is released between steps of 1000 photos.
  for (bool done = false; !done;) {
    db::Guard g = db::conn().lock();
    done = must(db::fill_search_index(*g, 1000), "fill the search index");
  }
  const double fill_ms = ms_since(t0);

  std::string set_name;
  {
    auto sets = must(photos::list_sets(1), "list_sets");
    // With 200 rows or more, source 1 covers k 0 to 79, but every photo with k 0 or 50 has i % 50
    // = 0 and so no set name. That leaves 78 named sets and the unnamed one, which sorts last: 79
    // / 2 = 39 picks a named set.
    set_name = sets.at(sets.size() / 2).name;
  }

  photos::PhotoFilter none;
  photos::PhotoFilter source_set;
  source_set.source_id = 1;
  source_set.set_name = set_name;
  photos::PhotoFilter search;
  // Of a million photos 4,739 are multiples of 211, but 474 of those, such as 1899, end in 9 and
  // have no IPTC text, so 4,265 hold the word.
  search.query = "lighthouse";

  // The order here ties everything together: figures and answers of both sides are matched by
  // index. Targets are only printed, not checked, and an empty one leaves its column blank.
  std::vector<Case> cases;
  cases.push_back(list_case("first page, default view", none, 0, "<= 10"));
  // Half the rows stays inside the result even with the 5% hidden left out: offset 500,000 of
  // 950,000. A list case that finds no rows ends the benchmark.
  cases.push_back(list_case("page at offset " + std::to_string(rows / 2), none, rows / 2, "<= 60"));
  cases.push_back(count_case("count_photos, default view", none, "<= 60"));
  cases.push_back(list_case("first page, source + set", source_set, 0, ""));
  cases.push_back(list_case("first page, text search", search, 0, "<= 50"));
  cases.push_back(count_case("count, text search", search, "<= 150"));
  photos::PhotoFilter common_search;
  // Every eighth photo is from Lisbon, 125,000 in a million; 25,000 of them (i % 40 = 9) have no
  // IPTC text, so 100,000 contain the word.
  common_search.query = "Lisbon";
  cases.push_back(list_case("first page, search 1 in 8", common_search, 0, "<= 50"));
  cases.push_back(count_case("count, search 1 in 8", common_search, "<= 150"));
  // Ratings take only six values, so ties are many, and the order among equal ratings decides
  // which ids a page shows. Both sides must break ties alike or the comparison fails.
  for (const char* sort : {"date-asc", "name-asc", "name-desc", "size-asc", "size-desc", "rating-asc", "rating-desc"})
    cases.push_back(list_case(std::string("first page, ") + sort, none, 0, "<= 50", sort));
  photos::PhotoFilter include_hidden;
  include_hidden.hidden = "include";
  cases.push_back(list_case("first page, include hidden", include_hidden, 0, "<= 50"));
  cases.push_back(list_case("first page, incl. hidden, name-asc", include_hidden, 0, "<= 50", "name-asc"));
  photos::PhotoFilter only_hidden;
  only_hidden.hidden = "only";
  cases.push_back(list_case("first page, hidden only", only_hidden, 0, "<= 50"));
  cases.push_back(list_case("first page, set, name-asc", source_set, 0, "", "name-asc"));
  cases.push_back({"list_sources",
                   []() -> std::optional<Answer> {
                     // The result is dropped, but a failure still ends the run.
                     must(sources::list_sources(), "list_sources");
                     return std::nullopt;  // its dates and paths are not compared
                   },
                   "SELECT s.id, s.label, s.root_path, s.kind, s.active, s.last_seen_at, s.created_at, "
                   "(SELECT COUNT(*) FROM photos p WHERE p.source_id = s.id AND p.hidden = 0) "
                   "FROM sources s ORDER BY s.label",
                   {},
                   "<= 50"});
  // Fields are joined as the shell prints a row. A missing date becomes an empty field, as the
  // shell shows NULL, and the unnamed set's line starts with '|'.
  cases.push_back({"list_sets, largest source",
                   [] {
                     Answer rows;
                     for (const photos::SetSummary& s : must(photos::list_sets(1), "list_sets"))
                       rows.push_back(s.name + "|" + std::to_string(s.count) + "|" + s.latest_date.value_or(""));
                     return rows;
                   },
                   "SELECT COALESCE(set_name, '') AS n, COUNT(*) AS c, MAX(COALESCE(taken_at, file_created)) AS latest "
                   "FROM photos WHERE source_id = ?1 GROUP BY n ORDER BY n = '' ASC, n COLLATE NOCASE ASC",
                   {std::int64_t{1}},
                   "<= 50"});

  std::vector<Figure> ours;
  std::vector<std::optional<Answer>> our_answers;
  for (const Case& c : cases) {
    // This answer is the one compared later; the timed calls below discard theirs.
    our_answers.push_back(c.ours());  // warm-up
    std::vector<double> wall, cpu;
    for (int r = 0; r < runs; ++r) {
      auto s = std::chrono::steady_clock::now();
      const double c0 = thread_cpu_ms();
      // For a list case the time includes turning the ids into strings, as that is part of the
      // closure.
      c.ours();
      cpu.push_back(thread_cpu_ms() - c0);
      wall.push_back(ms_since(s));
    }
    // With 9 runs this is the fifth smallest value; with an even number, the upper of the middle
    // two.
    ours.push_back({median(wall), median(cpu)});
  }
  std::vector<Answer> ref_answers;
  const std::vector<Figure> ref = must(run_shell(ref_db, cases, runs, dir, ref_answers), "reference");
  // On a difference no figures appear, and reference.sql and reference.out stay in the folder to
  // look into.
  if (auto d = first_difference(cases, our_answers, ref_answers)) die(*d);

  std::printf("photos: %lld, runs per figure: %d; medians in ms, elapsed (processor)\n", static_cast<long long>(rows),
              runs);
  std::printf("catalogue generated in %.0f ms; start-up with our indexes (built on this first start) %.0f ms\n",
              gen_ms, init_ms);
  std::printf("search index filled after that start-up, in steps of 1000 photos: %.0f ms\n", fill_ms);
  // The widths follow the rows below: 9 + 2 + 6 + 1 = 18 for ours and 17 + 2 + 6 + 1 = 26 for the
  // shell.
  std::printf("%-36s %18s %26s %8s\n", "case", "ours", "sqlite3, schema indexes", "target");
  for (std::size_t i = 0; i < cases.size(); ++i)
    std::printf("%-36s %9.2f (%6.2f) %17.0f (%6.0f) %8s\n", cases[i].name.c_str(), ours[i].wall, ours[i].cpu,
                ref[i].wall, ref[i].cpu, cases[i].target.c_str());

  // A second start on the now-indexed catalogue, as every start after the first.
  db::reset_for_tests();
  t0 = std::chrono::steady_clock::now();
  must(db::init(), "db::init again");
  std::printf("later start-up: %.0f ms\n", ms_since(t0));
  db::reset_for_tests();
  // Without --keep the whole folder goes, also one named with --dir, and with it the reference.db
  // that a later --reuse would need.
  if (!keep) fs::remove_all(dir);
  return 0;
}
