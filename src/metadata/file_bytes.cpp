#include "metadata/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ardeno::metadata_detail {

namespace {

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() { ::close(fd_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string& bytes() { return buf_; }
  bool failed() const { return failed_; }

  // Reads on until at least n bytes are held or the file ends; false when they are not there.
  bool ensure(std::size_t n) {
    while (buf_.size() < n && !eof_ && !failed_) more();
    return buf_.size() >= n;
  }
  void read_all() {
    while (!eof_ && !failed_) more();
  }

 private:
  void more() {
    const std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = true;
      n = 0;
    }
    if (n == 0) eof_ = true;
    buf_.resize(old + static_cast<std::size_t>(n));
  }

  static constexpr std::size_t kChunk = 65536;
  int fd_;
  std::string buf_;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<std::string> read_metadata_bytes(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Reader r(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  if (!r.ensure(4)) return r.failed() ? std::nullopt : std::optional<std::string>(std::move(r.bytes()));
  if (!is_jpeg(r.bytes())) {
    r.read_all();
    if (r.failed()) return std::nullopt;
    return std::move(r.bytes());
  }
  // Mirror the segment walk, reading only what it will look at. One byte past each marker's four is
  // kept so that a walk over these bytes stops exactly where a walk over the whole file stops.
  std::size_t pos = 2;
  for (;;) {
    if (!r.ensure(pos + 5)) break;
    const std::string& f = r.bytes();
    if (static_cast<unsigned char>(f[pos]) != 0xFF) break;
    const auto m = static_cast<unsigned char>(f[pos + 1]);
    if (standalone_marker(m)) {
      pos += 2;
      continue;
    }
    if (m == 0xDA) break;
    const std::size_t len = be16(f, pos + 2);
    if (len < 2) break;
    pos += 2 + len;
  }
  if (r.failed()) return std::nullopt;
  return std::move(r.bytes());
}

}  // namespace ardeno::metadata_detail
