#include "common/json_bounded.hpp"

#include <string>

namespace ardeno {

Status check_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return fail("JSON nested deeper than " + std::to_string(max_depth) + " levels");
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to refuse; here they only must not wrap the count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

template <class Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
  if (auto depth = check_json_depth(text, max_depth); !depth) return fail(depth.error());
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail("not valid JSON at byte " + std::to_string(e.byte));
  }
}

}  // namespace

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace ardeno
