// Verifying and installing a 100 MB package streams it: resident memory grows by far less than the
// package. The feed serves the package from disk in pieces and the test hashes it in pieces, so
// neither side's own buffers blur the figure.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "service/service.hpp"
#include "service/update_peers.hpp"
#include "support/proc_status.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::service {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kPackageBytes = 100u << 20;

TEST(UpdateMemoryTest, AHundredMegabytePackageInstallsWithoutGrowingResidentMemory) {
  testing::TempDir dir;
  testing::UpdateFeed feed(dir.path());
  ASSERT_TRUE(feed.ready());
  const testing::ReleaseKey key = testing::ReleaseKey::make();

  // The package, written and hashed a piece at a time.
  const auto package = dir / "package";
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, 64);
  {
    std::ofstream out(package, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t done = 0; done < kPackageBytes; done += piece.size()) {
      randombytes_buf(piece.data(), piece.size());
      crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  std::string digest(64, '\0');
  crypto_generichash_final(&hash, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  feed.put_file("/pkg/ardeno", package);
  feed.set_feed(testing::feed_json(
      "1.9.23", "big", {{"linux-x86_64", {feed.origin() + "/pkg/ardeno", testing::signature_file(key, "", {}, digest)}}}));

  const auto program = dir / "install" / "ardeno";
  testing::write_bytes(program, "old");
  Updater u;
  u.endpoint = feed.endpoint();
  u.public_key = key.stored();
  u.current_version = "1.9.22";
  u.program = program;
  u.ca_file = feed.ca_file();
  RecordingRestarter restarter;

  // The peak is reset to the present, so what follows is measured alone (where the kernel allows it).
  const std::uint64_t before = testing::proc_status_kib("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t peak_before = testing::proc_status_kib("VmHWM");

  auto done = updater_install(u, restarter);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(std::filesystem::file_size(program), kPackageBytes);
  EXPECT_EQ(restarter.count(), 1);

  const std::uint64_t peak = testing::proc_status_kib("VmHWM");
  const std::uint64_t base = std::max(before, peak_before);
  const std::uint64_t growth_kb = peak > base ? peak - base : 0;
  RecordProperty("rss_growth_kb", std::to_string(growth_kb));
  testing::expect_memory_within("growth of resident memory", growth_kb, 30u * 1024);
}

}  // namespace
}  // namespace ardeno::service
