/*
 * One process-wide atomic flag is taken without waiting and given back by the guard's destructor.
 */
#include "site/busy.hpp"

#include <atomic>
#include <utility>

namespace ardeno::site {

namespace {
std::atomic<bool> g_busy{false};
}  // namespace

Result<BusyGuard> BusyGuard::acquire() {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return fail(std::string(kSiteBusyText));
  BusyGuard g;
  g.held_ = true;
  return g;
}

// The moved-from guard gives up its claim, so only one destructor clears the flag.
BusyGuard::BusyGuard(BusyGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}

BusyGuard::~BusyGuard() {
  if (held_) g_busy.store(false);
}

}  // namespace ardeno::site
