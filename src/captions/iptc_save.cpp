// Saving a photo's IPTC fields (catalogue and JPEG original), the named templates, and the ExifTool
// writer for originals that are not JPEG files.
#include "catalogue/catalogue.hpp"
#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "captions/captions.hpp"
#include "metadata/metadata.hpp"
#include "photos/photos.hpp"

namespace ardeno::captions {

namespace fs = std::filesystem;

// ---- save_iptc ----------------------------------------------------------------------------------

Status save_iptc(std::int64_t photo_id, std::string_view iptc_json) {
  auto fields = parse_json_bounded(iptc_json, kMaxJsonDepth, JsonSyntaxWording::LineColumn);
  if (!fields) return fail("invalid JSON", fields.error());
  if (!fields->is_object()) return fail("iptc_json must be an object");

  // original_path answers "no rows" for a missing photo and for one whose source is gone alike.
  auto path = catalogue::original_path(photo_id);
  if (!path) return fail(path.error());
  auto photo = photos::photo_by_id(photo_id);
  if (!photo) return fail(photo.error());

  // A JPEG that is offline (drive unplugged, file moved) is not an error: the catalogue still
  // takes the fields. The lock is free while the file is rewritten.
  if (photo->mime == "image/jpeg" && !photo->is_video && is_regular_file_at(*path)) {
    if (auto w = metadata::write_iptc(*path, *fields); !w) return fail("JPEG write-back failed", w.error());
  }

  return store_iptc_json(photo_id, iptc_json);
}

Status store_iptc_json(std::int64_t photo_id, std::string_view iptc_json) {
  db::Guard g = db::conn().lock();
  auto st = g->prepare("UPDATE photos SET iptc_json = ?1 WHERE id = ?2");
  if (!st) return fail(st.error());
  st->bind(1, iptc_json).bind(2, photo_id);
  if (auto r = st->run(); !r) return fail(r.error());
  if (g->changes() != 1) return fail(std::string(db::kNoRows));
  return {};
}

// ---- templates ----------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const IptcTemplate& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["fields_json"] = t.fields_json;
  j["updated_at"] = t.updated_at;
  return j;
}

Result<std::vector<IptcTemplate>> list_iptc_templates() {
  db::Guard g = db::conn().lock();
  auto st = g->prepare("SELECT id, name, fields_json, updated_at FROM iptc_templates ORDER BY name COLLATE NOCASE");
  if (!st) return fail(st.error());
  std::vector<IptcTemplate> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({st->int64(0), st->text(1), st->text(2), st->text(3)});
  }
  return out;
}

Status save_iptc_template(std::string_view name, std::string_view fields_json) {
  // Any JSON value is kept; the text only has to be JSON.
  auto parsed = parse_json_bounded(fields_json, kMaxJsonDepth, JsonSyntaxWording::LineColumn);
  if (!parsed) return fail("invalid JSON", parsed.error());
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return fail(std::string(kTemplateNameRequired));
  db::Guard g = db::conn().lock();
  auto st = g->prepare(
      "INSERT INTO iptc_templates (name, fields_json)\n"
      "VALUES (?1, ?2)\n"
      "ON CONFLICT(name) DO UPDATE SET fields_json = excluded.fields_json,\n"
      "updated_at = datetime('now')");
  if (!st) return fail(st.error());
  st->bind(1, trimmed).bind(2, fields_json);
  if (auto r = st->run(); !r) return fail(r.error());
  return {};
}

