// The caption renderer and the merge rule, on plain records: no catalogue, no files.
#include <gtest/gtest.h>

#include <regex>

#include "captions/captions.hpp"
#include "photos/photos.hpp"

namespace ardeno::captions {
namespace {

using nlohmann::json;

photos::Photo photo_of(std::string filename, std::optional<std::string> taken_at,
                       std::optional<std::int64_t> width = 6000, std::optional<std::int64_t> height = 4000) {
  photos::Photo p;
  p.filename = std::move(filename);
  p.taken_at = std::move(taken_at);
  p.width = width;
  p.height = height;
  return p;
}

// The rendered value of one text under "headline", or none when it was dropped.
std::optional<std::string> headline_of(const photos::Photo& p, const json& tmpl, std::uint64_t seq = 1) {
  const json out = render_caption_template(p, tmpl, seq, "2026-12-17");
  if (!out.contains("headline")) return std::nullopt;
  return out["headline"].get<std::string>();
}

TEST(CaptionRender, EveryVariable) {
  const photos::Photo p = photo_of("IMG_0042.JPG", "2024-03-15 10:20:30");
  const photos::Photo undated = photo_of("clip", std::nullopt, std::nullopt, std::nullopt);
  struct {
    const photos::Photo& photo;
    std::string text;
    std::uint64_t seq;
    std::optional<std::string> want;  // none: dropped as blank
  } cases[] = {
      {p, "{basename} {year}/{month}/{day} {time} #{seq} {width}x{height}", 7,
       "IMG_0042 2024/03/15 10:20:30 #007 6000x4000"},
      {p, "{filename} on {date}", 1, "IMG_0042.JPG on 2024-03-15"},
      {p, "made {today}", 1, "made 2026-12-17"},
      {p, "{seq}", 12, "012"},
      {p, "{seq}", 1234, "1234"},
      // Placeholders are exact and case-sensitive; anything else stays as typed.
      {p, "{lens} {Date} { date } {{date}}", 1, "{lens} {Date} { date } {2024-03-15}"},
      {p, "{date}{date}", 1, "2024-03-152024-03-15"},
      // Blank results are dropped; surrounding blanks of a real text are kept.
      {p, " \t\u3000", 1, std::nullopt},
      {p, "  x  ", 1, "  x  "},
      {undated, "{date}{time}{year}{month}{day}", 1, std::nullopt},
      {undated, " {width} {height} ", 1, std::nullopt},
      {undated, "[{date}|{time}|{basename}]", 1, "[||clip]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(headline_of(c.photo, json{{"headline", c.text}}, c.seq), c.want);
  }
}

TEST(CaptionRender, BasenameAndDateSlices) {
  const struct {
    const char* filename;
    const char* basename;
  } names[] = {
      {"IMG_0042.JPG", "IMG_0042"}, {"a.tar.gz", "a.tar"}, {".profile", ".profile"},
      {"a.b.", "a.b"},              {"noext", "noext"},     {"..x", "."},
  };
  for (const auto& n : names) EXPECT_EQ(headline_of(photo_of(n.filename, std::nullopt), json{{"headline", "{basename}"}}), n.basename) << n.filename;

  // taken_at, then date, time, year, month and day joined by "|".
  const struct {
    const char* taken_at;
    const char* want;
  } dates[] = {
      {"2024-03-15 10:20:30", "2024-03-15|10:20:30|2024|03|15"},
      {"2024-03-15", "2024-03-15||2024|03|15"},  // no space: all of it is the date
      {"2024-3 x y", "2024-3|x y|2024||"},        // too short for month and day
      // Slices are taken by byte and are dropped when a bound falls inside a character.
      {"202\xC3\xA9" "03-15 t", "202\xC3\xA9" "03-15|t||03|15"},
      {"\xC3\xA9" "024-03-15 t", "\xC3\xA9" "024-03-15|t|\xC3\xA9" "02|-0|-1"},
  };
  for (const auto& d : dates) {
    EXPECT_EQ(headline_of(photo_of("a.jpg", d.taken_at), json{{"headline", "{date}|{time}|{year}|{month}|{day}"}}),
              d.want)
        << d.taken_at;
  }
}

TEST(CaptionRender, TemplateFieldsArraysAndOtherValues) {
  const photos::Photo p = photo_of("IMG_0042.JPG", "2024-03-15 10:20:30");
  const json tmpl = {
      {"city", "Paris"},
      {"headline", "{city} at night, {date}"},
      // A template key named like a base variable: the base variable is applied first.
      {"date", "tomorrow"},
      {"credit", "{year} {credit}"},  // its own variable was filled from the base variables only
      {"keywords", {"{city}", "", "  ", 3, nullptr, "{seq}"}},
      {"persons_shown", json::array()},
      {"rating", 5},
      {"flag", true},
      {"nothing", nullptr},
      {"nested", {{"a", "{city}"}}},
      {"blank", "   "},
  };
  const json out = render_caption_template(p, tmpl, 2, "2026-12-17");
  const json want = {
      {"city", "Paris"},
      {"headline", "Paris at night, 2024-03-15"},
      {"date", "tomorrow"},
      {"credit", "2024 2024 {credit}"},
      {"keywords", {"Paris", "", "  ", 3, nullptr, "002"}},
      {"rating", 5},
      {"flag", true},
      {"nothing", nullptr},
      {"nested", {{"a", "{city}"}}},
  };
  EXPECT_EQ(out, want);
  EXPECT_EQ(render_caption_template(p, json::object(), 1), json::object());

  // Without a given date the local one is used.
  const json today = render_caption_template(p, json{{"headline", "{today}"}}, 1);
  EXPECT_TRUE(std::regex_match(today.at("headline").get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

TEST(CaptionRender, SubstitutionRunsOnceLeftToRight) {
  const CaptionVars base = {{"a", "{b}"}, {"b", "x"}};
  EXPECT_EQ(substitute_placeholders("{a}{a}", {{"a", "1"}}, {}), "11");
  EXPECT_EQ(substitute_placeholders("{aa}{a}", {{"a", "1"}}, {}), "{aa}1");
  EXPECT_EQ(substitute_placeholders("{a", {{"a", "1"}}, {}), "{a");
  // The first list goes first, so the second sees its results.
  EXPECT_EQ(substitute_placeholders("{a}", {{"a", "{b}"}}, {{"b", "2"}}), "2");
  EXPECT_EQ(substitute_placeholders("{b}", {{"b", "{b}"}}, {{"b", "2"}}), "2");
}

TEST(CaptionMerge, WithAndWithoutOverwrite) {
  const json stored = {{"caption", ""}, {"city", "Oslo"}, {"credit", nullptr}, {"keywords", {"old"}}};
  const json rendered = {{"caption", "New"}, {"credit", "Me"}, {"headline", "H"}, {"keywords", {"new"}}};
  struct {
    bool overwrite;
    json want;
  } cases[] = {
      // A key that is stored at all, even empty or null, is kept.
      {false, {{"caption", ""}, {"city", "Oslo"}, {"credit", nullptr}, {"headline", "H"}, {"keywords", {"old"}}}},
      {true, {{"caption", "New"}, {"city", "Oslo"}, {"credit", "Me"}, {"headline", "H"}, {"keywords", {"new"}}}},
  };
  for (const auto& c : cases) {
    json merged = stored;
    merge_caption_fields(merged, rendered, c.overwrite);
    EXPECT_EQ(merged, c.want) << c.overwrite;
  }
  json not_object = json::array({1});
  merge_caption_fields(not_object, rendered, false);
  EXPECT_EQ(not_object, rendered);
}

}  // namespace
}  // namespace ardeno::captions
