#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace ardeno {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Where the child's standard streams go: /dev/null, our own, or the write ends of two pipes.
struct Streams {
  bool inherit = false;
  int out = -1;  // -1: /dev/null
  int err = -1;
};

// The one place a child is started. Everything above descriptor 2 is closed in the child, so a
// descriptor another thread opened without O_CLOEXEC never leaks into it; the child starts with an
// empty signal mask and default handling, whatever this process set (the servers ignore SIGPIPE).
Result<int> spawn(const std::string& program, const std::vector<std::string>& args, const Streams& streams,
                  bool own_session) {
  if (program.empty()) return fail(os_error_text(EINVAL));
  SpawnActions actions;
  if (!streams.inherit) {
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the target.
    if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions.fa, streams.out, 1);
    else posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions.fa, streams.err, 2);
    else posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), environ)
                        : ::posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return static_cast<int>(pid);
}

}  // namespace

Result<int> start_process(const Launch& launch) {
  if (launch.argv.empty()) return fail(os_error_text(EINVAL));
  return spawn(launch.program, launch.argv, Streams{launch.streams == Launch::Streams::Inherit}, launch.own_session);
}

Result<int> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  return start_process(Launch{argv[0], argv, Launch::Streams::Null, true});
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

Result<ProcessOutput> run_process(const Command& cmd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.program);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto started = spawn(cmd.program, argv, Streams{false, out_pipe[1], err_pipe[1]}, false);
  if (!started) return fail(started.error());
  const pid_t pid = *started;
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  bool timed_out = false;
  char buf[65536];
  // Both streams are drained together: a tool that fills one pipe while we block on the other
  // would otherwise deadlock.
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.get() >= 0) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[n++] = {err_r.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left.count(), 1000 * 60)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& src = fds[i].fd == out_r.get() ? out_r : err_r;
      std::string& dst = fds[i].fd == out_r.get() ? result.out : result.err;
      const ssize_t got = ::read(src.get(), buf, sizeof buf);
      if (got > 0) {
        dst.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }

  int status = 0;
  // A child may close its output and still run on; it gets the rest of its time, then is killed.
  while (!timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(1000);
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    reap(pid, &status);
    const auto ms = cmd.timeout.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return fail(format_text("{} did not finish within {}", {cmd.program, limit}));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace ardeno
