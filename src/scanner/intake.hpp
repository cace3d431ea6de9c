// What the scan needs of the metadata readers, the media kinds and the thumbnail makers, in the
// shape the scan uses it. Private to the scanner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace ardeno::scanner::intake {

bool is_supported_media(const std::filesystem::path& p);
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

// SHA-256 of a regular file in 64 KiB reads, testing the flag every 64 reads ("cancelled").
Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>& cancel);

struct Size {
  std::uint32_t width = 0, height = 0;
};
Result<std::filesystem::path> thumb_path(std::string_view sha256);
Result<Size> image_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);
Status image_thumbnail_file(const std::filesystem::path& src, const std::filesystem::path& dst);
Result<Size> raw_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);
Status video_thumbnail(const std::filesystem::path& src, const std::filesystem::path& dst);
bool exiftool_available();
bool ffmpeg_found();

}  // namespace ardeno::scanner::intake
