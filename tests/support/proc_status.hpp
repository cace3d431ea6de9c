// A field of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"), or of another process's
// status file, and the check of a memory bound, for the memory-bound tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace ardeno::testing {

inline std::uint64_t proc_status_kib(std::string_view field, const std::string& status_file = "/proc/self/status") {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Prints a measured figure and holds it under its bound. The bound is that of the program as shipped:
// under the sanitizers, whose shadow memory, stacks and quarantine grow with every allocation and
// thread, the figure is only printed; scripts/test runs these tests again from the release build.
inline void expect_memory_within(std::string_view what, std::uint64_t kib, std::uint64_t bound_kib) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bound_kib;
  std::printf("%.*s: %llu KiB under the sanitizers; the bound is checked in the release build\n",
              static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(kib));
#else
  std::printf("%.*s: %llu KiB\n", static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(kib));
  EXPECT_LT(kib, bound_kib) << what << " in KiB";
#endif
}

}  // namespace ardeno::testing