Status delete_iptc_template(std::int64_t id) {
  db::Guard g = db::conn().lock();
  auto st = g->prepare("DELETE FROM iptc_templates WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  if (auto r = st->run(); !r) return fail(r.error());
  return {};
}

// ---- the ExifTool writer ------------------------------------------------------------------------

namespace {

struct ExifToolTag {
  std::string_view key;
  std::string_view tag;
};

// By key, in byte order. "keywords" and Province/State are handled apart.
constexpr ExifToolTag kExifToolTags[] = {
    {"alt_text", "-XMP:AltTextAccessibility"},
    {"byline", "-IPTC:By-line"},
    {"byline_title", "-IPTC:By-lineTitle"},
    {"caption", "-IPTC:Caption-Abstract"},
    {"caption_writer", "-IPTC:Writer-Editor"},
    {"city", "-IPTC:City"},
    {"copyright", "-IPTC:CopyrightNotice"},
    {"country", "-IPTC:Country-PrimaryLocationName"},
    {"credit", "-IPTC:Credit"},
    {"event", "-XMP:Event"},
    {"headline", "-IPTC:Headline"},
    {"instructions", "-IPTC:SpecialInstructions"},
    {"persons_shown", "-XMP:PersonInImage"},
    {"rights_url", "-XMP:WebStatement"},
    {"rights_usage", "-XMP:UsageTerms"},
    {"source", "-IPTC:Source"},
    {"title", "-IPTC:ObjectName"},
    {"trans_ref", "-IPTC:OriginalTransmissionReference"},
};

constexpr std::string_view kKeywordsTag = "-IPTC:Keywords=";
constexpr std::string_view kProvinceTag = "-IPTC:Province-State";

std::optional<std::string_view> tag_of(std::string_view key) {
  for (const auto& t : kExifToolTags)
    if (t.key == key) return t.tag;
  return std::nullopt;
}

std::string assignment(std::string_view tag, const std::string& value) {
  std::string arg;
  arg.reserve(tag.size() + 1 + value.size());
  arg.append(tag).append("=").append(value);
  return arg;
}

}  // namespace

std::optional<std::vector<std::string>> exiftool_iptc_args(const fs::path& p, const IptcFields& fields) {
  std::vector<std::string> args = {"-overwrite_original", "-codedcharacterset=utf8"};
  if (!fields.is_object()) return std::nullopt;
  // Province/State comes from "province" when it holds text, else from "state", as in the JPEG writer.
  const auto province = fields.find("province");
  const bool province_text = province != fields.end() && province->is_string();
  bool wrote_text = false;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& key = it.key();
    const IptcFields& v = it.value();
    if (key == "keywords") {
      // The empty assignment clears the file's keywords; the list then replaces them.
      args.emplace_back(kKeywordsTag);
      if (v.is_array()) {
        for (const auto& e : v) {
          if (!e.is_string()) continue;
          args.push_back(std::string(kKeywordsTag) + e.get_ref<const std::string&>());
          wrote_text = true;
        }
      }
      continue;
    }
    if (!v.is_string()) continue;
    std::optional<std::string_view> tag = tag_of(key);
    if (key == "province" || (key == "state" && !province_text)) tag = kProvinceTag;
    if (!tag) continue;
    args.push_back(assignment(*tag, v.get_ref<const std::string&>()));
    wrote_text = true;
  }
  if (!wrote_text) return std::nullopt;
  // The path as its own bytes, so any file name reaches its file; never read as an option.
  const std::string& native = p.native();
  args.push_back(!native.empty() && native.front() == '-' ? "./" + native : native);
  return args;
}

bool exiftool_reports_updated(std::string_view report) {
  while (!report.empty()) {
    const std::size_t nl = report.find('\n');
    const std::string_view line = report.substr(0, nl);
    if (trim_unicode(line) == "1 image files updated") return true;
    if (nl == std::string_view::npos) break;
    report.remove_prefix(nl + 1);
  }
  return false;
}

Result<FileWrite> exiftool_write_iptc(const fs::path& p, const IptcFields& fields) {
  if (!media::exiftool_available()) return fail("exiftool unavailable");
  // ExifTool renames its new file over the name it is given: a link would become a file of its own
  // and the real file would keep its old fields. The JPEG writer writes beside the real file too.
  fs::path target = p;
  std::error_code ec;
  if (fs::is_symlink(p, ec)) {
    auto real = fs::canonical(p, ec);
    if (!ec) target = std::move(real);
  }
  auto args = exiftool_iptc_args(target, fields);
  if (!args) return FileWrite::unchanged;  // nothing to write: ExifTool is not started
  Command cmd = media::exiftool_command();
  cmd.args = std::move(*args);
  auto run = run_process(cmd);
  if (!run) return fail(run.error());
  if (!run->exited_ok()) return fail("exiftool write failed", utf8_lossy(run->err));
  // A kind it cannot put IPTC into ends well too, with "0 image files updated".
  return exiftool_reports_updated(run->out) ? FileWrite::changed : FileWrite::unchanged;
}

}  // namespace ardeno::captions
