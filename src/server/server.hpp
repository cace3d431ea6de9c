// The local HTTP server on 127.0.0.1: the built website from the staging folder, catalogue originals
// by photo id (with byte ranges, for the page's video player and PDF views) and tearsheet attachments.
// It starts on first use, lives until the process ends, and answers one request per connection on a
// thread of its own. Every route sits behind a random key chosen at start, as the first path segment
// (http://127.0.0.1:{port}/{key}/media/{id}); without it the answer is 403 "forbidden", so other local
// users, who can reach the port, cannot read the originals.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace ardeno::server {

// The origin of the window's page scheme; the dev host replaces it with its own http origin.
inline constexpr std::string_view kDefaultPageOrigin = "ardeno://localhost";

// The value of every "Access-Control-Allow-Origin" the server writes: the origin of the page in use.
// Any thread may change it; responses begun afterwards carry the new value.
void set_page_origin(std::string origin);
std::string page_origin();

// Starts the server on the first call and returns its port on every call. Concurrent first callers
// wait for the one start. When the listener cannot be set up the error names "preview server: bind
// failed" and nothing is recorded, so a later call tries again.
Result<std::uint16_t> start_preview_server();

// The port the listener was given; empty until the server has started.
std::optional<std::uint16_t> local_server_port();

// "http://127.0.0.1:{port}/{key}/": the root of every route. Starts the server when needed (its errors
// as start_preview_server's).
Result<std::string> local_server_root();

// The catalogue folder joined with "site_build"; neither created nor tested.
Result<std::filesystem::path> site_staging_dir();

// "SELECT file_path FROM tearsheets WHERE id = ?1" on a connection the caller has locked. No row or
// a null path is an error, as is any database failure.
Result<std::string> tearsheet_file_path(db::Connection& c, std::int64_t tearsheet_id);

// ---- command bodies ---------------------------------------------------------------------------

// `media_url`: the server root with its key, "media/" and the id. The photo's existence is not checked.
Result<std::string> media_url(std::int64_t photo_id);

// `tearsheet_file_url`: the server root with its key, "tsfile/" and the id. The tearsheet is not checked.
Result<std::string> tearsheet_file_url(std::int64_t tearsheet_id);

// Opens an http address in the system's web browser without waiting for it; the error is the
// system's text.
using UrlOpener = std::function<Status(const std::string& url)>;

// What a preview did: the root address, key included, it handed to the browser, and the opener's
// error text when the browser could not be opened (empty when it was).
struct PreviewOpened {
  std::string url;
  std::string open_error;
};

// `preview_site`: needs site_build/index.html in the catalogue folder ("No build yet — click Build &
// Preview first." otherwise, and then the server is not started); starts the server and hands its
// root address, key included, to open_url. A browser that does not open is no failure of the
// preview itself: the server runs and the address is returned with the opener's error, so the user
// can open it by hand.
Result<PreviewOpened> preview_site(const UrlOpener& open_url);

inline constexpr std::string_view kNoBuildYet = "No build yet — click Build & Preview first.";

// ---- bounds -----------------------------------------------------------------------------------

// Bounds that keep a stuck or hostile local client from pinning threads or memory. The defaults
// suit a page and a video player; tests shorten the times.
struct ServerLimits {
  // At either cap the connection that has waited longest for its head is closed to make room; with
  // none such, more wait in the listen queue (total) or are refused (one address).
  int max_connections = 64;
  std::size_t max_per_peer = 48;
  std::size_t max_line = 8192;                    // request line and each header line
  int max_header_lines = 100;
  // The whole head: a browser's is a few KiB, and a peer without the key must not make every
  // connection hold line bound times line count.
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::milliseconds head_timeout{10000};  // whole request head, from accept
  std::chrono::milliseconds send_timeout{60000};  // each blocked write (a paused player)
};

// Applies to connections accepted afterwards.
void set_server_limits(const ServerLimits& limits);

}  // namespace ardeno::server
