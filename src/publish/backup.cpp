// The backup of the remote site folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "publish/backup_int.hpp"
#include "publish/texts_int.hpp"
#include "site/progress.hpp"

namespace ardeno::publish::detail {

namespace fs = std::filesystem;

namespace {

// "1 GB" for whole gigabytes, else the bytes.
std::string amount_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGb = 1'000'000'000;
  if (bytes >= kGb && bytes % kGb == 0) return std::to_string(bytes / kGb) + " GB";
  return std::to_string(bytes) + " bytes";
}

// Copies one remote file into a temporary file, renamed into place once the whole file is in and its
// length confirmed: a large file never sits in memory, and a broken fetch leaves nothing behind. The
// temporary lies in the backup's partial folder, never among the copies, so one that a killed run
// leaves is not taken for a remote file of that name (nor the other way round), and its name is short
// whatever the remote name's length. A copy is whole only at the size its listing gave, else at the
// size SIZE gives after the fetch; a copy whose length neither confirms is no backup, since a fetch
// cut short may still be answered with success. Answers the copy's length, or the server's error (the
// fetch failed, or the copy is not known whole) or the local one (kept apart in local_error). More
// than `allowance` bytes is a local error too: the disk is not filled by a file that never ends. The
// bytes that arrive give the publish their time, but only up to the listed size.
Result<std::uint64_t> fetch_to_file(Walk& w, const RemoteEntry& e, const fs::path& target, std::uint64_t allowance,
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
    if (e.size && written < *e.size) w.deadline.add_bytes(std::min<std::uint64_t>(bytes.size(), *e.size - written));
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
  if (!got) return fail(std::move(got.error()));
  if (e.size && written != *e.size)
    return fail(format_text(kShortFetch, {std::to_string(written), std::to_string(*e.size)}));
  if (!e.size) {
    auto size = w.s.size(e.name);
    if (!size) {
      if (w.s.lost()) return fail(std::move(size.error()));
      return fail(format_text(kLengthUnconfirmed, {size.error(), std::to_string(written)}));
    }
    if (*size != written) return fail(format_text(kShortOfSize, {std::to_string(written), std::to_string(*size)}));
  }
  if (auto c = rep->commit(); !c) {
    local_error = format_text("write {}: {}", {path_text(target), c.error()});
    return fail(local_error);
  }
  return written;
}

void not_backed_up(Walk& w, const std::string& rel, const std::string& why) {
  site::emit_site_progress(w.emit, "backup",
                     format_text("Could not back up {}: {}", {rel.empty() ? "the site folder" : rel, why}));
}

// "images/g/" -> "images/g"; "" stays.
std::string folder_key(const std::string& rel) { return rel.empty() ? rel : rel.substr(0, rel.size() - 1); }

}  // namespace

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
    if (auto t = in_time(w); !t) return t;
    const std::string path = rel + e.name;
    if (e.kind == RemoteKind::other) {
      not_backed_up(w, path, e.why);
      record.missed[path] = e.why;
      continue;
    }
    if (e.kind == RemoteKind::folder) {
      auto child = enter(w, here, e.name);
      if (!child) return fail(std::move(child.error()));
      // A server that put the walk elsewhere may do so to the upload too, after the clean: nothing
      // is changed on it.
      if (!child->elsewhere.empty()) return fail(format_text(kNotPlainOnServer, {path, child->elsewhere}));
      if (child->path.empty()) {
        not_backed_up(w, path, child->refused);
        record.missed[path] = child->refused;
        continue;
      }
      if (auto r = backup_folder(w, child->path, local / e.name, path + "/", depth + 1, record); !r) return r;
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
    record.saved[path] = *got;
    site::emit_site_progress(w.emit, "backup", format_text("Backed up {}", {e.name}));
  }
  return {};
}

Result<SameAsSaved> same_as_saved(FtpSession& s, std::string_view name, std::optional<std::uint64_t> listed,
                                  std::uint64_t saved, bool listed_first) {
  std::optional<std::uint64_t> now = listed_first ? listed : std::nullopt;
  std::string refused;
  if (!now) {
    auto size = s.size(name);
    if (size) {
      now = *size;
    } else {
      if (s.lost()) return fail(std::move(size.error()));
      refused = std::move(size.error());
      now = listed;
    }
  }
  if (!now) return SameAsSaved{SameAsSaved::unknown, 0, format_text(kSizeNowUnknown, {refused})};
  if (*now != saved)
    return SameAsSaved{SameAsSaved::changed, *now,
                       format_text(kChanged, {std::to_string(*now), std::to_string(saved)})};
  return SameAsSaved{};
}

Result<fs::path> claim_backup_folder(const fs::path& backups, std::string_view stamp) {
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return fail(os_error_text(ec));
  for (int n = 1; n < 1000; ++n) {
    std::string name(stamp);
    if (n > 1) name.append("-").append(std::to_string(n));
    fs::path dir = backups / name;
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

fs::path partial_folder(const fs::path& backups) { return backups / ".partial"; }

void remove_empty_folders(const fs::path& folder) {
  (void)walk_folder(
      folder, {}, [](const WalkEntry&) { return WalkStep::go_on; },
      [](const WalkEntry& e) { (void)::unlinkat(e.dirfd, std::string(e.name).c_str(), AT_REMOVEDIR); });
  (void)::rmdir(folder.c_str());
}

}  // namespace ardeno::publish::detail
