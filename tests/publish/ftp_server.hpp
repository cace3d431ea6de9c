// pyftpdlib on 127.0.0.1, started with /usr/bin/python3 from tests/publish/ftp_server.py, for the
// publish's end-to-end tests and its benchmark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace ardeno::publish::testing_ftp {

class FtpServerProcess {
 public:
  FtpServerProcess() = default;
  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;
  ~FtpServerProcess() { stop(); }

  // Starts the server over root; answers false (with the reason in error) when it did not come up.
  bool start(const std::string& script, const std::filesystem::path& root, const std::string& user,
             const std::string& password, const std::vector<std::string>& extra, const std::filesystem::path& log) {
    stop();  // a server still running from an earlier start would outlive the test
    std::vector<std::string> args = {"/usr/bin/python3", script, root.string(), user, password};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    // The first line is "PORT <n>"; end of output first means the server did not start.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("PORT ")) {
      stop();
      return false;
    }
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 5));
    return port_ != 0;
  }

  // Kills the server at once, as a crash or a pulled cable would end it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ardeno::publish::testing_ftp
