// Command bodies that call into the library, media, scan, site and service areas. Private to the bridge.
#pragma once

#include "bridge/bridge.hpp"
#include "common/platform.hpp"

namespace ardeno::bridge::detail {

// The system opener used by open_original, reveal_original and open_url.
Opener& opener();

// Declares one function with the signature that Body expects, so its name can be placed directly
// in the command table. The macro supplies the semicolon, which is why the uses below have none,
// and it is undefined at the end so that it does not leak into files that include this header.
#define ARDENO_BODY(name) Result<ojson> name(const Args& a);
// For example, this line becomes Result<ojson> list_sources(const Args& a); in the detail
// namespace. A declaration alone does not make a command reachable: the router finds commands by
// the names in its table. The name here must match the definition exactly, because a differently
// spelled definition is simply another function and a table entry using the declared one would
// fail at link time. The bodies down to publish_site are defined in bodies.cpp.
ARDENO_BODY(list_sources)
ARDENO_BODY(list_sets)
ARDENO_BODY(list_photos)
ARDENO_BODY(count_photos)
ARDENO_BODY(search_facets)
ARDENO_BODY(photo_by_id)
ARDENO_BODY(list_gps_photos)
ARDENO_BODY(set_photos_hidden)
ARDENO_BODY(add_source)
ARDENO_BODY(remove_source)
ARDENO_BODY(scan_source)
ARDENO_BODY(cancel_scan)
ARDENO_BODY(rebuild_thumbs)
ARDENO_BODY(list_collections)
ARDENO_BODY(create_collection)
ARDENO_BODY(rename_collection)
ARDENO_BODY(delete_collection)
ARDENO_BODY(add_photos_to_collection)
ARDENO_BODY(remove_photos_from_collection)
ARDENO_BODY(set_collection_cover)
ARDENO_BODY(set_collection_cover_focus)
ARDENO_BODY(thumb_data_url)
ARDENO_BODY(original_data_url)
ARDENO_BODY(save_rendered_thumb)
ARDENO_BODY(save_video_thumb)
ARDENO_BODY(reveal_original)
ARDENO_BODY(open_original)
ARDENO_BODY(open_url)
ARDENO_BODY(save_iptc)
ARDENO_BODY(list_iptc_templates)
ARDENO_BODY(save_iptc_template)
ARDENO_BODY(delete_iptc_template)
ARDENO_BODY(caption_preview)
ARDENO_BODY(caption_apply)
ARDENO_BODY(ingest_thumb)
ARDENO_BODY(helper_tools)
ARDENO_BODY(media_url)
ARDENO_BODY(tearsheet_file_url)
ARDENO_BODY(preview_site)
ARDENO_BODY(tearsheet_list)
ARDENO_BODY(tearsheet_items)
ARDENO_BODY(tearsheet_create)
ARDENO_BODY(tearsheet_update)
ARDENO_BODY(tearsheet_delete)
ARDENO_BODY(tearsheet_link_photos)
ARDENO_BODY(tearsheet_add_image_url)
ARDENO_BODY(tearsheet_unlink)
ARDENO_BODY(catalogue_info)
ARDENO_BODY(move_catalogue)
ARDENO_BODY(reset_catalogue_location)
ARDENO_BODY(get_site_config)
ARDENO_BODY(save_site_config)
ARDENO_BODY(list_site_templates)
ARDENO_BODY(build_site)
ARDENO_BODY(publish_site)
// Ingest, export and the folder picker (ingest_bodies.cpp).
ARDENO_BODY(ingest_preview)
ARDENO_BODY(ingest_run)
ARDENO_BODY(ingest_cancel)
ARDENO_BODY(ingest_index)
ARDENO_BODY(export_photos)
ARDENO_BODY(list_drives)
ARDENO_BODY(list_dirs)
ARDENO_BODY(create_dir)
ARDENO_BODY(corvane_status)
ARDENO_BODY(corvane_pair)
ARDENO_BODY(corvane_lists)
ARDENO_BODY(corvane_send)
ARDENO_BODY(corvane_unpair)
#undef ARDENO_BODY

}  // namespace ardeno::bridge::detail
