// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks) for data URLs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ardeno {

std::string base64_encode(std::string_view bytes);
// The same, appended to out (data URLs put the prefix first without a second copy).
void base64_append(std::string& out, std::string_view bytes);

// Strict decoding: only the alphabet, length a multiple of 4, "=" only as the last one or two
// characters, and unused bits of the last symbol zero, so every text has one canonical form. White
// space is an error. The error names what is wrong and where.
Result<std::string> base64_decode(std::string_view text);

}  // namespace ardeno
