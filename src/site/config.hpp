// The one website configuration: theme, identity and contact texts, biography and portrait, social
// links, appearance, the collections to publish, the FTP settings and whether to back the remote site
// up first. Stored as one JSON text in the one-row table site_config, the FTP password sealed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/records.hpp"
#include "common/result.hpp"

namespace ardeno::site {

struct Social {
  std::string name;
  std::string url;
  std::string icon;
};

struct FtpConfig {
  std::string host;
  std::uint16_t port = 21;
  std::string username;
  std::string password;
  std::string remote_dir = "/";
};

// Every field always has a value; the order is the declaration order of the stored record.
struct SiteConfig {
  std::string template_id = "editorial";  // key "template"
  std::string site_url;
  std::string site_title;
  std::string tagline;
  std::string photographer_name;
  std::string about_text;
  std::string portrait_path;
  std::string contact_email;
  std::string contact_phone;
  std::vector<Social> socials;
  std::string accent_color = "#F26B1F";
  std::string font_heading = "Playfair Display";
  std::string font_body = "Inter";
  bool show_captions = true;
  std::string watermark_text;
  std::vector<std::int64_t> collection_ids;
  FtpConfig ftp;
  bool backup_before_publish = true;
};

SiteConfig default_site_config();

// All 18 keys in declaration order, texts as they are (the password too: sealing is the store's job).
ojson to_json(const SiteConfig& c);
// The compact JSON text of to_json.
std::string site_config_to_json(const SiteConfig& c);

// Stored text: keys in the order of the text, a repeated known key is an error, white space only
// around values. Array forms and per-key defaults as for the value reader.
Result<SiteConfig> site_config_from_json(std::string_view text);
// A value the bridge has parsed: keys in byte order, so the first wrong value named is the one whose
// key sorts first.
Result<SiteConfig> site_config_from_value(const nlohmann::json& value);

// The stored record with its password opened, or the defaults when nothing usable is stored. Fails
// only with the database's text when the table cannot be made.
Result<SiteConfig> load_site_config();
// Replaces the stored record as a whole, the password sealed. The error is the database's text, or
// the secret key's when the password cannot be sealed; nothing is stored then.
Status save_site_config(const SiteConfig& c);

// The page never sees the stored password: it gets this mark in its place, and a record saved back with the
// mark unchanged keeps the stored password. Any other text, the empty one too, replaces it.
inline constexpr std::string_view kKeptPasswordMark = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// The record as the page may see it: a non-empty password becomes the mark.
SiteConfig for_page(SiteConfig c);
// A record from the page with the mark turned back into the stored password.
Result<SiteConfig> from_page(SiteConfig c);

// What a stored password that cannot be opened is called in the one line on standard error.
inline constexpr std::string_view kPasswordWhat = "site config: ftp.password";

}  // namespace ardeno::site
