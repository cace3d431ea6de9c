// The publish: configuration check, build, backup on one session, clean and upload on a second.
#include "site/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "site/busy.hpp"
#include "site/config.hpp"
#include "site/ftp_int.hpp"

namespace ardeno::site {

namespace fs = std::filesystem;

namespace {

bool remote_dir_given(const std::string& dir) { return !dir.empty() && dir != "/"; }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// "1 GB" for whole gigabytes, else the bytes.
std::string amount_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGb = 1'000'000'000;
  if (bytes >= kGb && bytes % kGb == 0) return std::to_string(bytes / kGb) + " GB";
  return std::to_string(bytes) + " bytes";
}

// A folder path as servers answer PWD: no final "/" except for the root itself.
std::string without_final_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string child_path(const std::string& folder, std::string_view name) {
  return (folder == "/" ? folder : folder + "/") + std::string(name);
}

// The name as a server that ignores case, or drops trailing spaces and dots, takes it: two names
// equal in this form may reach one file there.
std::string loose_name(std::string_view name) {
  std::string out = ascii_lower(name);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

// Whether the entry may be the one the build calls `name` on such a server; for a LIST line of a
// link, under any name the line may give it.
bool may_be_loosely(const RemoteEntry& e, std::string_view name) {
  const std::string want = loose_name(name);
  if (e.link_text.empty()) return loose_name(e.name) == want;
  const std::string_view text = e.link_text;
  for (auto at = text.find(" -> "); at != std::string_view::npos; at = text.find(" -> ", at + 1))
    if (loose_name(text.substr(0, at)) == want) return true;
  return false;
}

// One walk of the remote site folder (the backup's or the clean's) with the publish's bounds.
struct Walk {
  FtpSession& s;
  const EventEmit& emit;
  const Warn& warn;
  const PublishLimits& limits;
  PublishDeadline& deadline;
  std::uint64_t entries = 0;
  std::filesystem::path partial;  // the backup's folder for files still arriving
};

// A folder's entries, or why it could not be listed (its content is then unknown, not empty).
struct Listing {
  std::vector<RemoteEntry> entries;
  std::string unreadable;
};

// The entries of the session's current folder. A lost session or a walk past its entry bound ends
// the publish. "", "." and ".." are no entries, and a name that cannot be sent, or that is a path,
// is left alone with its reason.
Result<Listing> list_here(Walk& w) {
  auto listed = w.s.list();
  if (!listed) {
    if (w.s.lost()) return fail(std::move(listed.error()));
    return Listing{{}, std::move(listed.error())};
  }
  Listing out;
  for (auto& e : *listed) {
    if (e.name.empty() || e.name == "." || e.name == "..") continue;
    if (unsendable_name(e.name) || e.name.find('/') != std::string::npos) {
      e.kind = RemoteKind::other;
      e.why = "a name with CR, LF, NUL or \"/\" cannot be sent over FTP";
      e.name = shown_name(e.name);
    }
    out.entries.push_back(std::move(e));
  }
  // Names that the server may take for one another (or one listed twice): a command naming one
  // could reach the other, so none of them is entered, fetched or deleted.
  std::map<std::string, int> alike;
  for (const auto& e : out.entries) ++alike[loose_name(e.name)];
  for (auto& e : out.entries) {
    if (e.kind == RemoteKind::other || alike[loose_name(e.name)] < 2) continue;
    e.kind = RemoteKind::other;
    e.why = std::string(kLookAlike);
  }
  w.entries += out.entries.size();
  if (w.entries > w.limits.max_entries)
    return fail(format_text(kTooManyEntries, {std::to_string(w.limits.max_entries)}));
  return out;
}

// After a change of folder: the server must name `expected`, else the change led elsewhere (through a
// link). Answers why it did not, empty when it did; a lost session's error ends the publish.
Result<std::string> led_elsewhere(FtpSession& s, const std::string& expected) {
  auto at = s.pwd();
  if (at && without_final_slash(*at) == expected) return std::string();
  if (!at && s.lost()) return fail(std::move(at.error()));
  return at ? format_text("the server put the walk in {} instead", {*at})
            : std::string("the server would not say where it led");
}

// Into the folder `name` below `here`, only as a plain folder: afterwards the server must name the
// expected child, so a link that the listing showed as a folder is still not followed. Answers the
// child's path, or the empty text with the reason when it was not entered (and the session is back
// in `here`).
Result<std::string> enter(Walk& w, const std::string& here, std::string_view name, std::string& why) {
  if (auto r = w.s.cwd(name); !r) {
    if (w.s.lost()) return fail(std::move(r.error()));
    why = r.error();
    return std::string();
  }
  const std::string expected = child_path(here, name);
  auto off = led_elsewhere(w.s, expected);
  if (!off) return fail(std::move(off.error()));
  if (off->empty()) return expected;
  why = std::move(*off);
  (void)w.s.cdup();
  return std::string();
}

// Copies one remote file into a temporary file, renamed into place once the whole file is in: a
// large file never sits in memory, and a broken fetch leaves nothing behind. The temporary lies in
// the backup's partial folder, never among the copies, so one that a killed run leaves is not taken
// for a remote file of that name (nor the other way round), and its name is short whatever the
// remote name's length. Answers the server's error (the fetch failed, or sent other than the listed
// size: a copy cut short is no backup) or the local one (kept apart in local_error). More than
// `allowance` bytes is a local error too: the disk is not filled by a file that never ends. The
// bytes that arrive give the publish their time.
Status fetch_to_file(Walk& w, const RemoteEntry& e, const fs::path& target, std::uint64_t allowance,
                     const std::string& over_allowance, std::string& local_error) {
  ReplaceOptions opts;
  opts.temp_path = unique_temp_beside(w.partial / "fetch");
  auto rep = FileReplacer::begin(target, opts);
  if (!rep) {
    local_error = format_text("write {}: {}", {path_text(target), rep.error()});
    return fail(local_error);
  }
  std::uint64_t written = 0;
  std::string wrong_size;
  auto got = w.s.retrieve(e.name, [&](std::string_view bytes) -> Status {
    w.deadline.add_bytes(bytes.size());
    written += bytes.size();
    if (e.size && written > *e.size) {
      wrong_size = format_text(kLongFetch, {std::to_string(*e.size)});
      return fail(wrong_size);
    }
    if (written > allowance) {
      local_error = over_allowance;
      return fail(local_error);
    }
    if (auto w = rep->write(bytes); !w) {
      local_error = format_text("write {}: {}", {path_text(target), w.error()});
      return fail(local_error);
    }
    return {};
  });
  if (!local_error.empty()) return fail(local_error);
  if (!wrong_size.empty()) return fail(wrong_size);
  if (!got) return got;
  if (e.size && written != *e.size)
    return fail(format_text(kShortFetch, {std::to_string(written), std::to_string(*e.size)}));
  if (auto c = rep->commit(); !c) {
    local_error = format_text("write {}: {}", {path_text(target), c.error()});
    return fail(local_error);
  }
  return {};
}

// What the backup did with the remote site, by path relative to the site folder ("" is the site
// folder itself).
struct BackupRecord {
  std::set<std::string> saved;                  // files it holds
  std::map<std::string, std::string> missed;    // entries it saw but could not save, with the reason
  std::map<std::string, std::string> unlisted;  // folders whose content it does not know, with the reason
};

void not_backed_up(Walk& w, const std::string& rel, const std::string& why) {
  emit_site_progress(w.emit, "backup",
                     format_text("Could not back up {}: {}", {rel.empty() ? "the site folder" : rel, why}));
}

// "images/g/" -> "images/g"; "" stays.
std::string folder_key(const std::string& rel) { return rel.empty() ? rel : rel.substr(0, rel.size() - 1); }

// The session's current folder `here` into `local` (made with its parents), down to kMaxRemoteDepth.
Status backup_folder(Walk& w, const std::string& here, const fs::path& local, const std::string& rel, unsigned depth,
                     BackupRecord& record) {
  if (depth > kMaxRemoteDepth) {
    record.unlisted[folder_key(rel)] = format_text("it is more than {} folders deep", {std::to_string(kMaxRemoteDepth)});
    return {};
  }
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) return fail(os_error_text(ec));
  auto listing = list_here(w);
  if (!listing) return fail(std::move(listing.error()));
  if (!listing->unreadable.empty()) {
    not_backed_up(w, folder_key(rel), listing->unreadable);
    record.unlisted[folder_key(rel)] = listing->unreadable;
    if (!rel.empty()) (void)::rmdir(local.c_str());  // it holds nothing of the server's
    return {};
  }
  const std::string low_disk = format_text(kDiskTooFull, {amount_text(w.limits.min_free_bytes)});
  for (const auto& e : listing->entries) {
    const std::string path = rel + e.name;
    if (e.kind == RemoteKind::other) {
      not_backed_up(w, path, e.why);
      record.missed[path] = e.why;
      continue;
    }
    if (e.kind == RemoteKind::folder) {
      std::string why;
      auto child = enter(w, here, e.name, why);
      if (!child) return fail(std::move(child.error()));
      if (child->empty()) {
        not_backed_up(w, path, why);
        record.missed[path] = why;
        continue;
      }
      if (auto r = backup_folder(w, *child, local / e.name, path + "/", depth + 1, record); !r) return r;
      (void)w.s.cdup();
      continue;
    }
    // The listed size is checked first; the bytes that arrive are held to the same bound.
    auto free = w.limits.free_bytes ? w.limits.free_bytes(local) : free_disk_bytes(local);
    if (!free) return fail(std::move(free.error()));
    const std::uint64_t floor = w.limits.min_free_bytes;
    if (*free < floor || *free - floor < e.size.value_or(0)) return fail(low_disk);
    std::string local_error;
    auto got = fetch_to_file(w, e, local / e.name, *free - floor, low_disk, local_error);
    // A backup that cannot be written must not be followed by the clean, which would lose the file.
    if (!local_error.empty()) return fail(local_error);
    if (!got) {
      if (w.s.lost()) return fail(std::move(got.error()));
      w.warn(format_text("backup: failed to fetch {}: {}", {e.name, got.error()}));
      not_backed_up(w, path, got.error());
      record.missed[path] = got.error();
      continue;
    }
    record.saved.insert(path);
    emit_site_progress(w.emit, "backup", format_text("Backed up {}", {e.name}));
  }
  return {};
}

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
                   std::string& unreadable) {
  auto listing = list_here(w);
  if (!listing) return fail(std::move(listing.error()));
  unreadable = std::move(listing->unreadable);
  for (auto& e : listing->entries) {
    RemoteItem item{std::move(e), false, {}, {}};
    if (item.entry.kind == RemoteKind::folder && depth < kMaxRemoteDepth) {
      std::string why;
      auto child = enter(w, here, item.entry.name, why);
      if (!child) return fail(std::move(child.error()));
      if (child->empty()) {
        item.entry.kind = RemoteKind::other;
        item.entry.why = why;
      } else {
        item.scanned = true;
        if (auto r = scan_folder(w, *child, depth + 1, item.children, item.unreadable); !r) return r;
        (void)w.s.cdup();
      }
    }
    out.push_back(std::move(item));
  }
  return {};
}

