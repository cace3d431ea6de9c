// The one file layer: opening regular files, reading them whole or in a stream, and replacing files
// by rename. Files changed in place are written to a temporary file and renamed over the target, so
// a crash leaves either the old or the new content, never a torn one. Every system call here goes
// through the fault seam of common/file_faults.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace ardeno {

// The one owner of a descriptor: closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports the close's own error (a write-back can surface only here).
  Status close();

 private:
  int fd_;
};

// Not a regular file: the error value open_regular_at gives for a FIFO, socket or device.
inline constexpr int kNotRegularFile = -1;
// The text of an open error: the system's text, or "not a regular file".
std::string open_error_text(int err);

// Opens a regular file for reading, links followed, relative to dirfd. `beneath` refuses a path
// that leaves dirfd by ".." or a link (ENOSYS on kernels without openat2). A FIFO never blocks the
// open and is refused like any other kind; a folder is EISDIR. The error is an errno value or
// kNotRegularFile.
std::expected<Fd, int> open_regular_at(int dirfd, const char* path, bool beneath = false);
// The same for a path, with the error as text.
Result<Fd> open_regular(const std::filesystem::path& p);

// Opens a folder (for fsync or *at calls); the error is the system's text.
Result<Fd> open_folder(const std::filesystem::path& p);

// One read of at most n bytes (EINTR retried); 0 at the end of the file.
Result<std::size_t> read_some(const Fd& fd, char* buf, std::size_t n);
// Reads until n bytes are in or the file ends; answers how many came.
Result<std::size_t> read_up_to(const Fd& fd, char* buf, std::size_t n);

// Bounds whole reads: beyond this a caller must stream.
inline constexpr std::uint64_t kWholeReadLimit = std::uint64_t(1) << 30;

// The open file's size, or "file too large ({size} bytes, limit {max})" past max_bytes.
Result<std::uint64_t> size_within(const Fd& fd, std::uint64_t max_bytes);

// Reads the rest of the file into out (reusing its storage). A file larger than max_bytes is
// refused before anything is read, with "file too large ({size} bytes, limit {max})".
Status read_whole(const Fd& fd, std::string& out, std::uint64_t max_bytes = kWholeReadLimit);

// Feeds the file to fn in blocks of at most `block` bytes; fn's error stops the stream.
Status read_stream(const Fd& fd, std::size_t block, const std::function<Status(std::string_view)>& fn);

// Reads a regular file whole; the error is the system's text (or the two texts above).
Result<std::string> read_file(const std::filesystem::path& p, std::uint64_t max_bytes = kWholeReadLimit);
Status read_file_into(const std::filesystem::path& p, std::string& out, std::uint64_t max_bytes = kWholeReadLimit);

// A name beside target that no other writer in this or another process uses at the same time:
// target's name, then ".tmp-{pid}-{n}".
std::filesystem::path unique_temp_beside(const std::filesystem::path& target);

// The writer's pid of a temporary's "{pid}-{n}" part, when `part` is exactly that (decimal digits).
std::optional<pid_t> temp_writer_pid(std::string_view part);
// Removes the entry `name` of the folder `dirfd` when it is a temporary that a killed writer left:
// made by another process (`writer` is not this one) and a regular file whose status last changed
// before this process started, so no writer still running can be filling it. Links and anything
// else stay. True when it was removed.
bool remove_stale_temporary(int dirfd, const char* name, pid_t writer);
// Removes from the folder `dir` itself (not below it) the temporaries of killed writers: entries
// named `prefix`, "{pid}-{n}" and one of `suffixes` ("" for none), taken by the rule above.
// Answers how many were removed.
std::uint64_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix,
                                       std::initializer_list<std::string_view> suffixes = {""});
// The same for temporaries named in other ways: `writer_of` answers the writer's pid of a name that
// is one of the caller's temporaries, nothing for any other name. With `follow_top` off, a link in
// the folder's place is left alone.
std::uint64_t remove_stale_temporaries(const std::filesystem::path& dir,
                                       const std::function<std::optional<pid_t>(std::string_view)>& writer_of,
                                       bool follow_top = true);

