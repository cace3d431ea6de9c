/*
 * Counts lent bytes in out_ under mu_; take sleeps until returned leases make room.
 */
#include "common/memory_budget.hpp"

namespace ardeno {

MemoryBudget::Lease MemoryBudget::take(std::uint64_t bytes) {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return out_ == 0 || out_ + bytes <= limit_; });
  out_ += bytes;
  Lease lease;
  lease.owner_ = this;
  lease.charge_ = bytes;
  return lease;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    out_ -= bytes;
  }
  // Waiters want different sizes, so waking just one might pick one that still cannot fit.
  freed_.notify_all();
}

}  // namespace ardeno
