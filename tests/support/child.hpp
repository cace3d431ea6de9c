// Test helpers that run a piece of a test in a forked child, so that what it changes about the process
// (dropped capabilities, a mount namespace with its own mounts) ends with the child. The child answers
// a text through a pipe; the parent makes the assertions.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace ardeno::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

namespace child_detail {

inline void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace child_detail

// Runs setup, then body, in a forked child. A setup that answers an error makes the whole call answer
// "unavailable: <text>" as its error; otherwise the body's text comes back.
inline Result<std::string> in_child(const std::function<Status()>& setup, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    if (auto st = setup(); !st) {
      child_detail::write_all(fds[1], "unavailable: " + st.error());
      ::_exit(3);
    }
    child_detail::write_all(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return fail(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the child ended abnormally: " + out);
  return out;
}

// Takes away root's power to bypass file permissions, so that a read-only folder refuses root as it
// refuses anyone else. A no-op for other users.
inline Status drop_file_permission_bypass() {
  if (::geteuid() != 0) return {};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return fail(std::string("capget: ") + std::strerror(errno));
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0) return fail(std::string("capset: ") + std::strerror(errno));
  return {};
}

// Gives the child a mount namespace of its own, where it may mount (as root, or else as root of a new
// user namespace). Its mounts are never seen outside and vanish when it ends.
inline Status own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return fail(std::string("unshare: ") + std::strerror(errno));
    if (!child_detail::write_proc("/proc/self/setgroups", "deny") ||
        !child_detail::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !child_detail::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return fail("cannot map the user namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(std::string("make mounts private: ") + std::strerror(errno));
  return {};
}

}  // namespace ardeno::testing

// A child set-up the kernel refused: a failure in CI, where every test must run, a visible skip elsewhere.
#define ARDENO_CHILD_OR_SKIP(result)                                                        \
  do {                                                                                      \
    if (!(result)) {                                                                        \
      if (::ardeno::testing::in_ci()) FAIL() << (result).error();                           \
      if ((result).error().starts_with("unavailable: ")) GTEST_SKIP() << (result).error();  \
      FAIL() << (result).error();                                                           \
    }                                                                                       \
  } while (0)
