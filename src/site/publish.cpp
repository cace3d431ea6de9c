// The publish: configuration check, build, backup on one session, clean and upload on a second.
#include "site/publish.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <iostream>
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

// The part after the last "/": servers answer NLST with bare names or with paths.
std::string_view last_part(std::string_view entry) {
  auto slash = entry.rfind('/');
  return slash == std::string_view::npos ? entry : entry.substr(slash + 1);
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

bool remote_dir_given(const std::string& dir) { return !dir.empty() && dir != "/"; }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Copies one remote file into a temporary file beside its local name, renamed into place once the
// whole file is in: a large file never sits in memory, and a broken fetch leaves nothing behind.
// Answers the server's error (the fetch failed) or the local one (kept apart in local_error).
Status fetch_to_file(FtpSession& s, std::string_view name, const fs::path& target, std::string& local_error) {
  auto rep = FileReplacer::begin(target);
  if (!rep) {
    local_error = format_text("write {}: {}", {path_text(target), rep.error()});
    return fail(local_error);
  }
  auto got = s.retrieve(name, [&](std::string_view bytes) -> Status {
    if (auto w = rep->write(bytes); !w) {
      local_error = format_text("write {}: {}", {path_text(target), w.error()});
      return fail(local_error);
    }
    return {};
  });
  if (!local_error.empty()) return fail(local_error);
  if (!got) return got;
  if (auto c = rep->commit(); !c) {
    local_error = format_text("write {}: {}", {path_text(target), c.error()});
    return fail(local_error);
  }
  return {};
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

Status ftp_backup_remote(FtpSession& s, const fs::path& local, const EventEmit& emit, unsigned depth,
                         const Warn& warn) {
  if (depth > kMaxRemoteDepth) return {};
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) return fail(os_error_text(ec));
  auto listed = s.nlst();
  const std::vector<std::string> entries = listed ? std::move(*listed) : std::vector<std::string>{};
  for (const auto& entry : entries) {
    const std::string_view name = last_part(entry);
    if (name.empty() || is_dot(name)) continue;
    if (unsendable_name(name)) {
      warn(format_text("backup: skipped {}: a name with CR, LF or NUL cannot be sent over FTP", {shown_name(name)}));
      continue;
    }
    // Every local copy must lie inside the backup folder.
    if (name.find_first_of("\\:") != std::string_view::npos) continue;
    if (s.cwd(name)) {
      if (auto r = ftp_backup_remote(s, local / name, emit, depth + 1, warn); !r) return r;
      (void)s.cdup();
      continue;
    }
    std::string local_error;
    auto got = fetch_to_file(s, name, local / name, local_error);
    // A backup that cannot be written must not be followed by the clean, which would lose the file.
    if (!local_error.empty()) return fail(local_error);
    if (!got) {
      warn(format_text("backup: failed to fetch {}: {}", {name, got.error()}));
      continue;
    }
    emit_site_progress(emit, "backup", format_text("Backed up {}", {name}));
  }
  return {};
}

void ftp_clean_remote(FtpSession& s, const EventEmit& emit, std::uint64_t& deleted, unsigned depth, const Warn& warn) {
  if (depth > kMaxRemoteDepth) return;
  auto listed = s.nlst();
  const std::vector<std::string> entries = listed ? std::move(*listed) : std::vector<std::string>{};
  for (const auto& entry : entries) {
    const std::string_view name = last_part(entry);
    if (name.empty() || is_dot(name)) continue;
    if (unsendable_name(name)) {
      warn(format_text("clean: skipped {}: a name with CR, LF or NUL cannot be sent over FTP", {shown_name(name)}));
      continue;
    }
    if (s.cwd(name)) {
      ftp_clean_remote(s, emit, deleted, depth + 1, warn);
      (void)s.cdup();
      (void)s.rmd(name);
      continue;
    }
    if (auto d = s.dele(name); !d) {
      warn(format_text("clean: failed to delete {}: {}", {name, d.error()}));
      continue;
    }
    ++deleted;
    if (deleted % 20 == 0)
      emit_site_progress(emit, "clean", format_text("Removed {} old files...", {std::to_string(deleted)}));
  }
}

Status ftp_upload_dir(FtpSession& s, const fs::path& local, const EventEmit& emit, std::uint64_t& uploaded,
                      const Warn& warn) {
  std::string failure;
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
      (void)s.mkd(name);
      if (!s.cwd(name)) failure = "cwd " + name;
      return failure.empty() ? WalkStep::go_on : WalkStep::stop;
    }
    auto fd = open_regular(e.path);
    if (!fd) {
      failure = fd.error();
      return WalkStep::stop;
    }
    std::string read_error;
    auto stored = s.store(name, [&](char* buf, std::size_t n) -> Result<std::size_t> {
      auto got = read_some(*fd, buf, n);
      if (!got) read_error = got.error();
      return got;
    });
    if (!read_error.empty()) failure = read_error;
    else if (!stored) failure = "upload " + name;
    if (!failure.empty()) return WalkStep::stop;
    ++uploaded;
    if (uploaded % 5 == 0 || name == "index.html")
      emit_site_progress(emit, "upload", format_text("Uploaded {} files...", {std::to_string(uploaded)}));
    return WalkStep::go_on;
  };
  const auto leave = [&](const WalkEntry&) {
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
                                            const Warn& warn) {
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

  SitePublishResult result;
  if (cfg->backup_before_publish) {
    emit_site_progress(emit, "backup", "Connecting for backup...");
    const std::string stamp = local_stamp();
    auto again = db::catalogue_dir();
    if (!again) return fail(std::move(again.error()));
    auto session = connect(ftp);
    if (!session) return fail(std::move(session.error()));
    FtpSession& s = **session;
    if (remote_dir_given(ftp.remote_dir) && !s.cwd(ftp.remote_dir)) return fail("cwd " + ftp.remote_dir);
    auto folder = claim_backup_folder(*again / "site_backups", stamp);
    if (!folder) return fail(std::move(folder.error()));
    const std::string shown = path_text(*folder);
    emit_site_progress(emit, "backup", format_text("Backing up current site to {}...", {shown}));
    if (auto r = ftp_backup_remote(s, *folder, emit, 0, warn); !r) return fail(std::move(r.error()));
    (void)s.quit();
    result.backed_up_to = shown;
  } else {
    emit_site_progress(emit, "backup", "Backup skipped (unticked).");
  }

  emit_site_progress(emit, "clean", "Removing old site files...");
  auto session = connect(ftp);
  if (!session) return fail(std::move(session.error()));
  FtpSession& s = **session;
  if (remote_dir_given(ftp.remote_dir)) {
    if (auto r = s.cwd(ftp.remote_dir); !r) return fail(std::move(r.error()));
  }
  std::uint64_t deleted = 0;
  ftp_clean_remote(s, emit, deleted, 0, warn);
  emit_site_progress(emit, "clean", format_text("Removed {} old files.", {std::to_string(deleted)}));

  emit_site_progress(emit, "upload", "Uploading new build...");
  std::uint64_t uploaded = 0;
  if (auto r = ftp_upload_dir(s, staging, emit, uploaded, warn); !r) return fail(std::move(r.error()));
  (void)s.quit();

  const std::string count = std::to_string(uploaded);
  if (!result.backed_up_to.empty())
    emit_site_progress(emit, "done", format_text("Published {} files. Backup saved locally.", {count}));
  else
    emit_site_progress(emit, "done", format_text("Published {} files (no backup taken).", {count}));
  result.uploaded = uploaded;
  return result;
}

Result<SitePublishResult> publish_site_body(const EventEmit& emit, const BuildStep& build) {
  return publish_site_with(emit, build, ftp_connect, stderr_warn());
}

}  // namespace ardeno::site
