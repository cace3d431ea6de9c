// The backup: the remote site folder copied into a dated local folder, and the record of what it
// holds, which the clean and the upload are held to. Private to src/publish.
#pragma once

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "publish/session_int.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

// What the backup did with the remote site, by path relative to the site folder ("" is the site
// folder itself).
struct BackupRecord {
  std::map<std::string, std::uint64_t> saved;   // files it holds, each with its length
  std::map<std::string, std::string> missed;    // entries it saw but could not save, with the reason
  std::map<std::string, std::string> unlisted;  // folders whose content it does not know, with the reason
};

// The session's current folder `here` (the site folder as the server names it, at rel "" and depth
// 0) into `local` (made with its parents), down to kMaxRemoteDepth. A folder the server will not
// enter is missed; one where the server puts the walk elsewhere ends the backup, and the publish.
Status backup_folder(Walk& w, const std::string& here, const std::filesystem::path& local, const std::string& rel,
                     unsigned depth, BackupRecord& record);

// Whether a file is still the one the backup saved, right before it is deleted or written over.
struct SameAsSaved {
  enum State { same, changed, unknown } state = same;
  std::uint64_t now = 0;  // changed: its size now
  std::string why;        // not the same: the reason, for a line or an error
};

// The file `name` (a name or a path below the session's current folder) held to its copy of `saved`
// bytes: its size on the server now by SIZE, else the size its folder's latest listing gave
// (`listed`), or with `listed_first` that size when it has one (a listing just read). A size that
// cannot be read leaves it unknown, and a copy nothing confirms is no backup. The error is a lost
// session's.
Result<SameAsSaved> same_as_saved(FtpSession& s, std::string_view name, std::optional<std::uint64_t> listed,
                                  std::uint64_t saved, bool listed_first);

// Makes a new, empty backup folder `stamp` under `backups` (made with its parents): "stamp", else
// "stamp-2", "stamp-3", ..., so two publishes in one second never share one.
Result<std::filesystem::path> claim_backup_folder(const std::filesystem::path& backups, std::string_view stamp);

// The folder where the backup's files arrive before they are renamed into the dated folder: beside
// the dated folders, whose names never start with ".".
std::filesystem::path partial_folder(const std::filesystem::path& backups);

// A backup that stopped early leaves no empty folders behind (an endless remote tree makes thousands).
void remove_empty_folders(const std::filesystem::path& folder);

}  // namespace ardeno::publish::detail
