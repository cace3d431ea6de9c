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
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth, JsonSyntaxWording wording) {
  if (auto depth = check_json_depth(text, max_depth); !depth) return fail(depth.error());
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (wording == JsonSyntaxWording::LineColumn) {
      // The library's "[json.exception.parse_error.101] " tag means nothing to the user.
      std::string_view what = e.what();
      if (what.starts_with('[')) {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
      }
      return fail(std::string(what));
    }
    return fail("not valid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    // A number such as 1e400 that no double holds: refused as the text it is, not with the library's words.
    return fail(std::string(kJsonNumberTooLarge));
  }
}

}  // namespace

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth, JsonSyntaxWording wording) {
  return parse_bounded<nlohmann::json>(text, max_depth, wording);
}

Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json>(text, max_depth, JsonSyntaxWording::Byte);
}

}  // namespace ardeno