struct ReplaceOptions {
  // The new file gets the target's permission bits when the target exists, `mode` otherwise.
  bool keep_mode = false;
  mode_t mode = 0644;
  // Flushed to disk (file, then its folder after the rename). Off only for files that are cheap to
  // make again, such as thumbnails.
  bool durable = true;
  // Where the temporary goes: a given name, else a unique name in temp_dir (created on demand),
  // else a unique name beside the target. It must be on the target's file system.
  std::filesystem::path temp_path;
  std::filesystem::path temp_dir;
};

// How FileReplacer::commit_new puts the temporary under a name that must not be taken: a rename
// that refuses to replace (renameat2 RENAME_NOREPLACE), else a hard link then unlinking the
// temporary, else reserving the name by exclusive create and renaming over that reservation. The
// first way the file system supports is used; tests force each.
enum class NoReplace { automatic, rename, link, reserve };

// Replaces target by rename: begin() creates the temporary (exclusively), write() fills it,
// commit() flushes, closes and renames it over the target. Dropped before commit, or on any
// failure, the temporary is removed and the target stays as it was.
class FileReplacer {
 public:
  static Result<FileReplacer> begin(const std::filesystem::path& target, const ReplaceOptions& opts = {});
  FileReplacer(FileReplacer&& o) noexcept;
  FileReplacer& operator=(FileReplacer&&) = delete;
  ~FileReplacer();

  const Fd& fd() const { return fd_; }
  const std::filesystem::path& temp_path() const { return tmp_; }

  Status write(std::string_view bytes);
  // Appends the rest of `in` (in-kernel copy where the file systems allow it, else read and write).
  Status write_from(const Fd& in);
  // Flushes (when durable) and closes the temporary; commit() does it when not done yet.
  Status finish();
  Status commit();
  // Instead of replacing the target: publishes the temporary under the first of names(0),
  // names(1), ... that nothing holds, never replacing anything, even a file that another writer
  // creates at the same moment. Answers the name taken. `names` must give a new name for each n.
  Result<std::filesystem::path> commit_new(const std::function<std::filesystem::path(std::uint64_t)>& names,
                                           NoReplace way = NoReplace::automatic);
  // Publishes the temporary under the target only when nothing holds that name: true when it did,
  // false when the target was taken (the temporary is then removed and the target left as it was).
  Result<bool> commit_unless_taken(NoReplace way = NoReplace::automatic);

 private:
  FileReplacer() = default;
  Status abandon(int err);

  std::filesystem::path target_, tmp_;
  Fd fd_;
  bool durable_ = true;
  bool finished_ = false;
  bool done_ = false;
};

// Writes bytes over target through a FileReplacer.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& opts = {});
// Kept name of the durable, whole-content replace.
inline Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, bool keep_mode = false) {
  ReplaceOptions opts;
  opts.keep_mode = keep_mode;
  return replace_file(target, bytes, opts);
}

// Flushes a file that something else wrote (SQLite's backup) and renames it over target; the
// temporary is removed when either step fails.
Status sync_and_rename(const std::filesystem::path& tmp, const std::filesystem::path& target);

// Renames a file that something else wrote (a tool's output) over target without flushing it, for
// files that are cheap to make again; the temporary is removed when the rename fails.
Status rename_over(const std::filesystem::path& tmp, const std::filesystem::path& target);

// Total size of the regular files under a folder; links are neither counted nor followed, and
// anything unreadable counts 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

// Whether a regular file, or a folder, is at p, links followed; false when nothing readable is there.
bool is_regular_file_at(const std::filesystem::path& p);
bool is_folder_at(const std::filesystem::path& p);

// Size of one file (following links), 0 when missing or unreadable.
std::uint64_t file_size_or_zero(const std::filesystem::path& p);

// The bytes an unprivileged writer may still put on the file system that holds p.
Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& p);

}  // namespace ardeno
