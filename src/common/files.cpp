#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "common/file_faults.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"

namespace ardeno {

namespace fs = std::filesystem;
using file_faults::Call;

namespace {

// The system calls of the layer, each failable through the seam.
int sys_openat(int dirfd, const char* path, int flags, mode_t mode = 0) {
  if (const int e = file_faults::check(Call::open)) return errno = e, -1;
  return ::openat(dirfd, path, flags, mode);
}
int sys_openat2(int dirfd, const char* path, open_how* how) {
  if (const int e = file_faults::check(Call::open)) return errno = e, -1;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, how, sizeof *how));
}
ssize_t sys_read(int fd, char* buf, std::size_t n) {
  if (const int e = file_faults::check(Call::read)) return errno = e, -1;
  return ::read(fd, buf, n);
}
ssize_t sys_write(int fd, const char* buf, std::size_t n) {
  if (const int e = file_faults::check(Call::write)) return errno = e, -1;
  return ::write(fd, buf, n);
}
int sys_fsync(int fd) {
  if (const int e = file_faults::check(Call::fsync)) return errno = e, -1;
  return ::fsync(fd);
}
int sys_close(int fd) {
  if (const int e = file_faults::check(Call::close)) {
    ::close(fd);  // the descriptor is gone either way, as with a real failed close
    return errno = e, -1;
  }
  return ::close(fd);
}
int sys_rename(const char* from, const char* to) {
  if (const int e = file_faults::check(Call::rename)) return errno = e, -1;
  return ::rename(from, to);
}

