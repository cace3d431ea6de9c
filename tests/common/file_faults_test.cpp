// The writes that guard user data, failed at every system call they make: for each writer, each
// kind of call, each errno and each occurrence of that call, the old file stays byte for byte, no
// temporary is left, and the caller gets the system's text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>

#include "catalogue/catalogue.hpp"
#include "common/base64.hpp"
#include "common/file_copy.hpp"
#include "common/file_faults.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "metadata/exif_builder.hpp"
#include "metadata/metadata.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using file_faults::Call;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Every regular file under root with its bytes, but for the open database's own files (SQLite
// may touch its shared-memory index on a read); the database is checked through a query instead.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_regular_file() && !rel.starts_with("catalogue.db")) out[rel] = read_bytes(it->path());
  }
  return out;
}

// A moved catalogue restarts on a detached thread later, so the fake outlives every test.
RecordingRestarter& restarter() {
  static auto* r = new RecordingRestarter;
  return *r;
}

const std::string kSha = std::string(2, 'a') + std::string(62, 'b');

// One writer: what it writes over, how to run it, and where its files live.
struct Writer {
  const char* name;
  // Run on a fresh catalogue at `cat`; answers the writer's result.
  std::function<Status(const fs::path& cat, const fs::path& work)> run;
};

class FileFaultTest : public ::testing::Test {
 protected:
  // A fresh catalogue with one old thumbnail, an old location file and an original photo.
  void fresh() {
    db::reset_for_tests();
    home_ = std::make_unique<TempDir>();
    work_ = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
    ASSERT_TRUE(db::init());
    cat_ = home_->path() / "TolvanicArdeno";
    {
      db::Guard g = db::conn().lock();
      ASSERT_TRUE(g->exec("INSERT INTO sources (label, root_path) VALUES ('s', '/photos')"));
      ASSERT_TRUE(g->exec("INSERT INTO photos (sha256, source_id, relative_path, filename, thumb_ready) VALUES ('" + kSha +
                          "', 1, 'a.jpg', 'a.jpg', 1)"));
    }
    write_bytes(cat_ / "thumbs" / "aa" / (kSha + ".jpg"), "old thumbnail");
    fs::create_directories(work_->path() / "elsewhere");
    write_bytes(cat_ / "_location.txt", cat_.string());
    write_bytes(work_->path() / "photo.jpg", testing::kSoi + testing::kDqt + testing::kScan);
  }
  void TearDown() override {
    file_faults::disarm();
    db::reset_for_tests();
  }

  std::unique_ptr<TempDir> home_, work_;
  fs::path cat_;
};

TEST_F(FileFaultTest, EveryStepOfEveryGuardedWriteFailsCleanly) {
  const Writer writers[] = {
      {"IPTC write-back",
       [](const fs::path&, const fs::path& work) {
         return metadata::write_iptc(work / "photo.jpg", {{"city", "Paris"}});
       }},
      {"thumbnail",
       [](const fs::path&, const fs::path&) { return media::save_video_thumb(kSha, base64_encode("new thumbnail")); }},
      {"location file",
       [](const fs::path&, const fs::path& work) { return db::write_location_file(work / "elsewhere"); }},
      {"copy under a free name",
       [](const fs::path&, const fs::path& work) -> Status {
         auto r = copy_to_free_name(work / "photo.jpg", work / "elsewhere", "photo.jpg");
         if (!r) return fail(r.error());
         return {};
       }},
      {"catalogue move",
       [](const fs::path&, const fs::path& work) {
         return catalogue::move_catalogue((work / "moved").string(), restarter());
       }},
  };
  const Call calls[] = {Call::open, Call::read, Call::write, Call::fsync, Call::close, Call::rename};
  const int errs[] = {ENOSPC, EIO};

  for (const auto& w : writers) {
    for (const Call call : calls) {
      for (const int err : errs) {
        // The nth call of this kind fails, for n = 1, 2, ... until the writer makes no nth call.
        for (int nth = 1;; ++nth) {
          fresh();
          const auto cat_before = tree(cat_);
          const auto work_before = tree(work_->path());
          file_faults::arm(call, nth, err);
          const Status r = w.run(cat_, work_->path());
          const bool fired = file_faults::calls(call) >= nth;
          file_faults::disarm();
          const std::string where = std::string(w.name) + ", call " + std::to_string(static_cast<int>(call)) + " #" +
                                    std::to_string(nth) + ", " + os_error_text(err);
          if (!fired) {
            EXPECT_TRUE(r.has_value()) << where << ": " << r.error();
            break;
          }
          // Faults a writer rightly survives (a folder flushed after its rename, an unreadable
          // location file that falls back to the default folder) leave a finished write.
          if (r.has_value()) continue;
          EXPECT_TRUE(r.error().ends_with(os_error_text(err))) << where << ": " << r.error();
          EXPECT_EQ(tree(cat_), cat_before) << where;
          auto work_after = tree(work_->path());
          // The move's copies in the new folder are whole files; only temporaries must not be there.
          std::erase_if(work_after, [](const auto& kv) {
            return kv.first.starts_with("moved/") && kv.first.find(".tmp-") == std::string::npos;
          });
          EXPECT_EQ(work_after, work_before) << where;
          db::Guard g = db::conn().lock();
          auto st = g->prepare("SELECT count(*) FROM photos WHERE thumb_ready = 1");
          ASSERT_TRUE(st && *st->step()) << where;
          EXPECT_EQ(st->int64(0), 1) << where;
        }
      }
    }
  }
}

