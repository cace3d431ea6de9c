// A field of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"), or of another process's
// status file, for the memory-bound tests.
#pragma once

#include <cstdint>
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

}  // namespace ardeno::testing
