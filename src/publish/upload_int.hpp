// The upload: the build stored into the remote site folder, and afterwards checked against what the
// server kept. Private to src/publish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "common/result.hpp"
#include "publish/session_int.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

// The files the build writes, by their paths below the staging folder ("images/g/1.jpg") in byte
// order, and the bytes the upload will send. Links to folders are not followed by the upload, so
// they write nothing.
Result<std::vector<std::string>> staged_files(const std::filesystem::path& staging, std::uint64_t& bytes);

// Asked right before a file is stored, with its path below the remote folder and its name in the
// session's current folder: an error stops the upload before the file is written over.
using StoreGuard = std::function<Status(const std::string& rel, std::string_view name)>;

// The local folder into the session's current folder, `remote` as the server names it. After each
// change into a folder the server must name the expected child, so a link is never written through.
// `sent` gets each stored file's path below `remote` with the bytes sent.
Status ftp_upload_dir(FtpSession& s, const std::filesystem::path& local, const std::string& remote,
                      const EventEmit& emit, std::map<std::string, std::uint64_t>& sent, const Warn& warn,
                      const StoreGuard& guard = {});

// After the upload, each file it sent must be on the server with the bytes sent: a server may answer
// a store with success and keep less of it, or nothing. Each folder written into is listed once; a
// file its listing does not show is asked for by name, and one the server will not say anything
// about is taken as stored, since its store succeeded.
Status check_upload(FtpSession& s, const std::string& site, const std::map<std::string, std::uint64_t>& sent,
                    const PublishLimits& limits, const PublishDeadline& deadline);

}  // namespace ardeno::publish::detail
