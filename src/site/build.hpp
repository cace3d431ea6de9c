// The site build: the configured collections turned into a static one-page site in the staging
// folder site_build of the catalogue folder: index.html from the chosen theme, a display copy and a
// thumbnail of every gallery photo (reused by name across builds), the portrait and contact.php.
// Exports that the current build does not produce are deleted; links are never followed out of the
// staging folder. One build or publish runs at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"
#include "common/result.hpp"
#include "site/busy.hpp"
#include "site/progress.hpp"

namespace ardeno::site {

// The command's answer: one JSON object, keys in this order, every key present and none null.
struct SiteBuildResult {
  std::string staging_dir;
  std::uint64_t galleries = 0;
  std::uint64_t images = 0;
  std::uint64_t skipped = 0;
};

ojson to_json(const SiteBuildResult& r);

// The ids of the six themes, in their fixed order.
std::vector<std::string> list_site_templates();

// Lower-cased, ASCII letters and digits kept, every run of anything else one "-", none at either end,
// at most kMaxSlugBytes long. A name that keeps no letter or digit gets "gallery-<id>", so its files
// still have a folder.
inline constexpr std::size_t kMaxSlugBytes = 100;
std::string gallery_slug(std::string_view name, std::int64_t collection_id);

// Whether an address the owner typed may become a link of the built site: http, https or mailto.
bool publishable_address(std::string_view url);

inline constexpr std::string_view kNoCollections = "No collections selected — tick at least one collection to publish.";
inline constexpr std::string_view kUnknownTemplate = "unknown template";
// The build itself, for a caller that already holds the BusyGuard (the publish). Progress goes to
// emit as "site-progress" lines of stage "build".
Result<SiteBuildResult> build_site_body(const EventEmit& emit);

// `build_site`: takes the BusyGuard (site/busy.hpp), then builds.
Result<SiteBuildResult> build_site(const EventEmit& emit);

}  // namespace ardeno::site
