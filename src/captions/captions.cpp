// Caption templates: IPTC fields written with {placeholders}, rendered per photo, previewed, and
// applied to many photos one after another.
#include <cstdio>
#include <ctime>

#include "catalogue/catalogue.hpp"
#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "captions/captions.hpp"
#include "metadata/metadata.hpp"
#include "photos/photos.hpp"

namespace ardeno::captions {

namespace {

// The local date as "%Y-%m-%d".
std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[16] = {};
  if (!::localtime_r(&now, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return {};
  return buf;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Bytes [from, to) of s; empty when s is shorter or a bound falls inside a character.
std::string byte_slice(std::string_view s, std::size_t from, std::size_t to) {
  if (s.size() < to || !is_char_boundary(s, from) || !is_char_boundary(s, to)) return {};
  return std::string(s.substr(from, to - from));
}

// The name without its last extension: ".profile" stays whole, "a.b." loses the final dot.
std::string basename_of(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(filename);
  return std::string(filename.substr(0, dot));
}

std::string seq_text(std::uint64_t seq) {
  std::string s = std::to_string(seq);
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return s;
}

// Catalogue text becomes a JSON string value; bytes that are not UTF-8 must not stop the render.
std::string json_safe(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

// The photo's stored fields when they are a JSON object, else none at all.
IptcFields stored_fields(const std::optional<std::string>& iptc_json) {
  if (!iptc_json) return IptcFields::object();
  auto parsed = parse_json_bounded(*iptc_json);
  if (!parsed || !parsed->is_object()) return IptcFields::object();
  return std::move(*parsed);
}

Result<IptcFields> parse_template(std::string_view template_json) {
  auto tmpl = parse_json_bounded(template_json, kMaxJsonDepth, JsonSyntaxWording::LineColumn);
  if (!tmpl) return fail(tmpl.error());
  if (!tmpl->is_object()) return fail(std::string(kTemplateNotObject));
  return tmpl;
}

}  // namespace

std::string substitute_placeholders(std::string_view text, const CaptionVars& first, const CaptionVars& second) {
  std::string out(text);
  std::string placeholder;
  for (const CaptionVars* vars : {&first, &second}) {
    for (const auto& [name, value] : *vars) {
      placeholder.clear();
      placeholder.push_back('{');
      placeholder.append(name);
      placeholder.push_back('}');
      std::size_t at = out.find(placeholder);
      if (at == std::string::npos) continue;
      // One pass left to right; a value is never searched again for this name.
      std::string next;
      std::size_t from = 0;
      for (; at != std::string::npos; at = out.find(placeholder, from)) {
        next.append(out, from, at - from).append(value);
        from = at + placeholder.size();
      }
      next.append(out, from);
      out = std::move(next);
    }
  }
  return out;
}

CaptionVars caption_base_variables(const photos::Photo& photo, std::uint64_t seq, std::string_view today) {
  const std::string taken = photo.taken_at ? json_safe(*photo.taken_at) : std::string();
  const std::size_t space = taken.find(' ');
  const std::string date = taken.substr(0, space);
  const std::string time = space == std::string::npos ? std::string() : taken.substr(space + 1);
  const std::string filename = json_safe(photo.filename);
  return {
      {"filename", filename},
      {"basename", basename_of(filename)},
      {"date", date},
      {"time", time},
      {"year", byte_slice(date, 0, 4)},
      {"month", byte_slice(date, 5, 7)},
      {"day", byte_slice(date, 8, 10)},
      {"seq", seq_text(seq)},
      {"width", photo.width ? std::to_string(*photo.width) : std::string()},
      {"height", photo.height ? std::to_string(*photo.height) : std::string()},
      {"today", std::string(today)},
  };
}

IptcFields render_caption_template(const photos::Photo& photo, const IptcFields& tmpl, std::uint64_t seq) {
  return render_caption_template(photo, tmpl, seq, local_today());
}

IptcFields render_caption_template(const photos::Photo& photo, const IptcFields& tmpl, std::uint64_t seq,
                                   std::string_view today) {
  IptcFields out = IptcFields::object();
  if (!tmpl.is_object()) return out;
  const CaptionVars base = caption_base_variables(photo, seq, today);
  // The template's own texts are variables too, filled from the base variables only.
  CaptionVars own;
  for (auto it = tmpl.begin(); it != tmpl.end(); ++it)
    if (it->is_string()) own.emplace_back(it.key(), substitute_placeholders(it->get_ref<const std::string&>(), base, {}));

  for (auto it = tmpl.begin(); it != tmpl.end(); ++it) {
    const IptcFields& v = *it;
    if (v.is_string()) {
      std::string text = substitute_placeholders(v.get_ref<const std::string&>(), base, own);
      // Blank means "nothing to say", so a stored value is never replaced by it.
      if (!trim_unicode(text).empty()) out[it.key()] = std::move(text);
    } else if (v.is_array()) {
      if (v.empty()) continue;
      IptcFields list = IptcFields::array();
      for (const auto& e : v)
        list.push_back(e.is_string() ? IptcFields(substitute_placeholders(e.get_ref<const std::string&>(), base, own)) : e);
      out[it.key()] = std::move(list);
    } else {
      out[it.key()] = v;
    }
  }
  return out;
}

void merge_caption_fields(IptcFields& stored, const IptcFields& rendered, bool overwrite) {
  if (!stored.is_object()) stored = IptcFields::object();
  for (auto it = rendered.begin(); it != rendered.end(); ++it) {
    if (overwrite || !stored.contains(it.key())) stored[it.key()] = *it;
  }
}

Result<IptcFields> caption_preview(std::int64_t photo_id, std::string_view template_json) {
  auto tmpl = parse_template(template_json);
  if (!tmpl) return fail(tmpl.error());
  auto photo = photos::photo_by_id(photo_id);
  if (!photo) return fail(photo.error());
  return render_caption_template(*photo, *tmpl, 1);
}

Result<CaptionApplyResult> caption_apply(std::span<const std::int64_t> photo_ids, std::string_view template_json,
                                         bool overwrite) {
  auto tmpl = parse_template(template_json);
  if (!tmpl) return fail(tmpl.error());
  return caption_apply_task(photo_ids, *tmpl, overwrite);
}

CaptionApplyResult caption_apply_task(std::span<const std::int64_t> photo_ids, const IptcFields& tmpl, bool overwrite) {
  CaptionApplyResult result;
  const std::string today = local_today();
  std::uint64_t seq = 0;
  for (const std::int64_t id : photo_ids) {
    ++seq;  // a photo that fails still uses up its number
    auto photo = photos::photo_by_id(id);
    if (!photo) {
      ++result.failed;
      continue;
    }
    IptcFields fields = stored_fields(photo->iptc_json);
    merge_caption_fields(fields, render_caption_template(*photo, tmpl, seq, today), overwrite);
    auto path = catalogue::original_path(id);
    if (!path) {
      ++result.failed;
      continue;
    }

    // Written means the file now holds the fields: our JPEG writer replaces the file whenever it
    // succeeds, while ExifTool succeeds without a change for kinds it cannot put IPTC into. A
    // writer's failure only means the fields stay in the catalogue alone.
    bool written = false;
    if (!photo->is_video && is_regular_file_at(*path)) {
      if (photo->mime == "image/jpeg") {
        written = metadata::write_iptc(*path, fields).has_value();
      } else if (media::exiftool_available()) {
        const auto w = exiftool_write_iptc(*path, fields);
        written = w && *w == FileWrite::changed;
      }
    }

    // Catalogue-only means the catalogue took the fields: a refused update, or a row that another
    // program removed meanwhile, leaves a photo whose file was not written as failed.
    const Status stored =
        store_iptc_json(id, fields.dump(-1, ' ', false, IptcFields::error_handler_t::replace));
    if (!stored)
      std::fprintf(stderr, "caption store failed for photo %lld: %s\n", static_cast<long long>(id), stored.error().c_str());
    ++(written ? result.written : stored ? result.indexed_only : result.failed);
  }
  return result;
}

ojson to_json(const CaptionApplyResult& r) {
  ojson j = ojson::object();
  j["written"] = r.written;
  j["indexed_only"] = r.indexed_only;
  j["failed"] = r.failed;
  return j;
}

}  // namespace ardeno::captions
