#include <sys/stat.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "common/file_copy.hpp"
#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "db/db.hpp"

namespace ardeno::catalogue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompanions[] = {"catalogue.db", "catalogue.db-wal", "catalogue.db-shm"};
// The folders a move copies (and then removes from the old place) besides the database.
constexpr std::string_view kThumbsFolder = "thumbs";
constexpr std::string_view kTearsheetsFolder = "tearsheets";

// Equal as written (a trailing separator, "." and ".." do not count) or, when both exist, the
// same folder under another spelling (a link, a bind mount).
bool same_folder(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  if (plain(a) == plain(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// True when `inner` lies below `outer` once links are resolved.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  const fs::path rel = i.lexically_relative(o);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// The folder `dest` names as the kernel resolves it: the part that exists, links resolved, then the
// names still to be made. Every check and every file of a move uses this one path, so no check can
// see another folder than the one written. ".." after a name that does not exist yet cannot be
// resolved (the kernel refuses such a path too), nor can a name below one that is not a folder.
Result<fs::path> resolve_target(const fs::path& dest) {
  fs::path done = dest.root_path();
  bool missing = false;
  for (const fs::path& part : dest.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;  // a trailing separator, or this same folder
    if (missing) {
      if (name == "..") return fail(os_error_text(ENOENT));
      done /= part;
      continue;
    }
    if (name == "..") {
      done = done.parent_path();  // `done` has no links left, so this is the kernel's ".."
      continue;
    }
    const fs::path next = done / part;
    struct stat st {};
    if (::stat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(os_error_text(errno));
      missing = true;
      done = next;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    std::error_code ec;
    done = fs::canonical(next, ec);
    if (ec) return fail(os_error_text(ec));
  }
  return done;
}

// Whether an entry of a thumbs folder is the catalogue's: a shard folder, or a thumbnail in one.
// The folder may be one the user had before the catalogue moved in; a move neither carries nor
// removes anything else there, nor looks inside another folder.
bool is_own_thumbnail_entry(const WalkEntry& e) {
  if (e.depth == 1) return e.kind == EntryKind::folder && db::is_thumbnail_shard(e.name);
  return e.depth == 2 && e.kind == EntryKind::file && db::is_thumbnail_name(e.name);
}

// Copies the catalogue's thumbnails; links are neither copied nor followed. With `replace` a file
// of the same name is replaced, otherwise it is left as it is. Each copy is written in `temp_dir`
// and renamed into place, so a killed copy leaves its part there, where the next move into the
// folder and the next start of a catalogue there remove it, and never among the copies. The first
// failure stops the copy.
Status copy_thumbnails(const fs::path& from, const fs::path& to, const fs::path& temp_dir, bool replace) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return {};
  fs::create_directories(to, ec);
  if (ec) return fail(os_error_text(ec));
  fs::create_directories(temp_dir, ec);
  if (ec) return fail(os_error_text(ec));
  std::string failure;
  WalkOptions opts;
  opts.strict = true;
  auto walked = walk_folder(from, opts, [&](const WalkEntry& e) {
    if (!is_own_thumbnail_entry(e)) return WalkStep::skip;
    const fs::path target = to / e.path.lexically_relative(from);
    if (e.kind == EntryKind::folder) {
      fs::create_directories(target, ec);
      if (ec) failure = os_error_text(ec);
    } else {
      if (!replace && fs::exists(fs::symlink_status(target, ec))) return WalkStep::go_on;
      if (auto r = copy_regular_file(e.path, target, temp_dir); !r) failure = r.error();
    }
    return failure.empty() ? WalkStep::go_on : WalkStep::stop;
  });
  if (!failure.empty()) return fail(failure);
  return walked;
}

// Removes the catalogue's thumbnails from the old folder, then each shard folder and the thumbs
// folder itself when nothing else is left in it.
void remove_thumbnails(const fs::path& thumbs) {
  (void)walk_folder(
      thumbs, {},
      [](const WalkEntry& e) {
        if (!is_own_thumbnail_entry(e)) return WalkStep::skip;
        if (e.kind == EntryKind::file) (void)::unlinkat(e.dirfd, e.name.data(), 0);
        return WalkStep::go_on;
      },
      [](const WalkEntry& shard) { (void)::unlinkat(shard.dirfd, shard.name.data(), AT_REMOVEDIR); });
  (void)::rmdir(thumbs.c_str());  // refused while anything is left in it, and for a link
}

// Flushes everything written on the file system that holds `folder`, so the old copies are only
// deleted once the new ones are on disk.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

// Whether a move to `dest` would copy a folder into itself: only the catalogue's own folders are
// copied, so any other place below the current folder (the default folder under a custom catalogue
// folder, for one) is a fine target. The temporary folder is the program's own, so it counts too.
bool inside_copied_folder(const fs::path& dest, const fs::path& current) {
  for (std::string_view name : {kThumbsFolder, kTearsheetsFolder, db::kTempFolderName}) {
    const fs::path folder = current / name;
    if (same_folder(dest, folder) || is_inside(dest, folder)) return true;
  }
  return false;
}

// A tearsheet file the move carries: the record, the file it names in the old tearsheets folder,
// and the copy in the new one.
struct TearsheetCopy {
  std::int64_t id = 0;
  std::string file;
  fs::path copy;
};

// The records whose file lies directly in the old catalogue's tearsheets folder `from`; a file the
// user keeps elsewhere is not the catalogue's to move.
Result<std::vector<std::pair<std::int64_t, std::string>>> tearsheet_files(db::Connection& c, const fs::path& from) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  auto st = c.prepare("SELECT id, file_path FROM tearsheets WHERE file_path IS NOT NULL ORDER BY id");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const fs::path file(st->text(1));
    const fs::path name = file.filename();
    if (!file.is_absolute() || name.empty() || name == "." || name == "..") continue;
    if (!same_folder(file.parent_path(), from)) continue;
    out.emplace_back(st->int64(0), st->text(1));
  }
  return out;
}

// Copies the named tearsheet files into `to`, each under its own name or, when another file holds
// that name (another catalogue's tearsheets), the first free numbered one; nothing there is
// replaced. A file that is gone is passed over and its record keeps naming it. Each copy made is
// added to `copies`, also when a later one fails.
Status copy_tearsheets(const std::vector<std::pair<std::int64_t, std::string>>& files, const fs::path& to,
                       std::vector<TearsheetCopy>& copies) {
  if (files.empty()) return {};
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(os_error_text(ec));
  for (const auto& [id, file] : files) {
    const fs::path from(file);
    if (!is_regular_file_at(from)) continue;
    auto copy = copy_to_free_name(from, to, from.filename());
    if (!copy) return fail(copy.error());
    copies.push_back({id, file, std::move(*copy)});
  }
  return {};
}

// Removes the copies a move made in the new folder, when the move fails or their record went.
void remove_copies(const std::vector<TearsheetCopy>& copies) {
  std::error_code ec;
  for (const auto& c : copies) fs::remove(c.copy, ec);
}

// On the database copy, under the catalogue lock: every record whose file is in the old folder
// names its copy. A file added since the first pass is copied now; a copy whose record has gone
// since is removed. `copies` ends holding exactly the copies the records name.
Status repoint_tearsheets(db::Connection& db_copy, const fs::path& from, const fs::path& to,
                          std::vector<TearsheetCopy>& copies) {
  auto files = tearsheet_files(db_copy, from);
  if (!files) return fail(files.error());
  std::vector<TearsheetCopy> named, unnamed = std::move(copies);
  std::vector<std::pair<std::int64_t, std::string>> late;
  for (const auto& f : *files) {
    const auto it = std::find_if(unnamed.begin(), unnamed.end(),
                                 [&](const TearsheetCopy& c) { return c.id == f.first && c.file == f.second; });
    if (it == unnamed.end()) {
      late.push_back(f);
      continue;
    }
    named.push_back(std::move(*it));
    unnamed.erase(it);
  }
  remove_copies(unnamed);
  copies = std::move(named);
  if (auto r = copy_tearsheets(late, to, copies); !r) return r;
  for (const auto& c : copies) {
    auto st = db_copy.prepare("UPDATE tearsheets SET file_path = ?1 WHERE id = ?2");
    if (!st) return fail(st.error());
    st->bind(1, path_text(c.copy)).bind(2, c.id);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  return {};
}

// A consistent copy of the open catalogue into `target` through SQLite's backup, written beside
// it and renamed over it. The caller holds the catalogue lock, so no write can land half-way.
// `adjust` runs on the copy before it takes the target's name.
Status backup_database(db::Connection& src, const fs::path& target,
                       const std::function<Status(db::Connection&)>& adjust) {
  const fs::path tmp = unique_temp_beside(target);
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::remove(fs::path(tmp.native() + "-journal"), ec);
  };
  {
    auto dst = db::Connection::open(tmp.native());
    if (!dst) {
      cleanup();
      return fail(dst.error());
    }
    sqlite3_backup* b = sqlite3_backup_init(dst->raw(), "main", src.raw(), "main");
    if (!b) {
      std::string err = dst->errmsg();
      dst->close();
      cleanup();
      return fail(err);
    }
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
      std::string err = sqlite3_errstr(rc);
      dst->close();
      cleanup();
      return fail(err);
    }
    if (auto r = adjust(*dst); !r) {
      dst->close();
      cleanup();
      return r;
    }
  }
  // Companions left in the folder by some other catalogue would be read as this database's log.
  std::error_code ec;
  fs::remove(fs::path(target.native() + "-wal"), ec);
  fs::remove(fs::path(target.native() + "-shm"), ec);
  if (auto r = sync_and_rename(tmp, target); !r) {
    cleanup();
    return r;
  }
  return {};
}

