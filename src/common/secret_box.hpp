// Secrets at rest: the FTP password and the online service's token are stored sealed with a key that
// only this user can read, so a copied catalogue does not carry them in the clear. The key is 32
// random bytes in $XDG_CONFIG_HOME/TolvanicArdeno/secret.key (mode 0600), made on first need; a sealed
// value is "enc1:" followed by base64 of the nonce and the authenticated ciphertext.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ardeno {

inline constexpr std::string_view kSealedPrefix = "enc1:";
inline constexpr std::string_view kSecretKeyFileName = "secret.key";

// $XDG_CONFIG_HOME when absolute, else ~/.config, joined with TolvanicArdeno and secret.key.
Result<std::filesystem::path> secret_key_path();

// True when a stored value is in the sealed form (anything else is a plain value of an older build).
bool is_sealed(std::string_view stored);

class SecretBox {
 public:
  // The key in key_file. When there is none yet, 32 random bytes are written to it with exclusive
  // create and mode 0600 (its folder made with mode 0700); a writer racing with us wins or loses
  // whole, never leaving a short key behind.
  static Result<SecretBox> open_or_create(const std::filesystem::path& key_file);
  // The key in key_file; no key file is an error, as a new key could not open older values.
  static Result<SecretBox> open_existing(const std::filesystem::path& key_file);

  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;
  SecretBox(SecretBox&& o) noexcept;
  SecretBox& operator=(SecretBox&&) = delete;
  ~SecretBox();

  // "enc1:" + base64(nonce + ciphertext), with a fresh random nonce each time.
  std::string seal(std::string_view plain) const;
  // The plain value of a sealed one. The error says what is wrong and never quotes the value.
  Result<std::string> open(std::string_view sealed) const;

 private:
  SecretBox() = default;
  std::array<unsigned char, 32> key_{};
};

// What the catalogue stores for a secret: "" stays "" (nothing to hide, and no key file is made for
// it); anything else is sealed with the user's key, made on first need.
Result<std::string> seal_secret(std::string_view plain);

// The plain value of a stored secret: a plain value (older builds) as it is, a sealed one opened with
// the user's key. A sealed value that cannot be opened (damaged, or sealed under another account's
// key) reads as "", with one line on standard error naming `what` and the cause, never the value.
std::string open_secret(std::string_view stored, std::string_view what);

}  // namespace ardeno
