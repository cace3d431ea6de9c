// The clean: the remote site folder scanned whole before anything is deleted, then emptied of what
// may go. Private to src/publish.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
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
// `unreadable`) has nothing in it deleted, and nothing written into it.
Status scan_folder(Walk& w, const std::string& here, const std::string& rel, unsigned depth, RemoteFolder& out);

struct CleanCounts {
  std::uint64_t deleted = 0;
  std::uint64_t left = 0;  // entries kept because the backup does not hold them
};

// Deletes what the scan found below `here`: with a backup, only the files it holds. A folder is
// removed only when nothing was left in it and its listing was whole, since some servers remove a
// folder with everything in it. `emptied` is cleared when something below `here` stays. Per-file
// failures go to warn; only a lost session ends it early.
Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const RemoteFolder& folder,
                    const std::set<std::string>* saved, CleanCounts& counts, bool& emptied);

}  // namespace ardeno::publish::detail
