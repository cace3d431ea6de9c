// The catalogue's captions: a photo's IPTC fields saved into the catalogue and its original, the
// named IPTC templates, and caption templates rendered and applied over many photos. The original
// and the catalogue's `iptc_json` are kept in step: a file is written first, and the catalogue
// changes only when that write succeeded (or when there is no file to write).
#pragma once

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
#include "metadata/metadata.hpp"

namespace ardeno::photos {
struct Photo;
}

namespace ardeno::captions {

// The command's answer: one JSON object, keys in this order, every key present and none null.
struct CaptionApplyResult {
  std::uint64_t written = 0;
  std::uint64_t indexed_only = 0;
  std::uint64_t failed = 0;
};

ojson to_json(const CaptionApplyResult& r);

using metadata::IptcFields;

// Command `save_iptc`: iptc_json must be a JSON object. A JPEG original that is there gets the
// fields through metadata::write_iptc; then the text, exactly as given, becomes the photo's `iptc_json`.
// Errors: "invalid JSON: {}", "iptc_json must be an object", "Query returned no rows" (also when
// the row went while the file was written), "JPEG write-back failed: {}" (catalogue unchanged), or
// the database's text.
Status save_iptc(std::int64_t photo_id, std::string_view iptc_json);
// The text as the photo's `iptc_json`. A row that is not there (removed meanwhile, or an update
// another program's trigger skipped) fails with "Query returned no rows": nothing was stored.
Status store_iptc_json(std::int64_t photo_id, std::string_view iptc_json);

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

// What a writer did to the file: put the fields in (the file was replaced), or left its bytes as
// they were.
enum class FileWrite { changed, unchanged };

// IPTC (and a few XMP fields) into a file that is not a JPEG, through ExifTool, rewriting it in
// place. "province", else "state", gives Province/State. `changed` only when ExifTool reports the
// file updated: it leaves kinds it cannot put IPTC into (WebP, HEIF, PDF) unchanged and still
// succeeds, and a call with nothing to write does not start it. A link is followed to the real
// file, which is rewritten in its place. Errors: "exiftool unavailable",
// the system's text when it cannot start, "exiftool write failed: {}" with its standard error.
Result<FileWrite> exiftool_write_iptc(const std::filesystem::path& p, const IptcFields& fields);
// Whether ExifTool's report of a one-file write says the file was updated.
bool exiftool_reports_updated(std::string_view report);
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
// A photo counts as written when its file changed, as indexed_only when only its row took the
// fields, and as failed when neither did.
CaptionApplyResult caption_apply_task(std::span<const std::int64_t> photo_ids, const IptcFields& tmpl, bool overwrite);

inline constexpr std::string_view kTemplateNotObject = "template must be an object";

}  // namespace ardeno::captions
