// The link to the online service, Tolvanic Online: pairing by an account token, the account's
// recipient lists, and sending photos with their IPTC data in one multipart upload streamed from
// disk. The whole link state lives in the catalogue's sync_state; the token is sealed at rest and
// never leaves the core except in the Authorization header of a request to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.hpp"
#include "common/records.hpp"
#include "common/result.hpp"

namespace ardeno::service {

// The command's answer: one JSON object, keys in this order, every key present and none null.
struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string version;
  std::string body;
};

ojson to_json(const UpdateInfo& r);

using json = nlohmann::json;

// ---- settings ---------------------------------------------------------------------------------

// Used when the catalogue holds no base URL of its own.
inline constexpr std::string_view kDefaultServiceOrigin = "https://online.tolvanic.com";

inline constexpr std::string_view kBaseUrlKey = "corvane_base_url";
inline constexpr std::string_view kTokenKey = "corvane_token";
inline constexpr std::string_view kEmailKey = "corvane_email";
inline constexpr std::string_view kPlanKey = "corvane_plan";

// The stored base URL exactly as stored (no trimming, no slash added or removed), else the default.
std::string service_base_url();

// How long a request may take. Tests shorten them; the program uses the defaults.
struct Limits {
  // The whole of a pairing or lists request, reply body included.
  std::chrono::milliseconds request{std::chrono::seconds(20)};
  // Connecting for an upload.
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  // An upload has no overall limit, as many large originals take as long as they take; it is given
  // up only when fewer than one byte a second moved for this long.
  std::chrono::milliseconds stall{std::chrono::seconds(120)};
};

// ---- messages ---------------------------------------------------------------------------------

inline constexpr std::string_view kNotPaired = "Not paired with Tolvanic Online";
inline constexpr std::string_view kCouldNotReach = "Could not reach Tolvanic Online: {}";
inline constexpr std::string_view kTokenNotRecognised =
    "Token not recognised - copy it again from your Tolvanic Online profile.";
inline constexpr std::string_view kServiceSaid = "Tolvanic Online said {}: {}";
inline constexpr std::string_view kPairingExpired = "Pairing expired - re-pair in Settings.";
inline constexpr std::string_view kOriginalOffline = "Original offline: {}";
inline constexpr std::string_view kUploadFailed = "Upload failed: {}";
// The body of a reply that could not be read as JSON: "error decoding response body: {cause}".
inline constexpr std::string_view kDecodeFailed = "error decoding response body: {}";

// ---- pairing ----------------------------------------------------------------------------------

struct CorvaneStatus {
  std::optional<std::string> email;
  bool paired = false;  // a token row exists, whatever its text
  std::optional<std::string> plan;
};

// {email, paired, plan} in this order; absent texts are null.
nlohmann::ordered_json to_json(const CorvaneStatus& s);

CorvaneStatus corvane_status();

// Forgets the token, e-mail and plan together; the base URL stays. When the catalogue refuses, all
// three stay and the error is "forget the pairing: {}".
Status corvane_unpair();

// GET {base}/api/v1/me with the token trimmed of white space. On 2xx stores the sealed token and,
// when the reply has them as texts, /user/email and /subscription/plan, together; answers the reply
// body, or "store the token: {}" (nothing stored) when the catalogue refuses.
Result<json> corvane_pair_request(std::string_view base_url, std::string_view token, const Limits& limits = {});
// `corvane_pair`: the same under service_base_url().
Result<json> corvane_pair(std::string_view token, const Limits& limits = {});

// GET {base}/api/v1/lists with the given token as it is. 401 is "Pairing expired"; any other status
// answers the reply body.
Result<json> corvane_lists_request(std::string_view base_url, std::string_view token, const Limits& limits = {});
// `corvane_lists`: under service_base_url() with the stored token; none stored sends nothing.
Result<json> corvane_lists(const Limits& limits = {});

// ---- sending ----------------------------------------------------------------------------------

struct CorvanePhoto {
  std::filesystem::path original;       // where the bytes are read from
  std::string filename;                 // the catalogue's name, sent as the part's file name
  std::optional<std::string> iptc_json;
};

struct CorvaneSendRequest {
  std::string base_url;
  std::string token;
  std::string subject;
  std::optional<std::string> message;
  std::optional<std::string> delivery_mode;
  std::optional<std::int64_t> list_id;
  std::optional<std::string> recipients;
  std::vector<CorvanePhoto> photos;
};

// The `metadata[]` text of a photo: {"iptc": <the stored text parsed>}, {} in place of text that is
// missing or not JSON, compact, keys in byte order.
std::string metadata_json(const std::optional<std::string>& iptc_json);

// The content type of an uploaded original, by its path's extension; application/octet-stream when
// the extension is missing or unknown.
std::string upload_content_type(const std::filesystem::path& original);

// One multipart POST to {base}/api/v1/ardeno-send: subject, message, delivery_mode, list_id and
// recipients as present, then photos[] and metadata[] of each photo in order. Every original is
// checked and opened before the request starts; their bytes are read only while the body is sent.
Result<json> corvane_send_upload(const CorvaneSendRequest& req, const Limits& limits = {});

struct SendArgs {
  std::vector<std::int64_t> photo_ids;
  std::optional<std::int64_t> list_id;
  std::optional<std::string> recipients;
  std::string subject;
  std::optional<std::string> message;
  std::optional<std::string> delivery_mode;
};

// `corvane_send`: the stored token (none: "Not paired ..."), each photo's original and catalogue
// record looked up in order (the first failure answers), then the upload.
Result<json> corvane_send(const SendArgs& args, const Limits& limits = {});

// ---- updates ----------------------------------------------------------------------------------

// The feed's address is this sync_state value when stored, else the built-in one. The running
// version replaces {{current_version}} so that no cache answers with an old feed.
inline constexpr std::string_view kUpdateFeedKey = "update_feed_url";
inline constexpr std::string_view kDefaultUpdateEndpoint =
    "https://updates.tolvanic.io/ardeno-desktop/latest.json?bust={{current_version}}";
// The public half of the release key: the Base64 text of minisign's two-line public-key file.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjlFMDJCQjJGMzExNzBDNApSV1RFY0JIenNpdmdLUTlXSnFJWGdQUVJZZ0U2WDd2eGVTQ0tISmNZSmNMYWRUNERDcGRidk9Ycgo=";
// The feed's name for the program built here.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

inline constexpr std::string_view kNoUpdateAvailable = "No update available";
inline constexpr std::string_view kDownloadFailed = "Download request failed with status: {}";

struct Updater {
  std::string endpoint;
  std::string public_key;  // as kUpdatePublicKey
  std::string current_version;
  std::filesystem::path program;  // the installed program an install replaces
  std::filesystem::path ca_file;  // tests: the only certificate authority trusted; empty: the system's
  std::chrono::milliseconds feed_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  // Far above the program's own size: a package that announces more is not downloaded, one that
  // sends more without announcing it is cut there, before it can fill the disk.
  std::uint64_t max_package = std::uint64_t(256) << 20;
};

// The stored feed address, else the built-in one.
std::string update_feed_url();
// The updater of this program: the feed setting, the built-in key, the built-in version and the
// installed path of the running program.
Updater running_updater();

// Fetches the feed; a newer version than the running one is offered (available true) with its notes.
Result<UpdateInfo> updater_check(const Updater& updater);

// Checks again, then downloads the package into a temporary file beside the installed program,
// verifies its signature and the version it names, and only then renames it over the program and
// asks `restarter` to start it. Every failure leaves the installed file as it was.
Status updater_install(const Updater& updater, Restarter& restarter);

}  // namespace ardeno::service
