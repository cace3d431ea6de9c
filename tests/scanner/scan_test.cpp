#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "bench/libgen/libgen.hpp"
#include "common/sha256.hpp"
#include "db/db.hpp"
#include "metadata/metadata.hpp"
#include "scanner/scanner.hpp"
#include "support/child.hpp"
#include "support/fresh_file.hpp"
#include "support/source_catalogue.hpp"

namespace ardeno::scanner {
namespace {

namespace fs = std::filesystem;
using testing::SourceCatalogueTest;
using testing::TempDir;

struct Recorded {
  std::string name;
  ojson payload;
};

// Records every event; a hook may act on one (cancel, remove the source) as the page would.
struct Recorder {
  std::mutex mu;
  std::vector<Recorded> events;
  std::function<void(const Recorded&)> hook;
  EventEmit emit() {
    return [this](std::string_view name, const ojson& p) {
      Recorded r{std::string(name), p};
      {
        std::lock_guard l(mu);
        events.push_back(r);
      }
      if (hook) hook(r);
    };
  }
  std::vector<Recorded> progress() {
    std::vector<Recorded> out;
    for (auto& e : events)
      if (e.name == "scan-progress") out.push_back(e);
    return out;
  }
};

class ScanTest : public SourceCatalogueTest {
 protected:
  std::string snapshot() {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("SELECT group_concat(id || sha256 || relative_path || coalesce(iptc_json,'') || thumb_ready || "
                        "rating || coalesce(file_mtime,'') || imported_at, '|') FROM photos");
    EXPECT_TRUE(s && *s->step());
    return s->text(0);
  }
  TempDir lib_dir_;
};

TEST_F(ScanTest, EmptyFolderSendsTheWholeEventSequence) {
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  auto r = run_source_scan(rec.emit(), id, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json_text(*r), R"({"source_id":)" + std::to_string(id) +
                                  R"(,"total_candidates":0,"scanned":0,"added":0,"duplicates":0,"already_in":0,"errors":0})");
  ASSERT_EQ(rec.events.size(), 5u);
  const std::string root = lib_dir_.path().string();
  EXPECT_EQ(rec.events[0].payload["current_file"], "Walking " + root + "...");
  EXPECT_EQ(rec.events[0].payload["phase"], "walking");
  EXPECT_EQ(rec.events[1].payload["current_file"], "Found 0 media files in 0s. Starting scan...");
  EXPECT_EQ(rec.events[2].name, "scan-sets-preview");
  EXPECT_EQ(rec.events[2].payload.dump(), R"({"source_id":)" + std::to_string(id) + R"(,"sets":[]})");
  EXPECT_EQ(rec.events[3].payload["phase"], "processing");
  EXPECT_TRUE(rec.events[3].payload["current_file"].is_null());
  EXPECT_TRUE(rec.events[4].payload["current_file"].is_null());
  EXPECT_EQ(q("SELECT last_seen_at IS NOT NULL FROM sources"), 1);
}

TEST_F(ScanTest, SmallLibraryFirstScanThenRescan) {
  libgen::Options o;
  o.photos = 14;
  o.megapixels = 0.05;
  o.sets = 3;
  o.videos = 1;
  const auto lib = libgen::make_library(lib_dir_.path(), o);
  ::mkfifo((lib_dir_.path() / "damaged" / "x.jpg").c_str(), 0644);  // must not hang the scan
  const auto id = add_source(lib_dir_.path());

  Recorder rec;
  auto r = run_source_scan(rec.emit(), id, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_candidates, lib.candidates());
  EXPECT_EQ(r->scanned, lib.candidates());
  EXPECT_EQ(r->added, lib.distinct());
  EXPECT_EQ(r->duplicates, lib.duplicates.size());
  EXPECT_EQ(r->errors, 0u);
  EXPECT_EQ(q("SELECT count(*) FROM photos"), static_cast<std::int64_t>(lib.distinct()));
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE corrupt = 1 AND thumb_ready = 0 AND filename = 'IMG_ZERO.jpg'"), 1);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1 AND is_video = 0"),
            static_cast<std::int64_t>(lib.jpegs.size() + lib.pngs.size()));
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE is_video = 1 AND thumb_ready = 1"),
            static_cast<std::int64_t>(lib.videos.size()));
  // Metadata from EXIF, XMP and IPTC reached the rows.
  // (IMG_00013.jpg has no duplicate, so its row is its own whichever worker ran first.)
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE filename = 'IMG_00013.jpg' AND rating = 3 AND color_label = 'Green' "
              "AND abs(lat - 38.58) < 1e-6 AND abs(lon + 8.86) < 1e-6 AND taken_at = '2023-01-13 12:12:24' "
              "AND iptc_json LIKE '%Accra%' AND mime = 'image/jpeg' AND set_name IS NULL AND width > 0"),
            1);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE set_name = '01 Oslo'"), q("SELECT count(*) FROM photos WHERE relative_path LIKE '01 Oslo/%'"));

  // The sets preview and the walk events add up.
  const auto prog = rec.progress();
  ASSERT_GE(prog.size(), 4u);
  EXPECT_EQ(prog.front().payload["phase"], "walking");
  // A slow walk may report on its way; the end of the walk is the event that names what it found.
  const auto found = std::ranges::find_if(prog, [](const auto& e) {
    return e.payload["phase"] == "walking" && e.payload["current_file"].is_string() &&
           e.payload["current_file"].template get<std::string>().starts_with("Found ");
  });
  ASSERT_NE(found, prog.end());
  const auto& end_of_walk = *found;
  EXPECT_EQ(end_of_walk.payload["total_candidates"], lib.candidates());
  EXPECT_GT(end_of_walk.payload["scanned"].get<std::uint64_t>(), lib.candidates()) << "files seen counts unsupported files too";
  EXPECT_EQ(prog.back().payload.dump(), to_json(ScanProgress{id, r->total_candidates, r->scanned, r->added, r->duplicates,
                                                             r->already_in, r->errors, std::nullopt, "processing"})
                                            .dump());

  // A rescan with nothing changed finds everything already in and writes nothing.
  const std::string before = snapshot();
  Recorder again;
  auto r2 = run_source_scan(again.emit(), id, std::nullopt);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->added, 0u);
  EXPECT_EQ(r2->already_in, lib.distinct());
  EXPECT_EQ(r2->duplicates, lib.duplicates.size());
  EXPECT_EQ(snapshot(), before);

  // A changed modification time refreshes what the file says; a stored position is never replaced.
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("UPDATE photos SET rating = 0, color_label = NULL, lat = 1.5, iptc_json = NULL "
                        "WHERE filename = 'IMG_00013.jpg'"));
  }
  struct utimbuf t {1000000000, 1000000000};
  ::utime(lib.jpegs[12].c_str(), &t);
  auto r3 = run_source_scan(again.emit(), id, std::nullopt);
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(r3->already_in, lib.distinct() - 1) << "the IPTC fill counts in scanned only";
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE filename = 'IMG_00013.jpg' AND rating = 3 AND color_label = 'Green' "
              "AND lat = 1.5 AND file_mtime = '2001-09-09 01:46:40' AND iptc_json LIKE '%Accra%'"),
            1);
}

