// Private to src/metadata: JSON texts that come from the page or from the catalogue.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::metadata::detail {

// Deeper nesting than any field map needs; copying and writing JSON recurse once per level.
inline constexpr int kMaxJsonDepth = 64;

// The parsed value, or the parser's message ("parse error at line 1, column 2: ...").
Result<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace ardeno::metadata::detail
