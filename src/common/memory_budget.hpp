// One byte budget over work that runs on many threads at once and holds large buffers while it runs
// (pictures being decoded), so that memory follows the budget, not the number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace ardeno {

// What pictures being decoded may hold at once over all the threads of one piece of work (a scan,
// a site build, the page's previews of files not yet imported): enough to keep eight cores decoding
// camera files, while memory stays the same for any number of threads and files. One decode that
// holds more than all of it (a large progressive JPEG's coefficients) runs alone.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t(96) << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : limit_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A charge held until the lease is dropped or another is moved into it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), charge_(o.charge_) {}
    Lease& operator=(Lease&& o) noexcept {
      std::swap(owner_, o.owner_);
      std::swap(charge_, o.charge_);
      return *this;
    }
    ~Lease() {
      if (owner_) owner_->give_back(charge_);
    }

   private:
    friend class MemoryBudget;
    MemoryBudget* owner_ = nullptr;
    std::uint64_t charge_ = 0;
  };
  // Waits while the charge would pass the budget; one larger than the whole budget is granted when
  // nothing else is out, so it runs alone.
  Lease take(std::uint64_t bytes);

 private:
  void give_back(std::uint64_t bytes);

  std::mutex mu_;
  std::condition_variable freed_;
  const std::uint64_t limit_;
  std::uint64_t out_ = 0;
};

}  // namespace ardeno
