#include "common/platform.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/text.hpp"

extern char** environ;

namespace ardeno {

namespace fs = std::filesystem;

namespace {

// What xdg-open's documented exit codes mean, for an error the user can act on.
std::string xdg_open_failure(const std::string& program, int status) {
  switch (status) {
    case 1: return program + ": error in command line syntax";
    case 2: return program + ": the file does not exist";
    case 3: return program + ": no application found to open it";
    case 4: return program + ": the application failed to open it";
    default: return program + " exited with status " + std::to_string(status);
  }
}

// How long an opener waits to learn whether its helper succeeded. Helpers that hand the file to
// the desktop end at once; one that stays (an application run in the foreground) is taken as
// success and reaped later.
constexpr std::chrono::milliseconds kHelperWait{1500};

}  // namespace

Result<int> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail(os_error_text(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The child must not inherit our blocked or ignored signals (the local server ignores SIGPIPE),
  // and gets a session of its own so closing our terminal or restarting does not take it along.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(os_error_text(err));
  return static_cast<int>(pid);
}

std::optional<int> wait_exit_for(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Not our child any more (SIGCHLD ignored makes the kernel reap it): its status is unknown.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Still running: reap it whenever it ends so it does not linger as a zombie.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.native()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

SystemOpener::SystemOpener(std::string open_program, std::string dbus_program)
    : open_program_(std::move(open_program)), dbus_program_(std::move(dbus_program)) {}

Status SystemOpener::open(const std::string& target) {
  // The helper would read a leading "-" as one of its options.
  if (target.empty() || target.front() == '-') return fail("refusing to open \"" + target + "\"");
  auto pid = spawn_detached({open_program_, target});
  if (!pid) return fail(pid.error());
  const auto status = wait_exit_for(*pid, kHelperWait);
  if (status && *status != 0) return fail(xdg_open_failure(open_program_, *status));
  return {};
}

Status SystemOpener::reveal(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) return fail(os_error_text(ec));
  // The URI is fully percent-encoded, so a comma in a name cannot split dbus-send's array.
  auto pid = spawn_detached({dbus_program_, "--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                             "--print-reply", "--reply-timeout=2000", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(abs), "string:"});
  if (pid) {
    const auto status = wait_exit_for(*pid, std::chrono::milliseconds(3000));
    if (status && *status == 0) return {};
  }
  // No session bus or no file manager that answers it: show the folder at least.
  return open(abs.parent_path().native());
}

Status RecordingOpener::open(const std::string& target) {
  calls.push_back({"open", target});
  if (next_error) return fail(*next_error);
  return {};
}

Status RecordingOpener::reveal(const fs::path& file) {
  calls.push_back({"reveal", file.native()});
  if (next_error) return fail(*next_error);
  return {};
}

void RecordingRestarter::restart() {
  {
    std::lock_guard lock(m_);
    ++count_;
  }
  cv_.notify_all();
}

int RecordingRestarter::count() const {
  std::lock_guard lock(m_);
  return count_;
}

bool RecordingRestarter::wait_for(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
}

}  // namespace ardeno