// A crash just after a rename must find whole bytes under the name: each guarded write flushes its
// file before the first rename, and flushes again (the folder) once the new name is in place.
TEST_F(FileFaultTest, GuardedWritesFlushBeforeTheyRename) {
  const Writer writers[] = {
      {"IPTC write-back",
       [](const fs::path&, const fs::path& work) {
         return metadata::write_iptc(work / "photo.jpg", {{"city", "Paris"}});
       }},
      {"location file",
       [](const fs::path&, const fs::path& work) { return db::write_location_file(work / "elsewhere"); }},
  };
  for (const auto& w : writers) {
    fresh();
    // The first rename fails: the flushes counted by then came before it.
    file_faults::arm(Call::rename, 1, EIO);
    const Status refused = w.run(cat_, work_->path());
    const int before_rename = file_faults::calls(Call::fsync);
    file_faults::disarm();
    EXPECT_FALSE(refused.has_value()) << w.name;
    EXPECT_GE(before_rename, 1) << w.name;

    fresh();
    file_faults::arm(Call::fsync, 0, 0);
    const Status done = w.run(cat_, work_->path());
    const int flushes = file_faults::calls(Call::fsync);
    file_faults::disarm();
    EXPECT_TRUE(done.has_value()) << w.name << ": " << done.error();
    EXPECT_GE(flushes, 2) << w.name;
  }
}

TEST(FileLayer, OpensRegularFilesOnlyAndCapsWholeReads) {
  TempDir dir;
  write_bytes(dir / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  EXPECT_EQ(open_regular(dir / "fifo.jpg").error(), "not a regular file");
  EXPECT_EQ(open_regular(dir.path()).error(), os_error_text(EISDIR));
  EXPECT_EQ(open_regular(dir / "missing").error(), os_error_text(ENOENT));
  EXPECT_EQ(read_file(dir / "ten", 10).value(), "0123456789");
  EXPECT_EQ(read_file(dir / "ten", 9).error(), "file too large (10 bytes, limit 9)");
}

TEST(FileLayer, RenameOverLeavesNoTemporaryWhenRefused) {
  TempDir dir;
  write_bytes(dir / "thumb.jpg", "old");
  write_bytes(dir / "tool.tmp", "new");
  file_faults::arm(Call::rename, 1, ENOSPC);
  const Status refused = rename_over(dir / "tool.tmp", dir / "thumb.jpg");
  file_faults::disarm();
  EXPECT_EQ(refused.error(), os_error_text(ENOSPC));
  EXPECT_FALSE(fs::exists(dir / "tool.tmp"));
  EXPECT_EQ(read_bytes(dir / "thumb.jpg"), "old");

  write_bytes(dir / "tool.tmp", "new");
  ASSERT_TRUE(rename_over(dir / "tool.tmp", dir / "thumb.jpg"));
  EXPECT_FALSE(fs::exists(dir / "tool.tmp"));
  EXPECT_EQ(read_bytes(dir / "thumb.jpg"), "new");
}

TEST(FileLayer, ThumbnailTemporariesGoToTheCatalogueTempFolder) {
  const struct {
    fs::path target, dir;
  } cases[] = {
      {"/c/thumbs/ab/abc.jpg", "/c/tmp"},
      {"/c/other/ab/abc.jpg", "/c/other/ab"},
      {"abc.jpg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(media::thumb_temp_dir(c.target), c.dir) << c.target;
}

}  // namespace
}  // namespace ardeno
