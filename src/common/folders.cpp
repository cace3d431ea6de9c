/*
 * Turns directory streams into vectors of typed entries and walks folder trees depth first on top
 * of them. Both public functions open the top folder the same way; a listing then reads it once,
 * while a walk hands it to a recursive walker that shows the visitor one entry at a time and opens
 * subfolders through their parent's descriptor. The walker's stop flag and error text are shared
 * by all levels of the recursion, and the error text alone decides whether the walk failed.
 */
#include "common/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_faults.hpp"
#include "common/text.hpp"

namespace ardeno {

namespace fs = std::filesystem;

namespace {

// Opens a folder to list it, through the seam.
int open_listing_at(int dirfd, const char* name, bool follow) {
  // An injected fault is put in errno with -1 returned, so callers handle it exactly like a failed
  // openat.
  if (const int e = file_faults::check(file_faults::Call::list)) return errno = e, -1;
  // O_DIRECTORY makes anything but a folder fail to open, so an entry swapped for a FIFO after it
  // was listed cannot block the walk.
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISLNK(mode)) return EntryKind::link;
  if (S_ISFIFO(mode)) return EntryKind::fifo;
  if (S_ISSOCK(mode)) return EntryKind::socket;
  return EntryKind::device;
}

// An open folder stream; its descriptor serves the *at calls on the entries.
class Listing {
 public:
  // Takes the descriptor.
  static Result<Listing> adopt(int fd) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      // Saved before close, which may overwrite errno. A failed fdopendir leaves the descriptor
      // with the caller, so it is closed here.
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    return Listing(d);
  }
  // The source is left null so that its destructor does not close the stream a second time.
  Listing(Listing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  Listing& operator=(Listing&&) = delete;
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  int fd() const { return ::dirfd(dir_); }

  // Every entry; the type comes from the listing itself where the file system gives one, so a
  // plain walk costs no stat per file.
  Result<std::vector<FolderEntry>> read(bool follow_links) {
    // Reads on from the stream's current position and does not rewind, so a second call on the
    // same listing would find nothing more.
    std::vector<FolderEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call, as an fstatat below may have left a value in it.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) return fail(os_error_text(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      EntryKind kind;
      switch (e->d_type) {
        case DT_DIR: kind = EntryKind::folder; break;
        case DT_REG: kind = EntryKind::file; break;
        case DT_LNK: kind = EntryKind::link; break;
        case DT_FIFO: kind = EntryKind::fifo; break;
        case DT_SOCK: kind = EntryKind::socket; break;
        case DT_CHR:
        case DT_BLK: kind = EntryKind::device; break;
        default: {
          struct stat st {};
          if (::fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
          kind = kind_of(st.st_mode);
        }
      }
      if (kind == EntryKind::link && follow_links) {
        struct stat st {};
        // When this fails, as for a broken link, the entry keeps the kind link.
        if (::fstatat(fd(), e->d_name, &st, 0) == 0) kind = kind_of(st.st_mode);
      }
      out.push_back({std::string(name), kind});
    }
    return out;
  }

 private:
  explicit Listing(DIR* d) : dir_(d) {}
  DIR* dir_;
};

Result<Listing> open_top(const fs::path& top, const WalkOptions& opts) {
  const int fd = open_listing_at(AT_FDCWD, top.c_str(), opts.follow_top);
  if (fd < 0) return fail(os_error_text(errno));
  return Listing::adopt(fd);
}

struct Walker {
  const WalkOptions& opts;
  const std::function<WalkStep(const WalkEntry&)>& visit;
  const std::function<void(const WalkEntry&)>& leave;
  bool stopped = false;
  std::string error;

  // Ends the walk with an error when strict; otherwise the folder is passed over.
  void unlisted(const fs::path& p, const std::string& why) {
    if (!opts.strict) return;
    error = path_text(p) + ": " + why;
    stopped = true;
  }

  // Each level keeps its stream open while its subfolders are walked, so a walk holds one
  // descriptor per level it is in.
  void folder(Listing& listing, const fs::path& dir, int depth) {
    auto entries = listing.read(opts.follow_links);
    if (!entries && depth == 1) {
      error = entries.error();
      stopped = true;
      return;
    }
    if (!entries) return unlisted(dir, entries.error());
    for (const FolderEntry& e : *entries) {
      const fs::path p = dir / e.name;
      // Borrows p, the entry's name and the listing's descriptor, so a callback must not keep it
      // after returning.
      const WalkEntry we{p, e.name, e.kind, listing.fd(), depth, opts.follow_links};
      const WalkStep step = visit(we);
      if (step == WalkStep::stop) {
        stopped = true;
        return;
      }
      if (e.kind != EntryKind::folder || step != WalkStep::go_on) continue;
      // With a limit of 64, a folder at depth 64 is visited but not opened. This is also what ends
      // a walk that follows a link back to one of its own parent folders.
      if (depth >= kWalkDepthLimit) {
        unlisted(p, "folders nested deeper than " + std::to_string(kWalkDepthLimit) + " levels");
      } else {
        const int fd = open_listing_at(listing.fd(), e.name.c_str(), opts.follow_links);
        auto sub = fd < 0 ? Result<Listing>(fail(os_error_text(errno))) : Listing::adopt(fd);
        if (sub) folder(*sub, p, depth + 1);
        else unlisted(p, sub.error());
      }
      // After a stop or a strict error, leave is not called for the folders still being walked. A
      // folder merely passed over when not strict still gets its call.
      if (stopped) return;
      if (leave) leave(we);
    }
  }
};

}  // namespace

bool WalkEntry::stat(struct stat& st) const {
  return ::fstatat(dirfd, name.data(), &st, follows_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& dir, const WalkOptions& opts) {
  auto listing = open_top(dir, opts);
  if (!listing) return fail(listing.error());
  return listing->read(opts.follow_links);
}

Status walk_folder(const fs::path& top, const WalkOptions& opts, const std::function<WalkStep(const WalkEntry&)>& visit,
                   const std::function<void(const WalkEntry&)>& leave) {
  auto listing = open_top(top, opts);
  if (!listing) return fail(listing.error());
  Walker w{opts, visit, leave, false, {}};
  w.folder(*listing, top, 1);
  if (!w.error.empty()) return fail(w.error);
  return {};
}

}  // namespace ardeno
