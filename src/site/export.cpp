#include <algorithm>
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

// What a picture larger than the display box must still cover once decoded: the box's fit, in the
// stored orientation. A JPEG is decoded at the smallest DCT scale that still covers it, so the
// triangle filter only ever shrinks, from fewer pixels.
Size covering_for(Size header, int orientation) {
  const Size upright = media::oriented_size(header, orientation);
  return std::max(upright.width, upright.height) > kDisplayBox
             ? media::oriented_size(media::fit_within(upright, kDisplayBox), orientation)
             : header;
}

// Decodes bytes of one format into upright pixels.
Result<SiteSource> decode_upright(const std::string& bytes, ImageFormat format, int orientation) {
  auto header = media::read_image_size(as_bytes(bytes), format);
  if (!header) return fail(header.error());
  if (auto ok = within_cap(*header); !ok) return fail(ok.error());
  const Size upright = media::oriented_size(*header, orientation);
  auto decoded = media::decode_image_covering(as_bytes(bytes), format, covering_for(*header, orientation));
  if (!decoded) return fail(decoded.error());
  SiteSource out;
  out.size = upright;
  out.upright = media::apply_orientation(std::move(decoded->pixels), orientation);
  return out;
}

Result<std::string> read_whole(const fs::path& p) { return read_file(p, media::kDecodeLimit); }

// The display copy of an upright picture larger than the display box; one that fits is its own.
std::uint64_t display_bytes(Size upright) {
  if (std::max(upright.width, upright.height) <= kDisplayBox) return 0;
  const Size display = media::fit_within(upright, kDisplayBox);
  return std::uint64_t(display.width) * display.height * 3;
}

// What exporting a picture holds at its peak beside its encoded bytes: the decoded picture (at the
// scale that covers the display box) with what its decoder keeps (a progressive JPEG's coefficients
// of the whole picture, a WebP's buffers), a second copy when the orientation turns it, and the
// display copy.
std::uint64_t picture_charge(Size header, ImageFormat format, int orientation, std::uint64_t decoder_bytes) {
  if (!within_cap(header)) return 0;  // refused before anything is decoded
  const Size decoded = media::covering_decode_size(header, format, covering_for(header, orientation));
  const std::uint64_t picture = std::uint64_t(decoded.width) * decoded.height * 3;
  const bool turned = orientation >= 2 && orientation <= 8;
  return picture * (turned ? 2 : 1) + decoder_bytes + display_bytes(media::oriented_size(decoded, orientation));
}

// What a WebP's decode keeps beside its picture, from its first bytes; nothing for a PNG.
std::uint64_t decoder_bytes_beside(std::span<const unsigned char> head, ImageFormat format, Size header) {
  const std::uint64_t whole = media::whole_decode_bytes(head, format);
  const std::uint64_t picture = std::uint64_t(header.width) * header.height * 3;
  return whole > picture ? whole - picture : 0;
}

// The same for a PNG or WebP file by its extension, with the file's own bytes, judged from its
// header before it is read whole. A header that cannot be read charges the file alone: its decode
// fails at once.
std::uint64_t file_charge(const fs::path& path, ImageFormat format) {
  auto fd = open_regular(path);
  if (!fd) return 0;
  auto file = size_within(*fd, media::kDecodeLimit);
  if (!file) return 0;
  std::string head(media::kDecodeHeadBytes, '\0');
  head.resize(read_up_to(*fd, head.data(), head.size()).value_or(0));
  const int orientation = metadata::read_exif_orientation(std::string_view(head));
  auto header = media::read_image_size(as_bytes(head), format);
  if (!header) return *file;
  return *file + picture_charge(*header, format, orientation, decoder_bytes_beside(as_bytes(head), format, *header));
}

// The same for a whole picture already in memory (a RAW file's preview, the catalogue's thumbnail).
std::uint64_t bytes_charge(const std::string& bytes, ImageFormat format, int orientation) {
  if (format == ImageFormat::Jpeg) {
    auto header = media::read_jpeg_header(as_bytes(bytes));
    if (!header) return bytes.size();
    return bytes.size() + picture_charge(header->size, format, orientation, header->whole_picture_bytes);
  }
  auto header = media::read_image_size(as_bytes(bytes), format);
  if (!header) return bytes.size();
  return bytes.size() + picture_charge(*header, format, orientation, decoder_bytes_beside(as_bytes(bytes), format, *header));
}

