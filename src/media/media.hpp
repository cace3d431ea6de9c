// Media: thumbnail files and their rendering, the outside tools (ExifTool, FFmpeg) and the
// previews the page shows. The image codecs and resamplers are in media/image.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "common/records.hpp"
#include "common/result.hpp"
#include "media/image.hpp"

namespace ardeno::media {

// ---- thumbnail files --------------------------------------------------------------------------

inline constexpr std::uint32_t kThumbBox = 320;
inline constexpr int kThumbQuality = 82;

// True for 64 lower-case hexadecimal digits, the only form a content hash takes.
bool is_content_hash(std::string_view sha256);

// <catalogue>/thumbs/<first two digits>/<sha256>.jpg. Refuses anything but a content hash, so
// text from the page can never name another file. Touches nothing beyond catalogue_dir.
Result<std::filesystem::path> thumb_path(std::string_view sha256);
// The same inside a given catalogue folder, for callers that look up many.
Result<std::filesystem::path> thumb_path_in(const std::filesystem::path& catalogue, std::string_view sha256);

// Renders the thumbnail of an image file (decoder by extension: jpg/jpeg, png, webp) into target,
// creating its folders; answers the size the image's header declares. The file appears only once
// complete (temporary file, then rename). Decode failures: "decode <source>: <cause>".
Result<Size> image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target);
// The same from the file's bytes already in memory (the scan reads each new image once).
Result<Size> image_thumbnail_from_bytes(const std::filesystem::path& source, std::string_view bytes,
                                        const std::filesystem::path& target);
// The same rendering without folder creation and without the "decode" context.
Status image_thumbnail_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The largest image file read whole to be decoded; a larger one gets no thumbnail.
inline constexpr std::uint64_t kDecodeLimit = std::uint64_t(256) << 20;

// Where a thumbnail's temporary goes: <catalogue>/tmp for a target at <catalogue>/thumbs/xx/name
// (one file system, so the rename works, and start-up clears what a kill left), else beside it.
std::filesystem::path thumb_temp_dir(const std::filesystem::path& target);

// Writes a thumbnail file whole: a temporary file, then a rename over the old one (never removed
// first), so no reader ever sees a partial, empty or missing thumbnail. Errors are the system's text.
Status write_thumb_file(const std::filesystem::path& target, std::string_view bytes);

// Commands. Each answers the exact error text the page shows.
Result<std::string> thumb_data_url(std::string_view sha256);
Status save_video_thumb(std::string_view sha256, std::string_view jpeg_b64);
Status save_rendered_thumb(std::int64_t photo_id, std::string_view data_url);

// ---- outside tools ----------------------------------------------------------------------------

// <program folder>/resources/binaries/exiftool/exiftool when something is there; looked up anew
// on every call.
std::optional<std::filesystem::path> resource_exiftool_path();
// ExifTool without arguments: the copy beside the program, else "exiftool" from PATH.
Command exiftool_command();
// Whether ExifTool could be started with -ver; probed once per process.
bool exiftool_available();
// FFmpeg's location, found once per process: beside the program, then "ffmpeg" on PATH, then the
// usual install folders. "ffmpeg" when it runs from PATH.
std::optional<std::filesystem::path> ffmpeg_path();

// The embedded preview of a RAW file: -PreviewImage, then -JpgFromRaw, then -ThumbnailImage.
Result<std::string> raw_preview_bytes(const std::filesystem::path& path);
// Renders a RAW file's embedded preview as its thumbnail; answers the preview's size.
Result<Size> raw_thumbnail(const std::filesystem::path& raw, const std::filesystem::path& thumb);
// The embedded EXIF thumbnail of any file, as ExifTool extracts it.
Result<std::string> embedded_thumbnail(const std::filesystem::path& path);
// One frame at one second, at most 1280 wide, as the thumbnail. A run that exits 0 without
// writing the frame fails.
Status video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& thumb);

// Command `helper_tools`: {"exiftool": path | "exiftool (PATH)" | null, "ffmpeg": path | null}.
ojson helper_tools();

// ---- previews for the page --------------------------------------------------------------------

inline constexpr std::uint32_t kIngestThumbBox = 260;
inline constexpr int kIngestThumbQuality = 75;

// Command `original_data_url`: the whole original as a data URL; a RAW file's embedded preview
// or catalogue thumbnail instead.
Result<std::string> original_data_url(std::int64_t photo_id);
// Command `ingest_thumb` (its blocking body): a small JPEG preview of a file not yet catalogued.
Result<std::string> ingest_thumb(const std::filesystem::path& path);

}  // namespace ardeno::media
