/*
 * Passes the scan's requests on to the media, metadata and hashing code and turns their answers
 * into the scan's own structs, so the callers handle only the types of this namespace. Each
 * metadata reader comes in two forms, from a path and from bytes in memory, and both end in the
 * same converter, so a file gives the same shape either way. Format questions go by the path's
 * extension and decide whether budgeted_image_thumbnail loads a file whole or lets it stream. Only
 * thumbs_present has logic of its own: it checks many hashes against the thumbnail folders in one
 * pass.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/sha256.hpp"
#include "media/kinds.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "scanner/intake_int.hpp"

namespace ardeno::scanner::detail {

namespace fs = std::filesystem;

bool is_supported_media(const fs::path& p) { return media::is_supported_media(p); }
std::optional<pid_t> write_back_temp_writer(std::string_view name) { return metadata::write_back_temp_writer(name); }
bool is_raw_file(const fs::path& p) { return media::is_raw_file(p); }
bool is_video_file(const fs::path& p) { return media::is_video_file(p); }
bool is_pdf_file(const fs::path& p) { return media::is_pdf_file(p); }
std::optional<std::string> mime_of(const fs::path& p) { return media::mime_for_path(p); }

namespace {

// Filled by position, so the order must follow Exif's declaration; lat and lon share a type, and
// swapping them would still compile.
Exif exif_of(const metadata::ExifFields& f) { return {f.width, f.height, f.taken_at, f.lat, f.lon}; }
Xmp xmp_of(const metadata::XmpFields& f) { return {f.rating, f.label, f.is_360}; }
// No fields gives nullopt rather than "{}", so a file without IPTC stays distinct from one with
// some. The dump is compact, and the replace handler swaps invalid UTF-8 for U+FFFD where the
// default handler would throw.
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

void bound_allocator() { media::bound_allocator(); }

std::uint64_t decode_limit() { return media::kDecodeLimit; }
// An extension without a known format costs 0, and budgeted_image_thumbnail then takes no lease
// for it.
std::uint64_t decode_extra_bytes(const fs::path& p) {
  const auto format = media::format_from_extension(p);
  return format ? media::file_whole_decode_bytes(p, *format) : 0;
}
bool renders_image(const fs::path& p) { return media::format_from_extension(p).has_value(); }
// False for an unknown extension as well as for JPEG, so false alone doesn't mean the file is a
// JPEG.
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
  // A listing (open, read, close) costs about three stats, so a folder with fewer wanted thumbnails
  // than kListFrom gets a stat for each: a small source's photos are spread one or two to a folder
  // over up to 256 folders, a large one's by the dozen. Only wanted names are kept, however many
  // other sources' thumbnails share the folder.
  constexpr std::size_t kListFrom = 4;
  // Grouped by the first two hex digits: a hash starting "ab" lands in folder "ab". The hash check
  // comes first, so no other text becomes part of a path, and repeated hashes collapse into one
  // name.
  std::map<std::string, std::unordered_set<std::string>> wanted;  // folder -> file names
  for (const std::string& sha : sha256s)
    if (media::is_content_hash(sha)) wanted[sha.substr(0, 2)].insert(sha + ".jpg");
  std::unordered_set<std::string> present;
  // Without a thumbs folder the answer is empty, so every hash counts as having no thumbnail.
  const auto folder_fd = open_folder(catalogue / "thumbs");
  if (!folder_fd) return present;
  const int thumbs = folder_fd->get();
  // Flag 0 makes fstatat follow links, and names resolve against the open thumbs folder rather
  // than the full path.
  const auto regular_at = [](int dirfd, const char* name) {
    struct stat sb {};
    return ::fstatat(dirfd, name, &sb, 0) == 0 && S_ISREG(sb.st_mode);
  };
  for (const auto& [folder, names] : wanted) {
    // With three wanted names in "ab" this makes three stats; with four it goes on to a single
    // listing.
    if (names.size() < kListFrom) {
      for (const std::string& name : names)
        if (regular_at(thumbs, (folder + "/" + name).c_str())) present.insert(name);
      continue;
    }
    // As stat sees it: links followed.
    WalkOptions follow;
    follow.follow_links = true;
    // A folder that can't be listed is skipped and its names count as absent; pending_thumb_job
    // still tests for the file before making it again.
    auto entries = list_folder(catalogue / "thumbs" / folder, follow);
    if (!entries) continue;
    for (const FolderEntry& e : *entries)
      if (e.kind == EntryKind::file && names.count(e.name)) present.insert(e.name);
  }
  return present;
}

// The maker's error text is passed on unchanged; only the success value is rebuilt as this
// namespace's Size.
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