// A JPEG file is read a block at a time as it is decoded, as the scan reads it, so the build never
// holds a whole original. When its rows come out upright (orientation 1, or 2, which mirrors each
// row) and the picture is larger than the display box, they go straight into the display copy's
// resampler, so the decoded picture is never held either: such a photo holds its display copy and
// what its decoder keeps (a progressive file's coefficients of the whole picture). Any other is
// held whole and turned upright. Each is charged once its header is read, before its pixels.
Result<SiteSource> decode_jpeg_file(const fs::path& path, MemoryBudget* budget, MemoryBudget::Lease& lease) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  // A file too large to read for the other formats falls back as they do.
  if (auto size = size_within(*fd, media::kDecodeLimit); !size) return fail(size.error());
  const int orientation = metadata::read_exif_orientation(metadata::read_metadata_head(path));
  const bool rows_upright = orientation <= 2;
  bool streamed = false;
  std::optional<media::FilterRowSampler> display;
  Image picture;
  std::vector<unsigned char> mirrored;
  auto declared = media::decode_jpeg_file_rows(
      *fd,
      [&](const media::JpegHeader& header) -> Result<Size> {
        if (auto ok = within_cap(header.size); !ok) return fail(ok.error());
        const Size covering = covering_for(header.size, orientation);
        const Size decoded = media::covering_decode_size(header.size, ImageFormat::Jpeg, covering);
        streamed = rows_upright && std::max(decoded.width, decoded.height) > kDisplayBox;
        if (budget)
          lease = budget->take(streamed ? header.whole_picture_bytes + display_bytes(decoded)
                                        : picture_charge(header.size, ImageFormat::Jpeg, orientation,
                                                         header.whole_picture_bytes));
        return covering;
      },
      [&](Size decoded) {
        if (streamed && std::max(decoded.width, decoded.height) > kDisplayBox) {
          display.emplace(decoded, media::fit_within(decoded, kDisplayBox), media::ResampleFilter::Triangle);
          if (orientation == 2) mirrored.resize(std::size_t(decoded.width) * 3);
          return;
        }
        picture.width = decoded.width;
        picture.height = decoded.height;
        picture.rgb.resize(std::size_t(decoded.width) * decoded.height * 3);
      },
      [&](const media::PixelRun& run) {
        if (!display) {
          media::place(picture, run);
        } else if (orientation != 2) {
          display->push(run.rgb);
        } else {
          for (std::uint32_t x = 0; x < run.count; ++x)
            std::copy_n(run.rgb + std::size_t(x) * 3, 3, mirrored.data() + std::size_t(run.count - 1 - x) * 3);
          display->push(mirrored.data());
        }
      });
  if (!declared) return fail(declared.error());
  SiteSource out;
  out.size = media::oriented_size(*declared, orientation);
  out.upright = display ? display->take() : media::apply_orientation(std::move(picture), orientation);
  return out;
}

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

Result<SiteSource> decode_site_source(const SiteExportItem& item, MemoryBudget* budget) {
  MemoryBudget::Lease lease;
  const auto charged = [&](Result<SiteSource> src) {
    if (src) src->lease = std::move(lease);
    return src;
  };
  // Too many pixels is the photo's own failure, not a reason to show its thumbnail instead.
  const auto settled = [](const Result<SiteSource>& src) { return src || src.error().starts_with("image too large"); };
  // The file itself, by its extension.
  if (auto format = media::format_from_extension(item.path)) {
    if (*format == ImageFormat::Jpeg) {
      if (auto src = decode_jpeg_file(item.path, budget, lease); settled(src)) return charged(std::move(src));
    } else {
      if (budget) lease = budget->take(file_charge(item.path, *format));
      if (auto bytes = read_whole(item.path)) {
        const int orientation = metadata::read_exif_orientation(std::string_view(*bytes));
        if (auto src = decode_upright(*bytes, *format, orientation); settled(src)) return charged(std::move(src));
      }
    }
  } else if (media::is_raw_file(item.path)) {
    // A RAW file's embedded preview; its orientation is the RAW file's.
    if (auto preview = media::raw_preview_bytes(item.path)) {
      if (auto format = media::format_from_content(as_bytes(*preview))) {
        const int orientation = metadata::read_exif_orientation(metadata::read_metadata_head(item.path));
        if (budget) lease = budget->take(bytes_charge(*preview, *format, orientation));
        if (auto src = decode_upright(*preview, *format, orientation)) return charged(std::move(src));
      }
    }
  }
  lease = {};
  // The catalogue's thumbnail, already upright.
  auto thumb = media::thumb_path(item.sha256);
  if (!thumb) return fail(thumb.error());
  if (auto bytes = read_whole(*thumb)) {
    if (budget) lease = budget->take(bytes_charge(*bytes, ImageFormat::Jpeg, 1));
    if (auto src = decode_upright(*bytes, ImageFormat::Jpeg, 1)) return charged(std::move(src));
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
    auto src = decode_site_source(item, &counter.budget);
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
  media::bound_allocator();
  static tbb::task_arena arena;  // the process-wide data-parallel pool, every core
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) results[i] = export_site_photo(items[i], staging, slug, counter);
    });
  });
  return results;
}

}  // namespace ardeno::site
