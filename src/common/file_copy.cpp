#include "common/file_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.hpp"

namespace ardeno {

namespace fs = std::filesystem;

namespace {

struct Opened {
  Fd fd;
  struct stat st {};
};

Result<Opened> open_source(const fs::path& from) {
  auto in = open_regular(from);
  if (!in) return fail(in.error());
  Opened o{std::move(*in)};
  if (::fstat(o.fd.get(), &o.st) != 0) return fail(os_error_text(errno));
  return o;
}

// The name under which both copies write; unique_temp_beside adds ".tmp-{pid}-{n}". A short dot
// name: a file name near the length limit still gets its temporary, and neither a scan nor the
// ingest preview takes a temporary for a photo.
constexpr std::string_view kCopyTemp = ".ardeno-copy";
constexpr std::string_view kCopyTempPrefix = ".ardeno-copy.tmp-";

void keep_times(const FileReplacer& out, const struct stat& st) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.fd().get(), times);  // a copy with today's time is still a good copy
}

}  // namespace

Status copy_regular_file(const fs::path& from, const fs::path& to, const fs::path& temp_dir, bool durable) {
  auto in = open_source(from);
  if (!in) return fail(in.error());
  ReplaceOptions opts;
  opts.mode = in->st.st_mode & 0777;
  opts.durable = durable;
  opts.temp_path = unique_temp_beside(temp_dir / kCopyTemp);
  auto out = FileReplacer::begin(to, opts);
  if (!out) return fail(out.error());
  if (auto r = out->write_from(in->fd); !r) return r;
  keep_times(*out, in->st);
  return out->commit();
}

fs::path numbered_name(const fs::path& name, std::uint64_t n) {
  if (n == 0) return name;
  const std::string& bytes = name.native();
  const std::size_t dot = bytes.rfind('.');
  const std::string number = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return fs::path(bytes + number);
  return fs::path(bytes.substr(0, dot) + number + bytes.substr(dot));
}

std::uint64_t remove_stale_copies(const fs::path& dir) { return remove_stale_temporaries(dir, copy_temp_writer); }

std::optional<pid_t> copy_temp_writer(std::string_view name) {
  if (!name.starts_with(kCopyTempPrefix)) return std::nullopt;
  return temp_writer_pid(name.substr(kCopyTempPrefix.size()));
}

Result<fs::path> copy_to_free_name(const fs::path& from, const fs::path& dir, const fs::path& name,
                                   const FreshCopyOptions& copy) {
  auto in = open_source(from);
  if (!in) return fail(in.error());
  ReplaceOptions opts;
  opts.mode = in->st.st_mode & 0777;
  opts.durable = copy.durable;
  opts.temp_path = unique_temp_beside(dir / kCopyTemp);
  auto out = FileReplacer::begin(dir / name, opts);
  if (!out) return fail(out.error());
  // The umask must not narrow the kept mode.
  if (::fchmod(out->fd().get(), opts.mode) != 0) return fail(os_error_text(errno));
  if (auto r = copy.content ? out->write(*copy.content) : out->write_from(in->fd); !r) return fail(r.error());
  if (copy.content && copy.rest_from) {
    if (::lseek(in->fd.get(), static_cast<off_t>(*copy.rest_from), SEEK_SET) < 0) return fail(os_error_text(errno));
    if (auto r = out->write_from(in->fd); !r) return fail(r.error());
  }
  keep_times(*out, in->st);
  return out->commit_new([&](std::uint64_t n) { return dir / numbered_name(name, n); }, copy.way);
}

}  // namespace ardeno
