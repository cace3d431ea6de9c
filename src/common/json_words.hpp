// How readers of JSON word what they found when a value has the wrong kind or range: "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map". The command arguments and the site
// configuration both answer in these words, so the page sees one vocabulary.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ardeno {

// Double quotes around the text with backslash escapes; other control characters as "\u{1f}".
std::string debug_quote(std::string_view text);

// Shortest digits that read back the same, never in exponent form, always with a decimal point
// ("3.0", "100000000000000000000000.0").
std::string float_text(double v);

// What was found: "null", "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"x\"",
// "sequence" for an array, "map" for an object.
std::string found_text(const nlohmann::json& v);

// "invalid type: {found}, expected {expected}" and "invalid value: {found}, expected {expected}".
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

}  // namespace ardeno
