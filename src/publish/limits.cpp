// The whole publish's time bound.
#include <algorithm>

#include "common/text.hpp"
#include "publish/limits_int.hpp"
#include "publish/texts_int.hpp"

namespace ardeno::publish::detail {

// The time starts running at construction, and a zero rate becomes 1 because allowed() divides by
// it.
PublishDeadline::PublishDeadline(const PublishLimits& limits, std::uint64_t bytes)
    : start_(Clock::now()),
      base_(limits.publish_base),
      rate_(std::max<std::uint64_t>(1, limits.publish_bytes_per_second)),
      bytes_(bytes) {}

std::chrono::milliseconds PublishDeadline::allowed() const {
  // Whole seconds and the remainder are scaled apart, so large byte counts don't overflow as
  // early: 100,000 bytes at 65,536 a second add 1000 + 525 ms.
  return base_ + std::chrono::milliseconds(bytes_ / rate_ * 1000 + bytes_ % rate_ * 1000 / rate_);
}

PublishDeadline::Clock::time_point PublishDeadline::at() const { return start_ + allowed(); }

std::string PublishDeadline::text() const {
  // Rounds up, so 600,001 ms reads as 601 seconds.
  const auto seconds = (allowed().count() + 999) / 1000;
  return format_text(kPublishTooLong, {std::to_string(seconds)});
}

}  // namespace ardeno::publish::detail
