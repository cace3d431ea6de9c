/*
 * Runs the bounded JSON reader on text chosen to sit on, just inside and just past its limits. The
 * depth check is tried alone on raw text first, then the plain and the ordered parse entries,
 * which refuse text that is too deep or holds a number too large. Failures come back as error
 * texts that are compared word for word, so a change of wording in the reader has to be made here
 * too.
 */
#include "common/json_bounded.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ardeno {
namespace {

// Openers first, then as many closers: nested(3) is "[[[]]]". The text balances only when the two
// characters match.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The bound is inclusive, so three levels pass a bound of 3. Closers without openers must not push
// the count below zero: "]]]][[[" would then end at -1 and pass, while counting from zero the
// three openers reach 3 against a bound of 2.
TEST(JsonBounded, DepthIsJudgedOnTheRawText) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_depth;
    bool ok;
  } cases[] = {
      {"scalar at zero", "42", 0, true},
      {"empty array is one level", "[]", 0, false},
      {"at the bound", nested(3), 3, true},
      {"one past the bound", nested(4), 3, false},
      {"objects count like arrays", R"({"a":{"b":{"c":[1]}}})", 3, false},
      {"objects within the bound", R"({"a":{"b":{"c":1}}})", 3, true},
      {"siblings do not add up", "[[1],[2],[3],[4]]", 2, true},
      {"brackets inside a string", R"(["[[[[{{{{"])", 1, true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"escaped backslash ends before the quote", R"(["\\",[[1]]])", 2, false},
      {"unbalanced closers do not lend depth", "]]]][[[", 2, false},
      {"not JSON at all, but shallow", "{nope", 2, true},
  };
  for (const auto& c : cases) {
    auto r = check_json_depth(c.text, c.max_depth);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "JSON nested deeper than " + std::to_string(c.max_depth) + " levels") << c.name;
    }
  }
}

// The attack that took the host down: a body 100,000 deep is refused before any tree is built.
TEST(JsonBounded, HostileDepthIsRefusedWithoutBuildingATree) {
  for (char open : {'[', '{'}) {
    // The brace is not closed here, yet the depth error is expected: the 65th opening bracket
    // settles the matter long before the brace is reached.
    std::string text = open == '[' ? nested(100000) : std::string(100000, '[') + "{" + std::string(100000, ']');
    auto r = parse_json_bounded(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "JSON nested deeper than 64 levels");
  }
  EXPECT_TRUE(parse_json_bounded(nested(kMaxJsonDepth)).has_value());
  // One level past the bound, through the ordered entry this time, so that both entries are held
  // to the same limit.
  EXPECT_FALSE(parse_ordered_json_bounded(nested(kMaxJsonDepth + 1)).has_value());
}

TEST(JsonBounded, ParsesOrSaysWhereTheTextBreaks) {
  auto v = parse_json_bounded(R"({"b":[1,2],"a":"x"})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["b"][1], 2);

  // The ordered form keeps the keys as written.
  auto o = parse_ordered_json_bounded(R"({"b":1,"a":2})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->dump(), R"({"b":1,"a":2})");

  // Positions count from 1. In "{nope" it is the o that is named, not the n; in "[1] x" it is the
  // x that follows a complete value.
  EXPECT_EQ(parse_json_bounded("{nope").error(), "not valid JSON at byte 3");
  EXPECT_EQ(parse_json_bounded("").error(), "not valid JSON at byte 1");
  EXPECT_EQ(parse_json_bounded("[1] x").error(), "not valid JSON at byte 5");
  // Numbers no double holds are refused in our words, in every form of the entry.
  for (const char* text : {"1e400", R"({"a":[-1e400]})", "123456789e999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_json_bounded(text).error(), kJsonNumberTooLarge);
    EXPECT_EQ(parse_json_bounded(text, kMaxJsonDepth, JsonSyntaxWording::LineColumn).error(), kJsonNumberTooLarge);
    EXPECT_EQ(parse_ordered_json_bounded(text).error(), kJsonNumberTooLarge);
  }
  // Large integers past 64 bits still read, as doubles.
  EXPECT_TRUE(parse_json_bounded("[18446744073709551616, 1e300]").has_value());
}

}  // namespace
}  // namespace ardeno
