// The ingest copy and the export of originals: copies under free names, never replacing anything.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "captions/captions.hpp"
#include "catalogue/catalogue.hpp"
#include "common/file_copy.hpp"
#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "ingest/ingest.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplateNotFound = "IPTC template not found";

ojson progress(std::string current, std::uint64_t done, std::uint64_t total) {
  ojson p = ojson::object();
  p["current"] = std::move(current);
  p["done"] = done;
  p["total"] = total;
  return p;
}

bool starts_like_jpeg(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8;
}

// Where the writer's walk of a JPEG's segments meets the start of scan, walked as the writer walks
// them; none when the header does not end within `head`.
std::optional<std::size_t> scan_start(std::string_view head) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  std::size_t pos = 2;
  while (head.size() >= pos + 4 && byte(pos) == 0xFF) {
    const unsigned char m = byte(pos + 1);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
      pos += 2;
      continue;
    }
    if (m == 0xDA) return pos;
    const std::size_t len = (std::size_t{byte(pos + 2)} << 8) | byte(pos + 3);
    if (len < 2 || pos + 2 + len > head.size()) return std::nullopt;
    pos += 2 + len;
  }
  return std::nullopt;
}

// Headers larger than this (rare) take the whole-file path.
constexpr std::size_t kHeadLimit = std::size_t(1) << 20;

// One entry of a run: the copy under a free name, with the template stamped into a JPEG on its way.
// Only the header is rewritten in memory: the new header goes first and the image data follows
// in-kernel, so a stamped copy costs about what a plain one does. A copy that cannot carry the
// template is still made, unstamped; `stamp_error` then says why.
struct CopyOutcome {
  Result<fs::path> copy;
  std::optional<std::string> stamp_error;
};

// Every copy is on disk before it counts as ingested: the card it came from may be erased next.
FreshCopyOptions durable_copy() {
  FreshCopyOptions opts;
  opts.durable = true;
  return opts;
}

CopyOutcome copy_entry(const fs::path& src, const fs::path& dest, const std::optional<nlohmann::json>& fields) {
  const fs::path name = src.filename();
  if (!fields) return {copy_to_free_name(src, dest, name, durable_copy()), std::nullopt};

  std::string head;
  if (auto f = open_regular(src)) {
    head.resize(kHeadLimit);
    auto n = read_up_to(*f, head.data(), head.size());
    head.resize(n ? *n : 0);
  }
  const std::string where = path_text(dest / name);
  if (starts_like_jpeg(head)) {
    FreshCopyOptions opts = durable_copy();
    std::string whole;
    if (const auto sos = scan_start(head)) {
      head.resize(*sos + 4);
      opts.rest_from = head.size();
    } else if (auto all = read_file(src)) {
      whole = std::move(*all);
    } else {
      return {copy_to_free_name(src, dest, name, durable_copy()), all.error()};
    }
    auto stamped =
        metadata::jpeg_with_iptc(opts.rest_from ? std::string_view(head) : std::string_view(whole), *fields, where);
    if (!stamped) return {copy_to_free_name(src, dest, name, durable_copy()), stamped.error()};
    opts.content = *stamped;
    return {copy_to_free_name(src, dest, name, opts), std::nullopt};
  }
  CopyOutcome out{copy_to_free_name(src, dest, name, durable_copy()), std::nullopt};
  if (out.copy) {
    // The writer's own refusal, naming the copy it would have stamped.
    auto refused = metadata::jpeg_with_iptc(head.substr(0, 4), *fields, path_text(*out.copy));
    out.stamp_error = refused ? std::string("unreadable JPEG") : refused.error();
  }
  return out;
}

}  // namespace

std::atomic<bool>& cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

Result<std::optional<nlohmann::json>> template_fields(std::optional<std::int64_t> template_id) {
  if (!template_id) return std::optional<nlohmann::json>();
  auto saved = captions::list_iptc_templates();
  if (!saved) return fail(std::string(kTemplateNotFound));
  const auto it = std::find_if(saved->begin(), saved->end(),
                               [&](const captions::IptcTemplate& t) { return t.id == *template_id; });
  if (it == saved->end()) return fail(std::string(kTemplateNotFound));
  // Stored text that is not a JSON object leaves the run without a template.
  auto fields = parse_json_bounded(it->fields_json);
  if (!fields || !fields->is_object()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(*fields));
}

fs::path destination_folder(std::string_view dest_root, std::string_view subfolder) {
  const std::string sub = is_valid_utf8(subfolder) ? std::string(trim_unicode(subfolder)) : std::string(subfolder);
  return fs::path(std::string(dest_root)) / fs::path(sub);
}

Result<IngestResult> ingest_run(const EventEmit& emit, const std::optional<nlohmann::json>& fields,
                                std::string_view dest_root, std::string_view subfolder,
                                const std::vector<std::string>& files) {
  const fs::path dest = destination_folder(dest_root, subfolder);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(format_text("create {}: {}", {path_text(dest), os_error_text(ec)}));
  // An earlier run that was killed mid-copy left its hidden partial copy here.
  (void)remove_stale_copies(dest);

  std::atomic<bool>& cancel = cancel_flag();
  cancel.store(false);
  IngestResult r;
  r.dest = path_text(dest);
  const std::uint64_t total = files.size();
  std::uint64_t done = 0;
  for (const std::string& file : files) {
    if (cancel.load()) {
      r.cancelled = true;
      break;
    }
    const fs::path src(file);
    emit("ingest-progress", progress(path_text(src.filename()), done, total));
    ++done;
    if (!is_regular_file_at(src)) {
      ++r.failed;
      continue;
    }
    CopyOutcome out = copy_entry(src, dest, fields);
    if (!out.copy) {
      std::fprintf(stderr, "ingest copy failed %s: %s\n", path_text(src).c_str(), out.copy.error().c_str());
      ++r.failed;
      continue;
    }
    ++r.copied;
    r.paths.push_back(path_text(*out.copy));
    if (out.stamp_error)
      std::fprintf(stderr, "ingest iptc stamp failed %s: %s\n", path_text(*out.copy).c_str(), out.stamp_error->c_str());
  }
  emit("ingest-progress", progress("", total, total));
  return r;
}

Result<ExportResult> export_photos(std::string_view dest_text, const std::vector<std::int64_t>& photo_ids) {
  const fs::path dest{std::string(dest_text)};
  if (!is_folder_at(dest)) return fail(format_text("Not a folder: {}", {dest_text}));
  // An earlier export that was killed mid-copy left its hidden partial copy here.
  (void)remove_stale_copies(dest);
  ExportResult r;
  for (const std::int64_t id : photo_ids) {
    auto original = catalogue::original_path(id);
    if (!original || !is_regular_file_at(*original)) {
      ++r.failed;
      continue;
    }
    auto copy = copy_to_free_name(*original, dest, original->filename());
    if (!copy) {
      std::fprintf(stderr, "export copy failed %s: %s\n", path_text(*original).c_str(), copy.error().c_str());
      ++r.failed;
      continue;
    }
    ++r.copied;
  }
  return r;
}

ojson to_json(const ExportResult& r) {
  ojson j = ojson::object();
  j["copied"] = r.copied;
  j["failed"] = r.failed;
  return j;
}

ojson to_json(const IngestResult& r) {
  ojson j = ojson::object();
  j["copied"] = r.copied;
  j["failed"] = r.failed;
  j["dest"] = r.dest;
  j["cancelled"] = r.cancelled;
  j["paths"] = ojson::array();
  for (const auto& p : r.paths) j["paths"].push_back(p);
  return j;
}

}  // namespace ardeno::ingest
