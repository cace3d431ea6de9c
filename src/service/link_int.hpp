// Private to the service area: the stored pairing as the link's calls read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::service::detail {

// The stored token opened from its sealed form (a plain value of an older build as it is); none
// when no token row exists.
std::optional<std::string> stored_token();

// The token written as "***" wherever it occurs, also percent-encoded as in an address the reply
// names (a redirect's target, a link): a service that echoes the token must not carry it to the page
// or a log. An empty token changes nothing.
std::string without_token(std::string text, std::string_view token);
// The same in every text and key of a reply.
nlohmann::json without_token(const nlohmann::json& value, std::string_view token);
// A reply of the service as the page and the logs may see it: the token hidden in the error text, and
// in every text and key of the value (a successful reply may echo it too, plainly or \u-escaped).
inline Result<nlohmann::json> token_hidden(Result<nlohmann::json> r, std::string_view token) {
  if (!r) return fail(without_token(std::move(r.error()), token));
  return without_token(*r, token);
}

}  // namespace ardeno::service::detail
