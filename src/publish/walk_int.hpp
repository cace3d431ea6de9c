// Moving through the remote site folder: one walk (the backup's or the clean's) with the publish's
// bounds, a folder's listing as the walk may trust it, and entering a folder only as a plain folder.
// Private to src/publish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "common/result.hpp"
#include "publish/limits_int.hpp"
#include "publish/listing_int.hpp"
#include "publish/session_int.hpp"

namespace ardeno::publish::detail {

// Where per-file failures of the backup and the clean go: one line each, without its line end.
using Warn = std::function<void(std::string_view line)>;
Warn stderr_warn();

// One walk of the remote site folder (the backup's or the clean's) with the publish's bounds.
struct Walk {
  FtpSession& s;
  const EventEmit& emit;
  const Warn& warn;
  const PublishLimits& limits;
  PublishDeadline& deadline;
  std::uint64_t entries = 0;
  std::filesystem::path partial;  // the backup's folder for files still arriving
};

// Past the publish's deadline, its error; every loop over remote entries looks at it.
Status in_time(const Walk& w);

// A folder's entries, or why it could not be listed (its content is then unknown, not empty).
struct Listing {
  std::vector<RemoteEntry> entries;
  std::string unreadable;
};

// The entries of the session's current folder. A lost session or a walk past its entry bound ends
// the publish; the bound is counted while the listing arrives. "", "." and ".." are no entries, and a
// name that cannot be sent, or that is a path, is left alone with its reason. A second look at a
// folder already counted (`counted` false) is held to the bound on its own.
Result<Listing> list_here(Walk& w, bool counted = true);

// After a change of folder: the server must name `expected`, else the change led elsewhere (through a
// link, or a server that does not do as asked). Answers why it did not, empty when it did; a lost
// session's error ends the publish.
Result<std::string> led_elsewhere(FtpSession& s, const std::string& expected);

// Where a change into a folder led.
struct Entered {
  std::string path;       // the child's path as the server names it; empty when not entered
  std::string refused;    // the server would not enter it: why
  std::string elsewhere;  // the server went somewhere else: why (the session is back where it was)
};

// Into the folder `name` below `here`, only as a plain folder: afterwards the server must name the
// expected child, so a link that the listing showed as a folder is still not followed.
Result<Entered> enter(Walk& w, const std::string& here, std::string_view name);

}  // namespace ardeno::publish::detail
