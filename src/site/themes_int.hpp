// Private to src/site: the six built-in themes, each a complete page in the template language of
// template_int.hpp. The texts are embedded at build time from src/site/themes.
#pragma once

#include <span>
#include <string_view>

namespace ardeno::site {

struct SiteTheme {
  std::string_view id;
  std::string_view text;
};

// mono, editorial, noir, gallery-white, frontline, album: this order is the site's own.
std::span<const SiteTheme> site_themes();

}  // namespace ardeno::site
