// The command table: every name the page can send, whether it runs at once or on a worker, its
// arguments in the order they are read, and its work.
#include "bridge/bodies_int.hpp"
#include "bridge/bridge.hpp"
#include "db/db.hpp"
#include "ingest/ingest.hpp"

namespace ardeno::bridge {

// The filter shared by list_photos and count_photos: a key added or removed here changes both
// commands, which keeps a count in line with the list it belongs to. Each entry is optional, so a
// page may send no filter at all. The order matters when several values are bad, because read_args
// stops at the first failure: a bad sourceId is answered before a bad query.
std::vector<ArgSpec> photo_filter_args() {
  // has360 and hidden are read as text here, although set_photos_hidden takes its own hidden as a
  // bool; the two are separate arguments that share a key.
  return {opt(int_arg("sourceId")), opt(text_arg("setName")),  opt(text_arg("query")),
          opt(text_arg("dateFrom")), opt(text_arg("dateTo")),  opt(text_arg("fileType")),
          opt(int_arg("collectionId")), opt(int_arg("minRating")), opt(text_arg("colorLabel")),
          opt(text_arg("has360")), opt(text_arg("hidden"))};
}

// Hands out a reference to the ingest area's own flag, not a copy, so a store made through it and
// one made by the ingest_cancel command reach the same atomic.
std::atomic<bool>& ingest_cancel_flag() { return ingest::cancel_flag(); }

namespace {

// Router::route runs such a body on the caller's thread and sends the reply before it returns, so
// a slow body holds the caller up.
constexpr Run S = Run::Sync;
// The body runs on an executor thread and route returns as soon as the task is queued. Switching a
// row between the two also changes the error text of a throwing body: it names the command when
// synchronous and the task number when asynchronous.
constexpr Run A = Run::Async;

// Takes head by value and appends to that copy, so the caller's list stays usable. Tail entries
// are read last: list_photos gets the 11 filter arguments and then sort, limit and offset, 14 in
// all.
std::vector<ArgSpec> with(std::vector<ArgSpec> head, const std::vector<ArgSpec>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each row gives name, run mode, arguments and body. Router::find yields one row for a name, so a
// repeated name would leave a row unreachable. The keys must match those the body asks for, and an
// opt entry goes with an optional reader: ingest_run lists templateId as opt and its body reads it
// with opt_i64.
std::vector<Command> build_table() {
  const auto filter = photo_filter_args();
  // Long work and the command that stops it are split on purpose: scan_source and ingest_run are
  // asynchronous while cancel_scan and ingest_cancel are synchronous, so a cancel gets through
  // even when the pool has reached its thread limit and new tasks wait in the queue.
  return {
      // Library queries.
      {"list_sources", S, {}, detail::list_sources},
      {"list_sets", S, {int_arg("sourceId")}, detail::list_sets},
      {"list_photos", A, with(filter, {opt(text_arg("sort")), opt(int_arg("limit")), opt(int_arg("offset"))}),
       detail::list_photos},
      {"count_photos", A, filter, detail::count_photos},
      {"search_facets", A, {text_arg("query")}, detail::search_facets},
      {"photo_by_id", S, {int_arg("photoId")}, detail::photo_by_id},
      {"list_gps_photos", S, {opt(int_arg("sourceId")), opt(int_arg("collectionId"))}, detail::list_gps_photos},
      {"set_photos_hidden", S, {ints_arg("photoIds"), bool_arg("hidden")}, detail::set_photos_hidden},
      {"add_source", S, {text_arg("label"), text_arg("rootPath"), text_arg("kind")}, detail::add_source},
      {"remove_source", S, {int_arg("id")}, detail::remove_source},
      // Scanning.
      {"scan_source", A, {app_arg(), int_arg("sourceId"), opt(count_arg("ioThreads"))}, detail::scan_source},
      {"cancel_scan", S, {int_arg("sourceId")}, detail::cancel_scan},
      {"rebuild_thumbs", A, {ints_arg("photoIds")}, detail::rebuild_thumbs},
      // Collections.
      {"list_collections", S, {}, detail::list_collections},
      {"create_collection", S, {text_arg("name")}, detail::create_collection},
      {"rename_collection", S, {int_arg("id"), text_arg("name")}, detail::rename_collection},
      {"delete_collection", S, {int_arg("id")}, detail::delete_collection},
      {"add_photos_to_collection",
       S,
       {int_arg("collectionId"), ints_arg("photoIds")},
       detail::add_photos_to_collection},
      {"remove_photos_from_collection",
       S,
       {int_arg("collectionId"), ints_arg("photoIds")},
       detail::remove_photos_from_collection},
      {"set_collection_cover", S, {int_arg("collectionId"), opt(int_arg("photoId"))}, detail::set_collection_cover},
      {"set_collection_cover_focus",
       S,
       {int_arg("collectionId"), num_arg("focus")},
       detail::set_collection_cover_focus},
      // Thumbnails, originals and files.
      {"thumb_data_url", S, {text_arg("sha256")}, detail::thumb_data_url},
      {"original_data_url", S, {int_arg("photoId")}, detail::original_data_url},
      {"media_url", S, {int_arg("photoId")}, detail::media_url},
      {"save_rendered_thumb", S, {int_arg("photoId"), text_arg("dataUrl")}, detail::save_rendered_thumb},
      {"save_video_thumb", S, {text_arg("sha256"), text_arg("jpegB64")}, detail::save_video_thumb},
      {"reveal_original", S, {int_arg("photoId")}, detail::reveal_original},
      {"open_original", S, {int_arg("photoId")}, detail::open_original},
      {"open_url", S, {text_arg("url")}, detail::open_url},
      // IPTC and captions.
      {"save_iptc", S, {int_arg("photoId"), text_arg("iptcJson")}, detail::save_iptc},
      {"list_iptc_templates", S, {}, detail::list_iptc_templates},
      {"save_iptc_template", S, {text_arg("name"), text_arg("fieldsJson")}, detail::save_iptc_template},
      {"delete_iptc_template", S, {int_arg("id")}, detail::delete_iptc_template},
      {"caption_preview", S, {int_arg("photoId"), text_arg("templateJson")}, detail::caption_preview},
      {"caption_apply",
       A,
       {ints_arg("photoIds"), text_arg("templateJson"), bool_arg("overwrite")},
       detail::caption_apply},
      // Drives and folders.
      {"list_drives", S, {}, detail::list_drives},
      {"list_dirs", A, {text_arg("path")}, detail::list_dirs},
      {"create_dir", S, {text_arg("parent"), text_arg("name")}, detail::create_dir},
      // Ingest and export.
      {"ingest_preview", A, {text_arg("sourceDir")}, detail::ingest_preview},
      {"ingest_thumb", A, {text_arg("path")}, detail::ingest_thumb},
      {"ingest_run",
       A,
       {app_arg(), texts_arg("files"), text_arg("destRoot"), text_arg("subfolder"), opt(int_arg("templateId"))},
       detail::ingest_run},
      {"ingest_cancel", S, {}, detail::ingest_cancel},
      {"ingest_index", A, {app_arg(), texts_arg("paths"), text_arg("destRoot")}, detail::ingest_index},
      {"export_photos", A, {ints_arg("photoIds"), text_arg("dest")}, detail::export_photos},
      {"helper_tools", S, {}, detail::helper_tools},
      // Tearsheets.
      {"tearsheet_list", S, {}, detail::tearsheet_list},
      {"tearsheet_items", S, {int_arg("id")}, detail::tearsheet_items},
      {"tearsheet_create",
       S,
       {text_arg("kind"), text_arg("title"), opt(text_arg("publication")), opt(text_arg("publishedAt")),
        opt(text_arg("url")), opt(num_arg("fee")), opt(text_arg("currency")), opt(text_arg("notes")),
        opt(text_arg("attachPath"))},
       detail::tearsheet_create},
      {"tearsheet_update",
       S,
       {int_arg("id"), opt(text_arg("status")), opt(num_arg("fee")), opt(text_arg("currency")), opt(text_arg("paidAt")),
        opt(text_arg("title")), opt(text_arg("publication")), opt(text_arg("publishedAt")), opt(text_arg("url")),
        opt(text_arg("notes"))},
       detail::tearsheet_update},
      {"tearsheet_delete", S, {int_arg("id")}, detail::tearsheet_delete},
      {"tearsheet_link_photos", S, {int_arg("id"), ints_arg("photoIds")}, detail::tearsheet_link_photos},
      {"tearsheet_add_image_url", S, {int_arg("id"), text_arg("imageUrl")}, detail::tearsheet_add_image_url},
      {"tearsheet_unlink", S, {int_arg("linkId")}, detail::tearsheet_unlink},
      {"tearsheet_file_url", S, {int_arg("id")}, detail::tearsheet_file_url},
      // The catalogue itself.
      {"app_data_dir", S, {}, [](const Args&) { return reply_of(db::app_data_dir()); }},
      {"catalogue_info", S, {}, detail::catalogue_info},
      {"move_catalogue", A, {app_arg(), text_arg("newPath")}, detail::move_catalogue},
      {"reset_catalogue_location", A, {app_arg()}, detail::reset_catalogue_location},
      // Website.
      {"get_site_config", S, {}, detail::get_site_config},
      {"save_site_config", S, {site_config_arg("config")}, detail::save_site_config},
      {"list_site_templates", S, {}, detail::list_site_templates},
      {"build_site", A, {app_arg()}, detail::build_site},
      {"preview_site", S, {}, detail::preview_site},
      {"publish_site", A, {app_arg()}, detail::publish_site},
      // Online service and updates.
      {"corvane_status", S, {}, detail::corvane_status},
      {"corvane_pair", A, {text_arg("token")}, detail::corvane_pair},
      {"corvane_lists", A, {}, detail::corvane_lists},
      {"corvane_send",
       A,
       {ints_arg("photoIds"), opt(int_arg("listId")), opt(text_arg("recipients")), text_arg("subject"),
        opt(text_arg("message")), opt(text_arg("deliveryMode"))},
       detail::corvane_send},
      {"corvane_unpair", S, {}, detail::corvane_unpair},
      {"updater_check", A, {app_arg()}, detail::updater_check},
      {"updater_install", A, {app_arg()}, detail::updater_install},
  };
}

}  // namespace

// Callers share one table by reference. Router takes its vector by value, so route_command's
// router works on a copy, and the Command pointers held by queued tasks point into that copy, not
// into this table.
const std::vector<Command>& command_table() {
  // Built on the first call; the language makes this initialisation happen once even when threads
  // arrive together.
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace ardeno::bridge
