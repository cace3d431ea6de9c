// The backup: the remote site folder copied into a dated local folder, and the record of what it
// holds, which the clean and the upload are held to. Private to src/publish.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

// What the backup did with the remote site, by path relative to the site folder ("" is the site
// folder itself).
struct BackupRecord {
  std::set<std::string> saved;                  // files it holds
  std::map<std::string, std::string> missed;    // entries it saw but could not save, with the reason
  std::map<std::string, std::string> unlisted;  // folders whose content it does not know, with the reason
};

// The session's current folder `here` (the site folder as the server names it, at rel "" and depth
// 0) into `local` (made with its parents), down to kMaxRemoteDepth.
Status backup_folder(Walk& w, const std::string& here, const std::filesystem::path& local, const std::string& rel,
                     unsigned depth, BackupRecord& record);

// Makes a new, empty backup folder `stamp` under `backups` (made with its parents): "stamp", else
// "stamp-2", "stamp-3", ..., so two publishes in one second never share one.
Result<std::filesystem::path> claim_backup_folder(const std::filesystem::path& backups, std::string_view stamp);

// The folder where the backup's files arrive before they are renamed into the dated folder: beside
// the dated folders, whose names never start with ".".
std::filesystem::path partial_folder(const std::filesystem::path& backups);

// A backup that stopped early leaves no empty folders behind (an endless remote tree makes thousands).
void remove_empty_folders(const std::filesystem::path& folder);

}  // namespace ardeno::publish::detail
