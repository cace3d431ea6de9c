// Private to src/site: the template engine of the site themes. It knows just the language the six
// themes are written in: "{{ expr }}" outputs, HTML-escaped; "{% if %}/{% else %}/{% endif %}" with
// "and" (short-circuit), "not" and comparisons; "{% for x in list %}" with loop.first and
// loop.index0; "{% set x = expr %}"; the filters first, length, replace(from=, to=) and js, which
// writes a text for a script string literal instead of for HTML. Any name that is not defined, and
// any step into a list or object that is not there, is an error rather than an empty text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::site {

// &, <, >, ", ' and / as character references.
std::string html_escape(std::string_view text);
// The text as it may stand between quotes of a script string literal, inside an HTML script element:
// \, ' and " escaped, CR and LF as \r and \n, and every < as \u003c so no closing tag can form.
std::string js_string_escape(std::string_view text);

namespace detail {
struct Node;
}

class Template {
 public:
  // Errors name the template and the line: "{name}:{line}: {what}".
  static Result<Template> parse(std::string_view name, std::string_view text);
  Result<std::string> render(const nlohmann::json& context) const;

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

 private:
  Template() = default;
  std::string name_;
  std::vector<std::unique_ptr<detail::Node>> body_;
};

}  // namespace ardeno::site
