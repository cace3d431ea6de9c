#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/files.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "scanner/intake_int.hpp"
#include "scanner/state_int.hpp"

namespace ardeno::scanner {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> utc_text(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::nullopt;
  return std::string(buf);
}

void maybe_report(ScanState& st, std::uint64_t n, std::string_view candidate) {
  if (n % 3 != 0 && n != st.total_candidates) return;
  std::unique_lock lock(st.progress_mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - st.last_progress).count() < 120) return;
  st.last_progress = now;
  ScanProgress p{st.source_id, st.total_candidates, n, st.added.load(), st.duplicates.load(), st.already_in.load(),
                 st.errors.load(), path_text(fs::path(candidate)), "processing"};
  (*st.emit)("scan-progress", to_json(p));
}

// Brings a known row up to date with what its file says now; failures leave the row as it was.
// The row is the one whose bytes match too: names that are not UTF-8 can share their shown text.
void refresh_known(ScanState& st, const fs::path& file, const std::string& rel,
                   const std::optional<std::string>& rel_raw, const std::optional<std::string>& mtime) {
  const auto created = file_created_text(file);
  if (detail::is_video_file(file)) {
    if (!created && !mtime) return;
    db::Guard g = db::conn().lock();
    auto s = g->prepare(
        "UPDATE photos SET file_created = COALESCE(file_created, ?1), file_mtime = COALESCE(?2, file_mtime) "
        "WHERE source_id = ?3 AND relative_path = ?4 AND relative_path_bytes IS ?5");
    if (!s) return;
    s->bind(1, created).bind(2, mtime).bind(3, st.source_id).bind(4, rel).bind_blob(5, rel_raw);
    (void)s->run();
    return;
  }
  const auto xmp = detail::read_xmp(file);
  const auto exif = detail::read_exif(file);
  const bool has_pos = exif.lat && exif.lon;
  if (!xmp.rating && !xmp.label && !has_pos && !xmp.is_360 && !created) return;
  db::Guard g = db::conn().lock();
  auto s = g->prepare(
      "UPDATE photos SET rating = COALESCE(NULLIF(?1, 0), rating), color_label = COALESCE(?2, color_label), "
      "lat = COALESCE(lat, ?3), lon = COALESCE(lon, ?4), is_360 = MAX(is_360, ?5), "
      "file_created = COALESCE(file_created, ?6), file_mtime = COALESCE(?7, file_mtime) "
      "WHERE source_id = ?8 AND relative_path = ?9 AND relative_path_bytes IS ?10");
  if (!s) return;
  s->bind(1, xmp.rating.value_or(0))
      .bind(2, xmp.label)
      .bind(3, has_pos ? exif.lat : std::nullopt)
      .bind(4, has_pos ? exif.lon : std::nullopt)
      .bind(5, xmp.is_360)
      .bind(6, created)
      .bind(7, mtime)
      .bind(8, st.source_id)
      .bind(9, rel)
      .bind_blob(10, rel_raw);
  (void)s->run();
}

// Whether a known file is as the catalogue last saw it. Modification times have whole seconds, so
// an edit in the same second as the last scan shows only in the size; a row without a stored size
// goes by the time alone.
bool unchanged(const ScanState::KnownFile& known, const std::optional<std::string>& mtime,
               const std::optional<std::uint64_t>& size) {
  if (!known.mtime || !mtime || *known.mtime != *mtime) return false;
  return !known.size || (size && *known.size == *size);
}

// A known file read again for a changed size keeps its new size, so the next scan sees it unchanged.
void store_size(ScanState& st, const std::string& rel, const std::optional<std::string>& rel_raw, std::uint64_t size) {
  db::Guard g = db::conn().lock();
  auto s = g->prepare(
      "UPDATE photos SET size_bytes = ?1 WHERE source_id = ?2 AND relative_path = ?3 AND relative_path_bytes IS ?4");
  if (!s) return;
  s->bind(1, static_cast<std::int64_t>(size)).bind(2, st.source_id).bind(3, rel).bind_blob(4, rel_raw);
  (void)s->run();
}

// The zero-fill rule on a file's first bytes: at least one byte, and the first 4096 all zero.
bool zero_filled_head(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 4096);
  if (head.empty()) return false;
  for (const char c : head)
    if (c != 0) return false;
  return true;
}

}  // namespace

bool is_zero_filled(const fs::path& p) {
  // Regular files only: a FIFO named like a photo must not stall the caller.
  auto f = open_regular(p);
  if (!f) return false;
  char buf[4096];
  auto n = read_up_to(*f, buf, sizeof buf);
  if (!n || *n == 0) return false;
  return zero_filled_head(std::string_view(buf, *n));
}

std::optional<std::string> file_modified_text(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
  return utc_text(sb.st_mtim.tv_sec);
}

std::optional<std::string> file_created_text(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;  // the file system keeps no birth time
  return utc_text(sx.stx_btime.tv_sec);
}

