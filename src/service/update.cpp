// The update check and install. The feed is a small JSON record over https; the package is streamed
// into a temporary file beside the installed program while it is hashed, so a large package never
// sits in memory, and that file is renamed over the program only once its signature and the version
// its trusted comment names have been checked. What the signature file shows alone (the key, the
// signed comment, the version it names) is checked before anything is downloaded, and no package is
// read past the largest size accepted.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "service/http_int.hpp"
#include "service/service.hpp"
#include "service/update_int.hpp"

namespace ardeno::service {

namespace detail {

namespace {

// Finds out whether the feed offers a newer version and, for an install, takes the package from
// download to replaced program. Check and install both start at fetch_offer, which turns the
// feed's JSON into an Offer; the install fetches it afresh and relies on no earlier check. It then
// parses key and signature, checks the signed comment, and streams the package into a
// FileReplacer's temporary file. The order must hold: finish the file, verify it, commit it,
// restart.
constexpr std::string_view kRefused = "signature verification failed: ";

// Cuts only the end of the line, so a file with CRLF line ends reads like one with LF. The result
// is a view into the caller's text.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Empty lines at the end are dropped but those in between count: "a\r\n\nb\n\n" gives "a", "" and
// "b". The minisign parsers rely on this for their exact line counts. The views are valid only as
// long as the text behind them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(trim_line_end(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Copies exactly N bytes without looking at the length of `from`, so a caller must have checked
// the size first, as both parsers do with 42, 74 and 64 bytes.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

// The id is read as a little-endian number, so the last byte is written first: 01 00 00 00 00 00
// 00 A0 becomes A000000000000001.
std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xF]);
  }
  return out;
}

// Takes the two-line file itself or that file wrapped once more in Base64; a line feed in the text
// tells the two apart.
Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file;
  if (text.find('\n') == std::string_view::npos) {
    auto decoded = base64_decode(trim_line_end(text));
    if (!decoded) return fail("public key", decoded.error());
    file = std::move(*decoded);
    // `text` now points into `file`, which is declared outside the block because the line views
    // below still need it.
    text = file;
  }
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("public key: not a minisign public-key file of two lines");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return fail("public key", raw.error());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key, which is where the offsets 2
  // and 10 below come from.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("public key: not an Ed25519 minisign key");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

// Expects the plain four lines: untrusted comment, signature, trusted comment, global signature.
// The Base64 around the whole file in the feed has already been removed by parse_feed.
Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail("not a minisign signature file of four lines");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return fail("signature", raw.error());
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (raw->size() != 74) return fail("signature: not 74 bytes");
  Signature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "ED" signs the BLAKE2b digest of the package, "Ed" the package bytes themselves. The flag
  // decides in updater_install whether the download is hashed on the way or mapped afterwards.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return fail("signature: unknown algorithm");
  }
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is cut off because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  auto global = base64_decode(lines[3]);
  if (!global) return fail("global signature", global.error());
  if (global->size() != 64) return fail("global signature: not 64 bytes");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

// Unkeyed BLAKE2b with 64 bytes of output. The length given here must equal the size of the array
// in final().
PackageHash::PackageHash() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }

void PackageHash::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Closes the hash state: call it once, after the last update. A new digest needs a new
// PackageHash.
std::array<unsigned char, 64> PackageHash::final() {
  std::array<unsigned char, 64> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

// Needs no package bytes, so updater_install can call it before the download.
Status check_signature_file(const PublicKey& key, const Signature& sig, std::string_view version) {
  // sodium_init answers 1 when the library is already running, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return fail(std::string(kRefused) + "the crypto library did not start");
  // The id is compared first to give a clearer message; a matching id proves nothing until the
  // signature check below succeeds.
  if (sig.key_id != key.key_id) {
    return fail(std::string(kRefused) + "the package was signed with key " + key_id_text(sig.key_id) +
                ", not the release key " + key_id_text(key.key_id));
  }
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this package: one taken from another release's signature fails here.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail(std::string(kRefused) + "the trusted comment's signature does not match");
  }
  // The version comes from the signed comment, so an older signed package cannot be offered under a
  // newer version number.
  std::optional<std::string_view> named;
  std::string_view rest = sig.trusted_comment;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    // 8 is the length of "version:". In "timestamp:1 version:1.2.3" the second word names 1.2.3;
    // if the word occurs twice the last one counts. Doubled spaces only give empty words, which
    // match nothing.
    if (word.starts_with("version:")) named = word.substr(8);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!named) return fail(std::string(kRefused) + "the trusted comment names no version");
  // Compared as text, not as numbers: a comment with 1.02.0 does not match a feed that offers
  // 1.2.0.
  if (*named != version) {
    return fail(std::string(kRefused) + "the signed package is version " + std::string(*named) +
                ", but the feed offers " + std::string(version));
  }
  return {};
}

