// Private to src/captions: JSON texts that come from the page or from the catalogue.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::captions::detail {

// The parsed value, or the depth check's text, or the parser's message ("parse error at line 1, column 2: ...").
// The depth is bounded by the one check every JSON from outside goes through (common/json_bounded.hpp).
Result<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace ardeno::captions::detail
