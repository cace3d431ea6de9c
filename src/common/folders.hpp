// Folder listings and walks, the only way the program reads folders. Each folder is opened relative
// to the descriptor of the folder that holds it, so a name swapped for a link between the listing
// and the descent cannot lead elsewhere; links are never followed unless asked; every walk stops at
// one depth; every folder opened for listing goes through the fault seam (Call::list).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ardeno {

// What an entry is, as the file system says without following it (unless links are followed).
// FIFOs, sockets and devices are named as such and never opened.
enum class EntryKind : unsigned char { folder, file, link, fifo, socket, device };

// Entries of the top folder are at depth 1; folders at this depth are listed but not entered.
inline constexpr int kWalkDepthLimit = 64;

struct WalkOptions {
  // A link is reported as what it leads to (a broken one stays a link), and a folder reached through
  // one is entered. Off, links are reported as links and never followed.
  bool follow_links = false;
  // The top folder itself is followed when it is a link, since the caller named it.
  bool follow_top = true;
  // Off, a folder that cannot be listed (or lies past the depth limit) is passed over; on, it ends
  // the walk with "{path}: {error}". The top folder's failure is always the walk's error (the
  // system's text alone: the caller knows the path).
  bool strict = false;
};

struct FolderEntry {
  std::string name;  // the bytes the file system holds: not necessarily UTF-8
  EntryKind kind;
};

// One folder's entries (without "." and ".."), in the order the file system lists them.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir, const WalkOptions& opts = {});

struct WalkEntry {
  const std::filesystem::path& path;  // the top folder's path joined with the names below it
  std::string_view name;  // ends in a NUL, so name.data() serves the *at calls
  EntryKind kind;
  int dirfd;  // the folder that holds the entry, for *at calls on `name`
  int depth;

  bool follows_links;

  // The entry's status, a link not followed unless the walk follows links; false when it vanished.
  bool stat(struct stat& st) const;
};

enum class WalkStep { go_on, skip, stop };  // skip: do not enter this folder

// Visits every entry under top, a folder before its contents, each folder's entries in the order
// the file system lists them. A folder's listing is read whole before its entries are visited, so
// the visitor may remove what it was shown. `leave`, when given, is called for each folder once its
// contents are done, for each folder the visitor answered go_on for. A stop is not an error.
Status walk_folder(const std::filesystem::path& top, const WalkOptions& opts,
                   const std::function<WalkStep(const WalkEntry&)>& visit,
                   const std::function<void(const WalkEntry&)>& leave = {});

}  // namespace ardeno
