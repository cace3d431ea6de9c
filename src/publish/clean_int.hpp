// The clean: the remote site folder scanned whole before anything is deleted, then emptied of what
// may go. Private to src/publish.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

// The remote site as the clean found it before deleting anything.
struct RemoteItem {
  RemoteEntry entry;
  bool scanned = false;  // a folder whose content was asked for (not one below the depth limit)
  std::vector<RemoteItem> children;
  std::string unreadable;  // why its listing failed: its content is unknown
};

// Lists the whole site folder first, so a walk that ends at a bound has deleted nothing. A folder
// that cannot be listed (why in `unreadable`) has nothing in it deleted, and nothing written into it.
Status scan_folder(Walk& w, const std::string& here, unsigned depth, std::vector<RemoteItem>& out,
                   std::string& unreadable);

struct CleanCounts {
  std::uint64_t deleted = 0;
  std::uint64_t left = 0;  // entries kept because the backup does not hold them
};

// Deletes what the scan found below `here`: with a backup, only the files it holds. A folder is
// removed only when nothing was left in it and its listing was whole, since some servers remove a
// folder with everything in it. `emptied` is cleared when something below `here` stays. Per-file
// failures go to warn; only a lost session ends it early.
Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const std::vector<RemoteItem>& items,
                    const std::set<std::string>* saved, CleanCounts& counts, bool& emptied);

}  // namespace ardeno::publish::detail
