// Test helpers: a temporary folder that is removed afterwards, and a fresh catalogue in it with
// XDG_DATA_HOME pointed there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/db.hpp"

namespace ardeno::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so it needs a writable string of
    // our own and not a temporary.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardeno-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights on the folder, which would stop its entries
    // being removed, so they are added back first. Both calls report through ec because a
    // destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder in its own destructor while the other object still used
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh, initialised catalogue under a temporary XDG_DATA_HOME.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    // The variable must be set before init, so that the catalogue is made under home_.
    db::reset_for_tests();
    auto r = db::init();
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Runs before home_ is destroyed, so the reset happens while the folder still exists.
  void TearDown() override { db::reset_for_tests(); }

  std::filesystem::path catalogue() const { return home_.path() / "TolvanicArdeno"; }

  TempDir home_;
};

}  // namespace ardeno::testing
