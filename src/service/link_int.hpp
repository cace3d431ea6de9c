// Private to the service area: the stored pairing as the link's calls read it.
#pragma once

#include <optional>
#include <string>

namespace ardeno::service::detail {

// The stored token opened from its sealed form (a plain value of an older build as it is); none
// when no token row exists.
std::optional<std::string> stored_token();

}  // namespace ardeno::service::detail
