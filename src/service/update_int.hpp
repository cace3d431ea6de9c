// Private to the service area: the pieces of the update check and install that need no network,
// so the tests can feed them bytes directly. Signatures are minisign's: Ed25519 over the file's
// BLAKE2b-512 hash ("ED", what minisign makes by default) or over the file itself ("Ed", the legacy
// form), plus a global signature over that signature and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

#include "common/result.hpp"

namespace ardeno::service::detail {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// A public-key file of two lines (untrusted comment, then the key), or the Base64 text of such a file.
Result<PublicKey> parse_public_key(std::string_view text);
// A signature file of four lines: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 over a stream of pieces, for the prehashed form.
class PackageHash {
 public:
  PackageHash();
  void update(std::string_view bytes);
  std::array<unsigned char, 64> final();

 private:
  crypto_generichash_state state_;
};

// What the signature file alone shows, checked before any of the package is downloaded, in this
// order: that it names the release key, that the global signature over the signature and the trusted
// comment is the release key's, and that the trusted comment names `version` as "version:{version}".
// A package under another key, with an edited comment or offered under another version is refused
// unread: it could be endless and fill the disk first. Every refusal says "signature verification
// failed: {why}".
Status check_signature_file(const PublicKey& key, const Signature& sig, std::string_view version);

// check_signature_file, then the signature over the package (`digest` is the BLAKE2b-512 of the
// package for the prehashed form, the package itself for the legacy form).
Status verify_package(const PublicKey& key, const Signature& sig, std::string_view digest, std::string_view version);

// "1.9.22" -> {1, 9, 22}; three dot-separated numbers, nothing else.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);

// What the feed offers for this platform.
struct FeedEntry {
  std::string version;
  std::string notes;  // empty when the feed has none
  bool has_platform = false;
  std::string url;
  std::string signature;  // the signature file's text
};

// Reads the feed: {"version", "notes"?, "platforms": {platform: {"url", "signature"}}}, the signature
// being the Base64 text of the signature file. A feed without this platform is read (has_platform
// false): it matters only when its version is newer.
Result<FeedEntry> parse_feed(std::string_view body, std::string_view platform);

// The endpoint with {{current_version}} replaced by the running version.
std::string feed_url(std::string_view endpoint, std::string_view current_version);

}  // namespace ardeno::service::detail
