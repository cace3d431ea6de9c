// Thumbnail files: their place, their rendering from image files, and the page's commands that
// read or store them.
#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "media/media_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::media {

namespace fs = std::filesystem;

bool is_content_hash(std::string_view sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<fs::path> thumb_path(std::string_view sha256) {
  if (!is_content_hash(sha256)) return fail("invalid sha256: expected 64 lower-case hex digits");
  auto dir = db::catalogue_dir();
  if (!dir) return fail(dir.error());
  return thumb_path_in(*dir, sha256);
}

Result<fs::path> thumb_path_in(const fs::path& catalogue, std::string_view sha256) {
  if (!is_content_hash(sha256)) return fail("invalid sha256: expected 64 lower-case hex digits");
  return catalogue / "thumbs" / std::string(sha256.substr(0, 2)) / (std::string(sha256) + ".jpg");
}

fs::path thumb_temp_dir(const fs::path& target) {
  const fs::path shard = target.parent_path();
  const fs::path thumbs = shard.parent_path();
  if (shard.empty() || thumbs.filename() != "thumbs") return shard;
  return thumbs.parent_path() / db::kTempFolderName;
}

Status write_thumb_file(const fs::path& target, std::string_view bytes) {
  ReplaceOptions opts;
  // Not flushed to disk: a thumbnail lost in a crash is simply made again, and a scan writes
  // thousands of them. The rename alone keeps readers from ever seeing a partial file.
  opts.durable = false;
  opts.temp_dir = thumb_temp_dir(target);
  return replace_file(target, bytes, opts);
}

namespace {

// Renders one image's bytes, the decoder chosen by the source's name; the orientation comes from
// the image's own EXIF.
std::expected<Rendered, RenderError> render_bytes(const fs::path& source, std::string_view bytes) {
  const auto format = format_from_extension(source);
  if (!format) return std::unexpected(RenderError{true, std::string(kUnsupportedFormat)});
  const std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return render_thumbnail(span, *format, metadata::read_exif_orientation(span), kThumbBox, kThumbQuality);
}

// The read buffer a thread keeps between files: a typical PNG or WebP of a few megapixels.
constexpr std::size_t kKeptReadBuffer = std::size_t(8) << 20;

// Reads and renders one image file.
std::expected<Rendered, RenderError> render_file(const fs::path& source) {
  const auto format = format_from_extension(source);
  if (!format) return std::unexpected(RenderError{true, std::string(kUnsupportedFormat)});
  if (*format == ImageFormat::Jpeg) {
    // Streamed through the decoder: camera originals of 10 to 30 MB are never held whole.
    auto fd = open_regular(source);
    if (!fd) return std::unexpected(RenderError{true, fd.error()});
    if (auto sized = size_within(*fd, kDecodeLimit); !sized) return std::unexpected(RenderError{true, sized.error()});
    const int orientation = metadata::read_exif_orientation(metadata::read_metadata_head(source));
    return render_jpeg_thumbnail(*fd, orientation, kThumbBox, kThumbQuality);
  }
  // One read buffer per thread, for the same reason as the decode buffer; a large one is given
  // back, so a thread that rendered one big PNG does not hold its size from then on.
  thread_local std::string bytes;
  if (auto r = read_file_into(source, bytes, kDecodeLimit); !r) return std::unexpected(RenderError{true, r.error()});
  auto rendered = render_bytes(source, bytes);
  if (bytes.capacity() > kKeptReadBuffer) std::string().swap(bytes);
  return rendered;
}

Result<Size> finish_thumbnail(const fs::path& source, std::expected<Rendered, RenderError> rendered,
                              const fs::path& target) {
  if (!rendered) {
    if (rendered.error().decoding) return fail(format_text("decode {}", {path_text(source)}), rendered.error().text);
    return fail(rendered.error().text);
  }
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  if (auto w = write_thumb_file(target, rendered->jpeg); !w) return fail(w.error());
  return rendered->source;
}

}  // namespace

Result<Size> image_thumbnail(const fs::path& source, const fs::path& target) {
  return finish_thumbnail(source, render_file(source), target);
}

Result<Size> image_thumbnail_from_bytes(const fs::path& source, std::string_view bytes, const fs::path& target) {
  return finish_thumbnail(source, render_bytes(source, bytes), target);
}

Status image_thumbnail_file(const fs::path& source, const fs::path& target) {
  auto rendered = render_file(source);
  if (!rendered) return fail(rendered.error().text);
  return write_thumb_file(target, rendered->jpeg);
}

Result<std::string> thumb_data_url(std::string_view sha256) {
  auto path = thumb_path(sha256);
  if (!path) return fail(path.error());
  auto bytes = read_file(*path);
  if (!bytes) return fail("read thumb", bytes.error());
  return detail::jpeg_data_url(*bytes);
}

namespace {

Status store_thumb(const fs::path& path, std::string_view bytes, bool prefix_write_error) {
  // An empty file would count as a ready thumbnail that shows nothing.
  if (bytes.empty()) return fail("empty thumbnail data");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec && prefix_write_error) return fail(os_error_text(ec));
  auto w = write_thumb_file(path, bytes);
  if (!w) return prefix_write_error ? fail("write thumb", w.error()) : fail(w.error());
  return {};
}

}  // namespace

Status save_video_thumb(std::string_view sha256, std::string_view jpeg_b64) {
  std::string_view payload = jpeg_b64;
  while (payload.starts_with(detail::kJpegDataUrlPrefix)) payload.remove_prefix(detail::kJpegDataUrlPrefix.size());
  auto bytes = base64_decode(payload);
  if (!bytes) return fail("bad base64", bytes.error());
  auto path = thumb_path(sha256);
  if (!path) return fail(path.error());
  if (auto s = store_thumb(*path, *bytes, true); !s) return s;
  db::Guard g = db::conn().lock();
  auto st = g->prepare("UPDATE photos SET thumb_ready = 1 WHERE sha256 = ?1");
  if (!st) return fail(st.error());
  st->bind(1, sha256);
  return st->run();
}

Status save_rendered_thumb(std::int64_t photo_id, std::string_view data_url) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return fail("not a data URL");
  std::string_view payload = data_url.substr(comma + 1);
  if (const auto next = payload.find(','); next != std::string_view::npos) payload = payload.substr(0, next);
  auto bytes = base64_decode(payload);
  if (!bytes) return fail(bytes.error());
  std::string sha256;
  {
    db::Guard g = db::conn().lock();
    auto st = g->row_by_id("SELECT sha256 FROM photos WHERE id = ?1", photo_id);
    if (!st) return fail(st.error());
    sha256 = st->text(0);
  }
  auto path = thumb_path(sha256);
  if (!path) return fail(path.error());
  if (auto s = store_thumb(*path, *bytes, false); !s) return s;
  db::Guard g = db::conn().lock();
  auto marked = db::mark_thumb_ready(*g, photo_id);
  if (!marked) return fail(marked.error());
  return {};
}

}  // namespace ardeno::media
