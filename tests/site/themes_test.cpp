// The six themes rendered for a table of contexts: every one renders, its markup nests, each photo
// is one figure, hostile texts stay text, and the inline scripts still parse (Node's own parser).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "site/template_int.hpp"
#include "site/themes_int.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::site {
namespace {

using nlohmann::json;

// Renders the themes with contexts built here and inspects the HTML as text. photo, gallery and
// context build the JSON a theme sees; count, nesting_error and inline_scripts take the result
// apart with searches and regular expressions. The tests go from what holds for every theme,
// through hostile text in markup and script, to layout rules of single themes. kHostile joins both
// kinds of quote, a backslash, a script end tag, a bold tag, a line break and an ampersand, so a
// missed escape shows as raw markup or a script that does not parse.
const std::string kHostile = "It's a \\ \"quote\" </script><b>bold</b>\nnext line & more";

json photo(int n, const std::string& caption = "", bool is360 = false) {
  const std::string name = std::to_string(n) + "0000000000000000000.jpg";
  return {{"src", "images/g/" + name}, {"thumb", "thumbs/g/" + name}, {"caption", caption},
          {"width", 3000 + n}, {"height", 2000}, {"is360", is360}};
}

// Photos are numbered from 1 and the second is the 360 one, so a gallery has exactly one of these
// once it holds two photos. The figures >= 2 checks rest on this.
json gallery(const std::string& name, int photos, const std::string& caption = "") {
  json list = json::array();
  for (int i = 0; i < photos; ++i) list.push_back(photo(i + 1, caption, i == 1));
  return {{"name", name}, {"slug", "g-" + std::to_string(photos)}, {"photos", list}, {"cover_focus", 30.0}};
}

// text goes into several fields at once, so a single hostile argument reaches the tagline, names,
// about text and watermark together. The icon name is the one the #i-unknown check looks for.
json context(json galleries, const std::string& title = "Studio", const std::string& text = "plain") {
  return {{"site_title", title},        {"site_url", ""},
          {"tagline", text},            {"photographer_name", text},
          {"year", "2026"},             {"about_text", text},
          {"about_paragraphs", {text}}, {"portrait_url", ""},
          {"contact_email", "a@b.test"}, {"contact_phone", ""},
          {"socials", json::array({{{"name", text}, {"url", "https://x.test/"}, {"icon", "unknown"}}})},
          {"galleries", std::move(galleries)}, {"accent_color", "#F26B1F"},
          {"font_heading", "Playfair Display"}, {"font_body", "Inter"},
          {"show_captions", true},      {"watermark_text", text}};
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Markup with script and style bodies taken out: the elements must open and close in order.
std::string nesting_error(const std::string& html) {
  // Keeps the opening tag ($1) and closing tag ($3) and drops the body, where text such as a
  // quoted tag would upset the stack. \2 demands the same element name at the end, and the lazy
  // match stops at the first such end tag.
  const std::string bare = std::regex_replace(html, std::regex(R"((<(script|style)[^>]*>)[\s\S]*?(</\2>))"), "$1$3");
  // Names that are never pushed and so need no closing tag. use and path are SVG elements, listed
  // so that an unclosed <use href="#i-unknown"> is accepted.
  static const std::set<std::string> kVoid = {"meta", "link", "img", "input", "br", "hr", "use", "path"};
  std::vector<std::string> open;
  // Group 1 is the slash of a closing tag, group 2 the name, group 3 the slash of a self-closing
  // tag. A name must start with a letter, so a doctype does not match.
  const std::regex tag(R"(<(/?)([a-zA-Z][a-zA-Z0-9-]*)[^>]*?(/?)>)");
  for (auto it = std::sregex_iterator(bare.begin(), bare.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if (kVoid.contains(name) || (*it)[3] == "/") continue;
    if ((*it)[1] == "") {
      open.push_back(name);
    } else if (open.empty() || open.back() != name) {
      // The first mismatch ends the check: <a><b></a> gives "</a> closes <b>".
      return "</" + name + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">");
    } else {
      open.pop_back();
    }
  }
  // Whatever is left was never closed, and the innermost element is named: <div><p> reports <p>.
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  // Matches only tags without attributes, so scripts loaded through src are not collected.
  const std::regex script(R"(<script>([\s\S]*?)</script>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(SiteThemes, EveryThemeRendersEveryContext) {
  struct Case {
    const char* what;
    json ctx;
    int figures;
  };
  // figures is the number of photos over all galleries of the context.
  const Case cases[] = {
      {"no galleries", context(json::array()), 0},
      {"an empty gallery", context({gallery("Empty", 0)}), 0},
      {"one photo", context({gallery("One", 1)}), 1},
      {"two photos", context({gallery("Two", 2)}), 2},
      {"three photos", context({gallery("Three", 3)}), 3},
      {"four photos", context({gallery("Four", 4)}), 4},
      {"empty gallery first, then one with photos", context({gallery("Empty", 0), gallery("Four", 4)}), 4},
      {"hostile caption, title and texts", context({gallery(kHostile, 3, kHostile)}, kHostile, kHostile), 3},
  };
  for (const SiteTheme& theme : site_themes()) {
    auto tpl = Template::parse("site.html", theme.text);
    ASSERT_TRUE(tpl) << theme.id << ": " << tpl.error();
    for (const Case& c : cases) {
      const std::string where = std::string(theme.id) + " / " + c.what;
      auto html = tpl->render(c.ctx);
      ASSERT_TRUE(html) << where << ": " << html.error();
      EXPECT_EQ(nesting_error(*html), "") << where;
      // The class value is left open so that ph followed by further classes still counts.
      EXPECT_EQ(count(*html, "<figure class=\"ph"), std::size_t(c.figures)) << where;
      // A caption that got through unescaped would add a closing tag without an opening one and
      // make the counts differ.
      EXPECT_EQ(count(*html, "</script>"), count(*html, "<script")) << where;
      EXPECT_EQ(html->find("<b>"), std::string::npos) << where;
      EXPECT_EQ(count(*html, "data-p360=\"1\""), c.figures >= 2 ? 1u : 0u) << where;
      EXPECT_EQ(count(*html, "360&deg;"), c.figures >= 2 ? 1u : 0u) << where;
      EXPECT_NE(html->find("id=\"lb-cap\""), std::string::npos) << where;
      EXPECT_NE(html->find("<use href=\"#i-unknown\">"), std::string::npos) << where;
      EXPECT_NE(html->find("pannellum@2.5.6/build/pannellum.js\" integrity=\"sha384-"), std::string::npos) << where;
      // No context value ever lands inside a style sheet.
      for (const auto& m : {std::string("plain"), std::string("F26B1F"), std::string("Playfair")}) {
        const std::regex style(R"(<style>([\s\S]*?)</style>)");
        std::smatch s;
        ASSERT_TRUE(std::regex_search(*html, s, style)) << where;
        EXPECT_EQ(s[1].str().find(m), std::string::npos) << where << ": " << m;
      }
    }
  }
}

TEST(SiteThemes, HostileTextsStayTextInMarkupAndScript) {
  const json ctx = context({gallery("G", 2, kHostile)}, kHostile, kHostile);
  testing::TempDir dir;
  // Without Node the text checks still run and only the parsing of the scripts is skipped.
  const bool have_node = std::system("node --version >/dev/null 2>&1") == 0;
  for (const SiteTheme& theme : site_themes()) {
    auto html = Template::parse("site.html", theme.text)->render(ctx);
    ASSERT_TRUE(html) << html.error();
    // In markup the quotes, angle brackets, slash and ampersand become entities, while the
    // backslash and the line break stay as they are.
    EXPECT_NE(html->find("data-cap=\"It&#x27;s a \\ &quot;quote&quot; &lt;&#x2F;script&gt;&lt;b&gt;bold&lt;&#x2F;b&gt;\nnext line &amp; more\""),
              std::string::npos) << theme.id;
    EXPECT_NE(html->find("var SITE_TITLE = 'It\\'s a \\\\ \\\"quote\\\" \\u003c/script>\\u003cb>bold\\u003c/b>\\nnext line & more';"),
              std::string::npos) << theme.id;
    if (!have_node) continue;
    const auto scripts = inline_scripts(*html);
    ASSERT_EQ(scripts.size(), 2u) << theme.id;  // the head's and the tail's
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const auto file = dir / (std::string(theme.id) + std::to_string(i) + ".js");
      // The temporary stream closes at the end of this statement, so the file is complete before
      // node reads it.
      std::ofstream(file) << scripts[i];
      EXPECT_EQ(std::system(("node --check '" + file.string() + "'").c_str()), 0) << theme.id << " script " << i;
    }
  }
}

TEST(SiteThemes, LayoutRulesOfTheTable) {
  const std::map<std::string, std::string> counts = {
      {"editorial", "0 pictures"}, {"noir", "0 photographs"}, {"album", "0 memories"}};
  std::map<std::string, Template> themes;
  for (const SiteTheme& t : site_themes()) themes.emplace(std::string(t.id), *Template::parse("site.html", t.text));
  for (const auto& [id, text] : counts)
    EXPECT_NE(themes.at(id).render(context({gallery("E", 0)}))->find(text), std::string::npos) << id;

  // frontline: two photos are two tiles; three are the large layout alone; four add one tile.
  const auto front = [&](int n) { return *themes.at("frontline").render(context({gallery("F", n)})); };
  EXPECT_EQ(count(front(2), "class=\"big\""), 0u);
  EXPECT_EQ(count(front(2), "class=\"grid\""), 1u);
  EXPECT_EQ(count(front(3), "class=\"big\""), 1u);
  EXPECT_EQ(count(front(3), "class=\"grid\""), 0u);
  EXPECT_EQ(count(front(4), "class=\"grid\""), 1u);

  // noir's hero is the first gallery's first display copy, only when there is one.
  const auto noir = [&](json gs) { return *themes.at("noir").render(context(std::move(gs))); };
  EXPECT_EQ(count(noir(json::array()), "hero-img\" src"), 0u);
  // The hero looks at the first gallery alone: when that is empty, photos in the second do not
  // supply one.
  EXPECT_EQ(count(noir({gallery("E", 0), gallery("F", 2)}), "hero-img\" src"), 0u);
  // The path is under images and not thumbs, and its slashes appear as &#x2F; because the
  // attribute value is escaped.
  EXPECT_NE(noir({gallery("F", 2)}).find("class=\"hero-img\" src=\"images&#x2F;g&#x2F;10000000000000000000.jpg\""),
            std::string::npos);

  // An empty telephone prints nothing; a set one is printed.
  json with_phone = context({gallery("F", 1)});
  with_phone["contact_phone"] = "+44 1234";
  for (const auto& [id, t] : themes) {
    EXPECT_EQ(t.render(context({gallery("F", 1)}))->find("+44"), std::string::npos) << id;
    EXPECT_NE(t.render(with_phone)->find("+44 1234"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace ardeno::site
