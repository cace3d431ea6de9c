// Child processes, every one started here: with an argument list (never a shell), no descriptor of
// ours but the three standard ones, and default signal handling. A tool runs with standard input
// from /dev/null and its output collected whole within a time limit; a program handed to the desktop
// or started in our place is let go.
#pragma once

#include <chrono>
#include <optional>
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

// A program that is started and let go.
struct Launch {
  std::string program;            // the file to run; without "/" it is looked up on PATH
  std::vector<std::string> argv;  // argv[0] included
  // Null: standard input, output and error on /dev/null. Inherit: ours, for a program that
  // takes over from this one.
  enum class Streams { Null, Inherit } streams = Streams::Null;
  // A session of its own, so closing our terminal or ending this process does not take it along.
  bool own_session = false;
};

// Starts the program and gives its process id without waiting. The error is the system's text.
Result<int> start_process(const Launch& launch);

// Starts a program found on the PATH with exactly these arguments (argv[0] included), its standard
// streams on /dev/null, in a session of its own.
Result<int> spawn_detached(const std::vector<std::string>& argv);

// Waits up to `limit` for a started child to end and gives its exit status (128 + signal when a
// signal ended it). When it is still running the child is reaped later in the background and none
// is given; none also when the status cannot be learnt.
std::optional<int> wait_exit_for(int pid, std::chrono::milliseconds limit);

}  // namespace ardeno
