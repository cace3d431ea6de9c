#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "media/media_int.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::media {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::span_of;
using testing::write_bytes;

// Points the tool lookup at a temporary program folder and PATH; fake tools written there log
// every argument as [arg] and a line per run.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
    detail::set_tool_places_for_tests({prog_.path(), {}});
    detail::forget_tool_probes_for_tests();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    detail::set_tool_places_for_tests(detail::default_tool_places());
    detail::forget_tool_probes_for_tests();
  }

  fs::path resource_exiftool() const { return prog_ / "resources/binaries/exiftool/exiftool"; }
  fs::path resource_ffmpeg() const { return prog_ / "resources/binaries/ffmpeg/ffmpeg"; }

  void fake_tool(const fs::path& where, const std::string& body, bool executable = true) {
    write_bytes(where, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log_.string() +
                           "'\necho >> '" + log_.string() + "'\n" + body + "\n");
    ::chmod(where.c_str(), executable ? 0755 : 0644);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string all = read_bytes(log_), line;
    for (char c : all) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  testing::TempDir prog_, bin_, files_;
  fs::path log_ = files_ / "argv.log";
  std::string saved_path_;
};

TEST_F(Tools, NothingInstalled) {
  EXPECT_EQ(helper_tools().dump(), R"({"exiftool":null,"ffmpeg":null})");
  const fs::path raw = files_ / "a.nef";
  write_bytes(raw, "raw");
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {raw_preview_bytes(raw).error(), "exiftool not available for RAW preview"},
      {raw_thumbnail(raw, files_ / "t/x.jpg").error(), "exiftool not on PATH"},
      {embedded_thumbnail(raw).error(), "exiftool not available"},
      {video_thumbnail(files_ / "v.mp4", files_ / "t/v.jpg").error(), "ffmpeg not on PATH"},
      {ingest_thumb(raw).error(), "exiftool not available for RAW preview"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The probe's answer is kept: a tool installed later is not seen by this process.
  fake_tool(bin_ / "exiftool", "exit 0");
  EXPECT_FALSE(exiftool_available());
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(Tools, FoundOnPathAndProbedOnce) {
  fake_tool(bin_ / "exiftool", "echo 12.57");
  fake_tool(bin_ / "ffmpeg", "exit 1");  // the exit code of the probe does not matter
  EXPECT_EQ(helper_tools().dump(), R"j({"exiftool":"exiftool (PATH)","ffmpeg":"ffmpeg"})j");
  EXPECT_EQ(helper_tools().dump(), R"j({"exiftool":"exiftool (PATH)","ffmpeg":"ffmpeg"})j");
  EXPECT_EQ(runs(), (std::vector<std::string>{"[-ver]", "[-version]"}));
  EXPECT_EQ(ffmpeg_path(), fs::path("ffmpeg"));
}

TEST_F(Tools, FfmpegFallsBackToInstallFolders) {
  const fs::path installed = files_ / "usr/bin/ffmpeg";
  fake_tool(installed, "exit 0");
  detail::set_tool_places_for_tests({prog_.path(), {files_ / "none/ffmpeg", installed}});
  EXPECT_EQ(ffmpeg_path(), installed);
  // A copy beside the program wins over PATH and the install folders.
  detail::forget_tool_probes_for_tests();
  fake_tool(bin_ / "ffmpeg", "exit 0");
  fake_tool(resource_ffmpeg(), "exit 0");
  EXPECT_EQ(ffmpeg_path(), resource_ffmpeg());
  EXPECT_FALSE(fs::exists(log_));  // found by existence alone, never started
}

TEST_F(Tools, ResourceCopyThatCannotRun) {
  fake_tool(resource_exiftool(), "exit 0", false);
  fake_tool(bin_ / "exiftool", "echo 12.57");  // never used while the resource copy exists
  EXPECT_EQ(helper_tools()["exiftool"], resource_exiftool().string());
  EXPECT_FALSE(exiftool_available());
  EXPECT_EQ(raw_preview_bytes(files_ / "a.cr2").error(), "exiftool not available for RAW preview");
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(Tools, PreviewTagsInOrderAndExactCommandLines) {
  const std::string preview = testing::jpeg_of(testing::gradient_image(640, 480));
  write_bytes(files_ / "preview.jpg", preview);
  fake_tool(resource_exiftool(), "[ \"$1\" = -ver ] && exit 0\ncase \"$2\" in -JpgFromRaw) /bin/cat '" +
                                     (files_ / "preview.jpg").string() + "';; esac\nexit 0");
  const fs::path raw = files_ / "shot.NEF";
  auto bytes = raw_preview_bytes(raw);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, preview);
  const std::string arg = "[" + raw.string() + "]";
  EXPECT_EQ(runs(), (std::vector<std::string>{"[-ver]", "[-b][-PreviewImage]" + arg, "[-b][-JpgFromRaw]" + arg}));

  const fs::path thumb = files_ / "thumbs/ab/ab.jpg";
  auto size = raw_thumbnail(raw, thumb);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (Size{640, 480}));
  auto d = decode_image(span_of(read_bytes(thumb)), ImageFormat::Jpeg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, (Size{320, 240}));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(thumb.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A path that looks like an option reaches the tool as a path.
  fs::remove(log_);
  EXPECT_FALSE(embedded_thumbnail("-x.jpg"));
  EXPECT_EQ(runs(), (std::vector<std::string>{"[-b][-ThumbnailImage][-fast2][./-x.jpg]"}));
}

TEST_F(Tools, UndecodablePreviewStopsAtTheFirstTag) {
  fake_tool(resource_exiftool(), "[ \"$1\" = -ver ] && exit 0\necho not a jpeg");
  const fs::path raw = files_ / "shot.cr2";
  const fs::path thumb = files_ / "thumbs/cd/cd.jpg";
  auto r = raw_thumbnail(raw, thumb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("decode preview from " + raw.string() + ": ")) << r.error();
  EXPECT_EQ(runs().size(), 2u);  // the probe and one tag
  EXPECT_TRUE(fs::is_empty(thumb.parent_path()));
  // The bytes themselves are answered unchecked.
  EXPECT_EQ(*raw_preview_bytes(raw), "not a jpeg\n");
}

TEST_F(Tools, NoPreviewAnywhere) {
  fake_tool(resource_exiftool(), "exit 0");  // succeeds but writes nothing
  const fs::path raw = files_ / "shot.arw";
  EXPECT_EQ(raw_preview_bytes(raw).error(), "no embedded preview in " + raw.string());
  EXPECT_EQ(raw_thumbnail(raw, files_ / "t/x.jpg").error(), "no embedded preview found in " + raw.string());
  EXPECT_EQ(embedded_thumbnail(raw).error(), "no embedded thumbnail in " + raw.string());
  EXPECT_EQ(runs().size(), 1u + 3 + 3 + 1);
}

TEST_F(Tools, FfmpegCommandLineAndOutcomes) {
  // $16 is "file:<temporary name>"; the fake writes what MODE asks for there.
  fake_tool(resource_ffmpeg(), R"s(out="${16#file:}"
case "$(/bin/cat ')s" + (files_ / "mode").string() +
                                   R"s(')" in
  ok) printf 'frame' > "$out" ;;
  fail) echo "boom" >&2; exit 1 ;;
  silent) : ;;
esac
exit 0)s");
  const fs::path video = files_ / "-clip.mp4";
  const fs::path thumb = files_ / "thumbs/ef/ef.jpg";
  write_bytes(files_ / "mode", "ok");
  ASSERT_TRUE(video_thumbnail(video, thumb));
  EXPECT_EQ(read_bytes(thumb), "frame");
  auto lines = runs();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[-y][-loglevel][error][-threads][1][-ss][1][-i][file:" + video.string() +
                             "][-vframes][1][-vf][scale='min(1280,iw)':-2][-q:v][3][file:" + (files_ / "tmp").string() +
                             "/ef.tmp-";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(".jpg]")) << lines[0];

  write_bytes(files_ / "mode", "fail");
  EXPECT_EQ(video_thumbnail(video, thumb).error(), "ffmpeg failed: boom\n");
  write_bytes(files_ / "mode", "silent");
  EXPECT_EQ(video_thumbnail(video, thumb).error(), "ffmpeg wrote no thumbnail for " + video.string());
  EXPECT_EQ(read_bytes(thumb), "frame");  // the earlier thumbnail stands
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(thumb.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A name that is not UTF-8 reaches the tool byte for byte, so the tool can open it.
  fs::remove(log_);
  write_bytes(files_ / "mode", "ok");
  const fs::path latin1 = files_ / "caf\xE9.mov";
  ASSERT_TRUE(video_thumbnail(latin1, thumb));
  EXPECT_NE(read_bytes(log_).find("[file:" + latin1.string() + "]"), std::string::npos);
}

// The real programs, as installed by scripts/deps.
class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::set_tool_places_for_tests({dir_.path(), {"/usr/bin/ffmpeg"}});
    detail::forget_tool_probes_for_tests();
  }
  void TearDown() override {
    detail::set_tool_places_for_tests(detail::default_tool_places());
    detail::forget_tool_probes_for_tests();
  }
  void run(std::vector<std::string> argv) {
    Command cmd{argv.front(), {argv.begin() + 1, argv.end()}};
    auto r = run_process(cmd);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }
  testing::TempDir dir_;
};

