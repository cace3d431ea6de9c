#include <sys/stat.h>

#include <algorithm>

#include "common/files.hpp"
#include "metadata/file_bytes_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::metadata::detail {

namespace {

class Reader {
 public:
  explicit Reader(Fd fd) : fd_(std::move(fd)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string& bytes() { return buf_; }
  bool failed() const { return failed_; }

  // Reads on until at least n bytes are held or the file ends; false when they are not there.
  bool ensure(std::size_t n) {
    while (buf_.size() < n && !eof_ && !failed_) more();
    return buf_.size() >= n;
  }
  // Reads on to the end, or to `limit` bytes of a file larger than that, in storage sized once.
  void read_all(std::size_t limit) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0)
      buf_.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + kChunk);
    while (!eof_ && !failed_ && buf_.size() < limit) more();
  }

 private:
  void more() {
    const std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = read_some(fd_, buf_.data() + old, kChunk);
    if (!n) failed_ = true;
    const std::size_t got = n ? *n : 0;
    if (got == 0) eof_ = true;
    buf_.resize(old + got);
  }

  static constexpr std::size_t kChunk = 65536;
  Fd fd_;
  std::string buf_;
  bool eof_ = false;
  bool failed_ = false;
};

// The most a metadata read holds: a JPEG's segments before its scan, or another file whole, are
// read up to here, so a huge or crafted file is never held in memory whole.
constexpr std::size_t kReadLimit = std::size_t(64) << 20;

}  // namespace

std::optional<std::string> read_metadata_bytes(const std::filesystem::path& p) {
  auto fd = open_regular(p);
  if (!fd) return std::nullopt;
  Reader r(std::move(*fd));

  if (!r.ensure(4)) return r.failed() ? std::nullopt : std::optional<std::string>(std::move(r.bytes()));
  if (!is_jpeg(r.bytes())) {
    r.read_all(kReadLimit);
    if (r.failed()) return std::nullopt;
    return std::move(r.bytes());
  }
  // Mirror the segment walk, reading only what it will look at. One byte past each marker's four is
  // kept so that a walk over these bytes stops exactly where a walk over the whole file stops.
  std::size_t pos = 2;
  while (pos < kReadLimit) {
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

}  // namespace ardeno::metadata::detail

namespace ardeno::metadata {

std::string read_metadata_head(const std::filesystem::path& p) {
  return detail::read_metadata_bytes(p).value_or(std::string());
}

}  // namespace ardeno::metadata
