#include "common/file_copy.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/text.hpp"

namespace ardeno {

namespace fs = std::filesystem;

Status copy_regular_file(const fs::path& from, const fs::path& to, bool durable) {
  auto in = open_regular(from);
  if (!in) return fail(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return fail(os_error_text(errno));
  ReplaceOptions opts;
  opts.mode = st.st_mode & 0777;
  opts.durable = durable;
  auto out = FileReplacer::begin(to, opts);
  if (!out) return fail(out.error());
  static constexpr std::size_t kChunk = 256 * 1024;
  if (auto r = read_stream(*in, kChunk, [&](std::string_view block) { return out->write(block); }); !r) return r;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out->fd().get(), times);  // a copy with today's time is still a good copy
  return out->commit();
}

}  // namespace ardeno
