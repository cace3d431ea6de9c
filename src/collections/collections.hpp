// Collections: named, hand-made sets of catalogued photos, each with an optional cover photo and
// the cover's vertical focus. Every operation takes the catalogue lock itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::collections {

struct Collection {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::int64_t count = 0;  // member photos, hidden ones included
  std::optional<std::int64_t> cover_photo_id;
  double cover_focus = 30;  // percent from the top, 0 to 100
  std::string created_at;
};

// {id, name, kind, count, cover_photo_id, cover_focus, created_at} in this order.
nlohmann::ordered_json to_json(const Collection& c);
nlohmann::ordered_json to_json(const std::vector<Collection>& list);

inline constexpr std::string_view kCollectionNameRequired = "Collection name required";
// The answer of a rename or cover change of a collection that is not there; deleting one that is
// not there is no error.
inline constexpr std::string_view kCollectionNotFound = "Collection not found";

// Every collection with its member count, by name with ASCII letters folded.
Result<std::vector<Collection>> list_collections();
// The name is trimmed of Unicode white space; a blank one is refused.
Result<Collection> create_collection(std::string_view name);
Status rename_collection(std::int64_t id, std::string_view name);
Status delete_collection(std::int64_t id);
// One transaction; the number of photos that became (or stopped being) members. An id that names
// no photo or collection fails the whole call and changes nothing.
Result<std::int64_t> add_photos_to_collection(std::int64_t collection_id, std::span<const std::int64_t> photo_ids);
Result<std::int64_t> remove_photos_from_collection(std::int64_t collection_id,
                                                   std::span<const std::int64_t> photo_ids);
// No photo clears the cover.
Status set_collection_cover(std::int64_t collection_id, std::optional<std::int64_t> photo_id);
// The focus is clamped to 0..100.
Status set_collection_cover_focus(std::int64_t collection_id, double focus);

}  // namespace ardeno::collections
