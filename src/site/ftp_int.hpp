// The FTP walk of the publish behind a session interface, so the walk runs against an in-memory server
// in tests and against libcurl in the program. Private to src/site.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "site/config.hpp"
#include "site/progress.hpp"
#include "site/publish.hpp"

namespace ardeno::site {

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
  // NLST of the current folder: one entry per line, a bare name or a path.
  virtual Result<std::vector<std::string>> nlst() = 0;
  virtual Status retrieve(std::string_view name, const Sink& sink) = 0;
  virtual Status store(std::string_view name, const Source& source) = 0;
  virtual Status dele(std::string_view name) = 0;
  virtual Status mkd(std::string_view name) = 0;
  virtual Status rmd(std::string_view name) = 0;
  virtual Status quit() = 0;
};

using FtpConnector = std::function<Result<std::unique_ptr<FtpSession>>(const FtpConfig& c)>;

// The libcurl session: connected, logged in, binary type set. Errors: "connect to {host}:{port}",
// "FTP login failed", or the server's answer to TYPE I.
Result<std::unique_ptr<FtpSession>> ftp_connect(const FtpConfig& c);

// Where per-file failures of the backup and the clean go: one line each, without its line end.
using Warn = std::function<void(std::string_view line)>;
Warn stderr_warn();

// The backup and the clean go no deeper than this many folders below the remote site folder.
inline constexpr unsigned kMaxRemoteDepth = 12;

inline constexpr std::string_view kHostNotSet = "FTP host not set \u2014 fill in the FTP details first.";

// A name that FTP's line-based commands cannot carry (CR, LF or NUL); such names are refused.
bool unsendable_name(std::string_view name);
// The name with CR, LF and NUL written as \r, \n and \0, for an error text.
std::string shown_name(std::string_view name);

// The session's current folder into `local` (made with its parents), down to kMaxRemoteDepth.
Status ftp_backup_remote(FtpSession& s, const std::filesystem::path& local, const EventEmit& emit, unsigned depth,
                         const Warn& warn);
// Deletes what it can below the session's current folder; failures go to warn.
void ftp_clean_remote(FtpSession& s, const EventEmit& emit, std::uint64_t& deleted, unsigned depth, const Warn& warn);
// The local folder into the session's current folder.
Status ftp_upload_dir(FtpSession& s, const std::filesystem::path& local, const EventEmit& emit,
                      std::uint64_t& uploaded, const Warn& warn);

// Makes a new, empty backup folder `stamp` under `backups` (made with its parents): "stamp", else
// "stamp-2", "stamp-3", ..., so two publishes in one second never share one.
Result<std::filesystem::path> claim_backup_folder(const std::filesystem::path& backups, std::string_view stamp);

// The publish with its session and stderr supplied; publish_site_body passes ftp_connect and stderr.
Result<SitePublishResult> publish_site_with(const EventEmit& emit, const BuildStep& build, const FtpConnector& connect,
                                            const Warn& warn);

}  // namespace ardeno::site
