/*
 * Reads and writes tearsheets and their links through SQL on the shared catalogue connection, and
 * turns the results into JSON. A Guard holds the connection while statements run, and an error
 * from a prepare or a run goes back to the caller as a failed result. Creating with an attachment
 * goes insert, copy, update, because the copy's name needs the new row's id. Deleting goes read
 * path, delete row, remove file, so the record never outlives its file through a failed delete.
 */
#include "tearsheets/tearsheets.hpp"

#include <system_error>

#include "common/file_copy.hpp"
#include "common/text.hpp"
#include "db/db.hpp"

namespace ardeno::tearsheets {

namespace fs = std::filesystem;

namespace {

using db::Guard;
using db::Stmt;

// An empty optional becomes a default-built json, which is null, so its key stays in the object
// instead of vanishing.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

// Runs one statement whose rows nobody needs. Values go to the parameters in argument order, so a
// call with (id, fee) fills ?1 with the id and ?2 with the fee.
Status exec_bound(db::Connection& c, std::string_view sql, auto&&... binds) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  // Raised before each bind because SQLite counts parameters from 1; the comma fold runs left to
  // right, which keeps the numbering in step with the arguments.
  int i = 0;
  (st->bind(++i, binds), ...);
  return st->run();
}

// True when the stored attachment path names a file directly inside the catalogue's `tearsheets`
// folder; only such a file is ours to delete.
bool is_our_attachment(const fs::path& p) {
  // A relative path would be resolved against the working directory of the process, which says
  // nothing about the catalogue.
  if (!p.is_absolute()) return false;
  const fs::path name = p.filename();
  // "/c/tearsheets/" has an empty file name and the parent "/c/tearsheets", so without this check
  // the folder itself would pass the test below.
  if (name.empty() || name == "." || name == "..") return false;
  auto cat = db::catalogue_dir();
  // With no catalogue folder to compare against the answer is no, which keeps the file.
  if (!cat) return false;
  std::error_code ec;
  // Compares the folders on disk and not their text, so a link or another spelling of the same
  // folder matches. Only the direct parent counts: a file in tearsheets/sub has the parent "sub"
  // and is refused. A folder that cannot be examined sets ec and is refused too.
  return fs::equivalent(p.parent_path(), *cat / "tearsheets", ec) && !ec;
}

}  // namespace

nlohmann::json to_json(const Tearsheet& t) {
  nlohmann::json j = nlohmann::json::object();  // a sorted map: keys come out in byte order
  j["id"] = t.id;
  j["kind"] = t.kind;
  j["title"] = t.title;
  j["publication"] = opt(t.publication);
  j["published_at"] = opt(t.published_at);
  j["url"] = opt(t.url);
  j["has_file"] = t.has_file;
  j["status"] = t.status;
  j["fee"] = opt(t.fee);
  j["currency"] = opt(t.currency);
  j["paid_at"] = opt(t.paid_at);
  j["notes"] = opt(t.notes);
  j["linked"] = t.linked;
  return j;
}

nlohmann::json to_json(const TearsheetItem& item) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = item.id;
  j["photo_id"] = opt(item.photo_id);
  j["image_url"] = opt(item.image_url);
  j["filename"] = opt(item.filename);
  j["sha256"] = opt(item.sha256);
  return j;
}

nlohmann::json to_json(const std::vector<Tearsheet>& list) {
  // Made an array before the loop, so an empty list is written as [] and not as null.
  nlohmann::json a = nlohmann::json::array();
  for (const Tearsheet& t : list) a.push_back(to_json(t));
  return a;
}

nlohmann::json to_json(const std::vector<TearsheetItem>& list) {
  nlohmann::json a = nlohmann::json::array();
  for (const TearsheetItem& i : list) a.push_back(to_json(i));
  return a;
}

// Only the text after the last slash is searched, so a dot in a folder name does not count:
// "/a.b/scan" gives "pdf", "/x/Page.Final.JPG" gives "jpg".
std::string attachment_extension(std::string_view attach_path) {
  const std::size_t slash = attach_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? attach_path : attach_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that starts with its only dot (".pdf") is a hidden file without an extension.
  if (dot == std::string_view::npos || dot == 0) return "pdf";
  // For a name ending in its dot, dot + 1 equals the length, which substr accepts and answers with
  // an empty view.
  return ascii_lower(name.substr(dot + 1));
}