std::string relative_bytes(const fs::path& root, std::string_view whole) {
  // The walk's own paths are the root's text, "/" and the rest: cut, without taking either apart
  // (a rescan does this for every file).
  std::string_view r = root.native();
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (r.size() > 1 && whole.size() > r.size() + 1 && whole.starts_with(r) && whole[r.size()] == '/') {
    const std::string_view rest = whole.substr(r.size() + 1);
    if (rest.front() != '/' && rest.back() != '/' && rest.find("//") == std::string_view::npos) return std::string(rest);
  }
  const fs::path p(whole);
  auto rit = root.begin(), pit = p.begin();
  const auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(rit, root.end());
    skip_empty(pit, p.end());
    if (rit == root.end()) break;
    if (pit == p.end() || *rit != *pit) return p.native();
    ++rit;
    ++pit;
  }
  std::string rel;
  for (; pit != p.end(); ++pit) {
    if (pit->empty()) continue;
    if (!rel.empty()) rel.push_back('/');
    rel += pit->native();
  }
  if (rel.empty()) return p.native();
  return rel;
}

namespace {

ScanOutcome analyse_candidate(ScanState& st, const fs::path& candidate) {
  if (st.cancelled()) return Skip{};
  // The known rows are keyed by the path's bytes; the row stores its text, and the bytes too when
  // they are not UTF-8, so the file can be reached again.
  const std::string rel_bytes = relative_bytes(st.root, candidate.native());
  const std::string rel = utf8_lossy(rel_bytes);
  const std::optional<std::string> rel_raw = rel == rel_bytes ? std::nullopt : std::optional(rel_bytes);
  const std::string filename = utf8_lossy(candidate.filename().native());
  const std::uint64_t n = st.scanned.fetch_add(1) + 1;
  maybe_report(st, n, candidate.native());

  if (st.known_paths.count(rel_bytes)) {
    struct stat sb {};
    const bool stated = ::stat(candidate.c_str(), &sb) == 0;
    const auto mtime = stated ? utc_text(sb.st_mtim.tv_sec) : std::nullopt;
    const auto size = stated ? std::optional(static_cast<std::uint64_t>(sb.st_size)) : std::nullopt;
    const auto it = st.known_files.find(rel_bytes);
    if (it != st.known_files.end() && unchanged(it->second, mtime, size)) {
      st.already_in.fetch_add(1);
      return Skip{};
    }
    refresh_known(st, candidate, rel, rel_raw, mtime);
    if (size && (it == st.known_files.end() || it->second.size != size)) store_size(st, rel, rel_raw, *size);
    if (auto it = st.iptc_missing.find(rel_bytes); it != st.iptc_missing.end()) {
      if (auto iptc = detail::read_iptc_json(candidate)) return FillIptc{it->second, std::move(*iptc)};
    }
    st.already_in.fetch_add(1);
    return Skip{};
  }

  std::uint64_t file_bytes = 0;
  std::optional<std::string> mtime_before;
  {
    struct stat sb {};
    if (::stat(candidate.c_str(), &sb) == 0) {
      file_bytes = static_cast<std::uint64_t>(sb.st_size);
      mtime_before = utc_text(sb.st_mtim.tv_sec);
    }
  }
  // A PNG or WebP is read once: the hash keeps its bytes for the thumbnail and the metadata readers,
  // in a buffer of the scan's budget for originals, held until this file is done; a WebP's whole
  // decoded picture is charged to the budget too. A JPEG is streamed through the hash and again
  // through the decoder (from the page cache), and waits on the budget only for what a progressive
  // one's decode holds; a larger PNG or WebP is streamed through the hash and read again under the
  // budget to render.
  const bool decodable = detail::renders_image(candidate);
  const bool in_memory = detail::renders_from_bytes(candidate) && file_bytes <= detail::kReadOnceLimit;
  const bool too_large = decodable && file_bytes > detail::decode_limit();
  std::optional<OriginalsBudget::Lease> lease;
  std::string unbudgeted;
  if (in_memory && st.originals)
    lease.emplace(st.originals->take(file_bytes + kReadSlack, detail::decode_extra_bytes(candidate)));
  std::string& content = lease ? lease->buffer() : unbudgeted;
  auto hash = detail::sha256_file(candidate, *st.cancel, in_memory ? &content : nullptr);
  if (!hash) {
    if (st.cancelled()) return Skip{};
    std::fprintf(stderr, "hash failed for %s: %s\n", path_text(candidate).c_str(), hash.error().c_str());
    st.errors.fetch_add(1);
    return Error{};
  }
  bool duplicate = st.catalogue_hashes.count(*hash) > 0;
  if (!duplicate) {
    std::lock_guard lock(st.seen_mu);
    duplicate = !st.seen_hashes.insert(*hash).second;
  }
  if (duplicate) {
    st.duplicates.fetch_add(1);
    if (!mtime_before) return Skip{};
    return Duplicate{rel_bytes, *hash, file_bytes, mtime_before};
  }

  NewPhoto row;
  row.sha256 = *hash;
  row.relative_path = rel;
  row.relative_path_bytes = rel_raw;
  row.filename = filename;
  row.set_name = set_name_of(rel);
  row.size_bytes = file_bytes;
  row.mime = detail::mime_of(candidate);
  row.is_video = detail::is_video_file(candidate);
  row.file_created = file_created_text(candidate);
  row.file_mtime = file_modified_text(candidate);

  auto thumb = detail::thumb_path(row.sha256);
  if (!thumb) {
    std::fprintf(stderr, "thumb path err: %s\n", thumb.error().c_str());
    st.errors.fetch_add(1);
    return Error{};
  }

  const std::string shown = path_text(candidate);
  bool read_meta = true;
  std::optional<detail::Size> size;
  row.corrupt = in_memory ? zero_filled_head(content) : is_zero_filled(candidate);
  if (row.corrupt && row.is_video) {
    read_meta = false;
  } else if (too_large) {
    std::fprintf(stderr, "no thumbnail for %s: too large to decode (%llu bytes, limit %llu)\n", shown.c_str(),
                 static_cast<unsigned long long>(file_bytes), static_cast<unsigned long long>(detail::decode_limit()));
    st.errors.fetch_add(1);
  } else if (row.corrupt || detail::is_pdf_file(candidate)) {
    // no thumbnail: the page renders PDFs itself, and a zero-filled file has nothing to show
  } else if (row.is_video) {
    read_meta = false;
    if (auto r = detail::video_thumbnail(candidate, *thumb)) {
      row.thumb_ready = is_regular_file_at(*thumb);
    } else if (detail::ffmpeg_found()) {
      std::fprintf(stderr, "video thumb failed for %s: %s\n", shown.c_str(), r.error().c_str());
    }
  } else if (detail::is_raw_file(candidate)) {
    if (auto r = detail::raw_thumbnail(candidate, *thumb)) {
      row.thumb_ready = is_regular_file_at(*thumb);
      size = *r;
    } else if (detail::exiftool_available()) {
      std::fprintf(stderr, "raw thumb failed for %s: %s\n", shown.c_str(), r.error().c_str());
    }
  } else {
    const auto render = [&]() -> Result<detail::Size> {
      if (in_memory) return detail::image_thumbnail_from_bytes(candidate, content, *thumb);
      if (st.originals) return budgeted_image_thumbnail(*st.originals, candidate, *thumb);
      return detail::image_thumbnail(candidate, *thumb);
    };
    auto r = render();
    if (r) size = *r;
    else std::fprintf(stderr, "thumb failed for %s: %s\n", shown.c_str(), r.error().c_str());
    row.thumb_ready = is_regular_file_at(*thumb);
  }

  if (read_meta) {
    // A file not held in memory has the part its metadata sits in read once, for all three readers.
    std::string head;
    if (!in_memory) head = detail::metadata_head(candidate);
    const std::string_view meta = in_memory ? std::string_view(content) : std::string_view(head);
    const auto exif = detail::exif_from_bytes(meta);
    row.width = exif.width ? exif.width : (size ? std::optional<std::uint32_t>(size->width) : std::nullopt);
    row.height = exif.height ? exif.height : (size ? std::optional<std::uint32_t>(size->height) : std::nullopt);
    row.taken_at = exif.taken_at;
    if (exif.lat && exif.lon) {
      row.lat = exif.lat;
      row.lon = exif.lon;
    }
    row.iptc_json = detail::iptc_json_from_bytes(meta);
    const auto xmp = detail::xmp_from_bytes(meta);
    row.rating = xmp.rating.value_or(0);
    row.color_label = xmp.label;
    row.is_360 = xmp.is_360;
  }

  if (st.cancelled()) return Skip{};
  st.added.fetch_add(1);
  return row;
}

}  // namespace

