// The publish: configuration check, build, backup on one session, clean and upload on a second.
#include "publish/publish.hpp"

#include <unistd.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "publish/backup_int.hpp"
#include "publish/checks_int.hpp"
#include "publish/clean_int.hpp"
#include "publish/names_int.hpp"
#include "publish/publish_int.hpp"
#include "publish/texts_int.hpp"
#include "publish/upload_int.hpp"
#include "site/busy.hpp"
#include "site/config.hpp"
#include "site/progress.hpp"

namespace ardeno::publish {

namespace detail {

namespace fs = std::filesystem;

namespace {

// A configured "/" counts as no folder at all, so the session then stays where the login put it
// instead of changing to the root.
bool remote_dir_given(const std::string& dir) { return !dir.empty() && dir != "/"; }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Into the remote site folder (when one is set) and its path as the server names it. A server that
// will not name it with a path gives kUnknownFolder: no path is ever built from a guessed root.
Result<std::string> enter_site(FtpSession& s, const site::FtpConfig& ftp, bool backup) {
  if (remote_dir_given(ftp.remote_dir)) {
    // A refused folder is reported as "cwd {dir}" on the backup's session and with the server's
    // own reply on the second one. A lost session keeps its own text on both, since the folder is
    // not the reason then.
    if (auto r = s.cwd(ftp.remote_dir); !r) {
      if (s.lost() || !backup) return fail(std::move(r.error()));
      return fail("cwd " + ftp.remote_dir);
    }
  }
  auto here = s.pwd();
  if (!here && s.lost()) return fail(std::move(here.error()));
  if (!here || !here->starts_with('/')) return fail(std::string(kUnknownFolder));
  // The final slash goes here because the result is the base for every later child_path call and
  // for the check of where a cwd led.
  return without_final_slash(*here);
}

// The final line's account of what the clean left on the server with a backup taken.
std::string left_text(const CleanCounts& counts) {
  // Each sentence starts with a space because the text is appended to a finished sentence. With
  // nothing left behind the result is empty and the final line ends as it was.
  std::string out;
  if (counts.left == 1) out += " 1 file could not be backed up and was left on the server.";
  else if (counts.left > 1)
    out += format_text(" {} files could not be backed up and were left on the server.", {std::to_string(counts.left)});
  if (counts.changed == 1) out += " 1 file changed on the server since the backup and was left there.";
  else if (counts.changed > 1)
    out += format_text(" {} files changed on the server since the backup and were left there.",
                       {std::to_string(counts.changed)});
  return out;
}

}  // namespace

Result<SitePublishResult> publish_site_with(const EventEmit& emit, const BuildStep& build, const FtpConnector& connect,
                                            const Warn& warn, const PublishLimits& limits) {
  // The guard stays in this local until the function returns, so it covers the build, both
  // sessions and every early return.
  auto busy = site::BusyGuard::acquire();
  if (!busy) return fail(std::move(busy.error()));

  auto cfg = site::load_site_config();
  if (!cfg) return fail(std::move(cfg.error()));
  const site::FtpConfig& ftp = cfg->ftp;
  // Tested before the build, so a missing host is reported without the cost of building the site.
  if (ftp.host.empty()) return fail(std::string(kHostNotSet));

  site::emit_site_progress(emit, "build", "Building latest site before publish...");
  if (auto b = build(emit); !b) return fail(std::move(b.error()));

  auto catalogue = db::catalogue_dir();
  if (!catalogue) return fail(std::move(catalogue.error()));
  const fs::path staging = *catalogue / "site_build";
  std::uint64_t bytes = 0;
  // This has to run after the build and before the deadline is made: it lists what the build wrote
  // and adds up the bytes that the deadline is given. The same list is later held against the
  // server's entries.
  auto written = staged_files(staging, bytes);
  if (!written) return fail(std::move(written.error()));
  PublishDeadline deadline(limits, bytes);
  // Partial files of backups whose run was killed, when their writer is gone.
  (void)remove_stale_temporaries(partial_folder(*catalogue / "site_backups"), "fetch.tmp-");

  SitePublishResult result;
  // Declared outside the backup block because the checks, the clean and the upload's guard all
  // read it after the first session has ended.
  BackupRecord record;
  if (cfg->backup_before_publish) {
    site::emit_site_progress(emit, "backup", "Connecting for backup...");
    const std::string stamp = local_stamp();
    auto again = db::catalogue_dir();
    if (!again) return fail(std::move(again.error()));
    auto session = connect(ftp, limits, &deadline);
    if (!session) return fail(std::move(session.error()));
    FtpSession& s = **session;
    auto site = enter_site(s, ftp, true);
    if (!site) return fail(std::move(site.error()));
    // The dated folder is claimed only once the login and the remote folder have worked, so a
    // refused connection or a wrong folder leaves no new backup folder behind.
    auto folder = claim_backup_folder(*again / "site_backups", stamp);
    if (!folder) return fail(std::move(folder.error()));
    const std::string shown = path_text(*folder);
    site::emit_site_progress(emit, "backup", format_text("Backing up current site to {}...", {shown}));
    // Partial files go to a folder made from the parent of the dated one, not inside the backup
    // itself. It is removed after the walk with rmdir, which succeeds only on an empty folder, so
    // anything still in it stays.
    Walk walk{s, emit, warn, limits, deadline, 0, partial_folder(folder->parent_path())};
    std::error_code ec;
    fs::create_directories(walk.partial, ec);
    if (ec) return fail(os_error_text(ec));
    auto backed_up = backup_folder(walk, *site, *folder, "", 0, record);
    (void)::rmdir(walk.partial.c_str());
    // Returning here comes before the second session is opened, so a failed backup means that no
    // old file is removed and nothing is uploaded.
    if (!backed_up) {
      remove_empty_folders(*folder);
      return fail(std::move(backed_up.error()));
    }
    (void)s.quit();
    // Set only when a backup was made; whether it is empty chooses the wording of the final line
    // further down.
    result.backed_up_to = shown;
  } else {
    site::emit_site_progress(emit, "backup", "Backup skipped (unticked).");
  }

  site::emit_site_progress(emit, "clean", "Removing old site files...");
  auto session = connect(ftp, limits, &deadline);
  if (!session) return fail(std::move(session.error()));
  FtpSession& s = **session;
  auto site = enter_site(s, ftp, false);
  if (!site) return fail(std::move(site.error()));
  Walk walk{s, emit, warn, limits, deadline, 0, {}};
  RemoteFolder found;
  // The scan fills `found` for the whole site before any removal, and both the checks and the
  // clean work from it.
  if (auto r = scan_folder(walk, *site, "", 0, found); !r) return fail(std::move(r.error()));
  // Nothing has changed on the server yet: what the build writes is checked against what is there.
  const BackupRecord* saved = cfg->backup_before_publish ? &record : nullptr;
  const std::optional<LooseRecord> loose = saved ? std::optional<LooseRecord>(std::in_place, record) : std::nullopt;
  std::vector<std::pair<std::string, std::string>> unseen;  // a path the build writes, its first part not listed
  // Each path of the build is held against the scan. A definite obstacle stops the publish at
  // once, then a clash with the loose record, then the text in `unlisted`. A path with a text in
  // `not_listed` is only collected, and hidden_in_the_way settles those together after the loop.
  // All of this must stay ahead of clean_folder, because the errors promise that nothing was
  // changed on the server.
  for (const auto& rel : *written) {
    if (auto t = in_time(walk); !t) return fail(std::move(t.error()));
    std::string unlisted;
    std::string not_listed;
    if (auto stop = in_the_way(s, rel, found, saved, unlisted, not_listed)) return fail(std::move(*stop));
    if (loose)
      if (auto stop = unsaved_in_the_way(rel, *loose)) return fail(std::move(*stop));
    if (!unlisted.empty()) return fail(std::move(unlisted));
    if (!not_listed.empty()) unseen.emplace_back(rel, std::move(not_listed));
  }
  if (auto stop = hidden_in_the_way(s, *site, unseen, saved)) return fail(std::move(*stop));
  CleanCounts counts;
  // Handed to the clean and then to the upload's guard, so it must outlive clean_folder and be
  // passed on after it.
  StillThere still;
  bool emptied = true;  // the site folder itself is never removed
  if (auto r = clean_folder(walk, *site, "", found, saved, counts, still, emptied); !r) return fail(std::move(r.error()));
  site::emit_site_progress(emit, "clean", format_text("Removed {} old files.", {std::to_string(counts.deleted)}));

  site::emit_site_progress(emit, "upload", "Uploading new build...");
  // Filled by the upload with path and byte count, then read by check_upload and counted for the
  // result.
  std::map<std::string, std::uint64_t> sent;
  // An empty guard tests false in ftp_upload_dir, so without a backup files are stored with no
  // comparison first.
  const StoreGuard guard = saved ? unchanged_since_backup(s, record, still) : StoreGuard();
  if (auto r = ftp_upload_dir(s, staging, *site, emit, sent, warn, guard); !r) return fail(std::move(r.error()));
  // The "done" line and the result come only after this check, so a store that the server
  // confirmed but did not keep ends in an error instead.
  if (auto r = check_upload(s, *site, sent, limits, deadline); !r) return fail(std::move(r.error()));
  (void)s.quit();
  // The map is keyed by path, so this counts distinct files stored in this run, not those the
  // clean left behind.
  const std::uint64_t uploaded = sent.size();

  const std::string count = std::to_string(uploaded);
  if (!result.backed_up_to.empty())
    site::emit_site_progress(emit, "done",
                             format_text("Published {} files. Backup saved locally.", {count}) + left_text(counts));
  else
    site::emit_site_progress(emit, "done", format_text("Published {} files (no backup taken).", {count}));
  result.uploaded = uploaded;
  return result;
}

}  // namespace detail

Result<SitePublishResult> publish_site_body(const EventEmit& emit, const BuildStep& build) {
  return detail::publish_site_with(emit, build, detail::ftp_connect, detail::stderr_warn());
}

ojson to_json(const SitePublishResult& r) {
  ojson j = ojson::object();
  j["backed_up_to"] = r.backed_up_to;
  j["uploaded"] = r.uploaded;
  return j;
}

}  // namespace ardeno::publish