Result<std::vector<Tearsheet>> tearsheet_list() {
  Guard g = db::conn().lock();
  // The reads below go by column position, so a column put in the middle of this list shifts the
  // index of those after it.
  auto st = g->prepare(
      "SELECT t.id, t.kind, t.title, t.publication, t.published_at, t.url, "
      "t.file_path IS NOT NULL, t.status, t.fee, t.currency, t.paid_at, t.notes, "
      "(SELECT COUNT(*) FROM tearsheet_photos tp WHERE tp.tearsheet_id = t.id) "
      "FROM tearsheets t ORDER BY COALESCE(t.published_at, t.created_at) DESC, t.id DESC");
  if (!st) return fail(st.error());
  std::vector<Tearsheet> out;
  for (;;) {
    // An error and the end of the rows are different answers: an error drops the rows gathered so
    // far, false ends the loop normally.
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Tearsheet t;
    t.id = st->int64(0);
    t.kind = st->text(1);
    t.title = st->text(2);
    t.publication = st->opt_text(3);
    t.published_at = st->opt_text(4);
    t.url = st->opt_text(5);
    // Says that a path is recorded, not that the file is still on disk.
    t.has_file = st->int64(6) != 0;
    t.status = st->text(7);
    t.fee = st->opt_real(8);
    t.currency = st->opt_text(9);
    t.paid_at = st->opt_text(10);
    t.notes = st->opt_text(11);
    t.linked = st->int64(12);
    out.push_back(std::move(t));
  }
  return out;
}

// The LEFT JOIN keeps links that have no photo, such as outside images, with filename and sha256
// empty. An id without links, known or not, gives an empty list.
Result<std::vector<TearsheetItem>> tearsheet_items(std::int64_t id) {
  Guard g = db::conn().lock();
  auto st = g->prepare(
      "SELECT tp.id, tp.photo_id, tp.image_url, p.filename, p.sha256 "
      "FROM tearsheet_photos tp LEFT JOIN photos p ON p.id = tp.photo_id "
      "WHERE tp.tearsheet_id = ?1 ORDER BY tp.id");
  if (!st) return fail(st.error());
  st->bind(1, id);
  std::vector<TearsheetItem> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Filled by position, so this order has to follow both the SELECT list and the members of
    // TearsheetItem.
    out.push_back({st->int64(0), st->opt_int64(1), st->opt_text(2), st->opt_text(3), st->opt_text(4)});
  }
  return out;
}

Result<std::int64_t> tearsheet_create(const NewTearsheet& t) {
  std::int64_t id = 0;
  {
    Guard g = db::conn().lock();
    // Only an absent currency is replaced; an empty text is stored as given.
    const std::string currency = t.currency.value_or("GBP");
    // status, paid_at and file_path are not named here, so a new row starts with the table's
    // defaults for them.
    auto r = exec_bound(*g,
                        "INSERT INTO tearsheets (kind, title, publication, published_at, url, fee, currency, notes) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                        t.kind, t.title, t.publication, t.published_at, t.url, t.fee, currency, t.notes);
    if (!r) return fail(r.error());
    // Read under the lock that covered the insert, so no other insert on this connection can
    // change the value in between.
    id = g->last_insert_rowid();
  }
  if (!t.attach_path) return id;

  // The copy runs without the lock, so a large file does not hold up other catalogue work.
  const std::string ext = attachment_extension(*t.attach_path);
  auto cat = db::catalogue_dir();
  if (!cat) return fail(cat.error());
  const fs::path folder = *cat / "tearsheets";
  std::error_code ec;
  // Makes missing parent folders as well, and reports no error when the folder is already there.
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  // The name may be taken (a file of another catalogue that once lived in this folder, or one a
  // failed delete left), so the copy takes the first free numbered name and the record names that.
  const fs::path name = "ts-" + std::to_string(id) + "." + ext;
  // Tearsheet 12 with "Scan.PDF" asks for "ts-12.pdf".
  auto target = copy_to_free_name(fs::path(*t.attach_path), folder, name);
  if (!target) return fail("copy attachment", target.error());

  Guard g = db::conn().lock();
  if (auto r = exec_bound(*g, "UPDATE tearsheets SET file_path = ?1 WHERE id = ?2", path_text(*target), id); !r)
    return fail(r.error());
  return id;
}

Status tearsheet_update(std::int64_t id, const TearsheetChanges& c) {
  Guard g = db::conn().lock();
  // Every statement names the tearsheet by its id: one that changed no row found none, and an edit
  // of a tearsheet deleted meanwhile is no save.
  const auto update = [&](std::string_view sql, const auto&... values) -> Status {
    // The id is ?1 in each statement passed here, and the values start at ?2.
    if (auto r = exec_bound(*g, sql, id, values...); !r) return r;
    // SQLite counts a matched row even when the new value equals the old one, so 0 means the id is
    // gone, not that nothing differed.
    if (g->changes() == 0) return fail(std::string(kTearsheetNotFound));
    return {};
  };
  // Needed for a call that sets no field: no statement would run, and an unknown id would pass as
  // saved.
  if (auto there = g->row_by_id("SELECT id FROM tearsheets WHERE id = ?1", id); !there) {
    return fail(there.error() == db::kNoRows ? std::string(kTearsheetNotFound) : there.error());
  }
  // Status and payment date are decided together. Any status but "paid" clears the date, even when
  // the same call gives one.
  if (c.status) {
    if (*c.status == "paid") {
      // A given date wins, then a date already stored, then today's (UTC).
      if (auto r = update("UPDATE tearsheets SET status='paid', paid_at=COALESCE(?2, paid_at, date('now')) WHERE id=?1",
                          c.paid_at);
          !r)
        return r;
    } else if (auto r = update("UPDATE tearsheets SET status=?2, paid_at=NULL WHERE id=?1", *c.status); !r) {
      return r;
    }
  } else if (c.paid_at) {
    // A date without a status changes the date alone; the stored status stays.
    if (auto r = update("UPDATE tearsheets SET paid_at=?2 WHERE id=?1", *c.paid_at); !r) return r;
  }
  if (c.fee) {
    if (auto r = update("UPDATE tearsheets SET fee=?2 WHERE id=?1", *c.fee); !r) return r;
  }
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"UPDATE tearsheets SET currency=?2 WHERE id=?1", &c.currency},
      {"UPDATE tearsheets SET title=?2 WHERE id=?1", &c.title},
      {"UPDATE tearsheets SET publication=?2 WHERE id=?1", &c.publication},
      {"UPDATE tearsheets SET published_at=?2 WHERE id=?1", &c.published_at},
      {"UPDATE tearsheets SET url=?2 WHERE id=?1", &c.url},
      {"UPDATE tearsheets SET notes=?2 WHERE id=?1", &c.notes},
  };
  for (const auto& [sql, value] : texts) {
    // Tests the optional and not its text, so an empty string is written and can blank a field.
    if (!*value) continue;
    if (auto r = update(sql, **value); !r) return r;
  }
  return {};
}