TEST_F(RealTools, ExiftoolPreviewsOfARawLikeFile) {
  ASSERT_TRUE(exiftool_available());
  // A camera-like JPEG carrying an EXIF thumbnail; the same bytes under a RAW name have no
  // PreviewImage or JpgFromRaw, so the third tag answers.
  const std::string small = testing::jpeg_of(testing::gradient_image(160, 120), 80);
  write_bytes(dir_ / "small.jpg", small);
  write_bytes(dir_ / "camera.jpg", testing::jpeg_of(testing::gradient_image(1200, 900), 85));
  run({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + (dir_ / "small.jpg").string(),
       (dir_ / "camera.jpg").string()});
  fs::copy_file(dir_ / "camera.jpg", dir_ / "camera.dng");

  auto preview = raw_preview_bytes(dir_ / "camera.dng");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(*preview, small);
  const fs::path thumb = dir_ / "thumbs/aa/aa.jpg";
  auto size = raw_thumbnail(dir_ / "camera.dng", thumb);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (Size{160, 120}));
  EXPECT_EQ(decode_image(span_of(read_bytes(thumb)), ImageFormat::Jpeg)->size, (Size{320, 240}));

  auto embedded = embedded_thumbnail(dir_ / "camera.jpg");
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_EQ(*embedded, small);
  // The ingest preview answers the embedded thumbnail unchanged.
  std::string want = "data:image/jpeg;base64,";
  base64_append(want, small);
  EXPECT_EQ(*ingest_thumb(dir_ / "camera.jpg"), want);
  // Without one, the file itself is decoded and shrunk into 260 x 260.
  write_bytes(dir_ / "wide.png", testing::png_rgb(testing::gradient_image(100, 50)));
  auto url = ingest_thumb(dir_ / "wide.png");
  ASSERT_TRUE(url) << url.error();
  auto jpeg = base64_decode(std::string_view(*url).substr(want.find(',') + 1));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(decode_image(span_of(*jpeg), ImageFormat::Jpeg)->size, (Size{260, 130}));
  EXPECT_EQ(ingest_thumb(dir_ / "clip.mp4").error(), "unsupported image format");
}

