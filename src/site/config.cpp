// The site configuration in the catalogue: the one row of site_config, the FTP password sealed.
#include "site/config.hpp"

#include <optional>

#include "common/secret_box.hpp"
#include "db/db.hpp"

namespace ardeno::site {

Result<SiteConfig> load_site_config() {
  std::optional<std::string> stored;
  {
    db::Guard g = db::conn().lock();
    if (auto made = db::create_site_config_table(*g); !made) return fail(made.error());
    if (auto st = g->prepare("SELECT json FROM site_config WHERE id = 1")) {
      auto row = st->step();
      if (row && *row && st->column_type(0) == SQLITE_TEXT) stored = st->text(0);
    }
  }
  if (!stored) return default_site_config();
  // A stored record that cannot be read is replaced by the defaults as a whole, and left in place.
  auto cfg = site_config_from_json(*stored);
  if (!cfg) return default_site_config();
  cfg->ftp.password = open_secret(cfg->ftp.password, kPasswordWhat);
  return cfg;
}

Status save_site_config(const SiteConfig& c) {
  // Sealed before the catalogue lock is taken: a first save may write the key file.
  auto sealed = seal_secret(c.ftp.password);
  if (!sealed) return fail(sealed.error());
  SiteConfig stored = c;
  stored.ftp.password = std::move(*sealed);
  const std::string text = site_config_to_json(stored);

  db::Guard g = db::conn().lock();
  if (auto made = db::create_site_config_table(*g); !made) return fail(made.error());
  auto st = g->prepare(
      "INSERT INTO site_config (id, json) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET json = excluded.json");
  if (!st) return fail(st.error());
  st->bind(1, text);
  return st->run();
}

SiteConfig for_page(SiteConfig c) {
  if (!c.ftp.password.empty()) c.ftp.password = std::string(kKeptPasswordMark);
  return c;
}

Result<SiteConfig> from_page(SiteConfig c) {
  if (c.ftp.password != kKeptPasswordMark) return c;
  auto stored = load_site_config();
  if (!stored) return fail(std::move(stored.error()));
  c.ftp.password = std::move(stored->ftp.password);
  return c;
}

}  // namespace ardeno::site
