/*
 * These tests run the photo intake code against real temporary folders and a temporary catalogue:
 * previewing a card, copying files with an optional metadata template, registering and scanning
 * the copies, and exporting catalogued originals. Most of them lay out files and rows, make one
 * call, then compare the returned result, the bytes on disk and, where it matters, the progress
 * events or the lines printed to stderr. The cancel flag and the armed file faults belong to the
 * process, not to one test, so the fixture resets both after each test. Where a result depends on
 * when a process started or on its permissions, the call runs in a child process that hands back a
 * string for the parent to check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/file_faults.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "ingest/ingest.hpp"
#include "media/media_fixtures.hpp"
#include "metadata/metadata.hpp"
#include "metadata/multi_picture.hpp"
#include "metadata/tool_run.hpp"
#include "support/child.hpp"
#include "support/fresh_file.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::ingest {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueTest;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// Collects the events a run emits, with an optional hook that acts in the middle of a run. A test
// uses the hook to raise the cancel flag or arm a fault at an exact file, with no timing involved.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, ojson>> events;
  // Called for each "ingest-progress" event after it has been recorded. The event for a file comes
  // before its copy, so what the hook changes on the second event affects the second file.
  std::function<void(const ojson&)> on_progress;
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive every
  // call to it. An unnamed Recorder().emit() passed straight to a run is fine for that call, since
  // the temporary lasts until the full expression ends.
  EventEmit emit() {
    return [this](std::string_view name, const ojson& p) {
      {
        // The lock covers only the append and is released before the hook runs, so a slow hook, or
        // one that emits again, does not hold the mutex.
        std::lock_guard l(mu);
        events.emplace_back(std::string(name), p);
      }
      if (name == "ingest-progress" && on_progress) on_progress(p);
    };
  }
  // Reads the events without taking the lock, so call it only once the run has returned. Each
  // payload is dumped to text, which makes the comparisons cover key order as well as values.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& [name, p] : events)
      if (name == "ingest-progress") out.push_back(p.dump());
    return out;
  }
};

// Lists one level only, dot files and subfolders included. Comparing the whole set therefore also
// shows that no ".ardeno-copy.tmp-" file was left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class IngestTest : public CatalogueTest {
 protected:
  // Runs a query that must give at least one row and returns the first column of the first. The
  // connection guard lasts only for this call, so it is not held while the code under test runs.
  std::int64_t sql_int(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto s = g->prepare(sql);
    EXPECT_TRUE(s.has_value());
    auto row = s->step();
    EXPECT_TRUE(row && *row) << sql;
    return s->int64(0);
  }
  // A failed ASSERT in a helper returns from the helper alone: the test is marked failed but
  // carries on with its next line.
  void exec(const std::string& sql) {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec(sql)) << sql;
  }
  // Writes n files and returns their paths in order: for n = 3, DCIM/IMG_1001.JPG to
  // DCIM/IMG_1003.JPG holding "photo 1" to "photo 3". The contents are plain text despite the
  // extension, so a template cannot stamp them until a test overwrites them with a real JPEG.
  std::vector<std::string> card_files(const fs::path& card, int n) {
    std::vector<std::string> files;
    for (int i = 1; i <= n; ++i) {
      const fs::path p = card / "DCIM" / ("IMG_" + std::to_string(1000 + i) + ".JPG");
      write_bytes(p, "photo " + std::to_string(i));
      files.push_back(p.string());
    }
    return files;
  }
  // Runs even when an ASSERT has ended the test early. Without these resets an armed fault or a
  // raised cancel flag would carry over into the next test in the same process.
  void TearDown() override {
    file_faults::disarm();
    cancel_flag().store(false);
    CatalogueTest::TearDown();
  }
  TempDir work_;
};

// ---- preview ------------------------------------------------------------------------------------

TEST_F(IngestTest, PreviewListsMediaFlatByNameAndMarksDuplicates) {
  const fs::path card = work_ / "card";
  write_bytes(card / "DCIM" / "100MEDIA" / "img_1.jpg", "12345");
  write_bytes(card / "DCIM" / "101MEDIA" / "IMG_2.JPG", "abc");
  // Two files share this name in different folders, with 5 and 7 bytes, so the flat list must hold
  // both rather than merge them by name.
  write_bytes(card / "DCIM" / "100MEDIA" / "IMG_0001.JPG", "first");
  write_bytes(card / "DCIM" / "101MEDIA" / "IMG_0001.JPG", "second!");
  write_bytes(card / "clip.MP4", "v");
  write_bytes(card / "doc.pdf", "p");
  write_bytes(card / "raw.CR2", "r");
  // This file and the next two have to be left out: a dot file despite its .jpg extension, a
  // thumbnail database and a text file.
  write_bytes(card / ".hidden.jpg", "h");
  write_bytes(card / "Thumbs.db", "t");
  write_bytes(card / "notes.txt", "n");
  // Neither link may add to the list. Following the directory link would show every file under
  // DCIM a second time.
  fs::create_symlink(card / "raw.CR2", card / "link.CR2");
  fs::create_directory_symlink(card / "DCIM", card / "linked-dir");
  // A FIFO with a photo's extension must be passed over by its file type. Opening one for reading
  // normally blocks until a writer appears, so a preview that tried to read it could hang.
  ASSERT_EQ(::mkfifo((card / "fifo.jpg").c_str(), 0600), 0);
  // 1714572180 is 2024-05-01 14:03:00 UTC, the minute expected in the "modified" text below.
  const timespec times[2] = {{1714572180, 0}, {1714572180, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (card / "raw.CR2").c_str(), times, 0), 0);

  // Catalogued: img_1.jpg with its size (hidden, in another source), IMG_2.JPG with another size,
  // and "clip.mp4" differing only in letter case.
  exec("INSERT INTO sources (label, root_path) VALUES ('s', '/elsewhere')");
  exec("INSERT INTO photos (sha256, source_id, relative_path, filename, size_bytes, hidden) VALUES "
       "('a', 1, 'x/img_1.jpg', 'img_1.jpg', 5, 1), ('b', 1, 'IMG_2.JPG', 'IMG_2.JPG', 4, 0), "
       "('c', 1, 'clip.mp4', 'clip.mp4', 1, 0)");

  const auto list = ingest_preview(card);
  std::vector<std::string> rows;
  for (const auto& c : list)
    rows.push_back(c.filename + " " + std::to_string(c.size_bytes) + (c.duplicate ? " dup" : "") +
                   (c.is_video ? " video" : "") + (c.is_pdf ? " pdf" : ""));
  // Names sort by byte value, so capitals come before small letters and "IMG_2.JPG" precedes
  // "clip.MP4". Only img_1.jpg is a duplicate, as both its name and its 5 bytes match a row, even
  // a hidden one. IMG_2.JPG has 3 bytes against the catalogued 4, and clip.MP4 differs from
  // clip.mp4 in case.
  EXPECT_EQ(rows, (std::vector<std::string>{"IMG_0001.JPG 5", "IMG_0001.JPG 7", "IMG_2.JPG 3", "clip.MP4 1 video",
                                            "doc.pdf 1 pdf", "img_1.jpg 5 dup", "raw.CR2 1"}));
  ASSERT_EQ(list.size(), 7u);
  // The two IMG_0001.JPG keep the walk's order between them, whichever it was.
  EXPECT_NE(list[0].path, list[1].path);
  const auto& raw = list[6];
  EXPECT_EQ(raw.path, (card / "raw.CR2").string());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A path to a single file previews just that file. The time zone is set to UTC first because the
  // text shows local time, which would otherwise depend on the machine.
  const auto again = ingest_preview(card / "raw.CR2");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].modified, "2024-05-01 14:03");
  // Comparing the dumped text fixes the key order and the spelling of each key, not only the
  // values.
  EXPECT_EQ(to_json(again[0]).dump(), R"({"path":")" + (card / "raw.CR2").string() +
                                          R"(","filename":"raw.CR2","size_bytes":1,"modified":"2024-05-01 14:03",)"
                                          R"("is_video":false,"is_pdf":false,"duplicate":false})");

  // A missing folder gives an empty list, the same as an empty one, and not an error.
  EXPECT_TRUE(ingest_preview(work_ / "missing").empty());
  fs::create_directories(work_ / "empty");
  EXPECT_TRUE(ingest_preview(work_ / "empty").empty());
  EXPECT_TRUE(names_in(card).count("DCIM"));  // nothing was written
  // Ten entries: DCIM, the six plain files, the two links and the FIFO.
  EXPECT_EQ(names_in(card).size(), 10u);
}

// ---- the copy -----------------------------------------------------------------------------------

TEST_F(IngestTest, ARunCopiesUnderFreeNamesAndReportsEachFile) {
  const fs::path card = work_ / "card";
  write_bytes(card / "100" / "a.jpg", "one");
  write_bytes(card / "101" / "a.jpg", "two");
  // A directory with a photo's name: it exists but cannot be copied as a file, so it counts as
  // failed, like the missing gone.jpg, and neither stops the run.
  fs::create_directories(card / "folder.jpg");
  const fs::path dest_root = work_ / "Photos";
  write_bytes(dest_root / "2024-05-01" / "a.jpg", "already there");

  Recorder rec;
  const std::vector<std::string> files = {(card / "100" / "a.jpg").string(), (card / "101" / "a.jpg").string(),
                                          (card / "folder.jpg").string(), (card / "gone.jpg").string()};
  // The blanks and the tab around the sub-folder name are trimmed, so the copies go into the
  // existing "2024-05-01" folder.
  auto r = ingest_run(rec.emit(), std::nullopt, dest_root.string(), "  2024-05-01 \t", files);
  ASSERT_TRUE(r.has_value()) << r.error();
  const fs::path dest = dest_root / "2024-05-01";
  // "a.jpg" is taken, so the first source becomes "a (1).jpg" and the second, finding that name
  // used as well, "a (2).jpg". The "paths" list holds only the copies that succeeded, in the order
  // they were made.
  EXPECT_EQ(to_json_text(*r), R"({"copied":2,"failed":2,"dest":")" + dest.string() + R"(","cancelled":false,"paths":[")" +
                                  (dest / "a (1).jpg").string() + R"(",")" + (dest / "a (2).jpg").string() + R"("]})");
  EXPECT_EQ(read_bytes(dest / "a.jpg"), "already there");
  EXPECT_EQ(read_bytes(dest / "a (1).jpg"), "one");
  EXPECT_EQ(read_bytes(dest / "a (2).jpg"), "two");
  // Each file is announced before it is handled, with "done" counting the files before it whether
  // they succeeded or failed. A closing event with an empty name and done equal to total follows,
  // so four files give five events.
  EXPECT_EQ(rec.progress(), (std::vector<std::string>{R"({"current":"a.jpg","done":0,"total":4})",
                                                      R"({"current":"a.jpg","done":1,"total":4})",
                                                      R"({"current":"folder.jpg","done":2,"total":4})",
                                                      R"({"current":"gone.jpg","done":3,"total":4})",
                                                      R"({"current":"","done":4,"total":4})"}));

  // A blank sub-folder is the root itself; an empty list still makes the folder and reports once.
  Recorder empty;
  auto none = ingest_run(empty.emit(), std::nullopt, (work_ / "fresh").string(), "   ", {});
  ASSERT_TRUE(none.has_value()) << none.error();
  // The trailing slash comes from joining the root with an empty sub-folder, which std::filesystem
  // writes as a path ending in a separator.
  EXPECT_EQ(none->dest, (work_ / "fresh").string() + "/");
  EXPECT_TRUE(fs::is_directory(work_ / "fresh"));
  EXPECT_EQ(empty.progress(), (std::vector<std::string>{R"({"current":"","done":0,"total":0})"}));
}

TEST_F(IngestTest, ACancelDuringTheThirdOfTenFilesFinishesThatFileOnly) {
  const auto files = card_files(work_ / "card", 10);
  const fs::path dest = work_ / "dest";
  cancel_flag().store(true);  // a cancel given before the run is forgotten when it starts
  Recorder rec;
  int seen = 0;
  // The third event names IMG_1003.JPG and is sent before that file is copied, so the flag goes up
  // while two copies are done and the third is about to start.
  rec.on_progress = [&](const ojson&) {
    if (++seen == 3) cancel_flag().store(true);
  };
  auto r = ingest_run(rec.emit(), std::nullopt, dest.string(), "", files);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->copied + r->failed, 3u);
  EXPECT_EQ(r->copied, 3u);
  // The closing event reports done 10 of 10 even though only three files were copied. A listener
  // learns that the run ended from it, and has to take the true counts from the result.
  EXPECT_EQ(rec.progress(), (std::vector<std::string>{R"({"current":"IMG_1001.JPG","done":0,"total":10})",
                                                      R"({"current":"IMG_1002.JPG","done":1,"total":10})",
                                                      R"({"current":"IMG_1003.JPG","done":2,"total":10})",
                                                      R"({"current":"","done":10,"total":10})"}));
  EXPECT_EQ(names_in(dest), (std::set<std::string>{"IMG_1001.JPG", "IMG_1002.JPG", "IMG_1003.JPG"}));
  EXPECT_EQ(read_bytes(dest / "IMG_1003.JPG"), "photo 3");

  // A cancel while the last file is copied: that file is done and the run was not cancelled.
  Recorder last;
  int n = 0;
  last.on_progress = [&](const ojson&) {
    if (++n == 2) cancel_flag().store(true);
  };
  // With two files the second event belongs to the last one. Nothing is left to skip once it is
  // copied, so "cancelled" stays false: it tells that files were left out, not that the flag was
  // raised.
  auto r2 = ingest_run(last.emit(), std::nullopt, (work_ / "dest2").string(), "", {files[0], files[1]});
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->cancelled);
  EXPECT_EQ(r2->copied, 2u);
}

// A copy that cannot be written whole, or cannot be flushed to disk, is not counted as ingested and
// leaves no file: the user may erase the card once the run says a photo is in. Each way a copy is
// made is flushed: a plain copy, one stamped with a template, and one the template cannot stamp (here
// a .JPG that is not a JPEG), which is copied as it is.
TEST_F(IngestTest, AFailedCopyLeavesNoFileAndTheRunGoesOn) {
  enum class Copy { plain, stamped, unstampable };
  struct Case {
    const char* what;
    file_faults::Call call;
    int error;
    Copy copy;
  };
  const Case cases[] = {
      {"a write fails half-way", file_faults::Call::write, ENOSPC, Copy::plain},
      {"the flush to disk fails", file_faults::Call::fsync, EIO, Copy::plain},
      {"the flush of a stamped copy fails", file_faults::Call::fsync, EIO, Copy::stamped},
      {"the flush of a copy the template cannot stamp fails", file_faults::Call::fsync, EIO, Copy::unstampable},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto files = card_files(work_ / ("card" + std::to_string(run)), 3);
    // The number is raised only here, after the card folder has used it, so each case gets a
    // matching pair such as card0 and dest0 and never meets files from an earlier case.
    const fs::path dest = work_ / ("dest" + std::to_string(run++));
    fs::create_directories(dest);
    std::optional<nlohmann::json> fields;
    // A plain copy runs without a template. Both other kinds get the same one, and only the file
    // contents decide whether it can be stamped.
    if (c.copy != Copy::plain) fields = nlohmann::json{{"caption", "on the way in"}};
    // Replaces the text contents with real JPEG data under the same paths. The unstampable case
    // keeps the text, so its template is refused while the copy still goes ahead.
    if (c.copy == Copy::stamped)
      for (const std::string& f : files) write_bytes(f, testing::jpeg_of(testing::gradient_image(64, 48)));
    ::testing::internal::CaptureStderr();
    // The second file's copy meets the fault.
    Recorder rec;
    int seen = 0;
    // Arming on the second event leaves the first copy untouched, and disarming on the third lets
    // the last one succeed. That gives two copies and one failure in every case.
    rec.on_progress = [&](const ojson&) {
      if (++seen == 2) file_faults::arm(c.call, 1, c.error);
      if (seen == 3) file_faults::disarm();
    };
    auto r = ingest_run(rec.emit(), fields, dest.string(), "", files);
    // Disarmed again before anything is checked, so that the test's own file access cannot meet
    // the fault if the run stopped before a third event.
    file_faults::disarm();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->copied, 2u);
    EXPECT_EQ(r->failed, 1u);
    // The missing IMG_1002.JPG shows that the failed copy was removed, and as the set is exact, no
    // partial copy under another name remains either.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"IMG_1001.JPG", "IMG_1003.JPG"}));
    // The copies the template could not stamp say so too; the failed copy is the one failure.
    std::string failures;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("ingest iptc stamp failed ")) failures += line + "\n";
    // The failure line names the file on the card, not the destination, followed by the system's
    // text for the injected error.
    EXPECT_EQ(failures, "ingest copy failed " + files[1] + ": " + os_error_text(c.error) + "\n");
  }
}

TEST_F(IngestTest, TheTemplateIsStampedIntoEveryJpegCopyAndNothingElse) {
  const fs::path card = work_ / "card";
  const std::string jpeg = testing::jpeg_of(testing::gradient_image(64, 48));
  write_bytes(card / "a.jpg", jpeg);
  write_bytes(card / "b.JPG", jpeg);
  // A header longer than the part read ahead: eighteen full APP15 segments before the image's own.
  std::string big_head = jpeg.substr(0, 2);
  // FF EF marks an APP15 segment and FF FF is its length, 65535, which counts its own two bytes
  // and so leaves 65533 for the payload. Each segment takes 65537 bytes, and eighteen of them
  // 1179666. The payloads run from 'a' to 'r', so a lost or swapped segment would change the
  // comparison.
  for (int i = 0; i < 18; ++i) big_head += std::string("\xFF\xEF\xFF\xFF", 4) + std::string(65533, char('a' + i));
  const std::string big = big_head + jpeg.substr(2);
  write_bytes(card / "big-head.jpg", big);
  write_bytes(card / "c.png", "\x89PNG\r\n\x1a\nnot really");
  write_bytes(card / "d.CR2", "II*\0raw");
  exec(R"(INSERT INTO iptc_templates (name, fields_json) VALUES ('agency', )"
       R"('{"city":"Paris","byline":"Ann É","keywords":["one","two"],"not_a_field":"x"}'))");
  const std::int64_t id = sql_int("SELECT id FROM iptc_templates WHERE name = 'agency'");
  // The result nests two levels: the outer one tells whether the lookup worked, the inner one
  // whether there is a template to apply. This is why the JSON itself is reached as **fields
  // further down.
  auto fields = template_fields(id);
  ASSERT_TRUE(fields.has_value()) << fields.error();
  ASSERT_TRUE(fields->has_value());

  const fs::path dest = work_ / "dest";
  ::testing::internal::CaptureStderr();
  std::vector<std::string> files;
  for (const char* n : {"a.jpg", "b.JPG", "big-head.jpg", "c.png", "d.CR2"}) files.push_back((card / n).string());
  auto r = ingest_run(Recorder().emit(), *fields, dest.string(), "", files);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->copied, 5u);
  EXPECT_EQ(r->failed, 0u);
  // Only the header is rewritten on the way; the copy is byte for byte what the writer makes.
  EXPECT_EQ(read_bytes(dest / "a.jpg"), *metadata::jpeg_with_iptc(jpeg, **fields, ""));
  EXPECT_EQ(read_bytes(dest / "big-head.jpg"), *metadata::jpeg_with_iptc(big, **fields, ""));

  for (const char* n : {"a.jpg", "b.JPG", "big-head.jpg"}) {
    // A separate tool reads the fields back, so the test does not rest on the project's own reader
    // agreeing with its own writer. The charset option makes it decode the IPTC text as UTF-8,
    // which the "É" needs.
    const auto out = testing::run_tool({"exiftool", "-s3", "-IPTC:City", "-IPTC:By-line", "-IPTC:Keywords", "-charset",
                                        "iptc=UTF8", (dest / n).string()});
    ASSERT_EQ(out.status, 0) << n;
    EXPECT_EQ(out.out, "Paris\nAnn É\none, two\n") << n;
    EXPECT_EQ(read_bytes(card / n), std::string(n) == "big-head.jpg" ? big : jpeg) << "the card's file is never written";
  }
  EXPECT_EQ(read_bytes(dest / "c.png"), read_bytes(card / "c.png"));
  EXPECT_EQ(read_bytes(dest / "d.CR2"), read_bytes(card / "d.CR2"));
  const std::string png = (dest / "c.png").string(), raw = (dest / "d.CR2").string();
  // A file that is not a JPEG is still copied and counted, with one line to say it was not
  // stamped. Both paths in that line are the copy's, not the card's.
  EXPECT_EQ(err, "ingest iptc stamp failed " + png + ": not a JPEG: " + png + "\n" + "ingest iptc stamp failed " + raw +
                     ": not a JPEG: " + raw + "\n");
}

// A template too large for one JPEG segment cannot be stamped: the JPEG is still copied, whole and
// unstamped, and the line says why.
TEST_F(IngestTest, AJpegTheTemplateCannotFitIsCopiedUnstamped) {
  const fs::path card = work_ / "card", dest = work_ / "dest";
  const std::string jpeg = testing::jpeg_of(testing::gradient_image(16, 16));
  write_bytes(card / "a.jpg", jpeg);
  // Three values of 30000 bytes make 90000, beyond the 65535 a JPEG segment's length field can
  // express. Any two of them would still fit, so it takes all three to cause the refusal.
  const nlohmann::json fields{{"caption", std::string(30000, 'c')}, {"headline", std::string(30000, 'h')},
                              {"instructions", std::string(30000, 'i')}};
  // Asks the writer directly for its refusal, giving it the destination path as the name, so that
  // its error text can be matched word for word against the line the run prints.
  const auto refused = metadata::jpeg_with_iptc(jpeg, fields, (dest / "a.jpg").string());
  ASSERT_FALSE(refused.has_value());
  ::testing::internal::CaptureStderr();
  auto r = ingest_run(Recorder().emit(), fields, dest.string(), "", {(card / "a.jpg").string()});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->copied, 1u);
  EXPECT_EQ(read_bytes(dest / "a.jpg"), jpeg);
  EXPECT_EQ(err, "ingest iptc stamp failed " + (dest / "a.jpg").string() + ": " + refused.error() + "\n");
}

// A multi-picture JPEG keeps its further pictures after the end of the first and locates them by
// offsets held in the first one's header. Lengthening that header with a template can make the
// offsets wrong, so the second picture is looked up by two separate readers.
TEST_F(IngestTest, StampedMultiPictureCopiesKeepEveryPicture) {
  const fs::path card = work_ / "card";
  write_bytes(card / "pair.jpg", testing::pillow_mpo(testing::TempDir()));
  write_bytes(card / "gainmap.jpg", testing::gain_map_file());
  const nlohmann::json fields{{"city", "Paris"}};
  const fs::path dest = work_ / "dest";
  auto r = ingest_run(Recorder().emit(), fields, dest.string(), "",
                      {(card / "pair.jpg").string(), (card / "gainmap.jpg").string()});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->copied, 2u);
  for (const char* n : {"pair.jpg", "gainmap.jpg"}) {
    // The comparison is with the whole set of fields, so a stamp that added anything besides the
    // city would fail here.
    EXPECT_EQ(metadata::read_iptc(dest / n), fields) << n;
    EXPECT_EQ(testing::pillow_pictures(dest / n).size(), 2u) << n;
    EXPECT_EQ(testing::exiftool_second_picture(dest / n), (media::Size{64, 48})) << n;
  }
}

// An ingest run and an export each remove from their folder the partial copies that killed runs
// left there, and nothing else. A copy takes its original's old modification time before it is
// renamed into place, so a partial copy another run is still writing can look old by that time:
// only its change time says it is fresh.
TEST_F(IngestTest, TheNextRunRemovesOnlyPartialCopiesOfGoneRuns) {
  const fs::path card = work_ / "card";
  write_bytes(card / "a.jpg", "photo");
  exec("INSERT INTO sources (id, label, root_path) VALUES (1, 'card', '" + card.string() + "')");
  exec("INSERT INTO photos (id, sha256, source_id, relative_path, filename) VALUES (1, 'x1', 1, 'a.jpg', 'a.jpg')");
  // Wraps both operations in one shape, destination in and number of copies out, so the same
  // cleanup checks apply to each. The catalogue row for photo 1 is there for the export, which
  // takes ids where the ingest takes paths.
  const struct {
    const char* name;
    std::function<Result<std::uint64_t>(const fs::path&)> run;
  } runs[] = {
      {"ingest",
       [&](const fs::path& dest) -> Result<std::uint64_t> {
         auto r = ingest_run(Recorder().emit(), std::nullopt, dest.string(), "", {(card / "a.jpg").string()});
         if (!r) return fail(r.error());
         return r->copied;
       }},
      {"export",
       [&](const fs::path& dest) -> Result<std::uint64_t> {
         auto r = export_photos(dest.string(), {1});
         if (!r) return fail(r.error());
         return r->copied;
       }},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const fs::path dest = work_ / run.name;
    fs::create_directories(dest);
    // Both names fit the pattern in full: the prefix, a number, a dash and another number, with
    // nothing before or after.
    const std::vector<fs::path> stale = {dest / ".ardeno-copy.tmp-4000001-0", dest / ".ardeno-copy.tmp-17-12"};
    // Each of these misses the pattern in one way: no second number, text in front, an extension
    // behind, a place in a subfolder, or another file's name in place of the prefix. Removing any
    // of them would delete a file that is not a leftover copy.
    const std::vector<fs::path> kept = {dest / ".ardeno-copy.tmp-17", dest / "x.ardeno-copy.tmp-17-1",
                                        dest / ".ardeno-copy.tmp-17-1.jpg", dest / "old" / ".ardeno-copy.tmp-17-2",
                                        dest / "IMG_0001.JPG.tmp-17-3"};
    for (const auto& p : stale) write_bytes(p, "half a photo");
    for (const auto& p : kept) write_bytes(p, "mine");
    // The kernel keeps a process's start in clock ticks (hundredths of a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The run happens in a process started after those were left. Partial copies made after its
    // start (another run's, still going) stay, also one that already took an old modification time.
    auto r = testing::in_child([] { return Status{}; }, [&]() -> std::string {
      // Both files have to be written inside the child, after it has started. Written by the
      // parent they would predate the process and count as leftovers.
      const fs::path fresh = dest / ".ardeno-copy.tmp-4000002-0", aged = dest / ".ardeno-copy.tmp-4000002-1";
      for (const auto& p : {fresh, aged})
        if (auto w = testing::write_after_start(p, "in progress"); !w) return w.error();
      // 1000000000 falls in September 2001. utimensat sets the modification time back that far,
      // but the kernel stamps the change time with the present moment, which is the difference the
      // cleanup must notice.
      const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      if (::utimensat(AT_FDCWD, aged.c_str(), old_times, 0) != 0) return std::string("utimensat failed");
      auto copied = run.run(dest);
      if (!copied) return "run failed: " + copied.error();
      std::string left;
      for (const auto& p : {fresh, aged}) left += fs::exists(p) ? "kept " : "gone ";
      // The child reports its findings as text, since a failed check inside it would not reach the
      // parent's test result. "kept kept 1" means both partial copies survived and one photo was
      // copied.
      return left + std::to_string(*copied);
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "kept kept 1");
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_EQ(read_bytes(p), "mine") << p;
    EXPECT_EQ(read_bytes(dest / "a.jpg"), "photo");
  }
}

TEST_F(IngestTest, TemplateLookup) {
  // True only for a lookup that worked and found no template to apply, which keeps that outcome
  // apart from an error.
  const auto none = [](const Result<std::optional<nlohmann::json>>& r) { return r.has_value() && !r->has_value(); };
  EXPECT_TRUE(none(template_fields(std::nullopt)));
  // An id that does not exist is an error, so a run cannot quietly go ahead without the template
  // that was asked for.
  auto missing = template_fields(42);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "IPTC template not found");
  exec("INSERT INTO iptc_templates (id, name, fields_json) VALUES (1, 'bad', 'not json'), (2, 'list', '[1]')");
  // A stored template that is not valid JSON, or is JSON but not an object, counts as no template
  // and does not raise an error.
  EXPECT_TRUE(none(template_fields(1)));
  EXPECT_TRUE(none(template_fields(2)));
}

TEST_F(IngestTest, ADestinationThatCannotBeMadeFailsBeforeAnything) {
  write_bytes(work_ / "file", "x");
  cancel_flag().store(true);
  Recorder rec;
  // "file" is a regular file, so no folder can be made beneath it and the system answers ENOTDIR.
  // The run gives up before its first event and before it clears the cancel flag, which a run that
  // gets under way does clear.
  auto r = ingest_run(rec.emit(), std::nullopt, (work_ / "file").string(), "sub", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "create " + (work_ / "file" / "sub").string() + ": " + os_error_text(ENOTDIR));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(cancel_flag().load()) << "the flag is left as it was";
}

// ---- cataloguing the copies ---------------------------------------------------------------------

TEST_F(IngestTest, IndexRegistersTheRootOnceAndCataloguesOnlyTheCopies) {
  const fs::path root = work_ / "Library";
  const std::string jpeg = testing::jpeg_of(testing::gradient_image(32, 24));
  write_bytes(root / "2024-05" / "a.jpg", jpeg);
  // The extra byte gives each file its own content hash, while a decoder still sees the same image
  // because the byte lies after its end.
  write_bytes(root / "2024-05" / "b.jpg", jpeg + "b");
  write_bytes(root / "other" / "c.jpg", jpeg + "c");  // in the folder, not copied now: not catalogued

  Recorder rec;
  // The trailing slashes are dropped before the root is stored, which is why the plain spelling
  // further down finds the same source. The label is the last part of the path, "Library".
  auto id = ingest_index(rec.emit(), {(root / "2024-05" / "a.jpg").string(), (root / "2024-05" / "b.jpg").string()},
                         root.string() + "//");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(sql_int("SELECT count(*) FROM photos WHERE source_id = " + std::to_string(*id)), 2);
  EXPECT_EQ(sql_int("SELECT count(*) FROM sources WHERE label = 'Library' AND kind = 'local'"), 1);
  bool scanned = false;
  for (auto& [name, p] : rec.events) scanned = scanned || name == "scan-progress";
  EXPECT_TRUE(scanned);

  // The same folder spelt another way is the same source; nothing new is registered.
  auto again = ingest_index(rec.emit(), {}, root.string());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(sql_int("SELECT count(*) FROM sources"), 1);

  // A folder inside a source is a source of its own; a missing one is registered and then fails.
  auto inner = ingest_index(rec.emit(), {}, (root / "2024-05").string());
  ASSERT_TRUE(inner.has_value()) << inner.error();
  EXPECT_NE(*inner, *id);
  const std::string gone = (work_ / "gone").string();
  // The source row is added before the folder is looked at, so the failed call leaves the
  // registration behind.
  auto missing = ingest_index(rec.emit(), {}, gone);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "source root offline: " + gone);
  EXPECT_EQ(sql_int("SELECT count(*) FROM sources WHERE root_path = '" + gone + "' AND label = 'gone'"), 1);
  // The root directory has no last path part to use as a label, so "Ingested" stands in. Only the
  // registration is checked here, not the call's own result.
  auto top = ingest_index(rec.emit(), {}, "/");
  EXPECT_EQ(sql_int("SELECT count(*) FROM sources WHERE root_path = '/' AND label = 'Ingested'"), 1);
  (void)top;
}

// ---- export -------------------------------------------------------------------------------------

TEST_F(IngestTest, ExportCopiesOriginalsUnderFreeNames) {
  const fs::path a = work_ / "a", b = work_ / "b";
  write_bytes(a / "IMG_0001.JPG", "from a");
  write_bytes(b / "IMG_0001.JPG", "from b");
  write_bytes(a / "README", "readme");
  exec("INSERT INTO sources (id, label, root_path) VALUES (1, 'a', '" + a.string() + "'), (2, 'b', '" + b.string() +
       "'), (3, 'off', '/nonexistent')");
  exec("INSERT INTO photos (id, sha256, source_id, relative_path, filename) VALUES "
       "(1, 'x1', 1, 'IMG_0001.JPG', 'IMG_0001.JPG'), (2, 'x2', 2, 'IMG_0001.JPG', 'IMG_0001.JPG'), "
       "(3, 'x3', 1, 'README', 'README'), (4, 'x4', 3, 'gone.jpg', 'gone.jpg')");
  const fs::path out = work_ / "out";
  write_bytes(out / "IMG_0001.JPG", "old");
  write_bytes(out / "README", "old readme");

  // Photo 1 is asked for twice and gets a separate copy each time. Photo 4 belongs to a source
  // whose folder does not exist and 99 has no row, so those are the two failures beside four
  // copies.
  auto r = export_photos(out.string(), {1, 2, 1, 3, 4, 99});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(to_json_text(*r), R"({"copied":4,"failed":2})");
  EXPECT_EQ(read_bytes(out / "IMG_0001.JPG"), "old");
  EXPECT_EQ(read_bytes(out / "IMG_0001 (1).JPG"), "from a");
  EXPECT_EQ(read_bytes(out / "IMG_0001 (2).JPG"), "from b");
  EXPECT_EQ(read_bytes(out / "IMG_0001 (3).JPG"), "from a");
  // With no extension to keep at the end, the number simply follows the whole name.
  EXPECT_EQ(read_bytes(out / "README (1)"), "readme");

  // Unlike an ingest run, an export does not create its folder: a missing path or a regular file
  // is refused, even when there is nothing to copy.
  for (const fs::path& bad : {work_ / "missing", a / "README"}) {
    auto e = export_photos(bad.string(), {});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "Not a folder: " + bad.string());
  }
  auto empty = export_photos(out.string(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_json_text(*empty), R"({"copied":0,"failed":0})");
}

TEST_F(IngestTest, ExportIntoAReadOnlyFolderPrintsOneLinePerPhoto) {
  const fs::path a = work_ / "a";
  write_bytes(a / "x.jpg", "x");
  exec("INSERT INTO sources (id, label, root_path) VALUES (1, 'a', '" + a.string() + "')");
  exec("INSERT INTO photos (id, sha256, source_id, relative_path, filename) VALUES (1, 'x1', 1, 'x.jpg', 'x.jpg')");
  const fs::path out = work_ / "ro";
  fs::create_directories(out);
  // Reading and entering the folder stay allowed, but creating a file in it does not, so each copy
  // fails with EACCES.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
  // Root bypasses file permissions; the child gives that power up, so this runs for every user.
  auto r = testing::in_child(testing::drop_file_permission_bypass, [&] {
    ::testing::internal::CaptureStderr();
    // The same photo is listed twice to show that each request counts as a failure and prints a
    // line of its own.
    auto done = export_photos(out.string(), {1, 1});
    const std::string err = ::testing::internal::GetCapturedStderr();
    return (done ? to_json_text(*done) : "error: " + done.error()) + "\n" + err;
  });
  // Write permission is given back before the macro below, which can end the test early and would
  // otherwise leave the folder read-only.
  fs::permissions(out, fs::perms::owner_all);
  ARDENO_CHILD_OR_SKIP(r);
  // The line names the original being copied, although it is the destination folder that refused
  // the write.
  const std::string line = "export copy failed " + (a / "x.jpg").string() + ": " + os_error_text(EACCES) + "\n";
  EXPECT_EQ(*r, std::string(R"({"copied":0,"failed":2})") + "\n" + line + line);
}

}  // namespace
}  // namespace ardeno::ingest
