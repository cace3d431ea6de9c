#include <malloc.h>
#include <sys/stat.h>

#include <system_error>

#include "catalogue/catalogue.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "scanner/intake_int.hpp"
#include "scanner/scanner.hpp"
#include "scanner/state_int.hpp"

namespace ardeno::scanner {

namespace fs = std::filesystem;

void pending_thumb_job(const fs::path& root, const PendingThumb& row, OriginalsBudget& budget) {
  const fs::path src = catalogue::join_original(root.native(), row.relative_path);
  auto thumb = detail::thumb_path(row.sha256);
  if (!thumb) return;
  std::error_code ec;
  if (fs::exists(*thumb, ec)) return;
  // The outside tools open the original in blocking mode and would wait forever on a FIFO left
  // where a photo used to be, so only regular files go to the makers.
  if (!is_regular_file_at(src)) return;
  if (row.is_video) {
    if (detail::ffmpeg_found()) (void)detail::video_thumbnail(src, *thumb);
  } else if (detail::is_raw_file(src)) {
    if (detail::exiftool_available()) (void)detail::raw_thumbnail(src, *thumb);
  } else {
    (void)budgeted_image_thumbnail(budget, src, *thumb);
  }
}

Result<bool> rebuild_thumbnail(std::int64_t photo_id) {
  std::string root, rel, sha;
  {
    db::Guard g = db::conn().lock();
    auto s = g->row_by_id(
        "SELECT s.root_path, COALESCE(p.relative_path_bytes, p.relative_path), p.sha256 FROM photos p "
        "JOIN sources s ON s.id = p.source_id WHERE p.id = ?1",
        photo_id);
    if (!s) return fail(s.error());
    root = s->text(0);
    rel = s->bytes(1);
    sha = s->text(2);
  }
  const fs::path src = catalogue::join_original(root, rel);
  struct stat sb {};
  if (::stat(src.c_str(), &sb) != 0) return fail("original offline: " + path_text(src));

  const bool zero = is_zero_filled(src);
  {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("UPDATE photos SET corrupt = ?1 WHERE id = ?2");
    if (!s) return fail(s.error());
    s->bind(1, zero).bind(2, photo_id);
    if (auto r = s->run(); !r) return fail(r.error());
    if (zero) {
      auto t = g->prepare("UPDATE photos SET thumb_ready = 0 WHERE id = ?1");
      if (!t) return fail(t.error());
      t->bind(1, photo_id);
      if (auto r = t->run(); !r) return fail(r.error());
      return false;
    }
  }

  auto thumb = detail::thumb_path(sha);
  if (!thumb) return fail(thumb.error());
  // The old thumbnail stays until the new one is renamed over it: a rebuild that fails or is killed
  // leaves a thumbnail of the same content, never none.
  std::error_code ec;
  fs::create_directories(thumb->parent_path(), ec);
  if (ec) return fail(os_error_text(ec));

  bool made = false;
  if (!is_regular_file_at(src)) {
    // not made: nothing a maker could read (a FIFO would hang the tools)
  } else if (detail::is_video_file(src)) {
    made = detail::ffmpeg_found() && detail::video_thumbnail(src, *thumb).has_value();
  } else if (detail::is_raw_file(src)) {
    made = detail::exiftool_available() && detail::raw_thumbnail(src, *thumb).has_value();
  } else {
    made = detail::image_thumbnail_file(src, *thumb).has_value();
  }

  db::Guard g = db::conn().lock();
  auto s = g->prepare("UPDATE photos SET thumb_ready = ?1 WHERE id = ?2");
  if (!s) return fail(s.error());
  s->bind(1, made || is_regular_file_at(*thumb)).bind(2, photo_id);
  if (auto r = s->run(); !r) return fail(r.error());
  return made;
}

std::uint64_t rebuild_thumbs_task(const std::vector<std::int64_t>& photo_ids) {
  detail::bound_allocator();
  std::uint64_t made = 0;
  for (const std::int64_t id : photo_ids) {
    auto r = rebuild_thumbnail(id);
    if (r && *r) ++made;
  }
  // What the decoders freed goes back to the system now, as at the end of a scan.
  malloc_trim(0);
  return made;
}

}  // namespace ardeno::scanner
