// The vocabulary of records sent to the page: JSON objects with their keys in the declared order,
// their compact text, and the sender of named events. Each area keeps its own records beside its code.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ardeno {

using ojson = nlohmann::ordered_json;

// Sends one named event to the page. Any thread may call it; nothing listening, or a sender that
// fails, is the sender's business, never the caller's.
using EventEmit = std::function<void(std::string_view name, const ojson& payload)>;

// Compact JSON text (no white space between tokens, UTF-8 kept as is).
template <class R>
std::string to_json_text(const R& r) {
  return to_json(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ardeno
