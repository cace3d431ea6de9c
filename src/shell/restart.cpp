// Restarting the program: the same executable with the same arguments, started without any of our
// descriptors, then the old process ends.
#include <cstdio>
#include <filesystem>

#include "common/process.hpp"
#include "common/text.hpp"
#include "net/net.hpp"
#include "shell/shell.hpp"

namespace ardeno::shell {

LaunchInfo capture_launch(int argc, char** argv) {
  LaunchInfo info;
  std::error_code ec;
  // Resolved now: an update renames the new program over the old file, after which the link of the
  // running image points at a deleted file.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) info.executable = exe.string();
  info.argv0 = argc > 0 && argv[0] ? argv[0] : info.executable;
  for (int i = 1; i < argc; ++i) info.args.emplace_back(argv[i] ? argv[i] : "");
  return info;
}

Result<int> spawn_again(const LaunchInfo& launch) {
  if (launch.executable.empty()) return fail("restart: the path of the running program is unknown");
  Launch again{launch.executable, {launch.argv0.empty() ? launch.executable : launch.argv0}, Launch::Streams::Inherit};
  again.argv.insert(again.argv.end(), launch.args.begin(), launch.args.end());
  // Only standard input, output and error go to the new process; sockets, the database and the
  // window system's connections stay behind.
  auto pid = start_process(again);
  if (!pid) return fail("restart " + launch.executable, pid.error());
  return pid;
}

std::string random_key() {
  auto key = net::random_hex(32);
  if (!key) {
    // Without a key the page's requests could not be told from others': no window at all is safer.
    std::fprintf(stderr, "getrandom: %s\n", key.error().c_str());
    std::abort();
  }
  return std::move(*key);
}

}  // namespace ardeno::shell
