// JSON that comes from outside the process (page payloads, texts stored in the catalogue, replies of
// outside services) is parsed only through here. A parsed tree is copied, dumped and compared by
// recursion, one stack frame per level, so a body nested 100,000 deep would overflow the stack in
// the first copy; the depth is therefore checked on the raw text, before anything is built from it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"

namespace ardeno {

// Far beyond anything the page, the catalogue or a service sends, far below what exhausts a stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether arrays and objects in the text nest at most max_depth deep (a scalar is depth 0, "[]" is 1).
// Brackets inside strings do not count. The text need not be valid JSON; only the depth is judged.
// The error: "JSON nested deeper than {max_depth} levels".
Status check_json_depth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// How a text that is not JSON is told: by its byte offset, or by the parser's own message with line and
// column ("parse error at line 1, column 2: ..."), for texts a person typed and must find the fault in.
enum class JsonSyntaxWording { Byte, LineColumn };

inline constexpr std::string_view kJsonNumberTooLarge = "not valid JSON: a number too large to hold";

// The depth check, then the parse. Errors: the depth text above, "not valid JSON at byte {n}" (the
// parser's message under LineColumn), or kJsonNumberTooLarge.
Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                          JsonSyntaxWording wording = JsonSyntaxWording::Byte);

// The same, keeping the keys of each object in the order they were written.
Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text,
                                                          std::size_t max_depth = kMaxJsonDepth);

// The depth check, then the parser's events into `sax` (nlohmann's SAX interface), for readers that must
// see every key, repeats included. A handler that refuses an event ends the parse; its error() is the
// error then.
template <class Sax>
Status parse_json_events_bounded(std::string_view text, Sax& sax, std::size_t max_depth = kMaxJsonDepth) {
  if (auto depth = check_json_depth(text, max_depth); !depth) return depth;
  if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true)) return fail(sax.error());
  return {};
}

}  // namespace ardeno
