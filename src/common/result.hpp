// Errors are values: a Result carries either the value or the exact error text the page will show.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ardeno {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// "step: cause" — lower layers name their step in front of the cause they pass up.
inline std::unexpected<std::string> fail(std::string_view step, std::string_view cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.size());
  text.append(step).append(": ").append(cause);
  return std::unexpected<std::string>(std::move(text));
}

// Replaces each "{}" in pattern, left to right, with the next argument; spare "{}" stay as written.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace ardeno