// `digest` is whatever was signed: the 64-byte hash for the prehashed form, the whole package for
// the legacy one. The comment checks run again here, so a caller cannot skip them.
Status verify_package(const PublicKey& key, const Signature& sig, std::string_view digest, std::string_view version) {
  if (auto file = check_signature_file(key, sig, version); !file) return file;
  if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(digest.data()),
                                  digest.size(), key.key.data()) != 0) {
    return fail(std::string(kRefused) + "the signature does not match the package");
  }
  return {};
}

// "1.10.0" gives {1, 10, 0}; "1.2", "1.2.3-rc1" and "v1.2.3" give none.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    // At most nine digits keep a part below 1,000,000,000, so the sum below cannot overflow.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : part) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    out[i] = v;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return out;
}

Result<FeedEntry> parse_feed(std::string_view body, std::string_view platform) {
  constexpr std::string_view kInvalid = "the update feed is not valid";
  auto parsed = parse_json_bounded(body);
  if (!parsed) return fail(kInvalid, parsed.error());
  const nlohmann::json& feed = *parsed;
  if (!feed.is_object()) return fail(kInvalid, "not a JSON object");
  FeedEntry entry;
  // contains() has to come before [] throughout this function, as reading a missing key of a const
  // json object is undefined.
  if (!feed.contains("version") || !feed["version"].is_string() || !parse_version(feed["version"].get<std::string>())) {
    return fail(kInvalid, "no version of three numbers");
  }
  entry.version = feed["version"].get<std::string>();
  if (feed.contains("notes") && feed["notes"].is_string()) entry.notes = feed["notes"].get<std::string>();
  if (!feed.contains("platforms") || !feed["platforms"].is_object()) return fail(kInvalid, "no platforms");
  const auto& platforms = feed["platforms"];
  const auto it = platforms.find(std::string(platform));
  // A feed without this platform is no error yet: has_platform stays false, and fetch_offer
  // objects only when the version is newer.
  if (it == platforms.end()) return entry;
  if (!it->is_object() || !it->contains("url") || !(*it)["url"].is_string() || !it->contains("signature") ||
      !(*it)["signature"].is_string()) {
    return fail(kInvalid, std::string(platform) + " needs a url and a signature");
  }
  auto sig = base64_decode((*it)["signature"].get<std::string>());
  if (!sig) return fail(kInvalid, "the signature of " + std::string(platform) + " is not Base64: " + sig.error());
  entry.has_platform = true;
  entry.url = (*it)["url"].get<std::string>();
  entry.signature = std::move(*sig);
  return entry;
}

// Every placeholder is replaced: "bust={{current_version}}" with 1.4.0 becomes "bust=1.4.0". The
// search goes on in the endpoint behind the placeholder, so the inserted text is not searched
// again.
std::string feed_url(std::string_view endpoint, std::string_view current_version) {
  constexpr std::string_view kPlaceholder = "{{current_version}}";
  std::string out;
  std::size_t from = 0;
  for (auto at = endpoint.find(kPlaceholder); at != std::string_view::npos; at = endpoint.find(kPlaceholder, from)) {
    out.append(endpoint.substr(from, at - from)).append(current_version);
    from = at + kPlaceholder.size();
  }
  out.append(endpoint.substr(from));
  return out;
}

}  // namespace detail

