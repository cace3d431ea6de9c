// The clean: the remote site folder scanned whole before anything is deleted, then emptied of what
// may go, each file only while it is still what the backup saved. Private to src/publish.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "publish/backup_int.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

struct RemoteItem;

// One remote folder as the clean's scan found it, before anything was deleted.
struct RemoteFolder {
  std::vector<RemoteItem> items;
  std::string unreadable;  // why its listing failed: its content is unknown

  // The items that the build's name `name` may reach on a server that ignores case, or drops
  // trailing spaces and dots (a link line under any name it may give), in the listing's order.
  std::vector<const RemoteItem*> loosely(std::string_view name) const;

 private:
  mutable std::unordered_map<std::string, std::vector<std::size_t>> by_loose_;  // made on first use
  mutable bool indexed_ = false;
};

struct RemoteItem {
  RemoteEntry entry;
  bool scanned = false;  // a folder whose content was asked for (not one below the depth limit)
  RemoteFolder folder;   // its content, when scanned
};

// Lists the whole site folder first (`here` as the server names it, at rel "" and depth 0), so a
// walk that ends at a bound has deleted nothing. A folder that cannot be listed (why in its
// `unreadable`) has nothing in it deleted, and nothing written into it. A folder where the server
// puts the walk elsewhere ends the scan, and the publish, before any change.
Status scan_folder(Walk& w, const std::string& here, const std::string& rel, unsigned depth, RemoteFolder& out);

struct CleanCounts {
  std::uint64_t deleted = 0;  // files the server no longer lists after their deletion
  std::uint64_t left = 0;     // with a backup: entries kept because it does not hold them
  std::uint64_t changed = 0;  // with a backup: files kept because they changed since it saved them
};

// Files that may still be on the server after the clean, by path: left, or deleted in name only (a
// server that answers success and keeps the file, or a folder not listed again), each with the size
// its folder's latest listing gave.
using StillThere = std::map<std::string, std::optional<std::uint64_t>>;

// Deletes what the scan found below `here`: with a backup (`record`), only the files it holds, and
// each only while its size on the server still equals its copy's. A deletion counts once the
// server's listing of the folder no longer shows the file. A folder is removed only when nothing was
// left in it and its listing was whole, since some servers remove a folder with everything in it.
// `emptied` is cleared when something below `here` stays. Per-file failures go to warn; only a lost
// session or the deadline ends it early.
Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const RemoteFolder& folder,
                    const BackupRecord* record, CleanCounts& counts, StillThere& still, bool& emptied);

}  // namespace ardeno::publish::detail