void delayed_restart(Restarter& restarter) {
  std::thread([&restarter] {
    // Gives the answer time to reach the page before the program goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    restarter.restart();
  }).detach();
}

// `to_default`: the new folder is the default one, so the location file is removed instead of
// naming it.
Status relocate_catalogue(const fs::path& dest, bool to_default, Restarter& restarter) {
  if (dest.empty() || !dest.is_absolute()) return fail(std::string(kNotAbsolute));
  auto cur = db::catalogue_dir();
  if (!cur) return fail(cur.error());
  const fs::path current = *cur;
  if (same_folder(dest, current)) return fail(std::string(kSameFolder));
  auto resolved = resolve_target(dest);
  if (!resolved) return fail("create dest dir", resolved.error());
  const fs::path target = *resolved;
  if (same_folder(target, current)) return fail(std::string(kSameFolder));
  // The old folders are deleted at the end; a target among them would delete itself.
  if (inside_copied_folder(target, current)) return fail(std::string(kInsideCurrent));
  // Another catalogue's database is never replaced: its photos, collections and tearsheet records
  // would be lost without a word.
  std::error_code exists_ec;
  if (fs::exists(fs::symlink_status(target / db::kDatabaseFileName, exists_ec)))
    return fail(std::string(kTargetHoldsCatalogue));

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("create dest dir", os_error_text(ec));
  // A catalogue folder made here is its owner's alone, as the default one is; one the user already
  // has keeps its mode.
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return fail("create dest dir", os_error_text(errno));
  if (!is_folder_at(target)) return fail("create dest dir", os_error_text(ENOTDIR));
  // Now that it exists, the target may turn out to be the current folder under another name.
  if (same_folder(target, current)) return fail(std::string(kSameFolder));
  if (inside_copied_folder(target, current)) return fail(std::string(kInsideCurrent));

  // An earlier move into this folder that was killed left its partial database and copies here.
  const fs::path thumbs(kThumbsFolder), tearsheets(kTearsheetsFolder), temp_dir = target / db::kTempFolderName;
  (void)remove_stale_temporaries(target, std::string(db::kDatabaseFileName) + ".tmp-", {"", "-journal"});
  (void)remove_stale_copies(target / tearsheets);
  (void)remove_stale_copies(temp_dir);

  // The thumbnails and tearsheet files go first and without the lock: it is the long part, and a
  // file added meanwhile is picked up under the lock below. The tearsheet records are read on a
  // reader, which does not wait for the lock either.
  if (auto r = copy_thumbnails(current / thumbs, target / thumbs, temp_dir, true); !r)
    return fail("copy thumbs", r.error());
  std::vector<TearsheetCopy> copies;
  {
    auto reader = db::conn().read();
    if (!reader) return fail("copy tearsheets", reader.error());
    auto files = tearsheet_files(**reader, current / tearsheets);
    if (!files) return fail("copy tearsheets", files.error());
    if (auto r = copy_tearsheets(*files, target / tearsheets, copies); !r) {
      remove_copies(copies);
      return fail("copy tearsheets", r.error());
    }
  }

  {
    db::Guard g = db::conn().lock();
    std::optional<std::string> tearsheets_failed;
    const auto repoint = [&](db::Connection& db_copy) -> Status {
      auto r = repoint_tearsheets(db_copy, current / tearsheets, target / tearsheets, copies);
      if (!r) tearsheets_failed = r.error();
      return r;
    };
    if (auto r = backup_database(*g, target / db::kDatabaseFileName, repoint); !r) {
      remove_copies(copies);
      if (tearsheets_failed) return fail("copy tearsheets", *tearsheets_failed);
      return fail(format_text("copy {}: {}", {db::kDatabaseFileName, r.error()}));
    }
    Status located = to_default ? Status{} : db::write_location_file(dest);
    if (to_default) {
      // Without the location file the default folder is in use, and reads as the default.
      fs::remove(target / db::kLocationFileName, ec);
      if (ec) located = fail("remove location file", os_error_text(ec));
    }
    if (!located) {
      // The catalogue stays where it is; the copy of its database would only make the folder look
      // like another catalogue's to the next try.
      fs::remove(target / db::kDatabaseFileName, ec);
      remove_copies(copies);
      return located;
    }
    // Whatever is written from here on would stay behind in the old folder and be lost at the
    // restart, so the old catalogue refuses writes instead.
    (void)g->exec("PRAGMA query_only = ON");
  }

  // Thumbnails made while the first pass ran; one that fails only costs one that can be rebuilt.
  (void)copy_thumbnails(current / thumbs, target / thumbs, temp_dir, false);
  sync_folder(target);

  // The old folder may be one the user had before the catalogue moved in, so only the catalogue's
  // own files go, and a folder only once nothing else is left in it.
  for (std::string_view name : kCompanions) fs::remove(current / name, ec);
  remove_thumbnails(current / thumbs);
  for (const auto& c : copies) fs::remove(fs::path(c.file), ec);  // the files the records named
  (void)::rmdir((current / tearsheets).c_str());
  db::clear_temp_folder(current);

  delayed_restart(restarter);
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const CatalogueInfo& info) {
  nlohmann::ordered_json j;
  j["path"] = info.path;
  j["is_default"] = info.is_default;
  j["db_bytes"] = info.db_bytes;
  j["thumbs_bytes"] = info.thumbs_bytes;
  j["total_bytes"] = info.total_bytes;
  return j;
}

Result<CatalogueInfo> catalogue_info() {
  auto dir = db::catalogue_dir();
  if (!dir) return fail(dir.error());
  CatalogueInfo info;
  for (std::string_view name : kCompanions) info.db_bytes += file_size_or_zero(*dir / name);
  info.thumbs_bytes = dir_size(*dir / "thumbs");
  info.path = path_text(*dir);
  auto def = db::is_default_location();
  if (!def) return fail(def.error());
  info.is_default = *def;
  info.total_bytes = info.db_bytes + info.thumbs_bytes;
  return info;
}

Status move_catalogue(std::string_view new_path, Restarter& restarter) {
  return relocate_catalogue(fs::path(std::string(new_path)), false, restarter);
}

Status reset_catalogue_location(Restarter& restarter) {
  auto def = db::default_catalogue_dir();
  if (!def) return fail(def.error());
  auto cur = db::catalogue_dir();
  if (!cur) return fail(cur.error());
  if (same_folder(*def, *cur)) return fail(std::string(kAlreadyDefault));
  return relocate_catalogue(*def, true, restarter);
}

}  // namespace ardeno::catalogue