struct CleanCounts {
  std::uint64_t deleted = 0;
  std::uint64_t left = 0;  // entries kept because the backup does not hold them
};

// Deletes what the scan found below `here`: with a backup, only the files it holds. A folder is
// removed only when nothing was left in it and its listing was whole, since some servers remove a
// folder with everything in it. `emptied` is cleared when something below `here` stays. Per-file
// failures go to warn; only a lost session ends it early.
Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const std::vector<RemoteItem>& items,
                    const std::set<std::string>* saved, CleanCounts& counts, bool& emptied) {
  const auto leave = [&](const std::string& path, const std::string& why) {
    const bool stop = why.ends_with('.');
    emit_site_progress(w.emit, "clean", format_text("Left {} on the server: {}{}", {path, why, stop ? "" : "."}));
    if (saved) ++counts.left;
    emptied = false;
  };
  for (const auto& item : items) {
    const RemoteEntry& e = item.entry;
    const std::string path = rel + e.name;
    if (e.kind == RemoteKind::other) {
      leave(path, e.why);
      continue;
    }
    if (e.kind == RemoteKind::folder) {
      // A folder whose content is unknown stays as it is.
      if (!item.scanned) {
        leave(path, format_text("it is more than {} folders deep", {std::to_string(kMaxRemoteDepth)}));
        continue;
      }
      if (!item.unreadable.empty()) {
        leave(path, format_text("its content could not be listed ({})", {item.unreadable}));
        continue;
      }
      std::string why;
      auto child = enter(w, here, e.name, why);
      if (!child) return fail(std::move(child.error()));
      if (child->empty()) {
        leave(path, why);
        continue;
      }
      bool child_emptied = true;
      if (auto r = clean_folder(w, *child, path + "/", item.children, saved, counts, child_emptied); !r) return r;
      (void)w.s.cdup();
      if (child_emptied) (void)w.s.rmd(e.name);
      else emptied = false;
      continue;
    }
    if (saved && !saved->contains(path)) {
      leave(path, "it is not in the backup");
      continue;
    }
    if (auto d = w.s.dele(e.name); !d) {
      if (w.s.lost()) return d;
      w.warn(format_text("clean: failed to delete {}: {}", {e.name, d.error()}));
      emptied = false;
      continue;
    }
    ++counts.deleted;
    if (counts.deleted % 20 == 0)
      emit_site_progress(w.emit, "clean", format_text("Removed {} old files...", {std::to_string(counts.deleted)}));
  }
  return {};
}

