// Child processes: started with an argument list (never a shell), standard input from /dev/null,
// standard output and standard error collected whole, bounded by a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ardeno {

// A command that has not been started yet. A program without "/" is looked up on PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Generous: a tool reading a large file from a slow network share must not be cut short, but a
  // hung tool must not hold its caller for ever.
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
};

struct ProcessOutput {
  int exit_code = -1;       // the exit status, or -1 when a signal ended the child
  int signal = 0;           // the signal that ended the child, 0 when it exited
  std::string out;          // everything written to standard output
  std::string err;          // everything written to standard error

  bool exited_ok() const { return signal == 0 && exit_code == 0; }
};

// Starts the command and waits for it to end. Fails (with the system's error text) only when the
// child cannot be started, or when it outlives its time limit, in which case it is killed first.
// Every descriptor of this process other than the three standard ones is closed in the child.
Result<ProcessOutput> run_process(const Command& cmd);

}  // namespace ardeno
