#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xFF\xFE\x00\x01", 4), "//4AAQ=="}, {std::string("\xFB\xEF\xBE", 3), "++++"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"Zg=", "invalid length 3"},
      {"Zg", "invalid length 2"},
      {"Zm9v Yg==", "invalid byte 32 at offset 4"},
      {"Zm9v\nYg==", "invalid byte 10 at offset 4"},
      {"Zg==Zg==", "invalid byte 61 at offset 2"},
      {"Z===", "invalid byte 61 at offset 1"},
      {"Zm=v", "invalid byte 118 at offset 3"},
      {"Zh==", "invalid last symbol 104 at offset 1"},  // non-zero bits under the padding
      {"Zm9=", "invalid last symbol 57 at offset 2"},
      {"Zm9v-_==", "invalid byte 45 at offset 4"},  // the URL-safe alphabet is not this one
  };
  for (const auto& b : bad) {
    auto r = base64_decode(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(Sha256, HashesWholeFilesAndRefusesWhatIsNotAFile) {
  TempDir dir;
  write_bytes(dir / "empty", "");
  write_bytes(dir / "abc", "abc");
  // Larger than one 64 KiB read and not a multiple of it.
  std::string big(200001, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  write_bytes(dir / "big", big);

  EXPECT_EQ(sha256_file(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "big").value(), sha256_hex(big));

  const auto missing = sha256_file(dir / "missing.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open " + (dir / "missing.jpg").string());
  // A FIFO named like a photo must fail at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "x.jpg").c_str(), 0600), 0);
  EXPECT_EQ(sha256_file(dir / "x.jpg").error(), "open " + (dir / "x.jpg").string());
  EXPECT_FALSE(sha256_file(dir.path()).has_value());
}

TEST(Sha256, CancelIsSeenEveryFourMebibytes) {
  TempDir dir;
  std::atomic<bool> cancel{true};
  // 62 full reads: the flag is never tested, the hash completes.
  write_bytes(dir / "small", std::string(62 * 65536, 'a'));
  EXPECT_TRUE(sha256_file(dir / "small", &cancel).has_value());
  // The 63rd read brings the counter to 64 and the flag is tested.
  write_bytes(dir / "large", std::string(63 * 65536, 'a'));
  auto r = sha256_file(dir / "large", &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  cancel = false;
  EXPECT_EQ(sha256_file(dir / "large", &cancel).value(), sha256_hex(std::string(63 * 65536, 'a')));
}

}  // namespace
}  // namespace ardeno
