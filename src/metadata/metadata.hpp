// Embedded metadata of photo files: EXIF (size, capture time, position, orientation), XMP (rating,
// colour label, panorama flag) and the IPTC-IIM block of JPEG files, read and written.
//
// Every parser is a pure function over bytes, bounds-checked, with a fuzz target; the functions
// taking a path only read the file (regular files only) and hand its bytes on. Readers never fail:
// anything they cannot use gives absent values.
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

#include "common/records.hpp"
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

// ---- IPTC saving, templates and caption templates ----
//
// The catalogue's `iptc_json` and the original file are kept in step: a file is written first, and
// the catalogue changes only when that write succeeded (or when there is no file to write).

namespace ardeno::photos {
struct Photo;
}

namespace ardeno::metadata {

// Command `save_iptc`: iptc_json must be a JSON object. A JPEG original that is there gets the
// fields through write_iptc; then the text, exactly as given, becomes the photo's `iptc_json`.
// Errors: "invalid JSON: {}", "iptc_json must be an object", "Query returned no rows",
// "JPEG write-back failed: {}" (catalogue unchanged), or the database's text.
Status save_iptc(std::int64_t photo_id, std::string_view iptc_json);

// One saved template as the page receives it.
struct IptcTemplate {
  std::int64_t id = 0;
  std::string name;
  std::string fields_json;  // the saved text, unparsed
  std::string updated_at;
};
// {id, name, fields_json, updated_at} in this order.
nlohmann::ordered_json to_json(const IptcTemplate& t);

// Commands `list_iptc_templates` (by name, ignoring case), `save_iptc_template` (insert, or replace
// the text of the template with exactly that trimmed name) and `delete_iptc_template` (an unknown
// id is no error).
Result<std::vector<IptcTemplate>> list_iptc_templates();
Status save_iptc_template(std::string_view name, std::string_view fields_json);
Status delete_iptc_template(std::int64_t id);

inline constexpr std::string_view kTemplateNameRequired = "Template name required";

// IPTC (and a few XMP fields) into a file that is not a JPEG, through ExifTool, rewriting it in
// place. "province", else "state", gives Province/State. Errors: "exiftool unavailable", the
// system's text when it cannot start, "exiftool write failed: {}" with its standard error.
Status exiftool_write_iptc(const std::filesystem::path& p, const IptcFields& fields);
// ExifTool's arguments for those fields, the path last; none when no field has a text to write.
std::optional<std::vector<std::string>> exiftool_iptc_args(const std::filesystem::path& p, const IptcFields& fields);

// ---- caption templates ----

// Placeholder name and value, applied in list order.
using CaptionVars = std::vector<std::pair<std::string, std::string>>;

// Replaces each "{name}" of the first list's variables, then of the second's; a placeholder that
// names no variable stays as typed.
std::string substitute_placeholders(std::string_view text, const CaptionVars& first, const CaptionVars& second);

// filename, basename, date, time, year, month, day, seq, width, height and today for one photo.
CaptionVars caption_base_variables(const photos::Photo& photo, std::uint64_t seq, std::string_view today);

// The template rendered for one photo: texts (and the texts inside arrays) with placeholders filled
// from the base variables, then from the template's own text fields; a text left blank and an empty
// array are dropped, other values are kept. `today` is the local date as "%Y-%m-%d".
IptcFields render_caption_template(const photos::Photo& photo, const IptcFields& tmpl, std::uint64_t seq);
IptcFields render_caption_template(const photos::Photo& photo, const IptcFields& tmpl, std::uint64_t seq,
                                   std::string_view today);

// Puts rendered fields into stored ones: every key with overwrite, else only keys stored lacks.
void merge_caption_fields(IptcFields& stored, const IptcFields& rendered, bool overwrite);

// Command `caption_preview`: the template rendered for the photo as the first of a run.
Result<IptcFields> caption_preview(std::int64_t photo_id, std::string_view template_json);
// Command `caption_apply`: the template is checked, then applied photo by photo in list order.
Result<CaptionApplyResult> caption_apply(std::span<const std::int64_t> photo_ids, std::string_view template_json,
                                         bool overwrite);
// The work of `caption_apply`: renders, merges, writes the file when it can and stores the fields.
CaptionApplyResult caption_apply_task(std::span<const std::int64_t> photo_ids, const IptcFields& tmpl, bool overwrite);

inline constexpr std::string_view kTemplateNotObject = "template must be an object";

}  // namespace ardeno::metadata