TEST_F(ScanTest, RescanReadsAFileWhoseSizeChangedInTheSameSecond) {
  libgen::Options o;
  o.photos = 2;
  o.megapixels = 0.01;
  o.sets = 1;
  o.pngs = 0;
  o.videos = 0;
  o.duplicates = 0;
  const auto lib = libgen::make_library(lib_dir_.path(), o);
  const fs::path photo = lib.jpegs[0];
  ASSERT_TRUE(metadata::write_iptc(photo, nlohmann::json::object()));  // no fields yet
  const auto id = add_source(lib_dir_.path());
  auto r = run_source_scan([](std::string_view, const ojson&) {}, id, 2);
  ASSERT_TRUE(r) << r.error();
  const std::string rel = fs::relative(photo, lib_dir_.path()).string();
  ASSERT_EQ(q("SELECT count(*) FROM photos WHERE relative_path = '" + rel + "' AND iptc_json IS NULL"), 1);

  // A write-back within the same second as the scan: the modification text stays the same, only
  // the size tells.
  struct stat sb {};
  ASSERT_EQ(::stat(photo.c_str(), &sb), 0);
  ASSERT_TRUE(metadata::write_iptc(photo, {{"city", "Accra"}}));
  const timespec times[2] = {sb.st_atim, sb.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
  const auto grown = static_cast<std::int64_t>(fs::file_size(photo));
  ASSERT_NE(grown, sb.st_size);

  auto r2 = run_source_scan([](std::string_view, const ojson&) {}, id, 2);
  ASSERT_TRUE(r2) << r2.error();
  const auto photos = static_cast<std::uint64_t>(q("SELECT count(*) FROM photos"));
  EXPECT_EQ(r2->already_in, photos - 1) << "the others; the changed one fills its IPTC";
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE relative_path = '" + rel + "' AND iptc_json LIKE '%Accra%' "
              "AND size_bytes = " + std::to_string(grown)),
            1);
  // Its new size is stored, so the next rescan finds it unchanged again.
  const std::string before = snapshot();
  auto r3 = run_source_scan([](std::string_view, const ojson&) {}, id, 2);
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(r3->already_in, photos);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ScanTest, TheNextScanRemovesOnlyWriteBackTemporariesOfGoneWriters) {
  libgen::Options o;
  o.photos = 1;
  o.megapixels = 0.01;
  o.sets = 1;
  o.pngs = 0;
  o.videos = 0;
  o.duplicates = 0;
  libgen::make_library(lib_dir_.path(), o);
  const fs::path sub = lib_dir_ / "2024";
  fs::create_directories(sub);
  // Left by writers killed before this scan's process started.
  const std::vector<fs::path> stale = {lib_dir_ / "IMG_0001.JPG.4000001-0.tvtmp", sub / "a b.jpeg.17-3.tvtmp",
                                       sub / "noext.jpg.23-0.tvtmp"};
  // Look-alikes, a link, a folder and the user's own files: never touched.
  const std::vector<fs::path> kept = {lib_dir_ / "IMG_0002.JPG.12-x.tvtmp", lib_dir_ / "notes.tvtmp",
                                      lib_dir_ / ".17-3.tvtmp", lib_dir_ / "IMG_0003.JPG.tmp-17-3",
                                      lib_dir_ / "IMG_0004.JPG.17-3.tvtmp.bak", sub / "IMG_0005.JPG.-3.tvtmp"};
  for (const auto& p : stale) testing::write_bytes(p, "half a photo");
  for (const auto& p : kept) testing::write_bytes(p, "mine");
  fs::create_symlink(lib_dir_ / "notes.tvtmp", lib_dir_ / "link.jpg.17-4.tvtmp");
  fs::create_directory(lib_dir_ / "folder.jpg.17-5.tvtmp");
  const auto id = add_source(lib_dir_.path());

  // The kernel keeps a process's start in clock ticks (hundredths of a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The scan runs in a process started after those files were left; in it, a temporary of a
  // writer of its own and one made after its start stay too.
  auto r = testing::in_child([] { return Status{}; },
                             [&]() -> std::string {
                               const fs::path own = lib_dir_ / ("IMG_0006.JPG." + std::to_string(::getpid()) + "-0.tvtmp");
                               const fs::path fresh = lib_dir_ / "IMG_0007.JPG.4000002-0.tvtmp";
                               testing::write_bytes(own, "in progress");
                               if (auto w = testing::write_after_start(fresh, "in progress"); !w) return w.error();
                               auto scan = run_source_scan([](std::string_view, const ojson&) {}, id, 2);
                               if (!scan) return "scan failed: " + scan.error();
                               std::string left;
                               for (const auto& p : {own, fresh}) left += fs::exists(p) ? "kept " : "gone ";
                               return left + std::to_string(scan->errors);
                             });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "kept kept 0");
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(testing::read_bytes(p), "mine") << p;
  EXPECT_TRUE(fs::is_symlink(lib_dir_ / "link.jpg.17-4.tvtmp"));
  EXPECT_TRUE(fs::is_directory(lib_dir_ / "folder.jpg.17-5.tvtmp"));
}

