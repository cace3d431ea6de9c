// One FTP session of the publish behind an interface, so the walk runs against an in-memory server in
// tests and against libcurl (ftp_curl.cpp) in the program. Private to src/publish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "publish/limits_int.hpp"
#include "publish/listing_int.hpp"
#include "site/config.hpp"

namespace ardeno::publish::detail {

// A folder's listing as the session read it.
struct RemoteListing {
  std::vector<RemoteEntry> entries;
  bool too_many = false;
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
  // The entries of the current folder with their kinds, or `too_many` (and no entries) as soon as the
  // listing shows more than `most`: the rest of it is not read.
  virtual Result<RemoteListing> list(std::uint64_t most) = 0;
  // SIZE of a file in the current folder: its length on the server now, or the server's refusal.
  virtual Result<std::uint64_t> size(std::string_view name) = 0;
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
  // True once the session can do nothing more (the connection was given up at a time limit, or the
  // server closed it); the failure that did it has the reason.
  virtual bool lost() const = 0;
};

using FtpConnector = std::function<Result<std::unique_ptr<FtpSession>>(
    const site::FtpConfig& c, const PublishLimits& limits, const PublishDeadline* deadline)>;

// The libcurl session: connected, logged in, binary type set. Errors: "connect to {host}:{port}",
// "FTP login failed", kNoAnswer for a login step without a reply in time, or the server's answer to
// TYPE I. A listing comes from MLSD (its kinds confirmed by LIST) when the server offers it, else
// from LIST. Past the deadline every transfer ends with its text and the session is lost; so does a
// reply 421 (the server closing the connection), with kConnectionClosed.
Result<std::unique_ptr<FtpSession>> ftp_connect(const site::FtpConfig& c, const PublishLimits& limits,
                                                const PublishDeadline* deadline = nullptr);

}  // namespace ardeno::publish::detail
