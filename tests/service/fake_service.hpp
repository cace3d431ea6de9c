// A stand-in for the online service on 127.0.0.1: scripted replies per path, and a record of what
// arrived (method, path, the Authorization and User-Agent headers, the multipart parts in order).
#pragma once

#include <httplib.h>

#include "support/http_peer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ardeno::testing {

// The handlers run on the server's threads while the test calls script() and seen(), so mutex_
// guards scripts_, seen_ and released_. Scripts may be added or replaced while it is listening.
class FakeService {
 public:
  struct Part {
    std::string name;
    std::string filename;      // "" when the part has none
    std::string content_type;  // "" when the part has none
    std::string content;
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    // Records only whether the header was sent, not its value.
    bool has_user_agent = false;
    std::vector<Part> parts;
  };
  struct Script {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::optional<std::string> location;
    bool hang = false;  // never answers until the service is dropped
  };

  FakeService() {
    auto record = [this](const httplib::Request& req, std::vector<Part> parts) {
      Seen s{req.method, req.path, req.get_header_value("Authorization"), req.has_header("User-Agent"), std::move(parts)};
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(s));
    };
    server_.Get(".*", [this, record](const httplib::Request& req, httplib::Response& res) {
      // Recording comes before answering, so a request that is left hanging still shows up in
      // seen().
      record(req, {});
      answer(req.path, res);
    });
    server_.Post(".*", [this, record](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
      std::vector<Part> parts;
      if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& f) {
              // The first callback runs at the start of each part, the second for each piece of
              // its content. A part can arrive in several pieces, so they are appended to the part
              // added last.
              parts.push_back({f.name, f.filename, f.content_type, ""});
              return true;
            },
            [&](const char* data, size_t n) {
              parts.back().content.append(data, n);
              return true;
            });
      } else {
        // Any other body is read and thrown away; only its request line and headers are recorded.
        reader([](const char*, size_t) { return true; });
      }
      record(req, std::move(parts));
      answer(req.path, res);
    });
    // The system picks a free port, so several services can run side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    listening_ = testing::start_listening(server_, thread_);
  }

  ~FakeService() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that a handler about to wait cannot miss the wake-up. Hanging
      // handlers must be let go before the server is stopped, or they would keep its threads busy.
      released_ = true;
    }
    cv_.notify_all();
    testing::stop_listening(server_, thread_);
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Whether the listener came up; a test asserts it before it sends anything.
  bool listening() const { return listening_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(const std::string& path, Script s) {
    std::lock_guard lock(mutex_);
    // A later script for the same path replaces the earlier one.
    scripts_[path] = std::move(s);
  }
  void script(const std::string& path, int status, std::string body) {
    Script s;
    s.status = status;
    s.body = std::move(body);
    script(path, std::move(s));
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can look through it while more requests arrive.
    return seen_;
  }

 private:
  void answer(const std::string& path, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    auto it = scripts_.find(path);
    Script s;
    if (it != scripts_.end()) {
      s = it->second;
    } else {
      // A path without a script gets a 404 with a recognisable body instead of an empty success.
      s.status = 404;
      s.body = R"({"error":"no script"})";
    }
    if (s.hang) {
      // Waiting releases the mutex, so other requests are still recorded and answered meanwhile.
      cv_.wait(lock, [this] { return released_; });
      return;
    }
    // The script was copied into s, so the reply can be built without the lock.
    lock.unlock();
    res.status = s.status;
    if (s.location) res.set_header("Location", *s.location);
    res.set_content(s.body, s.content_type.c_str());
  }

  httplib::Server server_;
  int port_ = 0;
  bool listening_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
};

}  // namespace ardeno::testing
