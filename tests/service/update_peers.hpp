// The update tests' peers: release key pairs and minisign signatures made with libsodium, a
// self-signed certificate made at test time, and an https feed on 127.0.0.1 that serves the feed
// record and the packages and records what was asked of it and how many package bytes it sent.
#pragma once

#include <httplib.h>

#include "support/http_peer.hpp"
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/process.hpp"
#include "service/update_int.hpp"

namespace ardeno::testing {

struct ReleaseKey {
  service::detail::KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static ReleaseKey make() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    ReleaseKey k;
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  // The two-line public-key file, as minisign -G writes it.
  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key " + service::detail::key_id_text(id) + "\n" + base64_encode(raw) + "\n";
  }
  // As the program stores it: the Base64 text of that file.
  std::string stored() const { return base64_encode(public_file()); }
};

struct SignOptions {
  bool legacy = false;                        // sign the file itself ("Ed"), not its BLAKE2b-512 hash
  std::string trusted = "timestamp:1765960000\tfile:ardeno\tversion:1.9.23";
  std::optional<service::detail::KeyId> id;   // the key id the signature names; the key's own by default
  std::optional<std::string> trusted_after;   // a trusted comment put in after the global signature
};

inline std::string raw_signature(const ReleaseKey& k, std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), k.sk.data());
  return sig;
}

inline std::string blake2b512(std::string_view data) {
  std::string out(64, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return out;
}

// A signature file over `data` (or over its given BLAKE2b-512 `digest` for the prehashed form).
inline std::string signature_file(const ReleaseKey& k, std::string_view data, const SignOptions& o = {},
                                  std::optional<std::string> digest = std::nullopt) {
  const std::string sig = raw_signature(k, o.legacy ? std::string(data) : digest.value_or(blake2b512(data)));
  const auto id = o.id.value_or(k.id);
  std::string head = o.legacy ? "Ed" : "ED";
  head.append(reinterpret_cast<const char*>(id.data()), id.size());
  head += sig;
  const std::string global = raw_signature(k, sig + o.trusted);
  return "untrusted comment: signature from the tests\n" + base64_encode(head) + "\ntrusted comment: " +
         o.trusted_after.value_or(o.trusted) + "\n" + base64_encode(global) + "\n";
}

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem); false when openssl failed.
inline bool make_certificate(const std::filesystem::path& dir) {
  Command c{"openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"}};
  auto r = run_process(c);
  return r && r->exited_ok();
}

class UpdateFeed {
 public:
  explicit UpdateFeed(const std::filesystem::path& dir)
      : cert_(dir / "cert.pem"),
        ready_(make_certificate(dir)),
        server_(cert_.c_str(), (dir / "key.pem").c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      seen_.push_back(req.target);
      // Addresses that have moved, to plain http: a client that followed would leave https.
      if (req.path.ends_with("/moved")) {
        res.set_redirect("http://127.0.0.1:9" + req.path);
        return;
      }
      if (req.path == "/ardeno-desktop/latest.json") {
        res.set_content(feed_, "application/json");
        return;
      }
      if (auto f = files_.find(req.path); f != files_.end()) {
        const std::filesystem::path file = f->second;
        lock.unlock();
        serve_file(file, res);
        return;
      }
      if (auto c = cut_.find(req.path); c != cut_.end()) {
        const auto [announced, sent] = c->second;
        res.set_content_provider(announced, "application/octet-stream",
                                 [this, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= sent) return false;  // ends the connection early
                                   const std::string piece(std::min<std::size_t>(sent - offset, 64 * 1024), 'x');
                                   package_bytes_ += piece.size();
                                   return sink.write(piece.data(), piece.size());
                                 });
        return;
      }
      if (auto g = generated_.find(req.path); g != generated_.end()) {
        serve_generated(g->second, res);
        return;
      }
      auto it = packages_.find(req.path);
      if (it == packages_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      package_bytes_ += it->second.size();
      res.set_content(it->second, "application/octet-stream");
    });
    if (ready_) {
      port_ = server_.bind_to_any_port("127.0.0.1");
      ready_ = port_ > 0 && testing::start_listening(server_, thread_);
    }
  }
  ~UpdateFeed() { testing::stop_listening(server_, thread_); }
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  bool ready() const { return ready_ && port_ > 0; }
  const std::filesystem::path& ca_file() const { return cert_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return origin() + "/ardeno-desktop/latest.json?bust={{current_version}}"; }

  void set_feed(std::string body) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(body);
  }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[path] = std::move(bytes);
  }
  // Served from disk in pieces, so the test's own memory stays out of the figure.
  void put_file(const std::string& path, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    files_[path] = file;
  }
  // A package of `bytes` bytes made as it is sent, with no length announced: what an endless one
  // looks like to a client, with an end so a client that reads it all still finishes.
  void put_generated(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    generated_[path] = bytes;
  }
  // A package whose length is announced as `announced` but whose connection ends after `sent` bytes.
  void put_cut(const std::string& path, std::size_t announced, std::size_t sent) {
    std::lock_guard lock(mutex_);
    cut_[path] = {announced, sent};
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // How many requests asked for something under /pkg/.
  std::size_t package_requests() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(seen_, [](const std::string& t) { return t.starts_with("/pkg/"); }));
  }
  // Package bytes handed to the connection: whole in-memory packages and generated pieces.
  std::size_t package_bytes_sent() const { return package_bytes_; }

 private:
  static void serve_file(const std::filesystem::path& file, httplib::Response& res) {
    const auto size = std::filesystem::file_size(file);
    auto in = std::make_shared<std::FILE*>(std::fopen(file.c_str(), "rb"));
    res.set_content_provider(
        size, "application/octet-stream",
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
          std::vector<char> buf(std::min<size_t>(length, 64 * 1024));
          std::fseek(*in, static_cast<long>(offset), SEEK_SET);
          const size_t n = std::fread(buf.data(), 1, buf.size(), *in);
          if (n == 0) return false;
          return sink.write(buf.data(), n);
        },
        [in](bool) {
          if (*in) std::fclose(*in);
        });
  }

  void serve_generated(std::size_t bytes, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this, bytes, sent = std::size_t(0)](
                                                                      size_t, httplib::DataSink& sink) mutable {
      if (sent >= bytes) {
        sink.done();
        return true;
      }
      const std::string piece(std::min<std::size_t>(bytes - sent, 64 * 1024), 'x');
      sent += piece.size();
      package_bytes_ += piece.size();
      return sink.write(piece.data(), piece.size());
    });
  }

  std::filesystem::path cert_;
  bool ready_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string feed_;
  std::map<std::string, std::string> packages_;
  std::map<std::string, std::filesystem::path> files_;
  std::map<std::string, std::size_t> generated_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> cut_;
  std::vector<std::string> seen_;
  std::atomic<std::size_t> package_bytes_{0};
};

// The feed record: one version, its notes when given, and one entry per platform.
inline std::string feed_json(const std::string& version, const std::optional<std::string>& notes,
                             const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& platforms) {
  nlohmann::json j;
  j["version"] = version;
  if (notes) j["notes"] = *notes;
  j["pub_date"] = "2026-12-01T10:00:00Z";
  j["platforms"] = nlohmann::json::object();
  for (const auto& [name, target] : platforms) {
    j["platforms"][name] = {{"url", target.first}, {"signature", base64_encode(target.second)}};
  }
  return j.dump();
}

}  // namespace ardeno::testing
