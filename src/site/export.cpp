#include <cstdio>
#include <system_error>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "media/kinds.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "site/export_int.hpp"

namespace ardeno::site {

namespace fs = std::filesystem;
using media::Image;
using media::ImageFormat;
using media::Size;

nlohmann::json to_json(const SitePhoto& p) {
  return {{"src", p.src},     {"thumb", p.thumb},   {"caption", p.caption},
          {"width", p.width}, {"height", p.height}, {"is360", p.is360}};
}

namespace {

std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The pixel cap is checked on the header, before any memory is taken for the pixels.
Status within_cap(Size s) {
  if (std::uint64_t(s.width) * s.height > kMaxExportPixels)
    return fail(format_text("image too large ({}x{} pixels, limit 150 megapixels)",
                            {std::to_string(s.width), std::to_string(s.height)}));
  return {};
}

// Decodes bytes of one format into upright pixels. A JPEG larger than the display box is decoded at
// the smallest DCT scale that still covers the box, so the triangle filter only ever shrinks, from
// fewer pixels.
Result<SiteSource> decode_upright(const std::string& bytes, ImageFormat format, int orientation) {
  auto header = media::read_image_size(as_bytes(bytes), format);
  if (!header) return fail(header.error());
  if (auto ok = within_cap(*header); !ok) return fail(ok.error());
  const Size upright = media::oriented_size(*header, orientation);
  // Larger than the display box: decoded at the smallest DCT scale that still covers the box.
  const Size covering = std::max(upright.width, upright.height) > kDisplayBox
                            ? media::oriented_size(media::fit_within(upright, kDisplayBox), orientation)
                            : *header;
  auto decoded = media::decode_image_covering(as_bytes(bytes), format, covering);
  if (!decoded) return fail(decoded.error());
  SiteSource out;
  out.size = upright;
  out.upright = media::apply_orientation(std::move(decoded->pixels), orientation);
  return out;
}

Result<std::string> read_whole(const fs::path& p) { return read_file(p, media::kDecodeLimit); }

}  // namespace

void ExportCounter::note_write_failure(std::string text) {
  std::lock_guard lock(mutex_);
  if (write_failure_.empty()) write_failure_ = std::move(text);
}

std::string ExportCounter::write_failure() {
  std::lock_guard lock(mutex_);
  return write_failure_;
}

std::string caption_of(const std::optional<std::string>& iptc_json) {
  if (!iptc_json) return {};
  const auto j = parse_json_bounded(*iptc_json);
  if (!j || !j->is_object()) return {};
  const auto it = j->find("caption");
  if (it == j->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string export_name(std::string_view sha256) { return std::string(sha256.substr(0, 20)) + ".jpg"; }

Result<ExportedJpegs> render_site_images(const Image& upright) {
  const Size full{upright.width, upright.height};
  Image display_scaled;
  const Image* display = &upright;
  if (std::max(full.width, full.height) > kDisplayBox) {
    const Size d = media::fit_within(full, kDisplayBox);
    display_scaled = media::filter_resample(upright, d.width, d.height, media::ResampleFilter::Triangle);
    display = &display_scaled;
  }
  const Size t = media::fit_within({display->width, display->height}, kSiteThumbBox);
  const Image thumb = media::filter_resample(*display, t.width, t.height, media::ResampleFilter::Triangle);
  auto display_jpeg = media::encode_jpeg(*display, kDisplayQuality);
  if (!display_jpeg) return fail(display_jpeg.error());
  auto thumb_jpeg = media::encode_jpeg(thumb, kSiteThumbQuality);
  if (!thumb_jpeg) return fail(thumb_jpeg.error());
  return ExportedJpegs{std::move(*display_jpeg), std::move(*thumb_jpeg)};
}

Result<SiteSource> decode_site_source(const SiteExportItem& item) {
  // The file itself, by its extension.
  if (auto format = media::format_from_extension(item.path)) {
    auto bytes = read_whole(item.path);
    if (bytes) {
      const int orientation = metadata::read_exif_orientation(std::string_view(*bytes));
      auto src = decode_upright(*bytes, *format, orientation);
      // Too many pixels is this photo's own failure, not a reason to show its thumbnail instead.
      if (src || src.error().starts_with("image too large")) return src;
    }
  } else if (media::is_raw_file(item.path)) {
    // A RAW file's embedded preview; its orientation is the RAW file's.
    if (auto preview = media::raw_preview_bytes(item.path)) {
      if (auto format = media::format_from_content(as_bytes(*preview))) {
        const int orientation = metadata::read_exif_orientation(metadata::read_metadata_head(item.path));
        if (auto src = decode_upright(*preview, *format, orientation)) return src;
      }
    }
  }
  // The catalogue's thumbnail, already upright.
  auto thumb = media::thumb_path(item.sha256);
  if (!thumb) return fail(thumb.error());
  if (auto bytes = read_whole(*thumb)) {
    if (auto src = decode_upright(*bytes, ImageFormat::Jpeg, 1)) return src;
  }
  return fail("no decodable image for " + item.path.string());
}

std::optional<SitePhoto> export_site_photo(const SiteExportItem& item, const fs::path& staging, std::string_view slug,
                                           ExportCounter& counter) {
  const std::string name = export_name(item.sha256);
  SitePhoto photo;
  photo.src = "images/" + std::string(slug) + "/" + name;
  photo.thumb = "thumbs/" + std::string(slug) + "/" + name;
  photo.caption = item.caption;
  photo.is360 = item.is_360;
  const fs::path display_path = staging / photo.src;
  const fs::path thumb_path = staging / photo.thumb;

  // The text of a folder or file that could not be written, apart from the photo's other failures.
  std::string write_error;
  const auto written = [&](const fs::path& path, Status ok) -> Status {
    if (!ok) write_error = format_text("write {}: {}", {path_text(path), ok.error()});
    return ok;
  };
  const auto attempt = [&]() -> Status {
    if (is_regular_file_at(display_path) && is_regular_file_at(thumb_path)) {
      // Reused: only the header of the display copy is read.
      Size size = kUnreadableSize;
      if (auto fd = open_regular(display_path)) {
        std::string head(64 * 1024, '\0');
        if (auto n = read_up_to(*fd, head.data(), head.size())) {
          head.resize(*n);
          if (auto s = media::read_image_size(as_bytes(head), ImageFormat::Jpeg)) size = *s;
        }
      }
      photo.width = size.width;
      photo.height = size.height;
      return {};
    }
    for (const fs::path& folder : {display_path.parent_path(), thumb_path.parent_path()}) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return written(folder, fail(os_error_text(ec)));
    }
    auto src = decode_site_source(item);
    if (!src) return fail(src.error());
    photo.width = src->size.width;
    photo.height = src->size.height;
    auto jpegs = render_site_images(src->upright);
    if (!jpegs) return fail(jpegs.error());
    if (auto ok = written(display_path, replace_file(display_path, jpegs->display)); !ok) return ok;
    return written(thumb_path, replace_file(thumb_path, jpegs->thumb));
  };

  if (auto ok = attempt(); !ok) {
    std::fprintf(stderr, "export failed %s: %s\n", item.path.c_str(), ok.error().c_str());
    if (!write_error.empty()) counter.note_write_failure(std::move(write_error));
    return std::nullopt;
  }
  const std::uint64_t n = counter.done.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 25 == 0 && counter.progress) counter.progress("Exported " + std::to_string(n) + " images...");
  return photo;
}

std::vector<std::optional<SitePhoto>> export_gallery(const std::vector<SiteExportItem>& items, const fs::path& staging,
                                                     std::string_view slug, ExportCounter& counter) {
  std::vector<std::optional<SitePhoto>> results(items.size());
  static tbb::task_arena arena;  // the process-wide data-parallel pool, every core
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) results[i] = export_site_photo(items[i], staging, slug, counter);
    });
  });
  return results;
}

}  // namespace ardeno::site
