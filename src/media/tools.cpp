// The outside tools: where ExifTool and FFmpeg are, whether they run, and the runs themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/files.hpp"
#include "common/text.hpp"
#include "media/media.hpp"
#include "media/media_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::media {

namespace fs = std::filesystem;

namespace detail {

std::string tool_path_arg(const fs::path& p) {
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '-') return "./" + s;
  return s;
}

ToolPlaces default_tool_places() {
  ToolPlaces places;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.program_dir = exe.parent_path();
  places.ffmpeg_install_paths = {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
  return places;
}

namespace {

// Fixed by their first reader and kept for the life of the process; concurrent first readers
// wait for the one probe.
struct Probes {
  std::mutex mutex;
  std::optional<ToolPlaces> places;
  std::optional<bool> exiftool;
  std::optional<std::optional<fs::path>> ffmpeg;
};

Probes& probes() {
  static Probes p;
  return p;
}

ToolPlaces places_locked(Probes& p) {
  if (!p.places) p.places = default_tool_places();
  return *p.places;
}

}  // namespace

void set_tool_places_for_tests(ToolPlaces places) {
  Probes& p = probes();
  std::lock_guard lock(p.mutex);
  p.places = std::move(places);
}

void forget_tool_probes_for_tests() {
  Probes& p = probes();
  std::lock_guard lock(p.mutex);
  p.exiftool.reset();
  p.ffmpeg.reset();
}

ToolPlaces current_places() {
  Probes& p = probes();
  std::lock_guard lock(p.mutex);
  return places_locked(p);
}

}  // namespace detail

