// contact.php, the one server-side part of a built site: the theme's contact form and its "share this
// photo" card post to it, and it hands the mail to the host's PHP mail function. The owner's address,
// the site title and the site's host are baked in by the build; the request's Host header is never
// trusted, so the share card cannot be made to mail links to other sites.
#pragma once

#include <string>
#include <string_view>

#include "site/config.hpp"

namespace ardeno::site {

inline constexpr std::string_view kMailScriptName = "contact.php";

// The host of a site address: between "scheme://" (or the start) and the first "/", "?" or "#",
// without a user part or port, lower-cased, keeping only ASCII letters, digits, "." and "-". Empty
// when the address names none.
std::string site_host(std::string_view site_url);

// A single-quoted PHP literal holding text: CR, LF, NUL and single quotes removed (these values end
// up in mail headers), then backslashes doubled, so any text leaves the script valid.
std::string php_quoted(std::string_view text);

// The text of contact.php for this configuration (contact_email, site_title and site_url).
std::string mail_script(const SiteConfig& c);

}  // namespace ardeno::site