// Into the remote site folder (when one is set) and its path as the server names it. A server that
// will not name it with a path gives kUnknownFolder: no path is ever built from a guessed root.
Result<std::string> enter_site(FtpSession& s, const FtpConfig& ftp, bool backup) {
  if (remote_dir_given(ftp.remote_dir)) {
    if (auto r = s.cwd(ftp.remote_dir); !r) {
      if (s.lost() || !backup) return fail(std::move(r.error()));
      return fail("cwd " + ftp.remote_dir);
    }
  }
  auto here = s.pwd();
  if (!here && s.lost()) return fail(std::move(here.error()));
  if (!here || !here->starts_with('/')) return fail(std::string(kUnknownFolder));
  return without_final_slash(*here);
}

// The files the build writes, by their paths below the staging folder ("images/g/1.jpg") in byte
// order, and the bytes the upload will send. Links to folders are not followed by the upload, so
// they write nothing.
Result<std::vector<std::string>> staged_files(const fs::path& staging, std::uint64_t& bytes) {
  std::vector<std::string> out;
  std::vector<std::string> folders;
  WalkOptions opts;
  opts.strict = true;
  auto walked = walk_folder(
      staging, opts,
      [&](const WalkEntry& e) {
        if (e.kind == EntryKind::link && is_folder_at(e.path)) return WalkStep::skip;
        const std::string rel = (folders.empty() ? std::string() : folders.back() + "/") + utf8_lossy(e.name);
        if (e.kind == EntryKind::folder) {
          folders.push_back(rel);
        } else {
          out.push_back(rel);
          bytes += file_size_or_zero(e.path);
        }
        return WalkStep::go_on;
      },
      [&](const WalkEntry&) { folders.pop_back(); });
  if (!walked) return fail(std::move(walked.error()));
  std::sort(out.begin(), out.end());
  return out;
}

