#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/file_copy.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "db/db.hpp"

namespace ardeno::db {

namespace fs = std::filesystem;

namespace {

// The user's data folder: $XDG_DATA_HOME when it is absolute (relative values are ignored, as the
// XDG rules say), else ~/.local/share.
std::optional<fs::path> user_data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h) / ".local" / "share";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / ".local" / "share";
  return std::nullopt;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::size_t kHashDigits = 64;
constexpr std::string_view kThumbnailExtension = ".jpg";

// The writer's pid of a temporary this program puts in the temporary folder: a thumbnail written
// under its own name and then renamed ("{hash}.jpg.tmp-{pid}-{n}"), a video frame, whose name keeps
// ".jpg" last so FFmpeg picks its JPEG writer ("{hash}.tmp-{pid}-{n}.jpg"), or a move's copy.
std::optional<pid_t> temp_folder_writer(std::string_view name) {
  if (auto copy = copy_temp_writer(name)) return copy;
  if (name.size() < kHashDigits || !is_lower_hex(name.substr(0, kHashDigits))) return std::nullopt;
  std::string_view rest = name.substr(kHashDigits);
  if (rest.starts_with(kThumbnailExtension))
    rest.remove_prefix(kThumbnailExtension.size());
  else if (rest.ends_with(kThumbnailExtension))
    rest.remove_suffix(kThumbnailExtension.size());
  else
    return std::nullopt;
  constexpr std::string_view kTemp = ".tmp-";
  if (!rest.starts_with(kTemp)) return std::nullopt;
  return temp_writer_pid(rest.substr(kTemp.size()));
}

}  // namespace

Result<fs::path> default_catalogue_dir() {
  auto home = user_data_home();
  if (!home) return fail("could not resolve app data dir");
  fs::path dir = *home / kCatalogueFolderName;
  std::error_code ec;
  fs::create_directories(*home, ec);
  if (ec) return fail(os_error_text(ec));
  // The catalogue names every original and holds their thumbnails: only its owner may look inside.
  // A folder that is already there keeps the mode its owner gave it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  if (!is_folder_at(dir)) return fail(os_error_text(ENOTDIR));
  return dir;
}

Result<fs::path> catalogue_dir() {
  auto def = default_catalogue_dir();
  if (!def) return def;
  const fs::path loc = *def / kLocationFileName;
  if (!is_regular_file_at(loc)) return def;
  auto text = read_file(loc);
  if (!text || !is_valid_utf8(*text)) return default_catalogue_dir();
  const std::string_view named = trim_unicode(*text);
  if (named.empty()) return default_catalogue_dir();
  fs::path folder{std::string(named)};
  if (!is_folder_at(folder)) return default_catalogue_dir();
  return folder;
}

Result<bool> is_default_location() {
  auto def = default_catalogue_dir();
  if (!def) return fail(def.error());
  return !is_regular_file_at(*def / kLocationFileName);
}

Status write_location_file(const std::optional<fs::path>& folder) {
  auto def = default_catalogue_dir();
  if (!def) return fail(def.error());
  const fs::path loc = *def / kLocationFileName;
  if (!folder) {
    std::error_code ec;
    fs::remove(loc, ec);  // absent already, or not removable: either way nothing to report
    return {};
  }
  return write_file_atomic(loc, path_text(*folder));
}

bool is_thumbnail_shard(std::string_view name) { return name.size() == 2 && is_lower_hex(name); }

bool is_thumbnail_name(std::string_view name) {
  return name.size() == kHashDigits + kThumbnailExtension.size() && name.ends_with(kThumbnailExtension) &&
         is_lower_hex(name.substr(0, kHashDigits));
}

void clear_temp_folder(const fs::path& catalogue) {
  const fs::path dir = catalogue / kTempFolderName;
  (void)remove_stale_temporaries(dir, temp_folder_writer, false);
  (void)::rmdir(dir.c_str());  // refused while anything is left in it, and for a link
}

Result<std::string> app_data_dir() {
  auto dir = catalogue_dir();
  if (!dir) return fail(dir.error());
  return path_text(*dir);
}

}  // namespace ardeno::db
