// One site build or publish at a time: both write the staging folder, and publishes share the remote
// folder, so a second one started while another runs would interleave with it. The commands take the
// guard at their outermost step; a publish's own build runs under the publish's guard and must not
// take it again.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace ardeno::site {

inline constexpr std::string_view kSiteBusyText = "A site build or publish is already running; wait until it has finished.";

class BusyGuard {
 public:
  // The guard when no build or publish holds it, else the error kSiteBusyText.
  static Result<BusyGuard> acquire();

  BusyGuard(BusyGuard&& o) noexcept;
  BusyGuard& operator=(BusyGuard&&) = delete;
  BusyGuard(const BusyGuard&) = delete;
  ~BusyGuard();

 private:
  BusyGuard() = default;
  bool held_ = false;
};

}  // namespace ardeno::site