// The path's parts: "images/g/1.jpg" -> images, g, 1.jpg.
std::vector<std::string> parts_of(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A path with each of its parts in the loose form.
std::string loose_path(const std::string& rel) {
  std::string out;
  bool first = true;
  for (const auto& part : parts_of(rel)) {
    out += (first ? "" : "/") + loose_name(part);
    first = false;
  }
  return out;
}

// The entry of `m` whose path is `rel` in the loose form, if any.
template <class Map>
typename Map::const_iterator find_loose(const Map& m, const std::string& rel) {
  const std::string want = loose_path(rel);
  for (auto it = m.begin(); it != m.end(); ++it)
    if (loose_path(it->first) == want) return it;
  return m.end();
}

// What the scan found on the way to a path the build writes, checked before anything on the server
// changes: the error that stops the publish, if any. The build is never written through a link nor
// onto an entry the server would not describe; with a backup (`record`), never over a file it does
// not hold. Names are matched as a server that ignores case or trailing spaces and dots would. The
// path leads into a folder whose entries are unknown when `unlisted` is set (nor may the build write
// there); `unseen` is set to its first part that no listing shows ("images/new" of
// "images/new/1.jpg", as the server names the folders before it).
std::optional<std::string> in_the_way(const std::string& rel, const std::vector<RemoteItem>& site,
                                      const std::string& site_unreadable, const BackupRecord* record,
                                      std::string& unlisted, std::string& unseen) {
  const std::vector<RemoteItem>* level = &site;
  const std::string* unreadable = &site_unreadable;
  std::string folder;  // the level's path as the server names it; "" for the site folder
  const auto parts = parts_of(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!unreadable->empty()) {
      unlisted = format_text(kNotListed, {folder.empty() ? "The site folder" : folder, *unreadable});
      return std::nullopt;
    }
    const RemoteItem* found = nullptr;
    for (const auto& item : *level)
      if (may_be_loosely(item.entry, parts[i]) && (!found || item.entry.kind == RemoteKind::other)) found = &item;
    if (!found) {
      unseen = (folder.empty() ? "" : folder + "/") + parts[i];
      return std::nullopt;
    }
    const RemoteEntry& e = found->entry;
    const std::string remote = (folder.empty() ? "" : folder + "/") + e.name;
    if (e.kind == RemoteKind::other) return format_text(kNotPlainOnServer, {remote, e.why});
    if (e.kind == RemoteKind::file) {
      // A file the backup holds is deleted by the clean before the upload.
      if (!record || record->saved.contains(remote)) return std::nullopt;
      const auto missed = record->missed.find(remote);
      const std::string why = missed != record->missed.end() ? missed->second : "the backup does not hold it";
      return format_text(kNotBackedUp, {rel, remote == rel ? why : remote + ": " + why});
    }
    if (i + 1 == parts.size()) return std::nullopt;  // a folder where the build has a file: the store fails
    if (!found->scanned) {
      unlisted =
          format_text(kNotListed, {remote, format_text("it is more than {} folders deep", {std::to_string(kMaxRemoteDepth)})});
      return std::nullopt;
    }
    level = &found->children;
    unreadable = &found->unreadable;
    folder = remote;
  }
  return std::nullopt;
}

