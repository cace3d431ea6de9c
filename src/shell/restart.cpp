// Restarting the program: the same executable with the same arguments, started without any of our
// descriptors, then the old process ends.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/text.hpp"
#include "net/net.hpp"
#include "shell/shell.hpp"

extern char** environ;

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
  std::vector<char*> argv;
  std::string argv0 = launch.argv0.empty() ? launch.executable : launch.argv0;
  argv.push_back(argv0.data());
  std::vector<std::string> args = launch.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard input, output and error go to the new process; sockets, the database and the
  // window system's connections stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, launch.executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("restart " + launch.executable, os_error_text(rc));
  return static_cast<int>(pid);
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
