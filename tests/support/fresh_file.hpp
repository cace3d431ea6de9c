// Writing a file that the running process can tell was made after it started, for tests of the rule
// that takes a temporary of another writer for a killed one's when its change time is before the
// start of the process that looks at it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::testing {

// Writes `bytes` to `p` with a change time after the moment of the call, and so after the start of
// the calling process however the kernel rounds that. File times come from a coarser clock that
// lags the true time by up to a few milliseconds, so a file written right after a process started
// can carry a time before that start; it is written again, a millisecond apart, until its time is
// past the call, for at most ten seconds.
inline Status write_after_start(const std::filesystem::path& p, std::string_view bytes) {
  timespec called{};
  ::clock_gettime(CLOCK_REALTIME, &called);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    write_bytes(p, bytes);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail("cannot read the times of " + p.string());
    const timespec& changed = st.st_ctim;
    if (changed.tv_sec > called.tv_sec || (changed.tv_sec == called.tv_sec && changed.tv_nsec > called.tv_nsec)) return {};
    if (std::chrono::steady_clock::now() > deadline)
      return fail("the change time of " + p.string() + " stays behind the clock");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ardeno::testing
