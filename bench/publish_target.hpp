// The catalogue opened and the site settings saved for a publish to an FTP server on 127.0.0.1, as the
// publish benchmarks take them: PORT USER PASSWORD REMOTE_DIR in argv[1] to argv[4].
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "db/db.hpp"
#include "site/config.hpp"

namespace ardeno::bench {

// False, with the reason printed, when the catalogue or the settings fail.
inline bool set_up_publish(char** argv, bool backup) {
  if (auto r = db::init(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return false;
  }
  site::SiteConfig c = site::default_site_config();
  c.ftp.host = "127.0.0.1";
  c.ftp.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  c.ftp.username = argv[2];
  c.ftp.password = argv[3];
  c.ftp.remote_dir = argv[4];
  c.backup_before_publish = backup;
  if (auto r = site::save_site_config(c); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return false;
  }
  return true;
}

}  // namespace ardeno::bench
