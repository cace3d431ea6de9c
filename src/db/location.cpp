#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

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

Result<std::string> app_data_dir() {
  auto dir = catalogue_dir();
  if (!dir) return fail(dir.error());
  return path_text(*dir);
}

}  // namespace ardeno::db