// With a backup asked for, nothing is written over that the backup did not save: the first path the
// build writes that lies in a folder the backup could not list, or on its way meets an entry it
// could not save, as the publish's error.
std::optional<std::string> unsaved_in_the_way(const std::string& rel, const BackupRecord& record) {
  std::string at;
  for (const auto& part : parts_of(rel)) {
    if (auto it = find_loose(record.unlisted, at); it != record.unlisted.end()) {
      const std::string folder = it->first.empty() ? "the site folder" : it->first;
      return format_text(kNotBackedUp, {rel, format_text("{} could not be listed: {}", {folder, it->second})});
    }
    at += (at.empty() ? "" : "/") + part;
    if (auto it = find_loose(record.missed, at); it != record.missed.end())
      return format_text(kNotBackedUp, {rel, it->first == rel ? it->second : it->first + ": " + it->second});
  }
  return std::nullopt;
}

// A listing may leave out what the user cannot read (some servers answer success for a folder the
// user may enter but not read, and list none of its entries). So each path the build writes that no
// listing showed is asked for by name before anything changes: the first folder on its way that no
// listing showed by entering it (when it is not there, nothing below it is), else the file by MDTM.
// What the server has there is of a kind no listing told, perhaps a link, so the publish stops
// rather than write through it; with a backup (`record`) a file it could not see stops it too, and
// so does a server that will not say. The error, if any.
std::optional<std::string> hidden_in_the_way(FtpSession& s, const std::string& site,
                                             const std::vector<std::pair<std::string, std::string>>& unseen,
                                             const BackupRecord* record) {
  std::map<std::string, bool> folder_there;
  for (const auto& [rel, first] : unseen) {
    const bool folder = std::count(first.begin(), first.end(), '/') < std::count(rel.begin(), rel.end(), '/');
    if (folder) {
      auto [it, fresh] = folder_there.try_emplace(first, false);
      if (fresh) {
        auto in = s.cwd(child_path(site, first));
        if (!in && s.lost()) return std::move(in.error());
        it->second = in.has_value();
        if (in) (void)s.cdup();
      }
      if (it->second) return format_text(kHiddenOnServer, {first, std::string(kHiddenFromListing)});
      continue;
    }
    auto there = s.has_file(rel);
    if (!there && s.lost()) return std::move(there.error());
    if (!there) {
      if (record) return format_text(kNotBackedUp, {rel, format_text(kNotSaidIfThere, {there.error()})});
      continue;  // without a backup, a server that will not say is taken at its listing
    }
    if (!*there) continue;
    if (record && !record->saved.contains(rel)) return format_text(kNotBackedUp, {rel, std::string(kHiddenFromListing)});
    return format_text(kHiddenOnServer, {rel, std::string(kHiddenFromListing)});
  }
  return std::nullopt;
}