int sys_renameat2_noreplace(const char* from, const char* to) {
  if (const int e = file_faults::check(Call::rename)) return errno = e, -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int sys_link(const char* from, const char* to) {
  if (const int e = file_faults::check(Call::rename)) return errno = e, -1;
  return ::link(from, to);
}
ssize_t sys_copy_file_range(int in, int out, std::size_t n) {
  if (const int e = file_faults::check(Call::write)) return errno = e, -1;
  return ::copy_file_range(in, nullptr, out, nullptr, n, 0);
}

// Puts tmp under target unless target exists: 0, EEXIST when it does, or the error. `way` moves on
// to the next way when the file system does not support the current one (only when not forced).
int publish_no_replace(const fs::path& tmp, const fs::path& target, NoReplace& way, bool forced) {
  const auto unsupported = [](int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; };
  if (way == NoReplace::automatic || way == NoReplace::rename) {
    if (sys_renameat2_noreplace(tmp.c_str(), target.c_str()) == 0) return 0;
    const int e = errno;
    if (e == EEXIST || forced || !unsupported(e)) return e;
    way = NoReplace::link;
  }
  if (way == NoReplace::link) {
    if (sys_link(tmp.c_str(), target.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return 0;
    }
    const int e = errno;
    // FAT and exFAT have no hard links; EPERM is how Linux says so.
    if (e == EEXIST || forced || !unsupported(e)) return e;
    way = NoReplace::reserve;
  }
  const int fd = sys_openat(AT_FDCWD, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  // The name is ours now; the rename only replaces our own empty reservation.
  if (sys_rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(target.c_str());
    return e;
  }
  return 0;
}

std::expected<Fd, int> checked_regular(int fd) {
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // Regular files only: a FIFO or device must never block or stream forever.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  // O_NONBLOCK only served the open; reads of a regular file ignore it, but a later fcntl user
  // should see a plain descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

void sync_parent(const fs::path& target) {
  const fs::path parent = target.parent_path();
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)sys_fsync(dir);  // the rename is done; a folder that cannot be flushed costs durability only
  ::close(dir);
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (sys_close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

std::string open_error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  return os_error_text(err);
}

std::expected<Fd, int> open_regular_at(int dirfd, const char* path, bool beneath) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  if (beneath) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = sys_openat2(dirfd, path, &how);
  } else {
    fd = sys_openat(dirfd, path, kFlags);
  }
  if (fd < 0) return std::unexpected(errno);
  return checked_regular(fd);
}

Result<Fd> open_regular(const fs::path& p) {
  auto f = open_regular_at(AT_FDCWD, p.c_str());
  if (!f) return fail(open_error_text(f.error()));
  return std::move(*f);
}

Result<Fd> open_folder(const fs::path& p) {
  const int fd = sys_openat(AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return Fd(fd);
}

Result<std::size_t> read_some(const Fd& fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = sys_read(fd.get(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::size_t> read_up_to(const Fd& fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = read_some(fd, buf + got, n - got);
    if (!r) return r;
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<std::uint64_t> size_within(const Fd& fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes)
    return fail(format_text("file too large ({} bytes, limit {})", {std::to_string(size), std::to_string(max_bytes)}));
  return size;
}

Status read_whole(const Fd& fd, std::string& out, std::uint64_t max_bytes) {
  auto sized = size_within(fd, max_bytes);
  if (!sized) return fail(sized.error());
  const std::uint64_t size = *sized;
  out.clear();
  // Room for the file and the read that finds its end, so the buffer is never grown (and copied, and
  // doubled) for that last read.
  out.reserve(static_cast<std::size_t>(size) + 65537);
  // Sized from fstat, then read on: a file that grew meanwhile is read as it now is, up to the limit.
  std::size_t used = 0;
  std::size_t want = static_cast<std::size_t>(size) + 1;
  for (;;) {
    if (out.size() < used + want) out.resize(used + want);
    auto r = read_some(fd, out.data() + used, want);
    if (!r) {
      out.clear();
      return fail(r.error());
    }
    if (*r == 0) break;
    used += *r;
    if (used > max_bytes) {
      out.clear();
      return fail(format_text("file too large (more than {} bytes)", {std::to_string(max_bytes)}));
    }
    want = 65536;
  }
  out.resize(used);
  return {};
}

Status read_stream(const Fd& fd, std::size_t block, const std::function<Status(std::string_view)>& fn) {
  const std::unique_ptr<char[]> buf(new char[block]);
  for (;;) {
    auto r = read_some(fd, buf.get(), block);
    if (!r) return fail(r.error());
    if (*r == 0) return {};
    if (auto s = fn(std::string_view(buf.get(), *r)); !s) return s;
  }
}

Status read_file_into(const fs::path& p, std::string& out, std::uint64_t max_bytes) {
  auto f = open_regular(p);
  if (!f) return fail(f.error());
  return read_whole(*f, out, max_bytes);
}

Result<std::string> read_file(const fs::path& p, std::uint64_t max_bytes) {
  std::string out;
  if (auto r = read_file_into(p, out, max_bytes); !r) return fail(r.error());
  return out;
}

fs::path unique_temp_beside(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  return tmp;
}

std::optional<pid_t> temp_writer_pid(std::string_view part) {
  const auto dash = part.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == part.size() || dash > 9) return std::nullopt;
  for (std::size_t i = 0; i < part.size(); ++i)
    if (i != dash && (part[i] < '0' || part[i] > '9')) return std::nullopt;
  pid_t pid = 0;
  for (std::size_t i = 0; i < dash; ++i) pid = pid * 10 + (part[i] - '0');
  return pid;
}

namespace {

// When this process started: its start in clock ticks after boot, from the kernel's record, taken
// back from now on the boot clock. Now when that cannot be read. Read afresh each time: a forked
// child is a process of its own.
struct timespec process_start() {
  auto stat = read_file("/proc/self/stat", 4096);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // The two clocks are read one right after the other: any time between them moves the start back
  // by as much, and on a busy machine the file read above could take a while. Back, never forward:
  // a start taken too early only keeps a stale temporary for another run.
  struct timespec now {}, boot {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (!stat || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  // The fields after the command name, which may hold spaces and parentheses, follow the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return now;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const long long ticks = std::strtoll(field.c_str(), nullptr, 10);
  if (ticks <= 0) return now;
  const long long since_ns = (static_cast<long long>(boot.tv_sec) * 1000000000LL + boot.tv_nsec) -
                             ticks * (1000000000LL / hz);
  if (since_ns < 0) return now;
  const long long start_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec - since_ns;
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(start_ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(start_ns % 1000000000LL);
  return t;
}

}  // namespace

bool remove_stale_temporary(int dirfd, const char* name, pid_t writer) {
  if (writer == ::getpid()) return false;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // The change time, not the modification time: a copy takes its original's modification time
  // before it is renamed into place, while its change time is always the last write.
  const struct timespec start = process_start();
  const bool older = st.st_ctim.tv_sec < start.tv_sec ||
                     (st.st_ctim.tv_sec == start.tv_sec && st.st_ctim.tv_nsec < start.tv_nsec);
  return older && ::unlinkat(dirfd, name, 0) == 0;
}

std::uint64_t remove_stale_temporaries(const fs::path& dir, std::string_view prefix,
                                       std::initializer_list<std::string_view> suffixes) {
  return remove_stale_temporaries(dir, [&](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    for (const std::string_view suffix : suffixes)
      if (rest.ends_with(suffix))
        if (const auto writer = temp_writer_pid(rest.substr(0, rest.size() - suffix.size()))) return writer;
    return std::nullopt;
  });
}

std::uint64_t remove_stale_temporaries(const fs::path& dir,
                                       const std::function<std::optional<pid_t>(std::string_view)>& writer_of,
                                       bool follow_top) {
  std::uint64_t removed = 0;
  WalkOptions opts;
  opts.follow_top = follow_top;
  (void)walk_folder(dir, opts, [&](const WalkEntry& e) {
    if (e.kind != EntryKind::file) return WalkStep::skip;
    const auto writer = writer_of(e.name);
    if (writer && remove_stale_temporary(e.dirfd, e.name.data(), *writer)) ++removed;
    return WalkStep::skip;  // only the folder itself
  });
  return removed;
}

Result<FileReplacer> FileReplacer::begin(const fs::path& target, const ReplaceOptions& opts) {
  FileReplacer r;
  r.target_ = target;
  r.durable_ = opts.durable;
  if (!opts.temp_path.empty()) {
    r.tmp_ = opts.temp_path;
  } else if (!opts.temp_dir.empty()) {
    r.tmp_ = unique_temp_beside(opts.temp_dir / target.filename());
  } else {
    r.tmp_ = unique_temp_beside(target);
  }
  mode_t mode = opts.mode;
  if (opts.keep_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = sys_openat(AT_FDCWD, r.tmp_.c_str(), kFlags, mode);
  if (fd < 0 && errno == ENOENT && opts.temp_path.empty() && !opts.temp_dir.empty()) {
    // The temporary folder is made on first use (and cleared at start-up).
    std::error_code ec;
    fs::create_directories(opts.temp_dir, ec);
    fd = sys_openat(AT_FDCWD, r.tmp_.c_str(), kFlags, mode);
  }
  if (fd < 0) return fail(os_error_text(errno));
  r.fd_.reset(fd);
  // The umask must not narrow a kept mode.
  if (opts.keep_mode && ::fchmod(fd, mode) != 0) return fail(r.abandon(errno).error());
  return r;
}

FileReplacer::FileReplacer(FileReplacer&& o) noexcept
    : target_(std::move(o.target_)),
      tmp_(std::move(o.tmp_)),
      fd_(std::move(o.fd_)),
      durable_(o.durable_),
      finished_(o.finished_),
      done_(std::exchange(o.done_, true)) {}

FileReplacer::~FileReplacer() {
  if (done_) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

Status FileReplacer::abandon(int err) {
  fd_.reset();
  if (!done_) ::unlink(tmp_.c_str());
  done_ = true;
  return fail(os_error_text(err));
}

Status FileReplacer::write(std::string_view bytes) {
  if (done_ || finished_) return fail(os_error_text(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = sys_write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileReplacer::write_from(const Fd& in) {
  if (done_ || finished_) return fail(os_error_text(EBADF));
  bool first = true;
  for (;;) {
    const ssize_t n = sys_copy_file_range(in.get(), fd_.get(), std::size_t(1) << 30);
    if (n == 0) return {};
    if (n > 0) {
      first = false;
      continue;
    }
    if (errno == EINTR) continue;
    // Kernels and file systems that cannot copy in-kernel say so on the first call.
    if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return abandon(errno);
  }
  static constexpr std::size_t kBlock = 256 * 1024;
  return read_stream(in, kBlock, [&](std::string_view block) { return write(block); });
}

Status FileReplacer::finish() {
  if (done_) return fail(os_error_text(EBADF));
  if (finished_) return {};
  if (durable_ && sys_fsync(fd_.get()) != 0) return abandon(errno);
  finished_ = true;
  if (auto c = fd_.close(); !c) {
    ::unlink(tmp_.c_str());
    done_ = true;
    return c;
  }
  return {};
}

Status FileReplacer::commit() {
  if (auto f = finish(); !f) return f;
  if (sys_rename(tmp_.c_str(), target_.c_str()) != 0) return abandon(errno);
  done_ = true;
  if (durable_) sync_parent(target_);
  return {};
}

Result<fs::path> FileReplacer::commit_new(const std::function<fs::path(std::uint64_t)>& names, NoReplace way) {
  if (auto f = finish(); !f) return fail(f.error());
  const bool forced = way != NoReplace::automatic;
  for (std::uint64_t n = 0;; ++n) {
    fs::path target = names(n);
    // A name that already answers a status is taken; one that appears meanwhile (or a broken link,
    // which answers none) is caught by the publish step's own refusal.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) continue;
    const int err = publish_no_replace(tmp_, target, way, forced);
    if (err == EEXIST) continue;
    if (err != 0) return fail(abandon(err).error());
    done_ = true;
    if (durable_) sync_parent(target);
    return target;
  }
}

Result<bool> FileReplacer::commit_unless_taken(NoReplace way) {
  if (auto f = finish(); !f) return fail(f.error());
  const int err = publish_no_replace(tmp_, target_, way, way != NoReplace::automatic);
  if (err == EEXIST) {
    ::unlink(tmp_.c_str());
    done_ = true;
    return false;
  }
  if (err != 0) return fail(abandon(err).error());
  done_ = true;
  if (durable_) sync_parent(target_);
  return true;
}

Status replace_file(const fs::path& target, std::string_view bytes, const ReplaceOptions& opts) {
  auto r = FileReplacer::begin(target, opts);
  if (!r) return fail(r.error());
  if (auto w = r->write(bytes); !w) return w;
  return r->commit();
}

Status sync_and_rename(const fs::path& tmp, const fs::path& target) {
  auto drop = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  };
  const int fd = sys_openat(AT_FDCWD, tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return drop(errno);
  Fd owned(fd);
  if (sys_fsync(fd) != 0) return drop(errno);
  owned.reset();
  if (sys_rename(tmp.c_str(), target.c_str()) != 0) return drop(errno);
  sync_parent(target);
  return {};
}

Status rename_over(const fs::path& tmp, const fs::path& target) {
  if (sys_rename(tmp.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(tmp.c_str());
  return fail(os_error_text(err));
}

std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  (void)walk_folder(dir, {}, [&](const WalkEntry& e) {
    struct stat st {};
    if (e.kind == EntryKind::file && e.stat(st)) total += static_cast<std::uint64_t>(st.st_size);
    return WalkStep::go_on;
  });
  return total;
}

bool is_regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace ardeno
