// One publish of the staging folder already laid out under $XDG_DATA_HOME (bench/publish/run makes it),
// to an FTP server on 127.0.0.1, with the program's own publish and no build step. Prints the files
// uploaded and the seconds the publish took.
//   bench/publish PORT USER PASSWORD REMOTE_DIR [backup]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/publish_target.hpp"
#include "publish/publish.hpp"

using namespace ardeno;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT USER PASSWORD REMOTE_DIR [backup]\n", argv[0]);
    return 2;
  }
  if (!bench::set_up_publish(argv, argc > 5 && std::string(argv[5]) == "backup")) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = publish::publish_site_body(nullptr, [](const EventEmit&) -> Status { return {}; });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "publish failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("uploaded %llu seconds %.3f\n", static_cast<unsigned long long>(r->uploaded), s);
  return 0;
}