// The folder where the backup's files arrive before they are renamed into the dated folder: beside
// the dated folders, whose names never start with ".".
fs::path partial_folder(const fs::path& backups) { return backups / ".partial"; }

// A backup that stopped early leaves no empty folders behind (an endless remote tree makes thousands).
void remove_empty_folders(const fs::path& folder) {
  (void)walk_folder(
      folder, {}, [](const WalkEntry&) { return WalkStep::go_on; },
      [](const WalkEntry& e) { (void)::unlinkat(e.dirfd, std::string(e.name).c_str(), AT_REMOVEDIR); });
  (void)::rmdir(folder.c_str());
}

// After the upload, each file it sent must be on the server with the bytes sent: a server may answer
// a store with success and keep less of it, or nothing. Each folder written into is listed once; a
// file its listing does not show is asked for by name, and one the server will not say anything
// about is taken as stored, since its store succeeded.
Status check_upload(FtpSession& s, const std::string& site, const std::map<std::string, std::uint64_t>& sent) {
  std::map<std::string, std::vector<std::string>> by_folder;  // "" for the site folder
  for (const auto& [rel, bytes] : sent) {
    const auto slash = rel.rfind('/');
    by_folder[slash == std::string::npos ? std::string() : rel.substr(0, slash)].push_back(rel);
  }
  for (const auto& [folder, files] : by_folder) {
    const std::string path = folder.empty() ? site : child_path(site, folder);
    std::vector<RemoteEntry> listed;
    if (auto in = s.cwd(path); in) {
      auto off = led_elsewhere(s, path);
      if (!off) return fail(std::move(off.error()));
      if (off->empty()) {
        auto got = s.list();
        if (got) listed = std::move(*got);
        else if (s.lost()) return fail(std::move(got.error()));
      }
      (void)s.cdup();
    } else if (s.lost()) {
      return in;
    }
    for (const auto& rel : files) {
      const std::string name = folder.empty() ? rel : rel.substr(folder.size() + 1);
      const std::uint64_t bytes = sent.at(rel);
      const auto e = std::find_if(listed.begin(), listed.end(), [&](const RemoteEntry& l) { return l.name == name; });
      if (e != listed.end()) {
        if (e->size && *e->size != bytes)
          return fail(format_text(kUploadShort, {rel, std::to_string(*e->size), std::to_string(bytes)}));
        continue;
      }
      auto there = s.has_file(rel);
      if (!there && s.lost()) return fail(std::move(there.error()));
      if (there && !*there) return fail(format_text(kUploadMissing, {rel}));
    }
  }
  return {};
}

std::string left_text(std::uint64_t left) {
  if (left == 1) return " 1 file could not be backed up and was left on the server.";
  return format_text(" {} files could not be backed up and were left on the server.", {std::to_string(left)});
}

}  // namespace

bool unsendable_name(std::string_view name) { return name.find_first_of(std::string_view("\r\n\0", 3)) != name.npos; }

std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return utf8_lossy(out);
}

Warn stderr_warn() {
  return [](std::string_view line) { std::cerr << line << '\n'; };
}