TEST_F(ScanTest, RescanTrustsAnUnchangedDuplicateAndReadsAChangedOne) {
  libgen::Options o;
  o.photos = 4;
  o.megapixels = 0.01;
  o.videos = 0;
  o.duplicates = 2;
  const auto lib = libgen::make_library(lib_dir_.path(), o);
  ASSERT_EQ(lib.duplicates.size(), 2u);
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  auto r = run_source_scan(rec.emit(), id, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->duplicates, 2u);
  EXPECT_EQ(q("SELECT count(*) FROM scan_duplicates"), 2);

  // Other bytes of the same size under the same modification time: the rescan does not read the
  // file (as it does not read a known photo's), so it still counts as the duplicate it was.
  const fs::path trusted = lib.duplicates[0], reread = lib.duplicates[1];
  struct stat sb {};
  ASSERT_EQ(::stat(trusted.c_str(), &sb), 0);
  testing::write_bytes(trusted, std::string(static_cast<std::size_t>(sb.st_size), 'x'));
  const timespec times[2] = {sb.st_atim, sb.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, trusted.c_str(), times, 0), 0);
  // A new modification time: read again, and still a duplicate.
  struct utimbuf t {1000000000, 1000000000};
  ::utime(reread.c_str(), &t);
  auto r2 = run_source_scan(rec.emit(), id, 2);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->added, 0u);
  EXPECT_EQ(r2->duplicates, 2u);
  EXPECT_EQ(r2->errors, 0u);

  // Once the catalogue no longer holds its photo, a remembered duplicate is read again: the changed
  // file is new content now.
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("DELETE FROM photos WHERE sha256 = (SELECT sha256 FROM scan_duplicates WHERE path = CAST('" +
                        fs::relative(trusted, lib_dir_.path()).string() + "' AS BLOB))"));
  }
  auto r3 = run_source_scan(rec.emit(), id, 2);
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(r3->added, 2u) << "the original back in, and the changed file";
  EXPECT_EQ(r3->duplicates, 1u);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE relative_path = '" +
              fs::relative(trusted, lib_dir_.path()).string() + "'"),
            1);
}