namespace {

// The feed is one small record; anything larger is not a feed.
constexpr std::size_t kMaxFeedBytes = std::size_t(1) << 20;

bool is_https(std::string_view url) { return url.size() >= 8 && iequals_ascii(url.substr(0, 8), "https://"); }

// With whole_limit the request also gets an overall time, as the small feed does; a package
// download is bounded only by connecting and stalling, since its length in time depends on the
// line.
detail::FetchOptions fetch_options(const Updater& u, bool whole_limit) {
  detail::FetchOptions o;
  o.connect = u.connect;
  o.stall = u.stall;
  if (whole_limit) o.total = u.feed_limit;
  o.ca_file = u.ca_file;
  return o;
}

// "1 MiB" for whole mebibytes, else the bytes.
std::string size_text(std::uint64_t bytes) {
  // 268435456 gives "256 MiB", 1536 gives "1536 bytes".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string fetch_failure(std::string_view what, const detail::HttpError& e) {
  if (e.kind == detail::HttpFailure::Build) return e.text;
  return std::string(what) + ": network error: " + e.text;
}

// The feed's offer, and whether it is newer than the running version.
struct Offer {
  detail::FeedEntry entry;
  bool newer = false;
};

Result<Offer> fetch_offer(const Updater& u) {
  const std::string url = detail::feed_url(u.endpoint, u.current_version);
  if (!is_https(url)) return fail("The update feed must be an https address: " + url);
  std::string body;
  auto options = fetch_options(u, true);
  options.max_bytes = kMaxFeedBytes;
  options.too_large = "the update feed is larger than " + size_text(kMaxFeedBytes);
  auto status = detail::https_fetch(url, options, [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  });
  if (!status) return fail(fetch_failure("update feed", status.error()));
  if (*status < 200 || *status > 299) return fail("the update feed answered " + detail::status_with_reason(*status));
  auto entry = detail::parse_feed(body, kUpdatePlatform);
  if (!entry) return fail(entry.error());
  const auto running = detail::parse_version(u.current_version);
  if (!running) return fail("the running version is not three numbers: " + u.current_version);
  Offer offer{std::move(*entry), false};
  // The dereference is sound because parse_feed has already accepted this version with the same
  // parser. Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.5, which a
  // text comparison would get wrong.
  offer.newer = *detail::parse_version(offer.entry.version) > *running;
  if (offer.newer && !offer.entry.has_platform) {
    return fail("no target found for platform " + std::string(kUpdatePlatform) + " in the update feed for version " +
                offer.entry.version + ", and no fallback platforms");
  }
  return offer;
}

// Verifies the legacy form, which signs the package itself: the finished temporary is mapped, so
// the pages are the file's own and can be dropped again by the kernel.
Status verify_mapped(const std::filesystem::path& file, const detail::PublicKey& key, const detail::Signature& sig,
                     std::string_view version) {
  auto fd = open_regular(file);
  if (!fd) return fail("read " + path_text(file), fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail("read " + path_text(file), os_error_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is verified as an empty message instead.
  if (size == 0) return detail::verify_package(key, sig, {}, version);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (map == MAP_FAILED) return fail("read " + path_text(file), os_error_text(errno));
  // The view points into the mapping, so the check must be complete before munmap; the status it
  // returns holds no part of the mapping.
  auto ok = detail::verify_package(key, sig, std::string_view(static_cast<const char*>(map), size), version);
  ::munmap(map, size);
  return ok;
}

}  // namespace

std::string update_feed_url() {
  if (auto stored = db::sync_state_get(kUpdateFeedKey)) return *stored;
  return std::string(kDefaultUpdateEndpoint);
}

Updater running_updater() {
  Updater u;
  u.endpoint = update_feed_url();
  u.public_key = std::string(kUpdatePublicKey);
  u.current_version = ARDENO_VERSION;
  std::error_code ec;
  // With the error code given, a failed read throws nothing and leaves an empty path, which
  // updater_install turns down.
  u.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return u;
}

Result<UpdateInfo> updater_check(const Updater& updater) {
  auto offer = fetch_offer(updater);
  if (!offer) return fail(offer.error());
  UpdateInfo info;
  info.current_version = updater.current_version;
  // Without a newer version, available stays false and version and body stay empty; only the
  // running version is filled in.
  if (!offer->newer) return info;
  info.available = true;
  info.version = offer->entry.version;
  info.body = offer->entry.notes;
  return info;
}

Status updater_install(const Updater& updater, Restarter& restarter) {
  auto offer = fetch_offer(updater);
  if (!offer) return fail(offer.error());
  if (!offer->newer) return fail(std::string(kNoUpdateAvailable));
  const detail::FeedEntry& entry = offer->entry;

  auto key = detail::parse_public_key(updater.public_key);
  if (!key) return fail("the update key is not usable", key.error());
  auto sig = detail::parse_signature(entry.signature);
  if (!sig) return fail("signature verification failed", sig.error());
  // Whatever the signature file shows is checked before the package is asked for.
  if (auto file = detail::check_signature_file(*key, *sig, entry.version); !file) return file;
  if (!is_https(entry.url)) return fail("The update package must come over https: " + entry.url);

  // A program that cannot be replaced is found out before anything is downloaded.
  const std::string program = path_text(updater.program);
  // Linux adds " (deleted)" to the link's text once the running file was removed or replaced, for
  // instance by an earlier install. That path no longer names the program.
  if (updater.program.empty() || program.ends_with(" (deleted)")) {
    return fail("Cannot install the update: the installed program's path is unknown");
  }
  ReplaceOptions opts;
  // The new file has to stay executable, so the installed program's mode must carry over.
  opts.keep_mode = true;
  auto replacer = FileReplacer::begin(updater.program, opts);
  if (!replacer) return fail("Cannot install the update: " + program + " cannot be replaced: " + replacer.error());

  detail::PackageHash hash;
  const std::string temp = path_text(replacer->temp_path());
  const bool prehashed = sig->prehashed;
  auto options = fetch_options(updater, false);
  options.max_bytes = updater.max_package;
  options.too_large = "Cannot install the update: the package is larger than " + size_text(updater.max_package);
  auto status = detail::https_fetch(entry.url, options, [&](std::string_view piece) -> Status {
    // Hash and file get the same piece in the same call, so the digest covers the bytes in the
    // order they were written. The legacy form skips the hash, as its signature is over the
    // package itself.
    if (prehashed) hash.update(piece);
    if (auto w = replacer->write(piece); !w) return fail("Cannot install the update: write " + temp, w.error());
    return {};
  });
  if (!status) return fail(fetch_failure("update download", status.error()));
  // The body of an error reply may already be in the temporary file; returning here means it is
  // not committed.
  if (*status < 200 || *status > 299) return fail(format_text(kDownloadFailed, {detail::status_with_reason(*status)}));
  // The file must be finished before verify_mapped opens it again by its path.
  if (auto done = replacer->finish(); !done) return fail("update download", done.error());

  Status verified;
  if (prehashed) {
    const auto digest = hash.final();
    // The signed message is the 64 raw digest bytes, not their hex text.
    verified = detail::verify_package(*key, *sig, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                      entry.version);
  } else {
    verified = verify_mapped(replacer->temp_path(), *key, *sig, entry.version);
  }
  if (!verified) return verified;

  if (auto put = replacer->commit(); !put) return fail("Cannot install the update: " + program + ": " + put.error());
  // Reached only after the commit succeeded, so a failed install does not restart the program.
  restarter.restart();
  return {};
}

// ojson keeps the order of insertion, so these lines fix the order of the keys. Without an update,
// version and body are written as "", not null.
ojson to_json(const UpdateInfo& r) {
  ojson j = ojson::object();
  j["available"] = r.available;
  j["current_version"] = r.current_version;
  j["version"] = r.version;
  j["body"] = r.body;
  return j;
}

}  // namespace ardeno::service
