// The ingest preview: what a card or folder holds that the catalogue could take.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "common/folders.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "ingest/ingest.hpp"
#include "media/kinds.hpp"

namespace ardeno::ingest {

namespace fs = std::filesystem;

namespace {

std::string local_minute(const timespec& t) {
  std::tm tm{};
  const std::time_t secs = t.tv_sec;
  if (!::localtime_r(&secs, &tm)) return {};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// A failed test counts as no duplicate: the mark is advice, never a reason to hide a file.
bool looks_catalogued(const std::string& filename, std::uint64_t size) {
  db::Guard g = db::conn().lock();
  auto s = g->prepare("SELECT COUNT(*) FROM photos WHERE filename = ?1 AND size_bytes = ?2");
  if (!s) return false;
  s->bind(1, filename).bind(2, static_cast<std::int64_t>(size));
  auto row = s->step();
  return row && *row && s->int64(0) > 0;
}

void add_candidate(std::vector<IngestCandidate>& out, const fs::path& p, const struct stat* st) {
  if (!media::is_supported_media(p)) return;
  IngestCandidate c;
  c.path = path_text(p);
  c.filename = path_text(p.filename());
  if (st) {
    c.size_bytes = static_cast<std::uint64_t>(st->st_size);
    c.modified = local_minute(st->st_mtim);
  }
  c.is_video = media::is_video_file(p);
  c.is_pdf = media::is_pdf_file(p);
  c.duplicate = looks_catalogued(c.filename, c.size_bytes);
  out.push_back(std::move(c));
}

}  // namespace

ojson to_json(const IngestCandidate& c) {
  ojson j = ojson::object();
  j["path"] = c.path;
  j["filename"] = c.filename;
  j["size_bytes"] = c.size_bytes;
  j["modified"] = c.modified ? ojson(*c.modified) : ojson(nullptr);
  j["is_video"] = c.is_video;
  j["is_pdf"] = c.is_pdf;
  j["duplicate"] = c.duplicate;
  return j;
}

std::vector<IngestCandidate> ingest_preview(const fs::path& source_dir) {
  std::vector<IngestCandidate> out;
  // The folder itself is followed when it is a link; it may also name a single file.
  struct stat st {};
  if (::stat(source_dir.c_str(), &st) != 0) return out;
  if (S_ISDIR(st.st_mode)) {
    // Links neither listed nor followed, regular files only (a FIFO named like a photo cannot be
    // copied); unreadable folders and vanished entries are passed over.
    (void)walk_folder(source_dir, {}, [&](const WalkEntry& e) {
      struct stat entry {};
      if (e.kind == EntryKind::file && e.stat(entry)) add_candidate(out, e.path, &entry);
      return WalkStep::go_on;
    });
  } else if (S_ISREG(st.st_mode)) {
    add_candidate(out, source_dir, &st);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const IngestCandidate& a, const IngestCandidate& b) { return a.filename < b.filename; });
  return out;
}

}  // namespace ardeno::ingest
