// The byte budget that work on many threads shares: charges within it run together, one that would
// pass it waits for bytes to come back, and one larger than the whole budget runs alone instead of
// waiting for ever.
#include "common/memory_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace ardeno {
namespace {

using namespace std::chrono_literals;

// A bound on a take that should be granted, so a budget that never grants it fails the test instead
// of hanging it. Not a measure of speed: a granted take answers at once.
constexpr auto kWatchdog = 60s;

// A take on a thread of its own. The thread shares the budget, so a take that is never granted
// leaves a blocked thread behind, not one waiting on a budget that is gone.
std::future<MemoryBudget::Lease> take_on_thread(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  auto promise = std::make_shared<std::promise<MemoryBudget::Lease>>();
  auto future = promise->get_future();
  std::thread([budget, bytes, promise] { promise->set_value(budget->take(bytes)); }).detach();
  return future;
}

bool granted(std::future<MemoryBudget::Lease>& f) { return f.wait_for(kWatchdog) == std::future_status::ready; }
bool still_waiting(std::future<MemoryBudget::Lease>& f) { return f.wait_for(0s) != std::future_status::ready; }

TEST(MemoryBudget, ChargesWithinTheBudgetRunTogetherAndOneThatWouldPassItWaits) {
  auto budget = std::make_shared<MemoryBudget>(100);
  auto first = take_on_thread(budget, 60);
  auto second = take_on_thread(budget, 40);
  ASSERT_TRUE(granted(first));
  ASSERT_TRUE(granted(second));
  MemoryBudget::Lease sixty = first.get();
  MemoryBudget::Lease forty = second.get();

  auto third = take_on_thread(budget, 50);
  EXPECT_TRUE(still_waiting(third));
  forty = MemoryBudget::Lease();  // 40 back: 60 + 50 still passes the budget
  EXPECT_TRUE(still_waiting(third));
  sixty = MemoryBudget::Lease();
  ASSERT_TRUE(granted(third)) << "a charge within the budget still waits with nothing out";
}

TEST(MemoryBudget, AChargeLargerThanTheWholeBudgetRunsAlone) {
  auto budget = std::make_shared<MemoryBudget>(100);

  // With nothing out it is granted at once.
  {
    auto alone = take_on_thread(budget, 1000);
    ASSERT_TRUE(granted(alone)) << "a charge larger than the budget waits with nothing else out";
    MemoryBudget::Lease whole = alone.get();
  }

  // With something out it waits for that to come back, and while it runs nothing else does.
  auto small = take_on_thread(budget, 30);
  ASSERT_TRUE(granted(small));
  MemoryBudget::Lease thirty = small.get();
  auto large = take_on_thread(budget, 1000);
  EXPECT_TRUE(still_waiting(large));
  thirty = MemoryBudget::Lease();
  ASSERT_TRUE(granted(large)) << "a charge larger than the budget waits for ever once the others are back";
  MemoryBudget::Lease thousand = large.get();

  auto next = take_on_thread(budget, 1);
  EXPECT_TRUE(still_waiting(next));
  thousand = MemoryBudget::Lease();
  ASSERT_TRUE(granted(next));
}

}  // namespace
}  // namespace ardeno
