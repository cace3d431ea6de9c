// The work of the commands whose bodies live in the library, media and scan areas: each reads its
// arguments from Args, calls the area's typed function and turns the answer into the reply value.
#include "bridge/bodies_int.hpp"
#include "catalogue/catalogue.hpp"
#include "collections/collections.hpp"
#include "media/media.hpp"
#include "captions/captions.hpp"
#include "photos/photos.hpp"
#include "publish/publish.hpp"
#include "scanner/scanner.hpp"
#include "server/server.hpp"
#include "site/build.hpp"
#include "site/config.hpp"
#include "sources/sources.hpp"
#include "tearsheets/tearsheets.hpp"

namespace ardeno::bridge::detail {

namespace {

// Records with sorted keys are built as plain json; the reply keeps their order as it is.
ojson ordered(const nlohmann::json& j) { return ojson(j); }

// Used where to_json returns plain json for the whole value. Plain json keeps object keys sorted
// while ojson keeps insertion order, so a record filled as b then a is copied across as a then b
// and stays that way in the reply. An error passes through unchanged.
template <class T>
Result<ojson> sorted_keys(Result<T> r) {
  if (!r) return fail(r.error());
  return ordered(to_json(*r));
}

// Shared by list_photos and count_photos so that a listing and its count apply the same
// conditions. An argument that was not sent stays none instead of turning into 0 or an empty text.
// Both commands must declare all eleven keys in the command table, since asking Args for an
// undeclared key throws std::logic_error.
photos::PhotoFilter filter_of(const Args& a) {
  photos::PhotoFilter f;
  f.source_id = a.opt_i64("sourceId");
  f.set_name = a.opt_text("setName");
  f.query = a.opt_text("query");
  f.date_from = a.opt_text("dateFrom");
  f.date_to = a.opt_text("dateTo");
  f.file_type = a.opt_text("fileType");
  f.collection_id = a.opt_i64("collectionId");
  f.min_rating = a.opt_i64("minRating");
  f.color_label = a.opt_text("colorLabel");
  // has360 and hidden are read as texts, not flags; declaring either as Bool in the table would
  // make opt_text throw.
  f.has_360 = a.opt_text("has360");
  f.hidden = a.opt_text("hidden");
  return f;
}

// The lambda holds its own copy of App, and with it a share of the event sink, so the emitter
// stays usable after the request's Args are gone. With no sink set, App::emit does nothing.
EventEmit emitter(const App& app) {
  return [app](std::string_view name, const ojson& payload) { app.emit(name, payload); };
}

// The build that a publish runs first, under the publish's own guard.
publish::BuildStep site_build_step() {
  // Publishing needs to know only whether the build succeeded, so the build's result is dropped
  // and just its error is carried on. Progress goes to the emitter that the publish passes in.
  return [](const EventEmit& emit) -> Status {
    auto built = site::build_site_body(emit);
    if (!built) return fail(std::move(built.error()));
    return {};
  };
}

}  // namespace

// The instance is built on the first call, which C++ guards against concurrent callers, and lives
// until the process ends, so callers may keep the reference.
Opener& opener() {
  static SystemOpener instance;
  return instance;
}

// ---- library queries ----------------------------------------------------------------------------

Result<ojson> list_sources(const Args&) { return reply_of(sources::list_sources()); }
Result<ojson> list_sets(const Args& a) { return reply_of(photos::list_sets(a.i64("sourceId"))); }
Result<ojson> list_photos(const Args& a) {
  // A missing sort is passed as an empty text, while a missing limit or offset stays none, so a
  // limit of 0 can be told from no limit given.
  return reply_of(
      photos::list_photos(filter_of(a), a.opt_text("sort").value_or(""), a.opt_i64("limit"), a.opt_i64("offset")));
}
// Takes no sort, limit or offset: the count belongs to the filter, not to the page of results
// being shown.
Result<ojson> count_photos(const Args& a) { return reply_of(photos::count_photos(filter_of(a))); }
Result<ojson> search_facets(const Args& a) { return reply_of(photos::search_facets(a.text("query"))); }
Result<ojson> photo_by_id(const Args& a) { return reply_of(photos::photo_by_id(a.i64("photoId"))); }
// The two ids are independent: either, both or neither may be given, and a missing one is passed
// on as none.
Result<ojson> list_gps_photos(const Args& a) {
  return reply_of(photos::list_gps_photos(a.opt_i64("sourceId"), a.opt_i64("collectionId")));
}
// The flag carries the wanted state for the whole list of ids, so one call hides or shows them
// together.
Result<ojson> set_photos_hidden(const Args& a) {
  return reply_of(photos::set_photos_hidden(a.ints("photoIds"), a.flag("hidden")));
}
Result<ojson> add_source(const Args& a) {
  return reply_of(sources::add_source(a.text("label"), a.text("rootPath"), a.text("kind")));
}
Result<ojson> remove_source(const Args& a) { return reply_of(sources::remove_source(a.i64("id"))); }

// ---- scanning -----------------------------------------------------------------------------------

Result<ojson> scan_source(const Args& a) {
  // Scan events leave through the request's own sink. When that sink is the Outbox, events emitted
  // during the scan reach the page before this reply. ioThreads is an unsigned count, and none is
  // passed when the page leaves it out.
  return reply_of(scanner::run_source_scan(emitter(a.app()), a.i64("sourceId"), a.opt_count("ioThreads")));
}
// Replies null in every case, so the page cannot tell from the answer whether a scan was running
// for that source.
Result<ojson> cancel_scan(const Args& a) {
  scanner::cancel_scan(a.i64("sourceId"));
  return ojson(nullptr);
}
// The task's return value goes straight into JSON without reply_of, so this body has no error
// branch of its own.
Result<ojson> rebuild_thumbs(const Args& a) { return ojson(scanner::rebuild_thumbs_task(a.ints("photoIds"))); }

// ---- collections --------------------------------------------------------------------------------

Result<ojson> list_collections(const Args&) { return reply_of(collections::list_collections()); }
Result<ojson> create_collection(const Args& a) { return reply_of(collections::create_collection(a.text("name"))); }
Result<ojson> rename_collection(const Args& a) {
  return reply_of(collections::rename_collection(a.i64("id"), a.text("name")));
}
Result<ojson> delete_collection(const Args& a) { return reply_of(collections::delete_collection(a.i64("id"))); }
Result<ojson> add_photos_to_collection(const Args& a) {
  return reply_of(collections::add_photos_to_collection(a.i64("collectionId"), a.ints("photoIds")));
}
Result<ojson> remove_photos_from_collection(const Args& a) {
  return reply_of(collections::remove_photos_from_collection(a.i64("collectionId"), a.ints("photoIds")));
}
// Unlike collectionId, photoId may be left out; the collection code then receives none in place of
// a photo.
Result<ojson> set_collection_cover(const Args& a) {
  return reply_of(collections::set_collection_cover(a.i64("collectionId"), a.opt_i64("photoId")));
}
Result<ojson> set_collection_cover_focus(const Args& a) {
  return reply_of(collections::set_collection_cover_focus(a.i64("collectionId"), a.num("focus")));
}

// ---- thumbnails, originals and files ------------------------------------------------------------

Result<ojson> thumb_data_url(const Args& a) {
  return reply_of(media::thumb_data_url(a.text("sha256")));
}
Result<ojson> original_data_url(const Args& a) {
  return reply_of(media::original_data_url(a.i64("photoId")));
}
Result<ojson> save_rendered_thumb(const Args& a) {
  return reply_of(media::save_rendered_thumb(a.i64("photoId"), a.text("dataUrl")));
}
Result<ojson> save_video_thumb(const Args& a) { return reply_of(media::save_video_thumb(a.text("sha256"), a.text("jpegB64"))); }
Result<ojson> reveal_original(const Args& a) {
  // The opener is passed in as an argument, so the catalogue code starts outside programs through
  // the one instance that open_original, open_url and preview_site also use.
  return reply_of(catalogue::reveal_original(a.i64("photoId"), opener()));
}
Result<ojson> open_original(const Args& a) { return reply_of(catalogue::open_original(a.i64("photoId"), opener())); }
Result<ojson> open_url(const Args& a) { return reply_of(catalogue::open_url(a.text("url"), opener())); }
Result<ojson> ingest_thumb(const Args& a) {
  return reply_of(media::ingest_thumb(a.text("path")));
}
// The answer is already in the reply's form, so it is returned without reply_of.
Result<ojson> helper_tools(const Args&) { return media::helper_tools(); }

Result<ojson> media_url(const Args& a) { return reply_of(server::media_url(a.i64("photoId"))); }
Result<ojson> tearsheet_file_url(const Args& a) { return reply_of(server::tearsheet_file_url(a.i64("id"))); }
// Null once the browser has the preview; { url, error } when it could not be opened, so the page
// can say so and offer the address.
Result<ojson> preview_site(const Args&) {
  auto r = server::preview_site([](const std::string& url) { return opener().open(url); });
  // Two failures are kept apart. An error from preview_site itself becomes an error reply, while a
  // browser that did not open gives a successful reply holding the url and the error text.
  if (!r) return fail(std::move(r.error()));
  if (r->open_error.empty()) return ojson(nullptr);
  ojson o = ojson::object();
  o["url"] = r->url;
  o["error"] = r->open_error;
  return o;
}

// ---- IPTC and captions -------------------------------------------------------------------------

Result<ojson> save_iptc(const Args& a) { return reply_of(captions::save_iptc(a.i64("photoId"), a.text("iptcJson"))); }
Result<ojson> list_iptc_templates(const Args&) { return reply_of(captions::list_iptc_templates()); }
Result<ojson> save_iptc_template(const Args& a) {
  return reply_of(captions::save_iptc_template(a.text("name"), a.text("fieldsJson")));
}
Result<ojson> delete_iptc_template(const Args& a) { return reply_of(captions::delete_iptc_template(a.i64("id"))); }
Result<ojson> caption_preview(const Args& a) {
  return reply_of(captions::caption_preview(a.i64("photoId"), a.text("templateJson")));
}
// Takes the same kind of template text as caption_preview, but for a list of photos, with one
// overwrite choice for them all.
Result<ojson> caption_apply(const Args& a) {
  return reply_of(captions::caption_apply(a.ints("photoIds"), a.text("templateJson"), a.flag("overwrite")));
}

// ---- tearsheets ---------------------------------------------------------------------------------

Result<ojson> tearsheet_list(const Args&) { return sorted_keys(tearsheets::tearsheet_list()); }
Result<ojson> tearsheet_items(const Args& a) { return sorted_keys(tearsheets::tearsheet_items(a.i64("id"))); }
// Only kind and title are required. The other fields stay none when not sent, so a fee of 0
// differs from no fee given.
Result<ojson> tearsheet_create(const Args& a) {
  tearsheets::NewTearsheet t;
  t.kind = a.text("kind");
  t.title = a.text("title");
  t.publication = a.opt_text("publication");
  t.published_at = a.opt_text("publishedAt");
  t.url = a.opt_text("url");
  t.fee = a.opt_num("fee");
  t.currency = a.opt_text("currency");
  t.notes = a.opt_text("notes");
  t.attach_path = a.opt_text("attachPath");
  return reply_of(tearsheets::tearsheet_create(t));
}
// The id is passed apart from the changes, and each change is optional, so the page can send just
// the fields it edits. The status and the paid date can be given only here, the kind and the
// attachment only on creation.
Result<ojson> tearsheet_update(const Args& a) {
  tearsheets::TearsheetChanges c;
  c.status = a.opt_text("status");
  c.fee = a.opt_num("fee");
  c.currency = a.opt_text("currency");
  c.paid_at = a.opt_text("paidAt");
  c.title = a.opt_text("title");
  c.publication = a.opt_text("publication");
  c.published_at = a.opt_text("publishedAt");
  c.url = a.opt_text("url");
  c.notes = a.opt_text("notes");
  return reply_of(tearsheets::tearsheet_update(a.i64("id"), c));
}
Result<ojson> tearsheet_delete(const Args& a) { return reply_of(tearsheets::tearsheet_delete(a.i64("id"))); }
Result<ojson> tearsheet_link_photos(const Args& a) {
  return reply_of(tearsheets::tearsheet_link_photos(a.i64("id"), a.ints("photoIds")));
}
Result<ojson> tearsheet_add_image_url(const Args& a) {
  return reply_of(tearsheets::tearsheet_add_image_url(a.i64("id"), a.text("imageUrl")));
}
// Takes the id of the link, not the id of the tearsheet or of the photo.
Result<ojson> tearsheet_unlink(const Args& a) { return reply_of(tearsheets::tearsheet_unlink(a.i64("linkId"))); }

// ---- the catalogue itself -----------------------------------------------------------------------

Result<ojson> catalogue_info(const Args&) { return reply_of(catalogue::catalogue_info()); }
Result<ojson> move_catalogue(const Args& a) {
  // Checked before anything else because the restarter is a pointer that may be null and is
  // dereferenced below. Refusing here also means the catalogue is not touched when the program
  // cannot restart.
  if (!a.app().restarter) return fail("restart is not available");
  return reply_of(catalogue::move_catalogue(a.text("newPath"), *a.app().restarter));
}
Result<ojson> reset_catalogue_location(const Args& a) {
  // Same rule as in move_catalogue: without a restarter the location is left as it is.
  if (!a.app().restarter) return fail("restart is not available");
  return reply_of(catalogue::reset_catalogue_location(*a.app().restarter));
}

// ---- website ------------------------------------------------------------------------------------

// The stored FTP password never goes back to the page: it reads a mark that a save turns back into it.
Result<ojson> get_site_config(const Args&) {
  auto c = site::load_site_config();
  if (!c) return fail(std::move(c.error()));
  // for_page has to come before to_json, since it is the step that swaps the stored password for
  // the mark.
  return site::to_json(site::for_page(std::move(*c)));
}
Result<ojson> save_site_config(const Args& a) {
  // The argument reader has already refused a record that does not read.
  auto c = site::site_config_from_value(a.value("config"));
  if (!c) return fail(std::move(c.error()));
  // Must run before the save, or the mark shown to the page would be written in place of the real
  // password. It can fail, and then nothing is saved.
  auto stored = site::from_page(std::move(*c));
  if (!stored) return fail(std::move(stored.error()));
  return reply_of(site::save_site_config(*stored));
}
// The template list is a plain value, not a Result, so reply_json is used and there is no error to
// pass on.
Result<ojson> list_site_templates(const Args&) { return reply_json(site::list_site_templates()); }
Result<ojson> build_site(const Args& a) { return reply_of(site::build_site(emitter(a.app()))); }
Result<ojson> publish_site(const Args& a) {
  // The build is handed over as a step instead of being run here first, so the publish decides
  // when it runs and a failed build comes back to it as an error.
  return reply_of(publish::publish_site_body(emitter(a.app()), site_build_step()));
}

}  // namespace ardeno::bridge::detail
