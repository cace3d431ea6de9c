// Embedded metadata of photo files: EXIF (size, capture time, position, orientation), XMP (rating,
// colour label, panorama flag) and the IPTC-IIM block of JPEG files, read and written.
//
// Every parser is a pure function over bytes, bounds-checked, with a fuzz target; the functions
// taking a path only read the file (regular files only) and hand its bytes on, or replace it through
// the file layer. Readers never fail: anything they cannot use gives absent values. Nothing here
// knows the catalogue: saving fields into it is src/captions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::metadata {

// ---- EXIF ----

struct ExifFields {
  std::optional<std::uint32_t> width;   // PixelXDimension of the EXIF IFD
  std::optional<std::uint32_t> height;  // PixelYDimension of the EXIF IFD
  std::optional<std::string> taken_at;  // DateTimeOriginal as "2021-07-04 18:30:05"
  std::optional<double> lat;            // signed degrees, north positive; lat and lon come together
  std::optional<double> lon;            // signed degrees, east positive
};

// EXIF of a JPEG (APP1), bare TIFF (also RAW files with the standard TIFF header), PNG (eXIf),
// WebP (EXIF chunk) or HEIF/ISOBMFF file (Exif item). Only the primary image counts.
// The part of a file the readers below look at (a JPEG up to its scan, another file up to 64 MiB),
// for a caller that hands it to more than one of them; empty when the file cannot be read.
std::string read_metadata_head(const std::filesystem::path& p);
ExifFields read_exif_fields(const std::filesystem::path& p);
ExifFields exif_fields_from_bytes(std::string_view file);

// The EXIF Orientation (tag 0x0112 of IFD0) from the first bytes of a file in any container above:
// 1 to 8, and 1 when it is absent, out of range or not within the bytes given. For a JPEG the
// header segments are enough; the other containers may need the whole file.
int read_exif_orientation(std::span<const std::uint8_t> head);
int read_exif_orientation(std::string_view head);

// ---- XMP ----

struct XmpFields {
  std::optional<std::int64_t> rating;  // xmp:Rating clamped to 0..5
  std::optional<std::string> label;    // xmp:Label, trimmed, never empty
  bool is_360 = false;                 // an equirectangular panorama
};

// XMP of a JPEG's first XMP APP1 segment; any other file gives the defaults.
XmpFields read_xmp_fields(const std::filesystem::path& p);
XmpFields xmp_fields_from_jpeg(std::string_view file);
XmpFields parse_xmp_packet(std::string_view packet);
// name="value" (exactly this form) and <name>value</name> (no attributes); entities stay as written.
std::optional<std::string> xmp_attribute_value(std::string_view packet, std::string_view name);
std::optional<std::string> xmp_element_value(std::string_view packet, std::string_view name);

// ---- IPTC-IIM ----

// The IPTC field map: a JSON object of text values, "keywords" an array of texts. Keys sort in byte
// order, the order the catalogue stores them in.
using IptcFields = nlohmann::json;

// The twenty keys with their record-2 dataset numbers, in dataset order.
struct IptcKey {
  std::string_view key;
  std::uint8_t dataset;
};
std::span<const IptcKey> iptc_keys();

// The largest resource block one APP13 segment can carry (65535 minus length and signature).
inline constexpr std::size_t kMaxIptcResourceBlock = 65519;

// The IPTC fields of a JPEG file (every Photoshop APP13 segment before the scan); empty when there
// are none or the file is not a JPEG.
IptcFields read_iptc(const std::filesystem::path& p);
IptcFields iptc_fields_from_jpeg(std::string_view file);

// Puts fields into a JPEG file: every old Photoshop APP13 segment goes, a new one is placed after
// the leading APPn segments. "state" is written as Province/State when "province" gives no text.
// The file is replaced by a fully written and flushed temporary file
// beside it (beside the real file when p is a symlink), keeping its permission bits; a failure
// leaves it untouched. Errors: "read {}: {}", "not a JPEG: {}", "IPTC block too large: ...",
// "write tmp {}: {}", "rename tmp {}: {}".
Status write_iptc(const std::filesystem::path& p, const IptcFields& fields);

// The writer's pid when `name` is a write-back temporary of write_iptc ("IMG_1.JPG.{pid}-{n}.tvtmp").
std::optional<pid_t> write_back_temp_writer(std::string_view name);

// The new file's bytes for write_iptc; where is the path named in the errors.
Result<std::string> jpeg_with_iptc(std::string_view file, const IptcFields& fields, std::string_view where);
// The APP13 segment (marker included) that carries fields.
Result<std::string> build_iptc_segment(const IptcFields& fields);

// Appends one dataset; data longer than 32767 bytes is cut there (callers cut at a character).
void push_iim_dataset(std::string& iim, std::uint8_t record, std::uint8_t dataset, std::string_view data);
// Adds the fields of the image resources in one APP13 payload (after the signature).
void parse_iim_resources(std::string_view payload, IptcFields& fields);
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace ardeno::metadata