Status ftp_upload_dir(FtpSession& s, const fs::path& local, const std::string& remote, const EventEmit& emit,
                      std::map<std::string, std::uint64_t>& sent, const Warn& warn) {
  std::string failure;
  std::vector<std::string> at{remote};
  const std::size_t below = child_path(remote, "").size();
  // A lost session's own text says why; otherwise the step's.
  const auto failed = [&](std::string step, std::string error) {
    failure = s.lost() ? std::move(error) : std::move(step);
  };
  const auto visit = [&](const WalkEntry& e) {
    if (!failure.empty()) return WalkStep::stop;
    const std::string name = utf8_lossy(e.name);
    if (unsendable_name(name)) {
      failure = format_text("upload {}: a name with CR, LF or NUL cannot be sent over FTP", {shown_name(name)});
      return WalkStep::stop;
    }
    // A link to a folder is not followed: it could lead out of the build or round in a circle.
    if (e.kind == EntryKind::link && is_folder_at(e.path)) {
      warn(format_text("upload: skipped {}: a link to a folder is not followed", {name}));
      return WalkStep::skip;
    }
    if (e.kind == EntryKind::folder) {
      // A folder of that name already there (the clean leaves what it could not remove) is used,
      // but only when the server then names the expected child: a link is never written through.
      (void)s.mkd(name);
      if (auto r = s.cwd(name); !r) {
        failed("cwd " + name, r.error());
        return WalkStep::stop;
      }
      const std::string expected = child_path(at.back(), name);
      auto off = led_elsewhere(s, expected);
      if (!off || !off->empty()) {
        failure = off ? format_text("cwd {}: {}", {name, *off}) : off.error();
        return WalkStep::stop;
      }
      at.push_back(expected);
      return WalkStep::go_on;
    }
    auto fd = open_regular(e.path);
    if (!fd) {
      failure = fd.error();
      return WalkStep::stop;
    }
    std::string read_error;
    std::uint64_t bytes = 0;
    auto stored = s.store(name, [&](char* buf, std::size_t n) -> Result<std::size_t> {
      auto got = read_some(*fd, buf, n);
      if (!got) read_error = got.error();
      else bytes += *got;
      return got;
    });
    if (!read_error.empty()) failure = read_error;
    else if (!stored) failed("upload " + name, stored.error());
    if (!failure.empty()) return WalkStep::stop;
    sent[child_path(at.back(), name).substr(below)] = bytes;
    if (sent.size() % 5 == 0 || name == "index.html")
      emit_site_progress(emit, "upload", format_text("Uploaded {} files...", {std::to_string(sent.size())}));
    return WalkStep::go_on;
  };
  const auto leave = [&](const WalkEntry&) {
    at.pop_back();
    if (auto up = s.cdup(); !up && failure.empty()) failure = up.error();
  };
  WalkOptions opts;
  opts.strict = true;
  auto walked = walk_folder(local, opts, visit, leave);
  if (!failure.empty()) return fail(failure);
  return walked;
}

