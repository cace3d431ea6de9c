// Pictures for the page beyond the catalogue thumbnails: a photo's original, and small previews
// of files still waiting to be imported.
#include <sys/stat.h>

#include <cerrno>

#include "catalogue/catalogue.hpp"
#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/memory_budget.hpp"
#include "common/text.hpp"
#include "media/kinds.hpp"
#include "media/media.hpp"
#include "media/media_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::media {

namespace fs = std::filesystem;

namespace {

// The page receives the data URL as one string; past this a reply cannot be held by the page or
// by the transport, so a larger original is refused with an error instead of exhausting memory.
constexpr std::uint64_t kMaxOriginalBytes = std::uint64_t(768) << 20;

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

Result<std::string> read_original(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > kMaxOriginalBytes)
    return fail(os_error_text(EFBIG));
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxOriginalBytes) return fail(os_error_text(EFBIG));  // grew while read
  return bytes;
}

// The page asks for several previews of files not yet imported at once; what their decodes hold is
// charged to one budget for the whole program, as much as a scan holds of its originals.
MemoryBudget& preview_budget() {
  static MemoryBudget budget(kDecodeBudgetBytes);
  return budget;
}

}  // namespace

Result<std::string> original_data_url(std::int64_t photo_id) {
  auto original = catalogue::original_file(photo_id);
  if (!original) return fail(original.error());
  const fs::path& path = original->path;
  const std::optional<std::string>& mime = original->mime;
  const std::string& sha256 = original->sha256;

  if (is_raw_file(path)) {
    if (auto preview = raw_preview_bytes(path)) return detail::jpeg_data_url(*preview);
    if (auto thumb = thumb_path(sha256)) {
      if (auto bytes = read_file(*thumb)) return detail::jpeg_data_url(*bytes);
    }
    return fail(format_text("no preview available for RAW file {}", {path_text(path)}));
  }

  auto bytes = read_original(path);
  if (!bytes) return fail(format_text("read original ({})", {path_text(path)}), bytes.error());
  const std::string media_type = mime.value_or("image/jpeg");
  std::string out;
  out.reserve(5 + media_type.size() + 8 + (bytes->size() + 2) / 3 * 4);
  out.append("data:").append(media_type).append(";base64,");
  base64_append(out, *bytes);
  return out;
}

Result<std::string> ingest_thumb(const fs::path& path) {
  bound_allocator();
  if (auto embedded = embedded_thumbnail(path)) return detail::jpeg_data_url(*embedded);

  MemoryBudget::Lease lease;
  std::string bytes;
  ImageFormat format;
  if (is_raw_file(path)) {
    auto preview = raw_preview_bytes(path);
    if (!preview) return fail(preview.error());
    const auto sniffed = format_from_content(bytes_of(*preview));
    if (!sniffed) return fail(std::string(kUnsupportedFormat));
    bytes = std::move(*preview);
    format = *sniffed;
  } else {
    const auto by_name = format_from_extension(path);
    if (!by_name) return fail(std::string(kUnsupportedFormat));
    auto fd = open_regular(path);
    if (!fd) return fail(fd.error());
    auto size = size_within(*fd, kDecodeLimit);
    if (!size) return fail(size.error());
    if (*by_name == ImageFormat::Jpeg) {
      // Streamed from the file, as a scan decodes it; charged only for a progressive one's coefficients.
      const auto lease = preview_budget().take(file_whole_decode_bytes(path, ImageFormat::Jpeg));
      auto rendered = render_jpeg_thumbnail(*fd, metadata::read_exif_orientation(metadata::read_metadata_head(path)),
                                            kIngestThumbBox, kIngestThumbQuality);
      if (!rendered) return fail(rendered.error().text);
      return detail::jpeg_data_url(rendered->jpeg);
    }
    lease = preview_budget().take(*size + file_whole_decode_bytes(path, *by_name));
    if (auto r = read_whole(*fd, bytes, kDecodeLimit); !r) return fail(r.error());
    format = *by_name;
  }
  auto rendered = render_thumbnail(bytes_of(bytes), format, metadata::read_exif_orientation(bytes_of(bytes)),
                                   kIngestThumbBox, kIngestThumbQuality);
  if (!rendered) return fail(rendered.error().text);
  return detail::jpeg_data_url(rendered->jpeg);
}

}  // namespace ardeno::media
