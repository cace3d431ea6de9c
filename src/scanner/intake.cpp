#include "scanner/intake.hpp"

#include "common/sha256.hpp"
#include "media/kinds.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::scanner::intake {

namespace fs = std::filesystem;

bool is_supported_media(const fs::path& p) { return ardeno::is_supported_media(p); }
bool is_raw_file(const fs::path& p) { return ardeno::is_raw_file(p); }
bool is_video_file(const fs::path& p) { return ardeno::is_video_file(p); }
bool is_pdf_file(const fs::path& p) { return ardeno::is_pdf_file(p); }
std::optional<std::string> mime_of(const fs::path& p) { return mime_for_path(p); }

Exif read_exif(const fs::path& p) {
  const ExifFields f = read_exif_fields(p);
  return {f.width, f.height, f.taken_at, f.lat, f.lon};
}

Xmp read_xmp(const fs::path& p) {
  const XmpFields f = read_xmp_fields(p);
  return {f.rating, f.label, f.is_360};
}

std::optional<std::string> read_iptc_json(const fs::path& p) {
  const IptcFields f = read_iptc(p);
  if (!f.is_object() || f.empty()) return std::nullopt;
  return f.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> sha256_file(const fs::path& p, const std::atomic<bool>& cancel) {
  return ardeno::sha256_file(p, &cancel);
}

Result<fs::path> thumb_path(std::string_view sha256) { return media::thumb_path(sha256); }

Result<Size> image_thumbnail(const fs::path& src, const fs::path& dst) {
  auto r = media::image_thumbnail(src, dst);
  if (!r) return fail(r.error());
  return Size{r->width, r->height};
}

Status image_thumbnail_file(const fs::path& src, const fs::path& dst) { return media::image_thumbnail_file(src, dst); }

Result<Size> raw_thumbnail(const fs::path& src, const fs::path& dst) {
  auto r = media::raw_thumbnail(src, dst);
  if (!r) return fail(r.error());
  return Size{r->width, r->height};
}

Status video_thumbnail(const fs::path& src, const fs::path& dst) { return media::video_thumbnail(src, dst); }

bool exiftool_available() { return media::exiftool_available(); }
bool ffmpeg_found() { return media::ffmpeg_path().has_value(); }

}  // namespace ardeno::scanner::intake
