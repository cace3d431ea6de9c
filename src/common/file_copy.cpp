#include "common/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/files.hpp"
#include "common/text.hpp"

namespace ardeno {

namespace fs = std::filesystem;

Status copy_regular_file(const fs::path& from, const fs::path& to, bool durable) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file"));
  }
  const fs::path tmp = unique_temp_beside(to);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  auto abandon = [&](int err) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  };
  static constexpr std::size_t kChunk = 256 * 1024;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.get() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(errno);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);  // a copy with today's time is still a good copy
  if (durable && ::fsync(out) != 0) return abandon(errno);
  ::close(in);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace ardeno