bool skip_unchanged(ScanState& st, const std::string& candidate) {
  const std::string rel_bytes = relative_bytes(st.root, candidate);
  const auto photo = st.known_files.find(rel_bytes);  // every known path has its entry
  const bool known = photo != st.known_files.end();
  const auto dup = known ? st.known_duplicates.end() : st.known_duplicates.find(rel_bytes);
  if (!known && dup == st.known_duplicates.end()) return false;
  struct stat sb {};
  if (::stat(candidate.c_str(), &sb) != 0) return false;
  const auto mtime = utc_text(sb.st_mtim.tv_sec);
  if (!mtime) return false;
  if (known) {
    if (!unchanged(photo->second, mtime, static_cast<std::uint64_t>(sb.st_size))) return false;
    st.already_in.fetch_add(1);
  } else {
    const Duplicate& d = dup->second;
    if (d.file_mtime != mtime || d.size_bytes != static_cast<std::uint64_t>(sb.st_size) ||
        !st.catalogue_hashes.count(d.sha256))
      return false;
    st.duplicates.fetch_add(1);
  }
  maybe_report(st, st.scanned.fetch_add(1) + 1, candidate);
  return true;
}

ScanOutcome process_scan_candidate(ScanState& st, const fs::path& candidate) {
  // Whatever one file does to its analysis (even exhausting memory) is that file's error; the scan
  // goes on with the next.
  try {
    return analyse_candidate(st, candidate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan failed for %s: %s\n", candidate.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "scan failed for %s: unknown error\n", candidate.c_str());
  }
  st.errors.fetch_add(1);
  return Error{};
}

}  // namespace ardeno::scanner
