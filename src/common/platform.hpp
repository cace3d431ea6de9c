// The desktop around the core: handing files and links to the user's applications, showing a file
// in the file manager, and restarting the program. Each is an interface so tests can record the
// calls instead of opening windows; the shell supplies the real restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ardeno {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a file, folder or link with the user's default application. The error is the cause
  // alone; callers put their own step in front.
  virtual Status open(const std::string& target) = 0;
  // Shows an existing file selected in the file manager; the error is the cause alone.
  virtual Status reveal(const std::filesystem::path& file) = 0;
};

// The Linux forms: `xdg-open` for opening, the FileManager1 D-Bus call (through `dbus-send`) for
// revealing, falling back to opening the file's folder. The helpers are started through the one
// runner (common/process.hpp) and let go. The program names can be replaced for tests.
class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(std::string open_program = "xdg-open", std::string dbus_program = "dbus-send");
  Status open(const std::string& target) override;
  Status reveal(const std::filesystem::path& file) override;

 private:
  std::string open_program_;
  std::string dbus_program_;
};

// Records every call; each call answers `next_error` when it is set.
class RecordingOpener final : public Opener {
 public:
  struct Call {
    std::string kind;    // "open" or "reveal"
    std::string target;  // the text or path handed over
  };
  Status open(const std::string& target) override;
  Status reveal(const std::filesystem::path& file) override;

  std::vector<Call> calls;
  std::optional<std::string> next_error;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Ends this process and starts the same program again. Called from a worker thread.
  virtual void restart() = 0;
};

// Counts restarts; a test can wait for one.
class RecordingRestarter final : public Restarter {
 public:
  void restart() override;
  int count() const;
  bool wait_for(int n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A file:// URI of an absolute path with every byte outside the unreserved set and "/"
// percent-encoded, so commas, quotes and new lines survive any list syntax it is put in.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace ardeno
