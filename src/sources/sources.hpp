// Sources: the folders registered as places where photos live. Lists them with their count of
// visible photos and whether their folder can be reached now, adds and removes them, and finds one
// by its folder text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace ardeno::sources {

using ojson = nlohmann::ordered_json;

struct Source {
  std::int64_t id = 0;
  std::string label;
  std::string root_path;  // exactly as received when it was added
  std::string kind;       // "local" unless another kind was given
  bool active = true;
  std::optional<std::string> last_seen_at;  // time of the last scan
  std::string created_at;
  bool online_now = false;      // root_path is an existing folder (links followed) when listed
  std::int64_t photo_count = 0;  // photos of the source that are not hidden
};

ojson to_json(const Source& s);

// `list_sources`: every source by label (byte order). The folders are tested after the catalogue
// lock is released, so a hung network mount slows this call only, not every catalogue user.
Result<std::vector<Source>> list_sources();

// `add_source`: an empty kind becomes "local"; label, root_path and kind are stored as given.
// Fails with "path does not exist or is not a directory: {}" (root_path) before touching the
// catalogue, and with "insert source" when the insert fails (among others for a folder text that is
// already a source).
Result<Source> add_source(std::string_view label, std::string_view root_path, std::string_view kind);

// `remove_source`: deletes the source and, as the foreign keys would, its photos and their collection
// links, in one transaction. An id that names no source is success. Files and thumbnails are left
// alone.
Status remove_source(std::int64_t id);

// The id of the source whose root_path is exactly `root_path`, or none. Runs on a connection the
// caller has locked.
Result<std::optional<std::int64_t>> source_id_by_root(db::Connection& locked, std::string_view root_path);

}  // namespace ardeno::sources
