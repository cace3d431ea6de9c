// Secrets at rest: the user's key file is made once, private and reused; sealed values open again;
// plain values of older builds pass through; a value that cannot be opened reads as empty with one
// line on standard error that never holds the value.
#include "common/secret_box.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "common/base64.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Points the configuration folder at a temporary one, so that a test makes its own key and leaves
// the user's alone. The variable belongs to the whole process and stays set after a test.
class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }
  // Built from config_ and not from the environment, so it keeps naming the same file after a test
  // has changed the variable.
  fs::path key_file() const { return config_.path() / "TolvanicArdeno" / "secret.key"; }
  TempDir config_;
};

// The mask drops the file type and keeps the permission bits together with set-user-ID,
// set-group-ID and sticky, so a stray special bit fails the comparison too.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SecretBoxTest, KeyIsMadeOncePrivateAndReused) {
  auto path = secret_key_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, key_file());

  // This comes before the first real seal, while there is no key yet: an empty value must stay
  // empty and must not create one.
  auto empty = seal_secret("");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(fs::exists(key_file())) << "nothing to hide, so no key yet";

  auto first = seal_secret("hunter2");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(fs::is_regular_file(key_file()));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  // Kept from before the second seal, to compare with the file afterwards.
  const std::string key = testing::read_bytes(key_file());

  auto second = seal_secret("hunter2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(testing::read_bytes(key_file()), key) << "the key is reused, never replaced";
  EXPECT_NE(*first, *second) << "every seal has a fresh nonce";
  for (const auto* sealed : {&*first, &*second}) {
    EXPECT_TRUE(sealed->starts_with("enc1:")) << *sealed;
    EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
    EXPECT_EQ(open_secret(*sealed, "test"), "hunter2");
  }
  // Only the key itself is left in the folder: the temporary it was written through is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

// The latch holds the threads until all eight have arrived, so that they meet the missing key at
// nearly the same time. If two of them sealed under different keys, at least one value would not
// open with the key left on disk.
TEST_F(SecretBoxTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto s = seal_secret("pw-" + std::to_string(i));
      // An error is stored as text and not asserted in the thread. It lacks the "enc1:" prefix, so
      // open_secret hands it back unchanged, and the comparison below fails and prints it.
      sealed[i] = s ? *s : "error: " + s.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(open_secret(sealed[i], "test"), "pw-" + std::to_string(i)) << sealed[i];
  // The writers that lost the race left no temporary beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SecretBoxTest, PlainValuesOfOlderBuildsPassThrough) {
  // The prefix has to match exactly: without its colon, in capitals or after a space it is
  // ordinary text and comes back as it is.
  for (std::string_view plain : {"", "hunter2", "enc1", "ENC1:abc", " enc1:abc", "pässwörd"})
    EXPECT_EQ(open_secret(plain, "test"), plain);
  EXPECT_FALSE(fs::exists(key_file())) << "reading plain values needs no key";
}

TEST_F(SecretBoxTest, ValueThatCannotBeOpenedReadsEmptyWithOneLine) {
  auto sealed = seal_secret("correct horse battery");
  ASSERT_TRUE(sealed) << sealed.error();
  // Skips the five characters of "enc1:" to get at the encoded bytes.
  auto raw = base64_decode(sealed->substr(5));
  ASSERT_TRUE(raw);
  std::string flipped = *raw;
  // A single changed bit in the last byte must be enough to make opening fail.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);

  TempDir other_home, empty_home;
  struct Case {
    const char* name;
    std::string stored;
    // Runs just before the value is opened; left empty when the case needs no preparation.
    std::function<void()> arrange;
    const char* cause;
  };
  // Order matters. The last two cases redirect the configuration folder and nothing sets it back,
  // so cases that need the original key have to stand before them.
  const std::vector<Case> cases = {
      {"ciphertext changed", "enc1:" + base64_encode(flipped), {}, "it does not open with this user's key"},
      {"not base64", "enc1:" + sealed->substr(5, 20) + "!", {}, "not valid base64"},
      {"too short", "enc1:" + base64_encode(raw->substr(0, 30)), {}, "too short"},
      {"prefix only", "enc1:", {}, "too short"},
      {"another account's key", *sealed,
       [&] { ::setenv("XDG_CONFIG_HOME", other_home.path().c_str(), 1); (void)seal_secret("x"); },
       "it does not open with this user's key"},
      {"no key file", *sealed, [&] { ::setenv("XDG_CONFIG_HOME", empty_home.path().c_str(), 1); }, "no key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    ::testing::internal::CaptureStderr();
    std::string plain = open_secret(c.stored, "site config: ftp.password");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(plain, "");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("site config: ftp.password: the stored value cannot be opened (")) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("); it reads as empty\n")) << err;
    EXPECT_EQ(err.find("correct horse"), std::string::npos) << err;
    // For the bare prefix the rest is an empty string, which find reports at position 0, so the
    // check would fail without this guard.
    if (c.stored.size() > 5) {
      EXPECT_EQ(err.find(c.stored.substr(5)), std::string::npos) << "the stored value is never echoed: " << err;
    }
  }
}

TEST_F(SecretBoxTest, KeyFileOfTheWrongShapeIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // One byte to either side of the required 32, and an empty file, which counts as too short and
  // not as missing.
  const std::vector<Case> cases = {
      {"short", std::string(31, 'k'), "shorter than 32 bytes"},
      {"long", std::string(33, 'k'), "longer than 32 bytes"},
      {"empty", "", "shorter than 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(key_file(), c.bytes);
    auto s = seal_secret("pw");
    ASSERT_FALSE(s) << *s;
    EXPECT_EQ(s.error(), "secret key " + key_file().string() + ": " + c.error);
    EXPECT_EQ(testing::read_bytes(key_file()), c.bytes) << "a bad key is never replaced: values sealed under it would be lost";
  }
  // The path has to be free before mkfifo can use it. A FIFO must be refused and not waited on, as
  // reading one without a writer can block.
  fs::remove(key_file());
  ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
  auto s = seal_secret("pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "secret key " + key_file().string() + ": not a regular file");
  fs::remove(key_file());
  fs::create_directory(key_file());
  s = seal_secret("pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "secret key " + key_file().string() + ": not a regular file");
}

// A relative folder would depend on the working directory, so the path falls back to .config under
// HOME.
TEST_F(SecretBoxTest, RelativeConfigHomeIsIgnored) {
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  auto path = secret_key_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / ".config" / "TolvanicArdeno" / "secret.key");
}

}  // namespace
}  // namespace ardeno
