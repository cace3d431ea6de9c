#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "common/sha256.hpp"
#include "media/kinds.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "scanner/intake_int.hpp"

namespace ardeno::scanner::detail {

namespace fs = std::filesystem;

bool is_supported_media(const fs::path& p) { return media::is_supported_media(p); }
bool is_raw_file(const fs::path& p) { return media::is_raw_file(p); }
bool is_video_file(const fs::path& p) { return media::is_video_file(p); }
bool is_pdf_file(const fs::path& p) { return media::is_pdf_file(p); }
std::optional<std::string> mime_of(const fs::path& p) { return media::mime_for_path(p); }

namespace {

Exif exif_of(const metadata::ExifFields& f) { return {f.width, f.height, f.taken_at, f.lat, f.lon}; }
Xmp xmp_of(const metadata::XmpFields& f) { return {f.rating, f.label, f.is_360}; }
std::optional<std::string> iptc_json_of(const metadata::IptcFields& f) {
  if (!f.is_object() || f.empty()) return std::nullopt;
  return f.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Exif read_exif(const fs::path& p) { return exif_of(metadata::read_exif_fields(p)); }
Xmp read_xmp(const fs::path& p) { return xmp_of(metadata::read_xmp_fields(p)); }
std::optional<std::string> read_iptc_json(const fs::path& p) { return iptc_json_of(metadata::read_iptc(p)); }

Exif exif_from_bytes(std::string_view file) { return exif_of(metadata::exif_fields_from_bytes(file)); }
Xmp xmp_from_bytes(std::string_view file) { return xmp_of(metadata::xmp_fields_from_jpeg(file)); }
std::optional<std::string> iptc_json_from_bytes(std::string_view file) {
  return iptc_json_of(metadata::iptc_fields_from_jpeg(file));
}
std::string metadata_head(const fs::path& p) { return metadata::read_metadata_head(p); }

Result<std::string> sha256_file(const fs::path& p, const std::atomic<bool>& cancel, std::string* content) {
  return ardeno::sha256_file(p, &cancel, content, kReadOnceLimit);
}

std::uint64_t decode_limit() { return media::kDecodeLimit; }
bool renders_image(const fs::path& p) { return media::format_from_extension(p).has_value(); }
bool renders_from_bytes(const fs::path& p) {
  const auto format = media::format_from_extension(p);
  return format && *format != media::ImageFormat::Jpeg;
}

Result<fs::path> thumb_path(std::string_view sha256) { return media::thumb_path(sha256); }
Result<fs::path> thumb_path_in(const fs::path& catalogue, std::string_view sha256) {
  return media::thumb_path_in(catalogue, sha256);
}

bool is_content_hash(std::string_view sha256) { return media::is_content_hash(sha256); }

std::unordered_set<std::string> thumbs_present(const fs::path& catalogue, const std::vector<std::string>& sha256s) {
  std::set<std::string> folders;
  for (const std::string& sha : sha256s)
    if (media::is_content_hash(sha)) folders.insert(sha.substr(0, 2));
  std::unordered_set<std::string> names;
  for (const std::string& folder : folders) {
    // The folder of thumb_path_in: catalogue/thumbs/<first two digits>.
    DIR* d = ::opendir((catalogue / "thumbs" / folder).c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {  // as stat sees it: links followed
        struct stat sb {};
        regular = ::fstatat(::dirfd(d), e->d_name, &sb, 0) == 0 && S_ISREG(sb.st_mode);
      }
      if (regular) names.insert(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

Result<Size> image_thumbnail(const fs::path& src, const fs::path& dst) {
  auto r = media::image_thumbnail(src, dst);
  if (!r) return fail(r.error());
  return Size{r->width, r->height};
}

Result<Size> image_thumbnail_from_bytes(const fs::path& src, std::string_view bytes, const fs::path& dst) {
  auto r = media::image_thumbnail_from_bytes(src, bytes, dst);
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

}  // namespace ardeno::scanner::detail