TEST_F(RealTools, FfmpegFrameOfAShortVideo) {
  ASSERT_TRUE(ffmpeg_path());
  run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=10", "-pix_fmt",
       "yuv420p", (dir_ / "clip.mp4").string()});
  run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=0.5:size=64x48:rate=10", "-pix_fmt",
       "yuv420p", (dir_ / "blink.mp4").string()});
  const fs::path thumb = dir_ / "thumbs/bb/bb.jpg";
  ASSERT_TRUE(video_thumbnail(dir_ / "clip.mp4", thumb));
  EXPECT_EQ(decode_image(span_of(read_bytes(thumb)), ImageFormat::Jpeg)->size, (Size{640, 360}));
  // Shorter than the one-second seek: FFmpeg ends with 0 and writes nothing, which is a failure.
  const fs::path none = dir_ / "thumbs/cc/cc.jpg";
  EXPECT_EQ(video_thumbnail(dir_ / "blink.mp4", none).error(), "ffmpeg wrote no thumbnail for " + (dir_ / "blink.mp4").string());
  EXPECT_FALSE(fs::exists(none));
  auto missing = video_thumbnail(dir_ / "gone.mp4", none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ffmpeg failed: ")) << missing.error();
}

// A scan makes a video's thumbnail on each of its workers at once, each an FFmpeg of its own. Left
// to itself FFmpeg decodes on a frame thread per core, each holding pictures of its own: 315 MB for
// one frame of a 4K video on eight cores, against 108 MB on one thread, and the same frame.
TEST_F(RealTools, AVideoFrameIsDecodedWithinBoundedMemory) {
  ASSERT_TRUE(ffmpeg_path());
  run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=duration=2:size=3840x2160:rate=25", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (dir_ / "uhd.mp4").string()});
  // Measured in a child of its own, whose children are only the one FFmpeg.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    long peak_kib = -1;
    if (video_thumbnail(dir_ / "uhd.mp4", dir_ / "thumbs/dd/dd.jpg")) {
      rusage usage{};
      if (::getrusage(RUSAGE_CHILDREN, &usage) == 0) peak_kib = usage.ru_maxrss;
    }
    (void)!::write(fds[1], &peak_kib, sizeof peak_kib);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak_kib = -1;
  const ssize_t n = ::read(fds[0], &peak_kib, sizeof peak_kib);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, ssize_t(sizeof peak_kib));
  ASSERT_GT(peak_kib, 0) << "no thumbnail made";
  EXPECT_EQ(decode_image(span_of(read_bytes(dir_ / "thumbs/dd/dd.jpg")), ImageFormat::Jpeg)->size, (Size{1280, 720}));
  std::printf("FFmpeg's peak %ld KiB\n", peak_kib);
  EXPECT_LT(peak_kib, 200l * 1024) << "peak resident memory of FFmpeg in KiB";
}

}  // namespace
}  // namespace ardeno::media
