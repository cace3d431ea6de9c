// The FTP walk of the publish behind a session interface, so the walk runs against an in-memory server
// in tests and against libcurl in the program. Private to src/site.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
  // A LIST line of a link: "name -> target". The name is the text before one of its " -> ", but
  // which one only another listing can tell, since a name may itself hold " -> ".
  std::string link_text;
};

// Whether the entry may be the one called `name`: its name, or for a LIST line of a link, any text
// before a " -> " of that line.
bool may_be_named(const RemoteEntry& e, std::string_view name);

// One line of an MLSD listing ("type=file;size=3; name"); none for a line that names no entry of the
// folder (its own "cdir" and "pdir" lines, or a line that is not a listing line).
std::optional<RemoteEntry> parse_mlsd_line(std::string_view line);
// One line of a Unix-style LIST listing ("drwxr-xr-x 2 u g 4096 Jan  1 12:00 name"); none for a line
// of another form (such as "total 12").
std::optional<RemoteEntry> parse_list_line(std::string_view line);

// MLSD's entries with each kind confirmed by the same folder's LIST lines (none: LIST failed with
// `list_error`). Some servers describe a link in MLSD by what it points at, while their Unix LIST
// marks it "l"; so a folder or file stays one only when a LIST line of the same name says the same.
// Everything else is left alone as `other`: a link, an entry that LIST does not show or shows as
// something else (a DOS-form LIST matches nothing), and an entry that only LIST shows. A size that
// MLSD leaves out is taken from LIST.
std::vector<RemoteEntry> confirm_kinds(std::vector<RemoteEntry> mlsd, const std::vector<std::string>* list_lines,
                                       std::string_view list_error);

// The bounds of one publish. The program uses the defaults; tests make them small.
struct PublishLimits {
  // Entries of the remote walk (each of the backup and the clean) before the publish stops.
  std::uint64_t max_entries = 100'000;
  // A transfer, or the wait for a reply, that moves fewer bytes a second than this for this long ends.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
  // Every reply on the control connection (the greeting and each command's) comes within this.
  long reply_seconds = 60;
  // The whole publish ends within this, plus the time its files need at publish_bytes_per_second.
  std::chrono::milliseconds publish_base = std::chrono::minutes(10);
  std::uint64_t publish_bytes_per_second = 64 * 1024;
  // The backup stops rather than leave the catalogue's disk with less free than this.
  std::uint64_t min_free_bytes = 1'000'000'000;
  // The free bytes of the disk holding a folder; the file layer's answer when unset.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};

// When a whole publish must have ended: a base time plus the time its bytes need at a floor rate,
// so a server that answers every command just within the reply limit, or sends just above the
// low-speed limit, still cannot hold the publish (and every build) for hours. The upload's bytes are
// known at the start; the backup's are added as they arrive.
class PublishDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  PublishDeadline(const PublishLimits& limits, std::uint64_t bytes);
  void add_bytes(std::uint64_t n) { bytes_ += n; }
  Clock::time_point at() const;
  bool passed() const { return Clock::now() >= at(); }
  // The error that ends a publish at the deadline.
  std::string text() const;

 private:
  std::chrono::milliseconds allowed() const;
  Clock::time_point start_;
  std::chrono::milliseconds base_;
  std::uint64_t rate_;
  std::uint64_t bytes_;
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
  // MDTM of a path below the current folder: whether the server holds a file there (false when it
  // answers 550), or an error when it will not say. A listing may leave out entries it cannot read;
  // this asks for one by name.
  virtual Result<bool> has_file(std::string_view path) = 0;
  virtual Status retrieve(std::string_view name, const Sink& sink) = 0;
  virtual Status store(std::string_view name, const Source& source) = 0;
  virtual Status dele(std::string_view name) = 0;
  virtual Status mkd(std::string_view name) = 0;
  virtual Status rmd(std::string_view name) = 0;
  virtual Status quit() = 0;
  // True once the session can do nothing more (the connection was given up at a time limit); the
  // failure that did it has the reason.
  virtual bool lost() const = 0;
};

