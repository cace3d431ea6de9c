// Publishing the website by FTP: rebuild the staging folder, copy the remote site folder into a dated
// folder under site_backups (when the configuration asks for it), empty the remote folder and upload
// the build in its place. Every step sends a "site-progress" line.
//
// The files of this folder, one job each: publish.cpp runs the steps in order over two sessions;
// backup.cpp copies the remote site; clean.cpp scans and empties it; checks.cpp holds what the build
// writes against what the server has before anything changes; upload.cpp stores the build and checks
// what the server kept; walk.cpp moves through remote folders; listing.cpp reads folder listings;
// ftp_curl.cpp is the FTP session on libcurl; limits.cpp the publish's time bound; names.cpp the rules
// for remote names.
#pragma once

#include <functional>

#include "common/records.hpp"
#include "common/result.hpp"

namespace ardeno::publish {

// The command's answer: one JSON object, keys in this order, every key present and none null.
struct SitePublishResult {
  std::string backed_up_to;
  std::uint64_t uploaded = 0;
};

ojson to_json(const SitePublishResult& r);

// The site build run as the first step of a publish; it sends its own "build" lines.
using BuildStep = std::function<Status(const EventEmit& emit)>;

// The whole publish under the site's busy guard. The error is one text for the page: the outermost
// message only ("connect to {host}:{port}", "FTP login failed", "cwd {dir}", "upload {name}") or the
// underlying system or FTP text. The FTP password appears in no text, event or line on stderr.
Result<SitePublishResult> publish_site_body(const EventEmit& emit, const BuildStep& build);

}  // namespace ardeno::publish
