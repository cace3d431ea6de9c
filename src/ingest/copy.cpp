// The ingest copy and the export of originals: copies under free names, never replacing anything.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "catalogue/catalogue.hpp"
#include "common/file_copy.hpp"
#include "common/files.hpp"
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

// The first bytes of a file, enough to tell a JPEG; empty when it cannot be read.
std::string head_of(const fs::path& p) {
  std::string head(4, '\0');
  auto f = open_regular(p);
  if (!f) return {};
  auto n = read_up_to(*f, head.data(), head.size());
  head.resize(n ? *n : 0);
  return head;
}

bool starts_like_jpeg(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8;
}

// One entry of a run: the copy under a free name, with the template stamped into a JPEG on its way,
// so a stamped copy costs one read and one write like a plain one. A copy that cannot carry the
// template is still made, unstamped; `stamp_error` then says why.
struct CopyOutcome {
  Result<fs::path> copy;
  std::optional<std::string> stamp_error;
};

CopyOutcome copy_entry(const fs::path& src, const fs::path& dest, const std::optional<nlohmann::json>& fields) {
  const fs::path name = src.filename();
  if (!fields) return {copy_to_free_name(src, dest, name), std::nullopt};

  const std::string head = head_of(src);
  if (starts_like_jpeg(head)) {
    auto whole = read_file(src);
    if (whole) {
      auto stamped = jpeg_with_iptc(*whole, *fields, path_text(dest / name));
      if (stamped) {
        FreshCopyOptions opts;
        opts.content = *stamped;
        return {copy_to_free_name(src, dest, name, opts), std::nullopt};
      }
      return {copy_to_free_name(src, dest, name), stamped.error()};
    }
  }
  CopyOutcome out{copy_to_free_name(src, dest, name), std::nullopt};
  if (out.copy) {
    // The writer's own refusal, naming the copy it would have stamped.
    auto refused = jpeg_with_iptc(head, *fields, path_text(*out.copy));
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
  auto saved = metadata::list_iptc_templates();
  if (!saved) return fail(std::string(kTemplateNotFound));
  const auto it = std::find_if(saved->begin(), saved->end(),
                               [&](const metadata::IptcTemplate& t) { return t.id == *template_id; });
  if (it == saved->end()) return fail(std::string(kTemplateNotFound));
  // Stored text that is not a JSON object leaves the run without a template.
  auto fields = nlohmann::json::parse(it->fields_json, nullptr, false);
  if (fields.is_discarded() || !fields.is_object()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(fields));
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
  ExportResult r;
  for (const std::int64_t id : photo_ids) {
    auto original = original_path(id);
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

}  // namespace ardeno::ingest
