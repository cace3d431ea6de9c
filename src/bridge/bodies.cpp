// The work of the commands whose bodies live in the library, media and scan areas: each reads its
// arguments from Args, calls the area's typed function and turns the answer into the reply value.
#include "bridge/bodies.hpp"

#include "catalogue/catalogue.hpp"
#include "collections/collections.hpp"
#include "media/media.hpp"
#include "photos/photos.hpp"
#include "scanner/scanner.hpp"
#include "sources/sources.hpp"
#include "tearsheets/tearsheets.hpp"

namespace ardeno::bridge::bodies {

namespace {

// The answer of a command that has no value of its own.
Result<ojson> done(const Status& s) {
  if (!s) return fail(s.error());
  return ojson(nullptr);
}

template <class T, class F>
Result<ojson> map(Result<T>&& r, F&& to) {
  if (!r) return fail(r.error());
  return to(*r);
}

// Records with sorted keys are built as plain json; the reply keeps their order as it is.
ojson ordered(const nlohmann::json& j) {
  if (j.is_object()) {
    ojson o = ojson::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = ordered(it.value());
    return o;
  }
  if (j.is_array()) {
    ojson a = ojson::array();
    for (const auto& v : j) a.push_back(ordered(v));
    return a;
  }
  return ojson::parse(j.dump());
}

PhotoFilter filter_of(const Args& a) {
  PhotoFilter f;
  f.source_id = a.opt_i64("sourceId");
  f.set_name = a.opt_text("setName");
  f.query = a.opt_text("query");
  f.date_from = a.opt_text("dateFrom");
  f.date_to = a.opt_text("dateTo");
  f.file_type = a.opt_text("fileType");
  f.collection_id = a.opt_i64("collectionId");
  f.min_rating = a.opt_i64("minRating");
  f.color_label = a.opt_text("colorLabel");
  f.has_360 = a.opt_text("has360");
  f.hidden = a.opt_text("hidden");
  return f;
}

scanner::EventEmit emitter(const App& app) {
  return [app](std::string_view name, const ojson& payload) { app.emit(name, payload); };
}

}  // namespace

Opener& opener() {
  static SystemOpener instance;
  return instance;
}

// ---- library queries ----------------------------------------------------------------------------

Result<ojson> list_sources(const Args&) {
  return map(ardeno::list_sources(), [](const auto& v) { return to_json_array(v); });
}
Result<ojson> list_sets(const Args& a) {
  return map(ardeno::list_sets(a.i64("sourceId")), [](const auto& v) { return to_json_array(v); });
}
Result<ojson> list_photos(const Args& a) {
  return map(ardeno::list_photos(filter_of(a), a.opt_text("sort").value_or(""), a.opt_i64("limit"), a.opt_i64("offset")),
             [](const auto& v) { return to_json_array(v); });
}
Result<ojson> count_photos(const Args& a) {
  return map(ardeno::count_photos(filter_of(a)), [](std::int64_t n) { return ojson(n); });
}
Result<ojson> search_facets(const Args& a) {
  return map(ardeno::search_facets(a.text("query")), [](const auto& v) { return to_json_array(v); });
}
Result<ojson> photo_by_id(const Args& a) {
  return map(ardeno::photo_by_id(a.i64("photoId")), [](const Photo& p) { return to_json(p); });
}
Result<ojson> list_gps_photos(const Args& a) {
  return map(ardeno::list_gps_photos(a.opt_i64("sourceId"), a.opt_i64("collectionId")),
             [](const auto& v) { return to_json_array(v); });
}
Result<ojson> set_photos_hidden(const Args& a) {
  return map(ardeno::set_photos_hidden(a.ints("photoIds"), a.flag("hidden")), [](std::int64_t n) { return ojson(n); });
}
Result<ojson> add_source(const Args& a) {
  return map(ardeno::add_source(a.text("label"), a.text("rootPath"), a.text("kind")),
             [](const Source& s) { return to_json(s); });
}
Result<ojson> remove_source(const Args& a) { return done(ardeno::remove_source(a.i64("id"))); }

// ---- scanning -----------------------------------------------------------------------------------

Result<ojson> scan_source(const Args& a) {
  return map(scanner::run_source_scan(emitter(a.app()), a.i64("sourceId"), a.opt_count("ioThreads")),
             [](const ScanSummary& s) { return to_json(s); });
}
Result<ojson> cancel_scan(const Args& a) {
  scanner::cancel_scan(a.i64("sourceId"));
  return ojson(nullptr);
}
Result<ojson> rebuild_thumbs(const Args& a) { return ojson(scanner::rebuild_thumbs_task(a.ints("photoIds"))); }

// ---- collections --------------------------------------------------------------------------------

Result<ojson> list_collections(const Args&) {
  return map(ardeno::list_collections(), [](const auto& v) { return to_json(v); });
}
Result<ojson> create_collection(const Args& a) {
  return map(ardeno::create_collection(a.text("name")), [](const Collection& c) { return to_json(c); });
}
Result<ojson> rename_collection(const Args& a) { return done(ardeno::rename_collection(a.i64("id"), a.text("name"))); }
Result<ojson> delete_collection(const Args& a) { return done(ardeno::delete_collection(a.i64("id"))); }
Result<ojson> add_photos_to_collection(const Args& a) {
  return map(ardeno::add_photos_to_collection(a.i64("collectionId"), a.ints("photoIds")),
             [](std::int64_t n) { return ojson(n); });
}
Result<ojson> remove_photos_from_collection(const Args& a) {
  return map(ardeno::remove_photos_from_collection(a.i64("collectionId"), a.ints("photoIds")),
             [](std::int64_t n) { return ojson(n); });
}
Result<ojson> set_collection_cover(const Args& a) {
  return done(ardeno::set_collection_cover(a.i64("collectionId"), a.opt_i64("photoId")));
}
Result<ojson> set_collection_cover_focus(const Args& a) {
  return done(ardeno::set_collection_cover_focus(a.i64("collectionId"), a.num("focus")));
}

// ---- thumbnails, originals and files ------------------------------------------------------------

Result<ojson> thumb_data_url(const Args& a) {
  return map(media::thumb_data_url(a.text("sha256")), [](const std::string& s) { return ojson(s); });
}
Result<ojson> original_data_url(const Args& a) {
  return map(media::original_data_url(a.i64("photoId")), [](const std::string& s) { return ojson(s); });
}
Result<ojson> save_rendered_thumb(const Args& a) {
  return done(media::save_rendered_thumb(a.i64("photoId"), a.text("dataUrl")));
}
Result<ojson> save_video_thumb(const Args& a) { return done(media::save_video_thumb(a.text("sha256"), a.text("jpegB64"))); }
Result<ojson> reveal_original(const Args& a) { return done(ardeno::reveal_original(a.i64("photoId"), opener())); }
Result<ojson> open_original(const Args& a) { return done(ardeno::open_original(a.i64("photoId"), opener())); }
Result<ojson> open_url(const Args& a) { return done(ardeno::open_url(a.text("url"), opener())); }
Result<ojson> ingest_thumb(const Args& a) {
  return map(media::ingest_thumb(a.text("path")), [](const std::string& s) { return ojson(s); });
}
Result<ojson> helper_tools(const Args&) { return media::helper_tools(); }

// ---- tearsheets ---------------------------------------------------------------------------------

Result<ojson> tearsheet_list(const Args&) {
  return map(ardeno::tearsheet_list(), [](const auto& v) { return ordered(to_json(v)); });
}
Result<ojson> tearsheet_items(const Args& a) {
  return map(ardeno::tearsheet_items(a.i64("id")), [](const auto& v) { return ordered(to_json(v)); });
}
Result<ojson> tearsheet_create(const Args& a) {
  NewTearsheet t;
  t.kind = a.text("kind");
  t.title = a.text("title");
  t.publication = a.opt_text("publication");
  t.published_at = a.opt_text("publishedAt");
  t.url = a.opt_text("url");
  t.fee = a.opt_num("fee");
  t.currency = a.opt_text("currency");
  t.notes = a.opt_text("notes");
  t.attach_path = a.opt_text("attachPath");
  return map(ardeno::tearsheet_create(t), [](std::int64_t id) { return ojson(id); });
}
Result<ojson> tearsheet_update(const Args& a) {
  TearsheetChanges c;
  c.status = a.opt_text("status");
  c.fee = a.opt_num("fee");
  c.currency = a.opt_text("currency");
  c.paid_at = a.opt_text("paidAt");
  c.title = a.opt_text("title");
  c.publication = a.opt_text("publication");
  c.published_at = a.opt_text("publishedAt");
  c.url = a.opt_text("url");
  c.notes = a.opt_text("notes");
  return done(ardeno::tearsheet_update(a.i64("id"), c));
}
Result<ojson> tearsheet_delete(const Args& a) { return done(ardeno::tearsheet_delete(a.i64("id"))); }
Result<ojson> tearsheet_link_photos(const Args& a) {
  return done(ardeno::tearsheet_link_photos(a.i64("id"), a.ints("photoIds")));
}
Result<ojson> tearsheet_add_image_url(const Args& a) {
  return done(ardeno::tearsheet_add_image_url(a.i64("id"), a.text("imageUrl")));
}
Result<ojson> tearsheet_unlink(const Args& a) { return done(ardeno::tearsheet_unlink(a.i64("linkId"))); }

// ---- the catalogue itself -----------------------------------------------------------------------

Result<ojson> catalogue_info(const Args&) {
  return map(ardeno::catalogue_info(), [](const CatalogueInfo& i) { return to_json(i); });
}
Result<ojson> move_catalogue(const Args& a) {
  if (!a.app().restarter) return fail("restart is not available");
  return done(ardeno::move_catalogue(a.text("newPath"), *a.app().restarter));
}
Result<ojson> reset_catalogue_location(const Args& a) {
  if (!a.app().restarter) return fail("restart is not available");
  return done(ardeno::reset_catalogue_location(*a.app().restarter));
}

}  // namespace ardeno::bridge::bodies
