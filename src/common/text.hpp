// Text helpers shared by every area: UTF-8 validity and lossy conversion, the Unicode White_Space trim,
// ASCII case folding and error texts of the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ardeno {

// True when bytes form well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Well-formed UTF-8 of bytes: each ill-formed sequence becomes U+FFFD (maximal subparts, as the
// Unicode standard recommends), so the result is always safe to put in JSON.
std::string utf8_lossy(std::string_view bytes);

// The text of a path as the page sees it: its bytes as UTF-8, invalid bytes as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode White_Space from UTF-8 text (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);
// Lower-cases every code point by the Unicode simple case mapping (the C.UTF-8 locale's table,
// ASCII only where that locale is missing). Ill-formed bytes stay as they are.
std::string unicode_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// The message of an errno or std::error_code, the way the OS words it.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace ardeno
