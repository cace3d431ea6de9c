// The theme template engine: one table of template, context and output or error text.
#include "site/template_int.hpp"

#include <gtest/gtest.h>

namespace ardeno::site {
namespace {

using nlohmann::json;

// Runs the template engine over a table of rows and compares either the output or the error text.
// Each row is parsed under the name site.html and, if that succeeds, rendered with its context; a
// failure in either step ends up in the same Result. A row sets exactly one of out and error and
// leaves the other nullptr, and out decides which check runs. New behaviour is covered by adding a
// row.
struct Case {
  const char* what;
  const char* tpl;
  // Rows without variables spell out json::object(), because an empty brace pair would make a null
  // value and not an empty object.
  json context;
  const char* out;    // expected output, or
  const char* error;  // expected error text
};

TEST(Template, TableOfTemplatesContextsAndResults) {
  // nlohmann reads a brace list of text and value pairs as an object, so each photo becomes an
  // object; json::array makes the outer list an array explicitly.
  const json photos = json::array({{{"src", "a.jpg"}, {"cap", "one"}}, {{"src", "b.jpg"}, {"cap", "two"}}});
  const Case cases[] = {
      {"plain text", "<p>hi</p>", json::object(), "<p>hi</p>", nullptr},
      {"every escaped character", "{{ t }}", {{"t", "a&b<c>d\"e'f/g"}}, "a&amp;b&lt;c&gt;d&quot;e&#x27;f&#x2F;g", nullptr},
      {"dotted path and list step", "{{ g.photos.1.src }}", {{"g", {{"photos", photos}}}}, "b.jpg", nullptr},
      {"numbers and bools print plainly", "{{ n }} {{ f }} {{ b }}", {{"n", 42}, {"f", 30.0}, {"b", true}}, "42 30 true", nullptr},
      {"fractional number", "{{ f }}", {{"f", 37.5}}, "37.5", nullptr},
      {"no parentheses in the language", "{{ (x) }}", json::object(), nullptr, "site.html:1: unexpected '('"},
      {"first filter", "{{ l | first }}", {{"l", json::array({"p", "q"})}}, "p", nullptr},
      {"length of a list and of a text in characters", "{{ l|length }} {{ t|length }}",
       {{"l", photos}, {"t", "Ça"}}, "2 2", nullptr},
      {"replace", "{{ f | replace(from=\" \", to=\"+\") }}", {{"f", "Playfair Display SC"}}, "Playfair+Display+SC", nullptr},
      {"replace output is still escaped", "{{ f|replace(from='a', to='<') }}", {{"f", "bab"}}, "b&lt;b", nullptr},
      {"js filter: script literal, not HTML", "'{{ t|js }}'", {{"t", "It's \\ \"x\" </script>\r\n&"}},
       "'It\\'s \\\\ \\\"x\\\" \\u003c/script>\\r\\n&'", nullptr},
      {"if true", "{% if b %}yes{% endif %}", {{"b", true}}, "yes", nullptr},
      {"if else", "{% if b %}yes{% else %}no{% endif %}", {{"b", false}}, "no", nullptr},
      {"truth of texts and numbers", "{% if t %}T{% endif %}{% if e %}E{% endif %}{% if z %}Z{% endif %}{% if n %}N{% endif %}",
       {{"t", "x"}, {"e", ""}, {"z", 0}, {"n", 3}}, "TN", nullptr},
      {"not", "{% if not e %}empty{% endif %}", {{"e", ""}}, "empty", nullptr},
      {"filter binds before comparison", "{% if l|length > 1 %}many{% endif %}", {{"l", photos}}, "many", nullptr},
      {"greater or equal", "{% if n >= 3 %}a{% else %}b{% endif %}", {{"n", 3}}, "a", nullptr},
      {"and short-circuits past a missing step", "{% if l|length > 0 and l.0.src %}{{ l.0.src }}{% else %}none{% endif %}",
       {{"l", json::array()}}, "none", nullptr},
      {"and of two true values", "{% if a and not b %}ok{% endif %}", {{"a", 1}, {"b", false}}, "ok", nullptr},
      {"for with loop.first and loop.index0", "{% for p in l %}{% if not loop.first %},{% endif %}{{ loop.index0 }}={{ p.src }}{% endfor %}",
       {{"l", photos}}, "0=a.jpg,1=b.jpg", nullptr},
      {"nested loops see the outer variable", "{% for g in gs %}[{% for p in g.ps %}{{ g.n }}{{ p }}{% endfor %}]{% endfor %}",
       {{"gs", json::array({{{"n", "x"}, {"ps", {1, 2}}}, {{"n", "y"}, {"ps", json::array()}}})}}, "[x1x2][]", nullptr},
      {"set inside a loop body", "{% for p in l %}{% set lead = p.src %}{{ lead }};{% endfor %}", {{"l", photos}}, "a.jpg;b.jpg;", nullptr},
      {"set at the top", "{% set c = l|length %}{{ c }}", {{"l", photos}}, "2", nullptr},
      {"loop variable gone after the loop", "{% for p in l %}{% endfor %}{{ p }}", {{"l", photos}}, nullptr,
       "site.html:1: 'p' is undefined"},
      {"undefined name", "line one\n{{ missing }}", json::object(), nullptr, "site.html:2: 'missing' is undefined"},
      {"undefined key", "{{ g.nope }}", {{"g", json::object()}}, nullptr, "site.html:1: 'g.nope' is undefined"},
      {"index past the end", "{{ l.5 }}", {{"l", photos}}, nullptr, "site.html:1: 'l.5' is undefined"},
      {"comparison of texts", "{% if t > 1 %}{% endif %}", {{"t", "a"}}, nullptr, "site.html:1: '>' compares numbers only"},
      {"unknown filter", "{{ t|upper }}", {{"t", "a"}}, nullptr, "site.html:1: unknown filter 'upper'"},
      {"js not last", "{{ t|js|length }}", {{"t", "a"}}, nullptr, "site.html:1: js must be the last filter"},
      {"replace without its arguments", "{{ t|replace }}", {{"t", "a"}}, nullptr, "site.html:1: replace needs from= and to= texts"},
      {"unclosed if", "a\n{% if b %}x", {{"b", true}}, nullptr, "site.html:2: if is never closed"},
      {"stray endfor", "{% endfor %}", json::object(), nullptr, "site.html:1: endfor without its opening tag"},
      {"else twice", "{% if b %}{% else %}{% else %}{% endif %}", {{"b", true}}, nullptr, "site.html:1: else without if"},
      {"unknown statement", "{% include 'x' %}", json::object(), nullptr, "site.html:1: unknown statement 'include'"},
      {"unclosed output", "{{ a ", json::object(), nullptr, "site.html:1: unclosed '{{'"},
      {"lists are not printed", "{{ l }}", {{"l", photos}}, nullptr, "site.html:1: a list or object cannot be printed"},
      {"a lone brace is text", "a { b } {c}", json::object(), "a { b } {c}", nullptr},
  };
  for (const Case& c : cases) {
    auto t = Template::parse("site.html", c.tpl);
    // Joins parse and render failures into one value, so a row's error text does not say which
    // step must fail. The explicit type gives both branches of the conditional the same type.
    Result<std::string> out = t ? t->render(c.context) : Result<std::string>(std::unexpected(t.error()));
    if (c.out) {
      // The message after << is evaluated only when the check fails, so error() is read only if
      // there is one; the same holds for *out in the other branch. A failed ASSERT ends the whole
      // table, while a failed EXPECT lets the later rows run.
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error();
      EXPECT_EQ(*out, c.out) << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what << " gave " << *out;
      // The left side is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(out.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace ardeno::site