using FtpConnector = std::function<Result<std::unique_ptr<FtpSession>>(
    const FtpConfig& c, const PublishLimits& limits, const PublishDeadline* deadline)>;

// The libcurl session: connected, logged in, binary type set. Errors: "connect to {host}:{port}",
// "FTP login failed", kNoAnswer for a login step without a reply in time, or the server's answer to
// TYPE I. A listing comes from MLSD (its kinds confirmed by LIST) when the server offers it, else
// from LIST. Past the deadline every transfer ends with its text and the session is lost.
Result<std::unique_ptr<FtpSession>> ftp_connect(const FtpConfig& c, const PublishLimits& limits,
                                                const PublishDeadline* deadline = nullptr);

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
inline constexpr std::string_view kNoAnswer = "no answer to {} within {} s";
inline constexpr std::string_view kNoGreeting = "no greeting from {}:{} within {} s";
inline constexpr std::string_view kTooSlow =
    "The FTP server sent less than {} bytes a second for {} seconds, so the publish stopped.";
inline constexpr std::string_view kNoDataConnection =
    "The FTP server's data connection did not open within {} s, so the publish stopped.";
inline constexpr std::string_view kPublishTooLong =
    "The publish did not finish within {} s, the time allowed for a site of this size, so it stopped.";
inline constexpr std::string_view kNotBackedUp =
    "{} could not be backed up ({}), so nothing was changed on the server.";
inline constexpr std::string_view kNotListed =
    "{} on the server could not be listed ({}), so nothing was changed on the server.";
inline constexpr std::string_view kHiddenFromListing = "the server has it, but the listing of its folder does not show it";
inline constexpr std::string_view kNotSaidIfThere = "the server would not say whether it has it: {}";
inline constexpr std::string_view kShortFetch = "it arrived with {} bytes, not the {} listed";
inline constexpr std::string_view kLongFetch = "it arrived with more than the {} bytes listed";
inline constexpr std::string_view kLookAlike =
    "another entry has the same name, or one that differs only in case or by trailing spaces or dots";
inline constexpr std::string_view kUploadShort =
    "{} on the server holds {} bytes after the upload, not the {} sent, so the publish did not complete.";
inline constexpr std::string_view kUploadMissing =
    "{} is not on the server after the upload, although the server reported it stored, so the publish did not "
    "complete.";
inline constexpr std::string_view kHiddenOnServer =
    "{} on the server is of a kind the publish cannot tell ({}), so nothing was changed on the server. Remove it "
    "there and publish again.";
inline constexpr std::string_view kNotPlainOnServer =
    "{} on the server is not a plain file or folder ({}), so nothing was changed on the server. Remove it there "
    "and publish again.";

// A name that FTP's line-based commands cannot carry (CR, LF or NUL); such names are refused.
bool unsendable_name(std::string_view name);
// The name with CR, LF and NUL written as \r, \n and \0, for an error text.
std::string shown_name(std::string_view name);

// The local folder into the session's current folder, `remote` as the server names it. After each
// change into a folder the server must name the expected child, so a link is never written through.
// `sent` gets each stored file's path below `remote` with the bytes sent.
Status ftp_upload_dir(FtpSession& s, const std::filesystem::path& local, const std::string& remote,
                      const EventEmit& emit, std::map<std::string, std::uint64_t>& sent, const Warn& warn);

// Makes a new, empty backup folder `stamp` under `backups` (made with its parents): "stamp", else
// "stamp-2", "stamp-3", ..., so two publishes in one second never share one.
Result<std::filesystem::path> claim_backup_folder(const std::filesystem::path& backups, std::string_view stamp);

// The publish with its sessions, stderr and bounds supplied; publish_site_body passes ftp_connect,
// stderr and the default bounds.
Result<SitePublishResult> publish_site_with(const EventEmit& emit, const BuildStep& build, const FtpConnector& connect,
                                            const Warn& warn, const PublishLimits& limits = {});

}  // namespace ardeno::site