Status tearsheet_delete(std::int64_t id) {
  // Fetched before the DELETE, since the path is stored in the row itself.
  std::optional<std::string> file;
  {
    Guard g = db::conn().lock();
    // A failed read only means there is no file to remove.
    if (auto st = g->prepare("SELECT file_path FROM tearsheets WHERE id=?1")) {
      st->bind(1, id);
      if (auto row = st->step(); row && *row) file = st->opt_text(0);
    }
    if (auto r = exec_bound(*g, "DELETE FROM tearsheets WHERE id = ?1", id); !r) return r;
  }
  // Reached only once the row is gone: a failed DELETE has returned above with the file untouched.
  if (file && is_our_attachment(fs::path(*file))) {
    std::error_code ec;
    fs::remove(fs::path(*file), ec);  // already gone or not removable: the tearsheet is deleted either way
  }
  return {};
}

// Takes the link's own id, as tearsheet_items gives it, and not a photo id. An id that matches
// nothing is success.
Status tearsheet_unlink(std::int64_t link_id) {
  Guard g = db::conn().lock();
  return exec_bound(*g, "DELETE FROM tearsheet_photos WHERE id = ?1", link_id);
}

// Both statements are prepared once and reused for each photo, under one lock, so the check and
// the insert that follows it belong together.
Status tearsheet_link_photos(std::int64_t id, std::span<const std::int64_t> photo_ids) {
  Guard g = db::conn().lock();
  auto count = g->prepare("SELECT COUNT(*) FROM tearsheet_photos WHERE tearsheet_id=?1 AND photo_id=?2");
  if (!count) return fail(count.error());
  auto insert = g->prepare("INSERT INTO tearsheet_photos (tearsheet_id, photo_id) VALUES (?1,?2)");
  if (!insert) return fail(insert.error());
  for (std::int64_t photo_id : photo_ids) {
    count->bind(1, id).bind(2, photo_id);
    auto row = count->step();
    if (!row) return fail(row.error());
    const bool linked = *row && count->int64(0) != 0;
    // A stepped statement must be reset before SQLite takes new values for it; the count was read
    // first because the reset ends the row.
    if (auto r = count->reset(); !r) return r;
    // Also catches a repeat inside photo_ids, as the count sees the insert made a moment ago: [6,
    // 6] makes one link.
    if (linked) continue;
    insert->bind(1, id).bind(2, photo_id);
    if (auto r = insert->run(); !r) return r;
    if (auto r = insert->reset(); !r) return r;
  }
  return {};
}

// Does not look for an existing link first, unlike tearsheet_link_photos. The link has no photo,
// so tearsheet_items shows it without filename and sha256.
Status tearsheet_add_image_url(std::int64_t id, std::string_view image_url) {
  Guard g = db::conn().lock();
  return exec_bound(*g, "INSERT INTO tearsheet_photos (tearsheet_id, image_url) VALUES (?1,?2)", id, image_url);
}

}  // namespace ardeno::tearsheets
