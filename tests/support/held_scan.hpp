// A scan of the search text that keeps every scan worker in its blocks until it is let go, so that the
// scans started meanwhile wait for the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "common/result.hpp"
#include "db/db.hpp"
#include "db/search_text.hpp"

namespace ardeno::testing {

// Waits up to a minute for `flag`: long enough for a busy machine, short enough to fail a test that
// would otherwise hang.
inline void wait_until_set(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class HeldScan {
 public:
  // Starts the scan and waits until a worker holds a block; `holding()` says whether one did.
  HeldScan()
      : scan_(std::async(std::launch::async, [this] {
          auto reader = db::conn().read();
          return reader ? db::scan_text_blocks(*reader, nullptr,
                                               [this](std::size_t, const std::vector<db::TextRecord>&) {
                                                 holding_ = true;
                                                 wait_until_set(release_);
                                               })
                        : std::optional<Status>(fail(reader.error()));
        })) {
    wait_until_set(holding_);
  }
  HeldScan(const HeldScan&) = delete;
  HeldScan& operator=(const HeldScan&) = delete;
  // A test that fails midway lets the workers go too.
  ~HeldScan() {
    release_ = true;
    if (scan_.valid()) scan_.wait();
  }

  bool holding() const { return holding_; }
  void release() { release_ = true; }
  // The scan's answer, once it is let go; none when it did not end within the bound.
  std::optional<std::optional<Status>> answer(std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (scan_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return scan_.get();
  }

 private:
  std::atomic<bool> holding_{false}, release_{false};
  std::future<std::optional<Status>> scan_;
};

}  // namespace ardeno::testing
