// One publish to an FTP server on 127.0.0.1 whose site folder lists a great many entries (the test
// server's --many), with the program's own publish, the backup on and no build step. It ends at the
// entry cap; printed are its answer, the elapsed and processor seconds it took, and how far the
// process grew meanwhile (its peak resident memory over what it held before).
//   bench/publish_listing PORT USER PASSWORD REMOTE_DIR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/publish_target.hpp"
#include "publish/publish.hpp"

using namespace ardeno;

namespace {

// A field of /proc/self/status in KiB.
unsigned long long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT USER PASSWORD REMOTE_DIR\n", argv[0]);
    return 2;
  }
  if (!bench::set_up_publish(argv, true)) return 1;
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak from here on
  const unsigned long long before = status_kib("VmRSS");
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = publish::publish_site_body(nullptr, [](const EventEmit&) -> Status { return {}; });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const unsigned long long peak = status_kib("VmHWM");
  std::printf("answer: %s\n", r ? "published" : r.error().c_str());
  std::printf("seconds %.2f cpu %.2f growth_mib %.1f\n", s, cpu, peak > before ? (peak - before) / 1024.0 : 0.0);
  return 0;
}
