// The upload of the build.
#include <algorithm>
#include <unordered_map>

#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "publish/names_int.hpp"
#include "publish/texts_int.hpp"
#include "site/progress.hpp"
#include "publish/upload_int.hpp"

namespace ardeno::publish::detail {

namespace fs = std::filesystem;

// Gives the build's files as sorted paths relative to `staging`, and adds their sizes to `bytes`
// without resetting it, so the caller starts it at zero. Folders are not listed themselves; they
// appear only as the front of a file's path.
Result<std::vector<std::string>> staged_files(const fs::path& staging, std::uint64_t& bytes) {
  std::vector<std::string> out;
  std::vector<std::string> folders;
  WalkOptions opts;
  opts.strict = true;
  auto walked = walk_folder(
      staging, opts,
      [&](const WalkEntry& e) {
        // The upload skips links to folders in the same way, so this list and the files sent
        // agree. A link to a file goes on and counts as a file.
        if (e.kind == EntryKind::link && is_folder_at(e.path)) return WalkStep::skip;
        // The top of the stack already holds the full relative path of the current folder: with
        // "images/g" there, "1.jpg" becomes "images/g/1.jpg". The leave callback pops it again.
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

// The session must already be in `remote`, because MKD, CWD and STOR are given bare names. `at`
// mirrors the server's current folder: a folder is pushed after its cwd is confirmed and popped
// with the cdup. The visitor can only answer with a walk step, so the reason for stopping travels
// in `failure`.
Status ftp_upload_dir(FtpSession& s, const fs::path& local, const std::string& remote, const EventEmit& emit,
                      std::map<std::string, std::uint64_t>& sent, const Warn& warn, const StoreGuard& guard) {
  std::string failure;
  std::vector<std::string> at{remote};
  // The length to cut from a full path to get the one below the site. For "/site" it is 6, so
  // "/site/images/a.jpg" gives "images/a.jpg"; for "/" it is 1.
  const std::size_t below = child_path(remote, "").size();
  // A lost session's own text says why; otherwise the step's.
  const auto failed = [&](std::string step, std::string error) {
    failure = s.lost() ? std::move(error) : std::move(step);
  };
  const auto visit = [&](const WalkEntry& e) {
    // The leave callback cannot stop the walk, so a failed cdup is caught here before another name
    // is sent into the wrong folder.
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
      // The mkd result is ignored because it also fails for a folder that exists; whether the
      // folder can be entered is what decides.
      if (auto r = s.cwd(name); !r) {
        failed("cwd " + name, r.error());
        return WalkStep::stop;
      }
      const std::string expected = child_path(at.back(), name);
      // There are three outcomes: an error when the check itself failed, a text when the session
      // is somewhere else, and an empty text when it is in the expected folder. Only the last lets
      // files be stored there.
      auto off = led_elsewhere(s, expected);
      if (!off || !off->empty()) {
        failure = off ? format_text("cwd {}: {}", {name, *off}) : off.error();
        return WalkStep::stop;
      }
      at.push_back(expected);
      return WalkStep::go_on;
    }
    const std::string rel = child_path(at.back(), name).substr(below);
    // Asked for each file just before its store, not once for the whole upload, since the server's
    // copy can change while earlier files are being sent.
    if (guard) {
      if (auto g = guard(rel, name); !g) {
        failure = std::move(g.error());
        return WalkStep::stop;
      }
    }
    // Opened before the store begins, so a local file that cannot be opened never starts a
    // transfer over the remote one.
    auto fd = open_regular(e.path);
    if (!fd) {
      failure = fd.error();
      return WalkStep::stop;
    }
    // Kept apart from the store's own error: when reading the local file fails, that text is
    // reported instead of "upload {name}", whatever the store returned.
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
    // Recorded only after a successful store, with the bytes actually read rather than the size
    // seen earlier, so check_upload compares against what was handed to the session.
    sent[rel] = bytes;
    if (sent.size() % 5 == 0 || name == "index.html")
      site::emit_site_progress(emit, "upload", format_text("Uploaded {} files...", {std::to_string(sent.size())}));
    return WalkStep::go_on;
  };
  const auto leave = [&](const WalkEntry&) {
    at.pop_back();
    // An earlier failure is kept, as it is the cause and a failing cdup may only be its result.
    if (auto up = s.cdup(); !up && failure.empty()) failure = up.error();
  };
  WalkOptions opts;
  opts.strict = true;
  auto walked = walk_folder(local, opts, visit, leave);
  // Looked at before the walk's own result, because a walk stopped by the visitor does not carry
  // the reason.
  if (!failure.empty()) return fail(failure);
  return walked;
}

// Expects the session in the site folder and returns it there after each group, since has_file is
// given paths relative to it. Files are grouped so that each folder is listed once however many
// files it holds. A file the listing does not show, or whose folder could not be entered or
// listed, is asked for by name instead.
Status check_upload(FtpSession& s, const std::string& site, const std::map<std::string, std::uint64_t>& sent,
                    const PublishLimits& limits, const PublishDeadline& deadline) {
  std::map<std::string, std::vector<std::string>> by_folder;  // "" for the site folder
  for (const auto& [rel, bytes] : sent) {
    // "images/g/1.jpg" goes under "images/g", and "index.html" under the empty key.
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
        // A folder the build wrote holds no more entries than it sent, and the old ones the clean left.
        auto got = s.list(limits.max_entries);
        if (got && !got->too_many) listed = std::move(got->entries);
        else if (!got && s.lost()) return fail(std::move(got.error()));
      }
      (void)s.cdup();
    } else if (s.lost()) {
      return in;
    }
    // The keys and pointers refer into `listed`, which must not change while this map is in use.
    // For a name listed twice the first entry counts.
    std::unordered_map<std::string_view, const RemoteEntry*> by_name;
    by_name.reserve(listed.size());
    for (const auto& e : listed) by_name.emplace(e.name, &e);
    for (const auto& rel : files) {
      if (deadline.passed()) return fail(deadline.text());
      const std::string name = folder.empty() ? rel : rel.substr(folder.size() + 1);
      const std::uint64_t bytes = sent.at(rel);
      if (const auto e = by_name.find(name); e != by_name.end()) {
        // An entry listed without a size is accepted as present, as there is nothing to compare.
        if (e->second->size && *e->second->size != bytes)
          return fail(format_text(kUploadShort, {rel, std::to_string(*e->second->size), std::to_string(bytes)}));
        continue;
      }
      // Only a clear "not there" or a lost session fails the publish. A server that will not say
      // leaves the earlier success of the store standing.
      auto there = s.has_file(rel);
      if (!there && s.lost()) return fail(std::move(there.error()));
      if (there && !*there) return fail(format_text(kUploadMissing, {rel}));
    }
  }
  return {};
}

}  // namespace ardeno::publish::detail
