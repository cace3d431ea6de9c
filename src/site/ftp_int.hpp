// The FTP walk of the publish behind a session interface, so the walk runs against an in-memory server
// in tests and against libcurl in the program. Private to src/site.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "site/config.hpp"
#include "site/progress.hpp"
#include "site/publish.hpp"

namespace ardeno::site {

// What a folder listing says an entry is. Only a plain folder is ever entered and only a plain file
// fetched or deleted; a link, or anything the listing cannot tell, is left where it is.
enum class RemoteKind { file, folder, other };

struct RemoteEntry {
  std::string name;
  RemoteKind kind = RemoteKind::other;
  std::optional<std::uint64_t> size;  // as listed: a hint, never trusted as a bound
  std::string why;                    // for `other`: why it is left alone
};

// One line of an MLSD listing ("type=file;size=3; name"); none for a line that names no entry of the
// folder (its own "cdir" and "pdir" lines, or a line that is not a listing line).
std::optional<RemoteEntry> parse_mlsd_line(std::string_view line);
// One line of a Unix-style LIST listing ("drwxr-xr-x 2 u g 4096 Jan  1 12:00 name"); none for a line
// of another form (such as "total 12").
std::optional<RemoteEntry> parse_list_line(std::string_view line);

// The bounds of one publish. The program uses the defaults; tests make them small.
struct PublishLimits {
  // Entries of the remote walk (each of the backup and the clean) before the publish stops.
  std::uint64_t max_entries = 100'000;
  // A transfer, or the wait for a reply, that moves fewer bytes a second than this for this long ends.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
  // The backup stops rather than leave the catalogue's disk with less free than this.
  std::uint64_t min_free_bytes = 1'000'000'000;
  // The free bytes of the disk holding a folder; the file layer's answer when unset.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};

// One logged-in FTP control connection with a current folder. Errors are the client's own texts
// (for a refused command, the server's reply line).
class FtpSession {
 public:
  // Bytes of a fetched file as they arrive; an error stops the transfer.
  using Sink = std::function<Status(std::string_view bytes)>;
  // Fills buf with up to n bytes of the file to store; 0 at its end.
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

  virtual ~FtpSession() = default;
  // CWD: a name in the current folder, or a path; fails when it is not a folder the user may enter.
  virtual Status cwd(std::string_view dir) = 0;
  // CDUP: back to the folder that was current before the matching cwd.
  virtual Status cdup() = 0;
  // PWD: the current folder as the server names it.
  virtual Result<std::string> pwd() = 0;
  // The entries of the current folder with their kinds.
  virtual Result<std::vector<RemoteEntry>> list() = 0;
  virtual Status retrieve(std::string_view name, const Sink& sink) = 0;
  virtual Status store(std::string_view name, const Source& source) = 0;
  virtual Status dele(std::string_view name) = 0;
  virtual Status mkd(std::string_view name) = 0;
  virtual Status rmd(std::string_view name) = 0;
  virtual Status quit() = 0;
  // True once the session can do nothing more (the connection was given up under the low-speed
  // limit); the failure that did it has the reason.
  virtual bool lost() const = 0;
};

using FtpConnector =
    std::function<Result<std::unique_ptr<FtpSession>>(const FtpConfig& c, const PublishLimits& limits)>;

// The libcurl session: connected, logged in, binary type set. Errors: "connect to {host}:{port}",
// "FTP login failed", or the server's answer to TYPE I. A listing comes from MLSD when the server
// offers it, else from LIST; a folder that MLSD shows is checked against LIST's link mark as well,
// as some servers describe a link by what it points at.
Result<std::unique_ptr<FtpSession>> ftp_connect(const FtpConfig& c, const PublishLimits& limits);

// Where per-file failures of the backup and the clean go: one line each, without its line end.
using Warn = std::function<void(std::string_view line)>;
Warn stderr_warn();

// The backup and the clean go no deeper than this many folders below the remote site folder.
inline constexpr unsigned kMaxRemoteDepth = 12;

inline constexpr std::string_view kHostNotSet = "FTP host not set \u2014 fill in the FTP details first.";
inline constexpr std::string_view kUnknownFolder =
    "The FTP server does not say which folder it is in (its answer to PWD), so the publish stopped before "
    "changing anything on the server.";
inline constexpr std::string_view kTooManyEntries =
    "The remote site folder holds more than {} files and folders, so the publish stopped before deleting anything.";
inline constexpr std::string_view kDiskTooFull =
    "The backup would leave less than {} free on the catalogue's disk, so the publish stopped before deleting "
    "anything.";

// A name that FTP's line-based commands cannot carry (CR, LF or NUL); such names are refused.
bool unsendable_name(std::string_view name);
// The name with CR, LF and NUL written as \r, \n and \0, for an error text.
std::string shown_name(std::string_view name);

// The local folder into the session's current folder.
Status ftp_upload_dir(FtpSession& s, const std::filesystem::path& local, const EventEmit& emit,
                      std::uint64_t& uploaded, const Warn& warn);

// Makes a new, empty backup folder `stamp` under `backups` (made with its parents): "stamp", else
// "stamp-2", "stamp-3", ..., so two publishes in one second never share one.
Result<std::filesystem::path> claim_backup_folder(const std::filesystem::path& backups, std::string_view stamp);

// The publish with its sessions, stderr and bounds supplied; publish_site_body passes ftp_connect,
// stderr and the default bounds.
Result<SitePublishResult> publish_site_with(const EventEmit& emit, const BuildStep& build, const FtpConnector& connect,
                                            const Warn& warn, const PublishLimits& limits = {});

}  // namespace ardeno::site
