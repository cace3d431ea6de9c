// What the build writes, held against what the server has, before anything on the server changes:
// the build is never written through a link nor onto an entry the server would not describe, and with
// a backup never over a file the backup does not hold. Each check answers the error that stops the
// publish, if any. Private to src/publish.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "publish/backup_int.hpp"
#include "publish/clean_int.hpp"
#include "publish/session_int.hpp"
#include "publish/upload_int.hpp"

namespace ardeno::publish::detail {

// What the scan found on the way to a path the build writes. With a backup (`record`), never over a
// file it does not hold, nor over one whose size on the server (the scan's listing is fresh, else
// SIZE) is no longer its copy's. Names are matched as a server that ignores case or trailing spaces
// and dots would. The path leads into a folder whose entries are unknown when `unlisted` is set (nor
// may the build write there); `unseen` is set to its first part that no listing shows ("images/new"
// of "images/new/1.jpg", as the server names the folders before it). The session is in the site
// folder.
std::optional<std::string> in_the_way(FtpSession& s, const std::string& rel, const RemoteFolder& site,
                                      const BackupRecord* record, std::string& unlisted, std::string& unseen);

// The backup's record by loose path, so that each path the build writes is looked up once a part.
struct LooseRecord {
  explicit LooseRecord(const BackupRecord& r);
  std::unordered_map<std::string, const std::pair<const std::string, std::string>*> missed;
  std::unordered_map<std::string, const std::pair<const std::string, std::string>*> unlisted;
};

// With a backup asked for, nothing is written over that the backup did not save: the first path the
// build writes that lies in a folder the backup could not list, or on its way meets an entry it
// could not save.
std::optional<std::string> unsaved_in_the_way(const std::string& rel, const LooseRecord& loose);

// A listing may leave out what the user cannot read (some servers answer success for a folder the
// user may enter but not read, and list none of its entries). So each path the build writes that no
// listing showed (`unseen`: the path and its first part no listing showed) is asked for by name: the
// first folder on its way that no listing showed by entering it (when it is not there, nothing below
// it is), else the file by MDTM. What the server has there is of a kind no listing told, perhaps a
// link, so the publish stops rather than write through it; with a backup (`record`) a file it could
// not see stops it too, and so does a server that will not say.
std::optional<std::string> hidden_in_the_way(FtpSession& s, const std::string& site,
                                             const std::vector<std::pair<std::string, std::string>>& unseen,
                                             const BackupRecord* record);

// With a backup, the upload writes over a file that may still be on the server after the clean (one
// the server kept although it answered its deletion, or one the clean left because it changed) only
// while its size now (SIZE, else the clean's last listing) equals its saved copy's; anything else
// stops the publish before that file is written over.
StoreGuard unchanged_since_backup(FtpSession& s, const BackupRecord& record, const StillThere& still);

}  // namespace ardeno::publish::detail
