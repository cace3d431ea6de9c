// What the scan needs of the metadata readers, the media kinds and the thumbnail makers, in the
// shape the scan uses it. Private to the scanner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"

namespace ardeno::scanner::detail {

// Keeps the decoders' large buffers out of the allocator's per-thread arenas, so memory freed after
// a picture goes back to the system (scans and thumbnail rebuilds alike). Set once per process.
void bound_allocator();

bool is_supported_media(const std::filesystem::path& p);
// The writer's pid when `name` is a temporary of the IPTC write-back.
std::optional<pid_t> write_back_temp_writer(std::string_view name);
bool is_raw_file(const std::filesystem::path& p);
bool is_video_file(const std::filesystem::path& p);
bool is_pdf_file(const std::filesystem::path& p);
std::optional<std::string> mime_of(const std::filesystem::path& p);

struct Exif {
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> taken_at;
  std::optional<double> lat, lon;
};
struct Xmp {
  std::optional<std::int64_t> rating;
  std::optional<std::string> label;
  bool is_360 = false;
};
Exif read_exif(const std::filesystem::path& p);
Xmp read_xmp(const std::filesystem::path& p);
// The file's IPTC fields as JSON text, when it has at least one.
std::optional<std::string> read_iptc_json(const std::filesystem::path& p);

// SHA-256 of a regular file, streamed in 64 KiB reads, testing the flag every 64 reads
// ("cancelled"); with content, the file (at most kReadOnceLimit bytes) is read whole and kept there.
Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>& cancel,
                                std::string* content = nullptr);

// PNG and WebP images up to this size are read once for hash, thumbnail and metadata; larger ones,
// and every JPEG, are streamed for the hash and read again to render. Past kDecodeLimit an image
// gets no thumbnail at all.
inline constexpr std::uint64_t kReadOnceLimit = std::uint64_t(64) << 20;
std::uint64_t decode_limit();

// What decoding the image file holds beside its bytes, from its header: a WebP's whole picture, a
// progressive JPEG's coefficients; 0 for other kinds.
std::uint64_t decode_extra_bytes(const std::filesystem::path& p);
// An image the thumbnail renderer decodes itself (JPEG, PNG, WebP).
bool renders_image(const std::filesystem::path& p);
// One it decodes from the whole file in memory (PNG, WebP): the scan reads it once and hands the
// same bytes to the hash, the thumbnail and the metadata readers. A JPEG is decoded as it is read
// instead, so no camera original is ever held whole.
bool renders_from_bytes(const std::filesystem::path& p);
Exif exif_from_bytes(std::string_view file);
Xmp xmp_from_bytes(std::string_view file);
std::optional<std::string> iptc_json_from_bytes(std::string_view file);
// What the three readers above need of a file not held in memory, read once.
std::string metadata_head(const std::filesystem::path& p);

struct Size {
  std::uint32_t width = 0, height = 0;
};
Result<std::filesystem::path> thumb_path(std::string_view sha256);
// 64 lower-case hex digits: a content hash that may become a thumbnail's file name.
bool is_content_hash(std::string_view sha256);
// Which of the given hashes have a thumbnail file ("ab/<sha>.jpg" under the catalogue's thumbs
// folder, a regular file, links followed), answered as file names "<sha>.jpg". A folder with many of
// them is read with one listing, one with a few by a stat each, whichever costs less.
std::unordered_set<std::string> thumbs_present(const std::filesystem::path& catalogue,
                                               const std::vector<std::string>& sha256s);
Result<std::filesystem::path> thumb_path_in(const std::filesystem::path& catalogue, std::string_view sha256);
Result<Size> image_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);
Result<Size> image_thumbnail_from_bytes(const std::filesystem::path& src, std::string_view bytes,
                                        const std::filesystem::path& dst);
Status image_thumbnail_file(const std::filesystem::path& src, const std::filesystem::path& dst);
Result<Size> raw_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);
Status video_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);
bool exiftool_available();
bool ffmpeg_found();

}  // namespace ardeno::scanner::detail