namespace {

constexpr std::array<const char*, 3> kPreviewTags = {"-PreviewImage", "-JpgFromRaw", "-ThumbnailImage"};

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A run counts only when it ended with 0 and wrote something; a start failure is an error value.
Result<std::optional<std::string>> run_for_output(Command cmd) {
  auto run = run_process(cmd);
  if (!run) return fail(run.error());
  if (!run->exited_ok() || run->out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(run->out));
}

Command exiftool_with(std::initializer_list<std::string> args) {
  Command cmd = exiftool_command();
  cmd.args.assign(args.begin(), args.end());
  return cmd;
}

// The first bytes of a file, where the EXIF block of a RAW file sits.
std::string read_head(const fs::path& p, std::size_t limit) {
  auto f = open_regular(p);
  if (!f) return {};
  std::string out(limit, '\0');
  auto got = read_up_to(*f, out.data(), limit);
  out.resize(got ? *got : 0);
  return out;
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

std::optional<fs::path> resource_exiftool_path() {
  const auto places = detail::current_places();
  if (!places.program_dir) return std::nullopt;
  fs::path p = *places.program_dir / "resources" / "binaries" / "exiftool" / "exiftool";
  if (!exists_at(p)) return std::nullopt;
  return p;
}

Command exiftool_command() {
  Command cmd;
  if (auto p = resource_exiftool_path()) {
    cmd.program = p->native();
  } else {
    cmd.program = "exiftool";
  }
  return cmd;
}

bool exiftool_available() {
  Command cmd = exiftool_command();
  cmd.args = {"-ver"};
  auto& p = detail::probes();
  std::lock_guard lock(p.mutex);
  if (!p.exiftool) {
    // Started and waited for is enough; what it prints does not matter.
    p.exiftool = run_process(cmd).has_value();
  }
  return *p.exiftool;
}

std::optional<fs::path> ffmpeg_path() {
  auto& p = detail::probes();
  std::lock_guard lock(p.mutex);
  if (!p.ffmpeg) {
    const auto places = detail::places_locked(p);
    std::optional<fs::path> found;
    if (places.program_dir) {
      const fs::path beside = *places.program_dir / "resources" / "binaries" / "ffmpeg" / "ffmpeg";
      if (exists_at(beside)) found = beside;
    }
    if (!found) {
      Command cmd{"ffmpeg", {"-version"}};
      if (run_process(cmd)) found = fs::path("ffmpeg");
    }
    if (!found) {
      for (const auto& candidate : places.ffmpeg_install_paths) {
        if (exists_at(candidate)) {
          found = candidate;
          break;
        }
      }
    }
    p.ffmpeg = found;
  }
  return *p.ffmpeg;
}

Result<std::string> raw_preview_bytes(const fs::path& path) {
  if (!exiftool_available()) return fail("exiftool not available for RAW preview");
  for (const char* tag : kPreviewTags) {
    auto run = run_for_output(exiftool_with({"-b", tag, detail::tool_path_arg(path)}));
    if (run && *run) return std::move(**run);
  }
  return fail(format_text("no embedded preview in {}", {path_text(path)}));
}

Result<Size> raw_thumbnail(const fs::path& raw, const fs::path& thumb) {
  if (!exiftool_available()) return fail("exiftool not on PATH");
  std::error_code ec;
  if (thumb.has_parent_path()) fs::create_directories(thumb.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  for (const char* tag : kPreviewTags) {
    auto run = run_for_output(exiftool_with({"-b", tag, detail::tool_path_arg(raw)}));
    if (!run || !*run) continue;
    // The preview is rendered from memory: no temporary file, so two renderings of one photo
    // cannot trip over each other. Previews rarely carry their own orientation; the RAW's counts.
    const std::string& preview = **run;
    int orientation = metadata::read_exif_orientation(bytes_of(preview));
    if (orientation == 1) {
      const std::string head = read_head(raw, 512 * 1024);
      orientation = metadata::read_exif_orientation(bytes_of(head));
    }
    auto rendered = render_thumbnail(bytes_of(preview), ImageFormat::Jpeg, orientation, kThumbBox, kThumbQuality);
    if (!rendered) {
      if (rendered.error().decoding) return fail(format_text("decode preview from {}", {path_text(raw)}), rendered.error().text);
      return fail(rendered.error().text);
    }
    if (auto w = write_thumb_file(thumb, rendered->jpeg); !w) return fail(w.error());
    return rendered->source;
  }
  return fail(format_text("no embedded preview found in {}", {path_text(raw)}));
}

Result<std::string> embedded_thumbnail(const fs::path& path) {
  if (!exiftool_available()) return fail("exiftool not available");
  auto run = run_for_output(exiftool_with({"-b", "-ThumbnailImage", "-fast2", detail::tool_path_arg(path)}));
  if (!run) return fail(run.error());
  if (!*run) return fail(format_text("no embedded thumbnail in {}", {path_text(path)}));
  return std::move(**run);
}

Status video_thumbnail(const fs::path& video, const fs::path& thumb) {
  const auto ffmpeg = ffmpeg_path();
  if (!ffmpeg) return fail("ffmpeg not on PATH");
  std::error_code ec;
  if (thumb.has_parent_path()) fs::create_directories(thumb.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));

  // FFmpeg writes a name of its own in the thumbnails' temporary folder, still ending in ".jpg" so
  // it picks the JPEG writer; only a complete frame is renamed into place.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path tmp_dir = thumb_temp_dir(thumb);
  if (!tmp_dir.empty()) fs::create_directories(tmp_dir, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path tmp = tmp_dir / (thumb.stem().native() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1)) + ".jpg");
  // "file:" keeps a name that starts with "-" or holds a protocol prefix from being read as
  // anything but a file. The decoder runs on one thread: each of its frame threads holds pictures
  // of its own (a 4K video on eight cores takes three times the memory), the one frame comes out
  // the same, and a scan runs a thumbnail per worker already.
  Command cmd{ffmpeg->native(),
              {"-y", "-loglevel", "error", "-threads", "1", "-ss", "1", "-i", "file:" + video.native(), "-vframes", "1",
               "-vf", "scale='min(1280,iw)':-2", "-q:v", "3", "file:" + tmp.native()}};
  auto run = run_process(cmd);
  auto drop_tmp = [&] { ::unlink(tmp.c_str()); };
  if (!run) {
    drop_tmp();
    return fail(format_text("spawn ffmpeg for {}", {path_text(video)}), run.error());
  }
  if (!run->exited_ok()) {
    drop_tmp();
    return fail("ffmpeg failed", utf8_lossy(run->err));
  }
  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    drop_tmp();
    return fail(format_text("ffmpeg wrote no thumbnail for {}", {path_text(video)}));
  }
  return rename_over(tmp, thumb);
}

ojson helper_tools() {
  ojson info = ojson::object();
  if (auto p = resource_exiftool_path()) {
    info["exiftool"] = path_text(*p);
  } else if (exiftool_available()) {
    info["exiftool"] = "exiftool (PATH)";
  } else {
    info["exiftool"] = nullptr;
  }
  if (auto f = ffmpeg_path()) {
    info["ffmpeg"] = path_text(*f);
  } else {
    info["ffmpeg"] = nullptr;
  }
  return info;
}

}  // namespace ardeno::media