Result<fs::path> claim_backup_folder(const fs::path& backups, std::string_view stamp) {
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return fail(os_error_text(ec));
  for (int n = 1; n < 1000; ++n) {
    std::string name(stamp);
    if (n > 1) name += "-" + std::to_string(n);
    fs::path dir = backups / name;
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

Result<SitePublishResult> publish_site_with(const EventEmit& emit, const BuildStep& build, const FtpConnector& connect,
                                            const Warn& warn, const PublishLimits& limits) {
  auto busy = BusyGuard::acquire();
  if (!busy) return fail(std::move(busy.error()));

  auto cfg = load_site_config();
  if (!cfg) return fail(std::move(cfg.error()));
  const FtpConfig& ftp = cfg->ftp;
  if (ftp.host.empty()) return fail(std::string(kHostNotSet));

  emit_site_progress(emit, "build", "Building latest site before publish...");
  if (auto b = build(emit); !b) return fail(std::move(b.error()));

  auto catalogue = db::catalogue_dir();
  if (!catalogue) return fail(std::move(catalogue.error()));
  const fs::path staging = *catalogue / "site_build";
  std::uint64_t bytes = 0;
  auto written = staged_files(staging, bytes);
  if (!written) return fail(std::move(written.error()));
  PublishDeadline deadline(limits, bytes);
  // Partial files of backups whose run was killed, when their writer is gone.
  (void)remove_stale_temporaries(partial_folder(*catalogue / "site_backups"), "fetch.tmp-");

  SitePublishResult result;
  BackupRecord record;
  if (cfg->backup_before_publish) {
    emit_site_progress(emit, "backup", "Connecting for backup...");
    const std::string stamp = local_stamp();
    auto again = db::catalogue_dir();
    if (!again) return fail(std::move(again.error()));
    auto session = connect(ftp, limits, &deadline);
    if (!session) return fail(std::move(session.error()));
    FtpSession& s = **session;
    auto site = enter_site(s, ftp, true);
    if (!site) return fail(std::move(site.error()));
    auto folder = claim_backup_folder(*again / "site_backups", stamp);
    if (!folder) return fail(std::move(folder.error()));
    const std::string shown = path_text(*folder);
    emit_site_progress(emit, "backup", format_text("Backing up current site to {}...", {shown}));
    Walk walk{s, emit, warn, limits, deadline, 0, partial_folder(folder->parent_path())};
    std::error_code ec;
    fs::create_directories(walk.partial, ec);
    if (ec) return fail(os_error_text(ec));
    auto backed_up = backup_folder(walk, *site, *folder, "", 0, record);
    (void)::rmdir(walk.partial.c_str());
    if (!backed_up) {
      remove_empty_folders(*folder);
      return fail(std::move(backed_up.error()));
    }
    (void)s.quit();
    result.backed_up_to = shown;
  } else {
    emit_site_progress(emit, "backup", "Backup skipped (unticked).");
  }

  emit_site_progress(emit, "clean", "Removing old site files...");
  auto session = connect(ftp, limits, &deadline);
  if (!session) return fail(std::move(session.error()));
  FtpSession& s = **session;
  auto site = enter_site(s, ftp, false);
  if (!site) return fail(std::move(site.error()));
  Walk walk{s, emit, warn, limits, deadline, 0, {}};
  std::vector<RemoteItem> found;
  std::string site_unreadable;
  if (auto r = scan_folder(walk, *site, 0, found, site_unreadable); !r) return fail(std::move(r.error()));
  // Nothing has changed on the server yet: what the build writes is checked against what is there.
  const BackupRecord* saved = cfg->backup_before_publish ? &record : nullptr;
  std::vector<std::pair<std::string, std::string>> unseen;  // a path the build writes, its first part not listed
  for (const auto& rel : *written) {
    std::string unlisted;
    std::string not_listed;
    if (auto stop = in_the_way(rel, found, site_unreadable, saved, unlisted, not_listed)) return fail(std::move(*stop));
    if (saved)
      if (auto stop = unsaved_in_the_way(rel, record)) return fail(std::move(*stop));
    if (!unlisted.empty()) return fail(std::move(unlisted));
    if (!not_listed.empty()) unseen.emplace_back(rel, std::move(not_listed));
  }
  if (auto stop = hidden_in_the_way(s, *site, unseen, saved)) return fail(std::move(*stop));
  CleanCounts counts;
  const std::set<std::string>* only = saved ? &record.saved : nullptr;
  bool emptied = true;  // the site folder itself is never removed
  if (auto r = clean_folder(walk, *site, "", found, only, counts, emptied); !r) return fail(std::move(r.error()));
  emit_site_progress(emit, "clean", format_text("Removed {} old files.", {std::to_string(counts.deleted)}));

  emit_site_progress(emit, "upload", "Uploading new build...");
  std::map<std::string, std::uint64_t> sent;
  if (auto r = ftp_upload_dir(s, staging, *site, emit, sent, warn); !r) return fail(std::move(r.error()));
  if (auto r = check_upload(s, *site, sent); !r) return fail(std::move(r.error()));
  (void)s.quit();
  const std::uint64_t uploaded = sent.size();

  const std::string count = std::to_string(uploaded);
  if (!result.backed_up_to.empty())
    emit_site_progress(emit, "done",
                       format_text("Published {} files. Backup saved locally.", {count}) +
                           (counts.left > 0 ? left_text(counts.left) : std::string()));
  else
    emit_site_progress(emit, "done", format_text("Published {} files (no backup taken).", {count}));
  result.uploaded = uploaded;
  return result;
}

Result<SitePublishResult> publish_site_body(const EventEmit& emit, const BuildStep& build) {
  return publish_site_with(emit, build, ftp_connect, stderr_warn());
}

PublishDeadline::PublishDeadline(const PublishLimits& limits, std::uint64_t bytes)
    : start_(Clock::now()),
      base_(limits.publish_base),
      rate_(std::max<std::uint64_t>(1, limits.publish_bytes_per_second)),
      bytes_(bytes) {}

std::chrono::milliseconds PublishDeadline::allowed() const {
  return base_ + std::chrono::milliseconds(bytes_ / rate_ * 1000 + bytes_ % rate_ * 1000 / rate_);
}

PublishDeadline::Clock::time_point PublishDeadline::at() const { return start_ + allowed(); }

std::string PublishDeadline::text() const {
  const auto seconds = (allowed().count() + 999) / 1000;
  return format_text(kPublishTooLong, {std::to_string(seconds)});
}

ojson to_json(const SitePublishResult& r) {
  ojson j = ojson::object();
  j["backed_up_to"] = r.backed_up_to;
  j["uploaded"] = r.uploaded;
  return j;
}

}  // namespace ardeno::site
