// Cataloguing the copies of an ingest: the destination root becomes a source when it is none yet,
// and the source scan takes exactly the copied files.
#include "common/text.hpp"
#include "db/db.hpp"
#include "ingest/ingest.hpp"
#include "ingest/ingest_int.hpp"
#include "sources/sources.hpp"

namespace ardeno::ingest {

namespace fs = std::filesystem;

// Ties the files an ingest has copied to a catalogue source and has them scanned. A destination
// root is matched against the stored sources by its normalised text, added when none matches, and
// the resulting id goes to the scan together with the list of copies. The same normalising serves
// the folder picker when it works out a parent.
std::string detail::folder_form(std::string_view folder) {
  std::string out;
  out.reserve(folder.size());
  for (const char c : folder) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

std::string source_label(std::string_view dest_root) {
  // Normalised first, since "/mnt/photos/" has an empty last component while "/mnt/photos" gives
  // "photos". A root of "/" still has none and gets the fixed label.
  const std::string form = detail::folder_form(dest_root);
  const std::string name = fs::path(form).filename().string();
  return name.empty() ? std::string("Ingested") : utf8_lossy(name);
}

Result<std::int64_t> source_for(std::string_view dest_root) {
  db::Guard g = db::conn().lock();
  {
    auto s = g->prepare("SELECT id, root_path FROM sources");
    if (!s) return fail(s.error());
    const std::string wanted = detail::folder_form(dest_root);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // Both sides are normalised here because the stored text may carry extra slashes:
      // "/mnt//photos/" matches "/mnt/photos".
      if (detail::folder_form(s->text(1)) == wanted) return s->int64(0);
    }
  }
  auto ins = g->prepare("INSERT OR IGNORE INTO sources (label, root_path, kind) VALUES (?1, ?2, 'local')");
  if (!ins) return fail(ins.error());
  ins->bind(1, source_label(dest_root)).bind(2, dest_root);
  if (auto r = ins->run(); !r) return fail(r.error());
  // The id is looked up by path, not taken from the insert, because OR IGNORE may have added no
  // row.
  auto id = sources::source_id_by_root(*g, dest_root);
  if (!id) return fail(id.error());
  if (!*id) return fail(std::string(db::kNoRows));
  return **id;
}

}  // namespace

Result<std::int64_t> ingest_index(const EventEmit& emit, const std::vector<std::string>& paths,
                                  std::string_view dest_root) {
  auto id = source_for(dest_root);
  if (!id) return id;
  std::vector<fs::path> files;
  files.reserve(paths.size());
  for (const std::string& p : paths) files.emplace_back(p);
  auto scan = scanner::run_source_scan(emit, *id, std::nullopt, files);
  if (!scan) return fail(scan.error());
  return *id;
}

}  // namespace ardeno::ingest
