// The bounds of one publish: its entries, transfer speeds, reply waits, free disk and the whole
// publish's time. Private to src/publish.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace ardeno::publish::detail {

// The backup and the clean go no deeper than this many folders below the remote site folder.
inline constexpr unsigned kMaxRemoteDepth = 12;

// The bounds of one publish. The program uses the defaults; tests make them small.
struct PublishLimits {
  // Entries of the remote walk (each of the backup and the clean) before the publish stops.
  std::uint64_t max_entries = 100'000;
  // A transfer, or the wait for a reply, that moves fewer bytes a second than this for this long ends.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
  // Every reply on the control connection (the greeting and each command's) comes within this.
  long reply_seconds = 60;
  // The whole publish ends within this, plus the time its files need at publish_bytes_per_second.
  std::chrono::milliseconds publish_base = std::chrono::minutes(10);
  std::uint64_t publish_bytes_per_second = 64 * 1024;
  // The backup stops rather than leave the catalogue's disk with less free than this.
  std::uint64_t min_free_bytes = 1'000'000'000;
  // The free bytes of the disk holding a folder; the file layer's answer when unset.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};

// When a whole publish must have ended: a base time plus the time its bytes need at a floor rate,
// so a server that answers every command just within the reply limit, or sends just above the
// low-speed limit, still cannot hold the publish (and every build) for hours. The upload's bytes are
// known at the start; the backup's are added as they arrive, each file's only up to the size its
// listing gave, so a file of unknown size, or one sent past its size, earns the publish no time.
class PublishDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  PublishDeadline(const PublishLimits& limits, std::uint64_t bytes);
  void add_bytes(std::uint64_t n) { bytes_ += n; }
  Clock::time_point at() const;
  bool passed() const { return Clock::now() >= at(); }
  // The error that ends a publish at the deadline.
  std::string text() const;

 private:
  std::chrono::milliseconds allowed() const;
  Clock::time_point start_;
  std::chrono::milliseconds base_;
  std::uint64_t rate_;
  std::uint64_t bytes_;
};

}  // namespace ardeno::publish::detail
