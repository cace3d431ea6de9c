// The statements behind the photo list and its count, built but not run (tests read their plans).
#pragma once

#include "photos/photos.hpp"
#include "photos/sql_builder.hpp"

namespace ardeno::photos_internal {

SqlBuilder build_photo_list(const PhotoFilter& filter, std::string_view sort, std::int64_t limit, std::int64_t offset);
SqlBuilder build_photo_count(const PhotoFilter& filter);

}  // namespace ardeno::photos_internal