TEST_F(ScanTest, CancelDuringTheWalkWritesNothing) {
  libgen::Options o;
  o.photos = 4;
  o.megapixels = 0.01;
  o.videos = 0;
  libgen::make_library(lib_dir_.path(), o);
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  rec.hook = [&](const Recorded& e) {
    if (e.payload.value("phase", "") == "walking" && rec.events.size() == 1) cancel_scan(id);
  };
  auto r = run_source_scan(rec.emit(), id, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scan cancelled");
  EXPECT_EQ(rec.events.back().payload["current_file"], "Cancelled by user.");
  EXPECT_EQ(q("SELECT count(*) FROM photos"), 0);
  EXPECT_EQ(q("SELECT last_seen_at IS NULL FROM sources"), 1);

  // The next scan clears the old cancel and runs normally.
  Recorder next;
  auto r2 = run_source_scan(next.emit(), id, std::nullopt);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_GT(r2->added, 0u);
}

TEST_F(ScanTest, CancelBeforeTheFirstEntryStopsEvenAnEmptyWalk) {
  // The source folder is the walk's first item: a cancel that lands right after the first event is
  // seen there, also when the folder holds nothing.
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  rec.hook = [&](const Recorded&) {
    if (rec.events.size() == 1) cancel_scan(id);
  };
  auto r = run_source_scan(rec.emit(), id, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scan cancelled");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].payload.dump(), to_json(ScanProgress{id, 0, 0, 0, 0, 0, 0, "Cancelled by user.", "walking"}).dump());
  EXPECT_EQ(q("SELECT last_seen_at IS NULL FROM sources"), 1);
}

TEST_F(ScanTest, ThumbnailMakersNeverWaitOnAFifoWhereAnOriginalWas) {
  // Rows whose originals were replaced by FIFOs: the pending job of a scan and the rebuild must
  // neither hand them to FFmpeg or ExifTool (which would wait for a writer forever) nor fail.
  const struct {
    const char* rel;
    char hash;
    int is_video;
  } cases[] = {{"clip.mp4", 'a', 1}, {"shot.dng", 'b', 0}, {"pic.jpg", 'c', 0}};
  const auto id = add_source(lib_dir_.path());
  std::vector<fs::path> fifos;
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    fifos.push_back(lib_dir_ / c.rel);
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0644), 0);
    db::Guard g = db::conn().lock();
    auto s = g->prepare("INSERT INTO photos(sha256, source_id, relative_path, filename, is_video, thumb_ready) "
                        "VALUES (?1, ?2, ?3, ?3, ?4, 0)");
    s->bind(1, std::string(64, c.hash)).bind(2, id).bind(3, std::string(c.rel)).bind(4, c.is_video);
    ASSERT_TRUE(s->run());
    ids.push_back(g->last_insert_rowid());
  }
  // Runs fn; should it hang on a FIFO, opening the other end lets the tool see an end of file. A
  // scan that opens a FIFO only to see what it is ends at once, so only time tells a hang: a minute,
  // which a slow scan on a busy machine stays far inside.
  const auto without_hanging = [&](auto fn) {
    auto job = std::async(std::launch::async, fn);
    bool hung = false;
    for (int i = 0; job.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
      if (i < 600) continue;
      hung = true;
      for (const auto& f : fifos)
        if (const int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
    }
    EXPECT_FALSE(hung) << "a thumbnail maker opened a FIFO";
    return job.get();
  };

  Recorder rec;
  auto r = without_hanging([&] { return run_source_scan(rec.emit(), id, std::nullopt); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_candidates, 0u);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 0"), 3);

  for (const auto pid : ids) {
    auto made = without_hanging([&] { return rebuild_thumbnail(pid); });
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(*made) << pid;
  }
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 0 AND corrupt = 0"), 3);
}

TEST_F(ScanTest, CancelBeforeTheChunksEndsWithASummary) {
  libgen::Options o;
  o.photos = 6;
  o.megapixels = 0.01;
  o.videos = 0;
  libgen::make_library(lib_dir_.path(), o);
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  rec.hook = [&](const Recorded& e) {
    if (e.payload.value("phase", "") == "processing" && e.payload["current_file"].is_null() &&
        e.payload["scanned"] == 0)
      cancel_scan(id);
  };
  auto r = run_source_scan(rec.emit(), id, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->total_candidates, 0u);
  EXPECT_EQ(r->scanned, 0u);
  EXPECT_EQ(q("SELECT count(*) FROM photos"), 0);
  EXPECT_EQ(q("SELECT last_seen_at IS NOT NULL FROM sources"), 1);
}

TEST_F(ScanTest, ChunksOf500AndASourceRemovedMidScan) {
  // 1,001 tiny distinct JPEGs: chunks of 500, 500 and 1.
  for (int i = 0; i < 1001; ++i)
    testing::write_bytes(lib_dir_ / ("s" + std::to_string(i % 3)) / ("p" + std::to_string(i) + ".jpg"),
                         libgen::make_jpeg(8, 8, static_cast<std::uint64_t>(i), {}));
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  auto r = run_source_scan(rec.emit(), id, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->added, 1001u);
  EXPECT_EQ(q("SELECT count(*) FROM photos"), 1001);

  TempDir other;
  for (int i = 0; i < 3; ++i)
    testing::write_bytes(other / ("n" + std::to_string(i) + ".jpg"), libgen::make_jpeg(8, 8, 5000u + i, {}));
  const auto id2 = add_source(other.path());
  Recorder rm;
  rm.hook = [&](const Recorded& e) {
    if (e.payload.value("phase", "") == "processing" && e.payload["current_file"].is_null() && e.payload["scanned"] == 0) {
      db::Guard g = db::conn().lock();
      (void)g->exec("DELETE FROM sources WHERE id = " + std::to_string(id2));
    }
  };
  auto r2 = run_source_scan(rm.emit(), id2, std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("FOREIGN KEY"), std::string::npos) << r2.error();
}

TEST_F(ScanTest, FailuresBeforeTheWalkSendNoEvents) {
  Recorder rec;
  auto r = run_source_scan(rec.emit(), 999, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query returned no rows");
  const auto id = add_source(lib_dir_ / "missing");
  r = run_source_scan(rec.emit(), id, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "source root offline: " + (lib_dir_ / "missing").string());
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(ScanTest, PathListTakesOnlyExistingSupportedFiles) {
  testing::write_bytes(lib_dir_ / "in/a.jpg", libgen::make_jpeg(16, 16, 1, {}));
  TempDir outside;
  testing::write_bytes(outside / "b.png", libgen::make_png(16, 16, 2));
  testing::write_bytes(lib_dir_ / "notes.txt", "x");
  const auto id = add_source(lib_dir_.path());
  Recorder rec;
  auto r = run_source_scan(rec.emit(), id, std::nullopt,
                           std::vector<fs::path>{lib_dir_ / "in/a.jpg", lib_dir_ / "in", lib_dir_ / "gone.jpg",
                                                 lib_dir_ / "notes.txt", outside / "b.png"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_candidates, 2u);
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE relative_path = 'in/a.jpg' AND set_name = 'in'"), 1);
  db::Guard g = db::conn().lock();
  auto s = g->prepare("SELECT relative_path FROM photos WHERE filename = 'b.png'");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(s->text(0), (outside / "b.png").string());
}

// The summary counts what the catalogue took. Another program (or a scan of another source) puts
// b.jpg's content in while this scan works: b.jpg is a duplicate, not an added photo, here and on
// the next scan.
TEST_F(ScanTest, ContentCataloguedMeanwhileCountsAsADuplicateNotAsAdded) {
  testing::write_bytes(lib_dir_ / "a.jpg", libgen::make_jpeg(16, 16, 1, {}));
  testing::write_bytes(lib_dir_ / "b.jpg", libgen::make_jpeg(16, 16, 2, {}));
  const auto sha_b = sha256_file(lib_dir_ / "b.jpg");
  ASSERT_TRUE(sha_b) << sha_b.error();
  TempDir other_dir;
  const auto id = add_source(lib_dir_.path());
  const auto other = add_source(other_dir.path());
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("CREATE TRIGGER other_writer AFTER INSERT ON photos WHEN NEW.filename = 'a.jpg' BEGIN "
                        "INSERT OR IGNORE INTO photos (sha256, source_id, relative_path, filename) VALUES ('" +
                        *sha_b + "', " + std::to_string(other) + ", 'b.jpg', 'b.jpg'); END"));
  }
  const std::vector<fs::path> in_order{lib_dir_ / "a.jpg", lib_dir_ / "b.jpg"};
  Recorder rec;
  auto r = run_source_scan(rec.emit(), id, std::nullopt, in_order);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(),
            R"({"source_id":)" + std::to_string(id) +
                R"(,"total_candidates":2,"scanned":2,"added":1,"duplicates":1,"already_in":0,"errors":0})");
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE source_id = " + std::to_string(id)), 1);
  EXPECT_EQ(rec.progress().back().payload["added"], 1);
  EXPECT_EQ(rec.progress().back().payload["duplicates"], 1);

  auto again = run_source_scan(rec.emit(), id, std::nullopt, in_order);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->added, 0u);
  EXPECT_EQ(again->already_in, 1u);
  EXPECT_EQ(again->duplicates, 1u);
}

}  // namespace
}  // namespace ardeno::scanner
