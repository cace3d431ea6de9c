#include "common/secret_box.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace ardeno {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
static_assert(kKeyBytes == 32);

// $XDG_CONFIG_HOME when it is absolute (relative values are ignored, as the XDG rules say), else
// ~/.config.
std::optional<fs::path> user_config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h) / ".config";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / ".config";
  return std::nullopt;
}

std::string key_error(const fs::path& key_file, std::string_view cause) {
  return "secret key " + key_file.string() + ": " + std::string(cause);
}

Status start_sodium() {
  if (::sodium_init() < 0) return fail("secret box: libsodium could not start");
  return {};
}

// The key bytes of an existing key file; nullopt when there is no file.
Result<std::optional<std::array<unsigned char, kKeyBytes>>> read_key(const fs::path& key_file) {
  // A FIFO put in the key's place cannot hang the open; it is refused like any other kind of file.
  auto fd = open_regular_at(AT_FDCWD, key_file.c_str());
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<std::array<unsigned char, kKeyBytes>>{};
    return fail(key_error(key_file, fd.error() == EISDIR ? "not a regular file" : open_error_text(fd.error())));
  }
  std::array<unsigned char, kKeyBytes> key{};
  auto got = read_up_to(*fd, reinterpret_cast<char*>(key.data()), key.size());
  if (!got) {
    ::sodium_memzero(key.data(), key.size());
    return fail(key_error(key_file, got.error()));
  }
  char extra = 0;
  const bool longer = *got == kKeyBytes && read_some(*fd, &extra, 1).value_or(0) == 1;
  if (*got != kKeyBytes || longer) {
    ::sodium_memzero(key.data(), key.size());
    return fail(key_error(key_file, longer ? "longer than 32 bytes" : "shorter than 32 bytes"));
  }
  return std::optional(key);
}

// Writes a new key to a private temporary file and links it to key_file, which fails when key_file
// exists: whoever links first has made the key, and nobody ever reads a half-written one.
Status create_key(const fs::path& key_file) {
  const fs::path dir = key_file.parent_path();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(key_error(key_file, os_error_text(ec)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(key_error(key_file, os_error_text(errno)));

  ReplaceOptions opts;
  opts.mode = 0600;
  auto file = FileReplacer::begin(key_file, opts);
  if (!file) return fail(key_error(key_file, file.error()));
  std::array<unsigned char, kKeyBytes> key{};
  ::crypto_secretbox_keygen(key.data());
  Status wrote = file->write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  ::sodium_memzero(key.data(), key.size());
  if (!wrote) return fail(key_error(key_file, wrote.error()));
  // Losing the race to another writer is no failure: its key is the one every caller reads next.
  if (auto linked = file->commit_unless_taken(NoReplace::link); !linked) return fail(key_error(key_file, linked.error()));
  return {};
}

}  // namespace

Result<fs::path> secret_key_path() {
  auto home = user_config_home();
  if (!home) return fail("could not resolve the user's config folder");
  return *home / "TolvanicArdeno" / kSecretKeyFileName;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

SecretBox::SecretBox(SecretBox&& o) noexcept : key_(o.key_) { ::sodium_memzero(o.key_.data(), o.key_.size()); }

SecretBox::~SecretBox() { ::sodium_memzero(key_.data(), key_.size()); }

Result<SecretBox> SecretBox::open_existing(const fs::path& key_file) {
  if (auto s = start_sodium(); !s) return fail(s.error());
  auto key = read_key(key_file);
  if (!key) return fail(key.error());
  if (!*key) return fail(key_error(key_file, "no key file"));
  SecretBox box;
  box.key_ = **key;
  ::sodium_memzero((*key)->data(), (*key)->size());
  return box;
}

Result<SecretBox> SecretBox::open_or_create(const fs::path& key_file) {
  if (auto s = start_sodium(); !s) return fail(s.error());
  auto key = read_key(key_file);
  if (!key) return fail(key.error());
  if (!*key) {
    if (auto made = create_key(key_file); !made) return fail(made.error());
  } else {
    ::sodium_memzero((*key)->data(), (*key)->size());
  }
  return open_existing(key_file);
}

std::string SecretBox::seal(std::string_view plain) const {
  std::string raw(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  ::randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  ::crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, key_.data());
  std::string out(kSealedPrefix);
  base64_append(out, raw);
  return out;
}

Result<std::string> SecretBox::open(std::string_view sealed) const {
  if (!is_sealed(sealed)) return fail("not a sealed value");
  auto raw = base64_decode(sealed.substr(kSealedPrefix.size()));
  // The decoder's own text may quote a character of the value; say only what kind of fault it is.
  if (!raw) return fail("not valid base64");
  if (raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return fail("too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* cipher = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t cipher_size = raw->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_size - crypto_secretbox_MACBYTES, '\0');
  if (::crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher, cipher_size, nonce,
                                   key_.data()) != 0)
    return fail("it does not open with this user's key (damaged, or sealed by another account)");
  return plain;
}

Result<std::string> seal_secret(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto path = secret_key_path();
  if (!path) return fail(path.error());
  auto box = SecretBox::open_or_create(*path);
  if (!box) return fail(box.error());
  return box->seal(plain);
}

std::string open_secret(std::string_view stored, std::string_view what) {
  if (!is_sealed(stored)) return std::string(stored);
  auto plain = [&]() -> Result<std::string> {
    auto path = secret_key_path();
    if (!path) return fail(path.error());
    auto box = SecretBox::open_existing(*path);
    if (!box) return fail(box.error());
    auto p = box->open(stored);
    // Secrets are texts that travel in JSON; bytes that are not UTF-8 were never sealed by us.
    if (p && !is_valid_utf8(*p)) return fail("the opened value is not UTF-8 text");
    return p;
  }();
  if (plain) return std::move(*plain);
  // One write, so the line stays whole among other threads' output.
  std::string line = std::string(what) + ": the stored value cannot be opened (" + plain.error() + "); it reads as empty\n";
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::string();
}

}  // namespace ardeno
