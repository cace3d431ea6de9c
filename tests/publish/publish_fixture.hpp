// A catalogue with a saved site configuration for publish tests, the progress lines it sends and the
// lines it warns, and local folder trees flattened for comparison.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "publish/publish.hpp"
#include "publish/publish_int.hpp"
#include "publish/texts_int.hpp"
#include "site/config.hpp"
#include "site/progress.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::publish::testing_ftp {

using namespace ardeno::publish::detail;
namespace fs = std::filesystem;

// Every file below dir as "relative/path" -> bytes, every folder as "relative/path/" -> "", and every
// link, not followed, as "relative/path@" -> its target.
inline std::map<std::string, std::string> flatten_local(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();  // a link named where it is, not by its target
    if (it->is_symlink())
      out[rel + "@"] = fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = ardeno::testing::read_bytes(it->path());
  }
  return out;
}

class PublishTest : public ardeno::testing::CatalogueTest {
 public:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
    CatalogueTest::SetUp();
    config_.ftp.host = "127.0.0.1";
    config_.ftp.port = 21;
    config_.ftp.username = "web";
    config_.ftp.password = "s3cret-Pass";
    config_.ftp.remote_dir = "/site";
    config_.backup_before_publish = true;
  }

  void save() { ASSERT_TRUE(site::save_site_config(config_)); }

  fs::path staging() const { return catalogue() / "site_build"; }
  fs::path backups() const { return catalogue() / "site_backups"; }
  void put_staged(const std::string& rel, const std::string& bytes) {
    ardeno::testing::write_bytes(staging() / rel, bytes);
  }

  EventEmit emit() {
    return [this](std::string_view name, const ojson& payload) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(name, "site-progress");
      lines_.push_back(payload.at("stage").get<std::string>() + ": " + payload.at("message").get<std::string>());
    };
  }
  Warn warn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      warned_.emplace_back(line);
    };
  }
  // The build that a publish runs first: it only makes sure the staging folder is there.
  BuildStep build() {
    return [this](const EventEmit& e) -> Status {
      ++builds_;
      site::emit_site_progress(e, "build", "Built.");
      fs::create_directories(staging());
      return {};
    };
  }

  // The lines of one stage, in order.
  std::vector<std::string> stage(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(name + ": ")) out.push_back(l);
    return out;
  }

  ardeno::testing::TempDir config_home_;
  site::SiteConfig config_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> warned_;
  int builds_ = 0;
};

}  // namespace ardeno::publish::testing_ftp
