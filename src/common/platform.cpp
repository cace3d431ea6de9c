#include "common/platform.hpp"

#include "common/process.hpp"
#include "common/text.hpp"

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
