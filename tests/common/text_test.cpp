/*
 * Checks the text helpers on raw bytes: repair and validation of UTF-8, trimming of Unicode white
 * space, placeholder filling and case handling limited to ASCII. Inputs are written as byte
 * escapes, so the results do not depend on how an editor shows them.
 */
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/text.hpp"

namespace ardeno {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong: two bytes, two replacements
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated at the end: one subpart
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8\n", "x"},     // em space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // zero-width space is not White_Space
      {"\xC2\x85x\xC2\x85", "x"},               // NEL
  };
  // White space goes from both ends, while the space inside "a b" stays.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, FormatAndCase) {
  EXPECT_EQ(format_text("copy {}: {}", {"a.jpg", "denied"}), "copy a.jpg: denied");
  // A placeholder without a value is left as written.
  EXPECT_EQ(format_text("{} and {}", {"x"}), "x and {}");
  EXPECT_EQ(fail("read x", "gone").error(), "read x: gone");
  // Ä consists of two bytes outside ASCII, which pass through unchanged; only the B is lowered.
  EXPECT_EQ(ascii_lower("ÄBc"), "Äbc");
  EXPECT_TRUE(iequals_ascii("Thumbs.DB", "thumbs.db"));
  // A shared beginning is not enough: the second name is one character shorter.
  EXPECT_FALSE(iequals_ascii("thumbs.db", "thumbs.d"));
}

}  // namespace
}  // namespace ardeno
