// The real ardeno-dev binary on a temporary catalogue, spoken to over real HTTP on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/libgen/libgen.hpp"
#include "support/proc_status.hpp"
#include "support/temp_catalogue.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "t0ken-for-tests";

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads whatever arrives within `wait` (until the peer closes when it closes sooner).
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds wait) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

Response parse_response(const std::string& raw) {
  Response r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  return r;
}

bool complete(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::smatch m;
  std::string head = raw.substr(0, end);
  if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)")))
    return raw.size() >= end + 4 + std::stoul(m[1].str());
  return false;
}

class DevHostProcess {
 public:
  explicit DevHostProcess(const std::filesystem::path& data_home, std::vector<std::string> extra_env = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME=") && !std::string_view(*e).starts_with("ARDENO_DEV_TOKEN="))
        env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    env.push_back("ARDENO_DEV_TOKEN=" + kToken);
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = std::string(ARDENO_BINARY_DIR) + "/ardeno-dev";
    std::vector<std::string> args = {bin, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << bin;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~DevHostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Waits for the start line; answers the port, or 0.
  int wait_ready() {
    pending_ += read_until(out_, [](const std::string& s) { return s.find('\n') != std::string::npos; }, 30s);
    auto nl = pending_.find('\n');
    if (nl == std::string::npos) return 0;
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    start_line_ = line;
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(ARDENO_DEV http://127\.0\.0\.1:(\d+)/\?token=(.+))"))) return 0;
    EXPECT_EQ(m[2].str(), kToken);
    port_ = std::stoi(m[1].str());
    return port_;
  }

  // Waits for the process to end; answers its exit code and what it wrote to standard error.
  std::pair<int, std::string> wait_exit() {
    std::string err = read_until(err_, [](const std::string&) { return false; }, 30s);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, err};
  }

  Response request(const std::string& method, const std::string& target, const std::string& body,
                   std::vector<std::string> headers, std::chrono::milliseconds wait = 30s) {
    int fd = connect_to(port_);
    if (fd < 0) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (auto& h : headers) {
      req += h + "\r\n";
      if (h.starts_with("Host:")) has_host = true;
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    send_all(fd, req);
    Response r = parse_response(read_until(fd, complete, wait));
    ::close(fd);
    return r;
  }

  // POST /ipc/<name> with the token; answers the parsed envelope.
  json ipc(const std::string& name, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + kToken);
    Response r = request("POST", "/ipc/" + name, body, headers);
    EXPECT_EQ(r.status, 200) << name << " " << r.head;
    return json::parse(r.body, nullptr, false);
  }

  // Sends raw bytes on a fresh connection; answers the status of what comes back.
  int raw(const std::string& bytes) {
    int fd = connect_to(port_);
    if (fd < 0) return 0;
    send_all(fd, bytes);
    Response r = parse_response(read_until(fd, complete, 30s));
    ::close(fd);
    return r.status;
  }

  int port() const { return port_; }
  const std::string& start_line() const { return start_line_; }

  // A field of the host's /proc status in KiB ("VmRSS", "VmHWM").
  std::uint64_t status_kib(std::string_view field) const {
    return ardeno::testing::proc_status_kib(field, "/proc/" + std::to_string(pid_) + "/status");
  }
  // Sets the host's peak to its present size, so a peak measures what follows; false where the
  // kernel does not allow it.
  bool reset_peak() const {
    std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
  }
  int out_fd() const { return out_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int port_ = 0;
  std::string pending_;
  std::string start_line_;
};

json ok_value(const json& v) { return json{{"ok", true}, {"v", v}}; }
json err_text(const std::string& e) { return json{{"ok", false}, {"e", e}}; }

TEST(DevHost, AnswersCommandsOverHttpAndGuardsTheDoor) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  int port = host.wait_ready();
  ASSERT_GT(port, 0) << host.start_line();

  // Good calls through the real router and catalogue.
  EXPECT_EQ(host.ipc("app_data_dir", "{}"), ok_value((home.path() / "TolvanicArdeno").string()));
  EXPECT_EQ(host.ipc("corvane_unpair", "{}"), ok_value(nullptr));
  EXPECT_EQ(host.ipc("ingest_cancel", ""), ok_value(nullptr));  // an empty body is no arguments

  // Error envelopes carry the exact texts.
  EXPECT_EQ(host.ipc("photo_by_id", R"({"photoId":3.0})"),
            err_text("invalid args `photoId` for command `photo_by_id`: invalid type: floating point `3.0`, expected i64"));
  EXPECT_EQ(host.ipc("delete_collection", ""),
            err_text("invalid args `id` for command `delete_collection`: command delete_collection missing required "
                     "key id"));
  EXPECT_EQ(host.ipc("photo_by_id", "\x01\x02", {"Content-Type: application/octet-stream"}),
            err_text("invalid args `photoId` for command `photo_by_id`: command photo_by_id expected a value for key "
                     "photoId but the IPC call used a bytes payload"));
  EXPECT_EQ(host.ipc("list_photo", "{}"), err_text("Command list_photo not found"));
  EXPECT_EQ(host.ipc("list_photos%20", "{}"), err_text("Command list_photos  not found"));

  // A form-encoded curl body is still read as JSON; a body that is no JSON is refused.
  EXPECT_EQ(host.ipc("app_data_dir", "{}", {"Content-Type: application/x-www-form-urlencoded"})["ok"], true);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{nope", {"Authorization: Bearer " + kToken}).status, 400);

  // 401: no token, a wrong one, the wrong scheme; the token also works as the query key.
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {}).status, 401);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {"Authorization: Bearer " + kToken + "x"}).status, 401);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {"Authorization: Basic " + kToken}).status, 401);
  EXPECT_EQ(host.request("POST", "/__test/calls/clear", "", {}).status, 401);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir?token=" + kToken, "{}", {}).status, 200);

  // 403: a foreign Host or Origin, even with the right token.
  const std::string auth = "Authorization: Bearer " + kToken;
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {auth, "Host: evil.example:" + std::to_string(port)}).status, 403);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {auth, "Host: localhost:" + std::to_string(port)}).status, 403);
  EXPECT_EQ(host.request("GET", "/", "", {"Host: 127.0.0.1:1"}).status, 403);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {auth, "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {auth, "Origin: null"}).status, 403);
  EXPECT_EQ(host.request("POST", "/ipc/app_data_dir", "{}", {auth, "Origin: http://127.0.0.1:" + std::to_string(port)}).status,
            200);

  // The page files need no token; an unknown path gets the page itself.
  Response page = host.request("GET", "/", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tolvanic Ardeno</title>"), std::string::npos);
  Response script = host.request("GET", "/base/bridge.js", "", {});
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find("export const bridge ="), std::string::npos);
  EXPECT_EQ(host.request("GET", "/no-such-file.png", "", {}).body, page.body);
}

TEST(DevHost, EventsArriveInEmitOrder) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string auth = "Authorization: Bearer " + kToken;

  // Emitted before anybody listens: held for the first listener.
  ASSERT_EQ(host.request("POST", "/__test/emit", R"({"event":"menu-action","payload":"file:settings"})", {auth}).status,
            200);

  int fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n");
  std::string got = read_until(fd, [](const std::string& s) { return s.find("file:settings") != std::string::npos; }, 20s);
  ASSERT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;

  const char* events[] = {
      R"({"event":"menu-action","payload":"file:add_source"})",
      R"({"event":"scan-progress","payload":{"source_id":1,"phase":"walking"}})",
      R"({"event":"ingest-progress","payload":{"current":"a \"b\".jpg","done":0,"total":2}})",
      R"({"event":"site-progress","payload":{"stage":"build","message":"line\nbreak"}})",
  };
  for (auto e : events) ASSERT_EQ(host.request("POST", "/__test/emit", e, {auth}).status, 200);
  got += read_until(fd, [](const std::string& s) { return s.find("site-progress") != std::string::npos; }, 20s);
  ::close(fd);

  auto body = got.substr(got.find("\r\n\r\n") + 4);
  std::vector<std::string> blocks;
  for (size_t at = 0; at < body.size();) {
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string b = body.substr(at, end - at);
    if (!b.starts_with(":")) blocks.push_back(b);  // comments keep the stream alive
    at = end + 2;
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{
                        "event: menu-action\ndata: \"file:settings\"",
                        "event: menu-action\ndata: \"file:add_source\"",
                        "event: scan-progress\ndata: {\"source_id\":1,\"phase\":\"walking\"}",
                        "event: ingest-progress\ndata: {\"current\":\"a \\\"b\\\".jpg\",\"done\":0,\"total\":2}",
                        "event: site-progress\ndata: {\"stage\":\"build\",\"message\":\"line\\nbreak\"}",
                    }));

  EXPECT_EQ(host.request("GET", "/events", "", {}).status, 401);
}

TEST(DevHost, TestControlsAndShellFunctions) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string auth = "Authorization: Bearer " + kToken;
  auto shell = [&](const std::string& fn, const std::string& body) {
    Response r = host.request("POST", "/shell/" + fn, body, {auth});
    EXPECT_EQ(r.status, 200) << fn;
    return json::parse(r.body, nullptr, false);
  };

  EXPECT_EQ(shell("version", ""), ok_value("1.9.22"));
  // Queued dialog answers come back in order; with none queued, open cancels and confirm says no.
  ASSERT_EQ(host.request("POST", "/__test/dialog", R"({"kind":"open","answer":"/tmp/pick"})", {auth}).status, 200);
  ASSERT_EQ(host.request("POST", "/__test/dialog", R"({"kind":"confirm","answer":true})", {auth}).status, 200);
  EXPECT_EQ(shell("dialog_open", R"({"directory":true})"), ok_value("/tmp/pick"));
  EXPECT_EQ(shell("dialog_open", "{}"), ok_value(nullptr));
  EXPECT_EQ(shell("dialog_confirm", R"({"message":"Sure?"})"), ok_value(true));
  EXPECT_EQ(shell("dialog_confirm", R"({"message":"Again?"})"), ok_value(false));
  // Fields of the wrong type are refused with a text of our own, not the JSON library's.
  for (const auto& [control, body, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/__test/dialog", R"({"kind":1,"answer":true})", "need {\"kind\": ..., \"answer\": ...}\n"},
           {"/__test/dialog", R"({"kind":"other"})", "kind is open or confirm\n"},
           {"/__test/calls/record", R"({"on":"yes"})", "on is true or false\n"},
           {"/__test/emit", R"({"event":7})", "need {\"event\": name}\n"}}) {
    Response r = host.request("POST", control, body, {auth});
    EXPECT_EQ(r.status, 400) << control << " " << body;
    EXPECT_EQ(r.body, text) << control << " " << body;
  }

  ASSERT_EQ(host.request("POST", "/__test/calls/record", "", {auth}).status, 200);
  ASSERT_EQ(host.request("POST", "/__test/calls/clear", "", {auth}).status, 200);
  host.ipc("app_data_dir", R"({"x":1})");
  host.ipc("nope", "");
  shell("dialog_message", R"({"message":"hi"})");
  Response calls = host.request("GET", "/__test/calls", "", {auth});
  EXPECT_EQ(json::parse(calls.body), ok_value(json::parse(R"([
      {"cmd":"app_data_dir","args":{"x":1}},
      {"cmd":"nope","args":null},
      {"cmd":"shell:dialog_message","args":{"message":"hi"}}])")));

  // Restart: the same program again, on the same port with the same token.
  int port = host.port();
  ASSERT_EQ(host.request("POST", "/__test/restart", "", {auth}).status, 200);
  ASSERT_EQ(host.wait_ready(), port) << host.start_line();
  EXPECT_EQ(host.ipc("app_data_dir", "{}"), ok_value((home.path() / "TolvanicArdeno").string()));
}

TEST(DevHost, RefusesMalformedAndOversizedRequests) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string h = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\nAuthorization: Bearer " + kToken + "\r\n";
  struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\n" + h + "\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 403},
      {"head too large", "GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"chunked body", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad length", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: 1x\r\n\r\n", 400},
      {"a word for a length", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: two\r\n\r\n{}", 400},
      {"a negative length", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: -2\r\n\r\n{}", 400},
      {"an empty length", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length:\r\n\r\n{}", 400},
      {"a list of lengths", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"two equal lengths",
       "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"two lengths, the first short",
       "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: 0\r\ncontent-length: 2\r\n\r\n{}", 400},
      {"a length beside a word",
       "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: 2\r\nContent-Length: two\r\n\r\n{}", 400},
      {"body too large", "POST /ipc/app_data_dir HTTP/1.1\r\n" + h + "Content-Length: 67108865\r\n\r\n", 413},
      {"ipc by GET", "GET /ipc/app_data_dir HTTP/1.1\r\n" + h + "\r\n", 405},
      {"a page file with an empty body", "GET / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 200},
      {"a page file with a body of one byte", "GET / HTTP/1.1\r\n" + h + "Content-Length: 1\r\n\r\nx", 413},
  };
  for (const auto& c : cases) EXPECT_EQ(host.raw(c.request), c.status) << c.name;
  // Still serving afterwards, and two requests on one kept-alive connection both answer.
  int fd = connect_to(host.port());
  std::string two = "POST /ipc/ingest_cancel HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}";
  send_all(fd, two + two);
  std::string got = read_until(fd, [](const std::string& s) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find("{\"ok\":true,\"v\":null}", at)) != std::string::npos; ++at) ++n;
    return n == 2;
  }, 20s);
  ::close(fd);
  EXPECT_NE(got.find("{\"ok\":true,\"v\":null}"), got.rfind("{\"ok\":true,\"v\":null}")) << got;
}

TEST(DevHost, CatalogueFailureEndsWithTheFatalLine) {
  ardeno::testing::TempDir home;
  ardeno::testing::write_bytes(home / "file", "not a folder");
  DevHostProcess host(home / "file");
  auto [code, err] = host.wait_exit();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("FATAL: failed to init SQLite: ")) << code << "[" << err << "]";
}

// A whole scan through the host: the page adds a folder, scans it, hears the events and lists the photos.
TEST(DevHost, ScanAGeneratedFolder) {
  ardeno::testing::TempDir home;
  ardeno::testing::TempDir photos;
  ardeno::libgen::Options o;
  o.photos = 9;
  o.megapixels = 0.02;
  o.sets = 2;
  o.videos = 0;
  const auto lib = ardeno::libgen::make_library(photos.path(), o);
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);

  int fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n");
  std::string got = read_until(fd, [](const std::string& s) { return s.find("text/event-stream") != std::string::npos; }, 20s);

  json added = host.ipc("add_source", json{{"label", "Shoot"}, {"rootPath", photos.path().string()}, {"kind", ""}}.dump());
  ASSERT_TRUE(added["ok"]) << added.dump();
  const auto id = added["v"]["id"].get<std::int64_t>();
  EXPECT_EQ(added["v"]["kind"], "local");
  json summary = host.ipc("scan_source", json{{"sourceId", id}, {"ioThreads", nullptr}}.dump());
  ASSERT_TRUE(summary["ok"]) << summary.dump();
  EXPECT_EQ(summary["v"]["added"], lib.distinct());
  EXPECT_EQ(summary["v"]["duplicates"], lib.duplicates.size());

  // The events came in scan order, the last one carrying the summary's counts.
  // The start of processing and the last event are the two that carry no current file.
  got += read_until(fd, [](const std::string& s) {
    std::size_t n = 0;
    for (auto at = s.find(R"("current_file":null)"); at != std::string::npos; at = s.find(R"("current_file":null)", at + 1)) ++n;
    return n >= 2;
  }, 20s);
  ::close(fd);
  const auto walking = got.find("\"phase\":\"walking\"");
  const auto preview = got.find("event: scan-sets-preview");
  const auto processing = got.find("\"phase\":\"processing\"");
  ASSERT_NE(walking, std::string::npos) << got;
  ASSERT_NE(preview, std::string::npos) << got;
  EXPECT_LT(walking, preview);
  EXPECT_LT(preview, processing);
  EXPECT_NE(got.find("Found " + std::to_string(lib.candidates()) + " media files in"), std::string::npos) << got;

  json list = host.ipc("list_photos", json{{"sourceId", id}, {"limit", 500}, {"offset", 0}}.dump());
  ASSERT_TRUE(list["ok"]) << list.dump();
  ASSERT_EQ(list["v"].size(), lib.distinct());
  std::size_t ready = 0;
  for (const auto& p : list["v"]) ready += p["thumb_ready"].get<bool>();
  EXPECT_EQ(ready, lib.distinct() - 1) << "all but the zero-filled file";
  // The newest photo with a thumbnail: the files without a capture time, the zero-filled one among
  // them, sort by when the generator's threads made them.
  const auto shown =
      std::find_if(list["v"].begin(), list["v"].end(), [](const json& p) { return p["thumb_ready"] == true; });
  ASSERT_NE(shown, list["v"].end());
  json thumb = host.ipc("thumb_data_url", json{{"sha256", (*shown)["sha256"]}}.dump());
  ASSERT_TRUE(thumb["ok"]) << thumb.dump();
  EXPECT_TRUE(thumb["v"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  json count = host.ipc("count_photos", json{{"sourceId", id}}.dump());
  EXPECT_EQ(count["v"], lib.distinct());
}

// ---- hostile peers ----------------------------------------------------------------------------------
// Each attack below once stalled or killed the host. After each, a plain command must still be
// answered: a liveness check whose bound only keeps a stalled host from hanging the test, not a
// measure of speed. Where the attackers still hold connections, the test checks besides that the
// answer came while they did, not after the host's own deadlines had let them go.

bool answers_promptly(DevHostProcess& host) {
  Response r = host.request("POST", "/ipc/list_sources", "{}", {"Authorization: Bearer " + kToken}, 30s);
  return r.status == 200 && r.body.starts_with(R"({"ok":true)");
}

// Whether the host still holds the connection open: nothing to read, not even its end.
bool still_held(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

json logged_calls(DevHostProcess& host) {
  Response r = host.request("GET", "/__test/calls", "", {"Authorization: Bearer " + kToken});
  EXPECT_EQ(r.status, 200);
  return json::parse(r.body, nullptr, false)["v"];
}

TEST(DevHostHardening, DeeplyNestedJsonIsRefusedBeforeItIsParsed) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string auth = "Authorization: Bearer " + kToken;
  ASSERT_EQ(host.request("POST", "/__test/calls/record", "", {auth}).status, 200);

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = R"({"event":"menu-action","payload":)" + deep + "}";
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/ipc/list_sources", deep},
           {"/ipc/list_sources", deep_object},
           {"/shell/dialog_message", deep},
           {"/__test/emit", deep_object},
           {"/__test/dialog", deep}}) {
    Response r = host.request("POST", target, body, {auth});
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "JSON nested deeper than 64 levels\n") << target;
  }
  EXPECT_TRUE(answers_promptly(host));
  // What was refused never reached the call log.
  EXPECT_EQ(logged_calls(host), json::parse(R"([{"cmd":"list_sources","args":{}}])"));
}

TEST(DevHostHardening, CallLogIsKeptOnlyWhenAskedAndStaysBounded) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string auth = "Authorization: Bearer " + kToken;
  auto version_call = [&](const json& args) {
    return host.request("POST", "/shell/version", args.dump(), {auth}).status;
  };

  ASSERT_EQ(version_call(json{{"n", 0}}), 200);
  EXPECT_EQ(logged_calls(host), json::array());

  // The latest 1,000 calls: 1,010 made, pipelined on one connection in batches.
  ASSERT_EQ(host.request("POST", "/__test/calls/record", "{}", {auth}).status, 200);
  int fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  const std::string answer = R"({"ok":true,"v":"1.9.22"})";
  for (int batch = 0; batch < 10; ++batch) {
    std::string requests;
    for (int i = batch * 101; i < (batch + 1) * 101; ++i) {
      std::string body = json{{"n", i}}.dump();
      requests += "POST /shell/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n" + auth +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    ASSERT_TRUE(send_all(fd, requests));
    std::string got = read_until(fd, [&](const std::string& s) {
      std::size_t n = 0;
      for (auto at = s.find(answer); at != std::string::npos; at = s.find(answer, at + 1)) ++n;
      return n == 101;
    }, 30s);
    ASSERT_TRUE(got.ends_with(answer)) << batch;
  }
  ::close(fd);
  json calls = logged_calls(host);
  ASSERT_EQ(calls.size(), 1000u);
  EXPECT_EQ(calls.front(), json::parse(R"({"cmd":"shell:version","args":{"n":10}})"));
  EXPECT_EQ(calls.back(), json::parse(R"({"cmd":"shell:version","args":{"n":1009}})"));

  // At most 4 MB: large calls push the oldest out; one larger than the whole log is kept by its size.
  ASSERT_EQ(host.request("POST", "/__test/calls/clear", "", {auth}).status, 200);
  for (char c : {'a', 'b', 'c'}) ASSERT_EQ(version_call(json{{"s", std::string(1500000, c)}}), 200);
  ASSERT_EQ(version_call(json{{"s", std::string(5000000, 'd')}}), 200);
  calls = logged_calls(host);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["args"]["s"].get<std::string>(), std::string(1500000, 'b'));
  EXPECT_EQ(calls[1]["args"]["s"].get<std::string>(), std::string(1500000, 'c'));
  EXPECT_EQ(calls[2]["cmd"], "shell:version");
  EXPECT_EQ(calls[2]["args"], nullptr);
  EXPECT_GT(calls[2]["omitted_bytes"].get<std::size_t>(), 5000000u);

  // And off again when asked.
  ASSERT_EQ(host.request("POST", "/__test/calls/record", R"({"on":false})", {auth}).status, 200);
  ASSERT_EQ(version_call(json{{"n", -1}}), 200);
  EXPECT_EQ(logged_calls(host).size(), 3u);
  EXPECT_TRUE(answers_promptly(host));
}

// Connections that begin a head and never finish it, without a token, as many as the host allows.
TEST(DevHostHardening, DrippingConnectionsDoNotLockThePageOut) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  std::vector<int> drips;
  for (int i = 0; i < 128; ++i) {
    int fd = connect_to(host.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "P");
    drips.push_back(fd);
  }
  EXPECT_TRUE(answers_promptly(host));
  // Answered by making room, not once the dripping heads had met their deadline: the newest of them
  // is still held, while the oldest were closed to make room, without an answer.
  EXPECT_TRUE(still_held(drips.back()));
  EXPECT_EQ(read_until(drips.front(), [](const std::string&) { return false; }, 20s), "");
  for (int fd : drips) ::close(fd);
}

// Events emitted while nobody listens wait for the first listener, within 16 MB: past it the oldest
// give way, and the listener gets the latest in emit order.
TEST(DevHostHardening, EventsHeldForTheFirstListenerAreBounded) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string auth = "Authorization: Bearer " + kToken;
  const std::string filler(1000 * 1000, 'x');
  for (int n = 0; n < 17; ++n) {
    const std::string e = json{{"event", "held"}, {"payload", {{"n", n}, {"s", filler}}}}.dump();
    ASSERT_EQ(host.request("POST", "/__test/emit", e, {auth}).status, 200) << n;
  }
  int fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n");
  // Looks only at what is new, so 16 MB are not searched again after every read.
  const std::string last = R"({"n":16,)";
  std::string got = read_until(fd, [&, from = std::size_t(0)](const std::string& s) mutable {
    const bool found = s.find(last, from) != std::string::npos;
    from = s.size() > last.size() ? s.size() - last.size() : 0;
    return found;
  }, 30s);
  ::close(fd);
  std::vector<int> seen;
  const std::string held = "event: held\ndata: {\"n\":";
  for (auto at = got.find(held); at != std::string::npos; at = got.find(held, at + 1))
    seen.push_back(std::atoi(got.c_str() + at + held.size()));
  std::vector<int> latest;
  for (int n = 1; n < 17; ++n) latest.push_back(n);
  EXPECT_EQ(seen, latest);
}

// Listeners of the event stream that never read: others, and every command, go on.
TEST(DevHostHardening, SilentEventListenersAreDroppedAndStallNothing) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string auth = "Authorization: Bearer " + kToken;
  const std::string subscribe =
      "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n";

  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connecting, so it holds
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(host.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send_all(fd, subscribe);
    silent.push_back(fd);
  }
  // 12 MB of events: more than a silent listener's queue and its socket's buffers hold.
  const std::string big = json{{"event", "big"}, {"payload", std::string(512 * 1024, 'x')}}.dump();
  bool emitted = true;
  for (int i = 0; i < 24 && emitted; ++i) emitted = host.request("POST", "/__test/emit", big, {auth}, 10s).status == 200;
  EXPECT_TRUE(emitted);
  const bool alive = answers_promptly(host);
  EXPECT_TRUE(alive);
  EXPECT_EQ(host.request("POST", "/__test/emit", R"({"event":"last","payload":null})", {auth}, 10s).status, 200);
  if (!emitted || !alive) {
    for (int fd : silent) ::close(fd);
    return;  // a stalled host: what follows would only wait out its bounds
  }

  // The silent ones were dropped: their streams end, short of the last event.
  for (int fd : silent) {
    bool closed = false;
    std::string got = read_until(fd, [&](const std::string&) { return false; }, 30s);
    pollfd p{fd, POLLIN, 0};
    char ch;
    closed = ::poll(&p, 1, 0) == 1 && ::recv(fd, &ch, 1, MSG_DONTWAIT) == 0;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("event: last"), std::string::npos);
    ::close(fd);
  }
}

// Stops sending, then reads to the end: true when the host ended the connection cleanly, false on a
// reset (what happens when it closes with bytes it never took).
bool ends_cleanly(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return n == 0;
  }
}

// The head of a request that announces a large body, and the first bytes of that body.
std::string head_and_a_little(const std::string& head) {
  return head + "Content-Length: 61865984\r\n\r\n" + std::string(64 * 1024, '{');
}

// A request refused on its head is answered at once, while its peer has sent only the head and the
// start of a 59 MB body, and the connection closes: nothing of the body is waited for or kept, and
// what the peer sent meanwhile is taken and thrown away, so the peer sees an end, not a reset.
TEST(DevHostHardening, ABodyIsReadOnlyAfterTheHeadPassedItsChecks) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string ours = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no token", "POST /ipc/list_sources HTTP/1.1\r\n" + ours, 401},
      {"a wrong token", "POST /ipc/list_sources HTTP/1.1\r\n" + ours + "Authorization: Bearer nope\r\n", 401},
      {"a test control without the token", "POST /__test/emit HTTP/1.1\r\n" + ours, 401},
      {"a shell function without the token", "POST /shell/version HTTP/1.0\r\n" + ours, 401},
      {"a foreign Host with the token", "POST /ipc/list_sources HTTP/1.1\r\nHost: evil.example\r\n" + auth, 403},
      {"a second Host", "POST /ipc/list_sources HTTP/1.1\r\n" + ours + ours + auth, 403},
      {"a foreign Origin with the token",
       "POST /ipc/list_sources HTTP/1.1\r\n" + ours + auth + "Origin: http://evil.example\r\n", 403},
      {"a page file asked with a body", "GET / HTTP/1.1\r\n" + ours, 413},
      {"a POST to a page file", "POST /index.html HTTP/1.1\r\n" + ours, 405},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    fds.push_back(connect_to(host.port()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(send_all(fds.back(), head_and_a_little(c.head))) << c.what;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Response r = parse_response(read_until(fds[i], complete, 60s));
    EXPECT_EQ(r.status, cases[i].status) << cases[i].what;
    EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos) << cases[i].what << "\n" << r.head;
    EXPECT_TRUE(ends_cleanly(fds[i])) << cases[i].what;
    ::close(fds[i]);
  }

  // The same with the token and our own Host is waited for: the body is read.
  int fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  const std::string body = "{}";
  ASSERT_TRUE(send_all(fd, "POST /ipc/list_sources HTTP/1.1\r\n" + ours + auth + "Content-Length: 2\r\n\r\n"));
  ASSERT_TRUE(send_all(fd, body));
  EXPECT_EQ(parse_response(read_until(fd, complete, 30s)).status, 200);
  ::close(fd);

  // A refused request with no body keeps its kept-alive connection, as before.
  fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  const std::string no_token = "POST /ipc/list_sources HTTP/1.1\r\n" + ours + "Content-Length: 0\r\n\r\n";
  const std::string with_token = "POST /ipc/list_sources HTTP/1.1\r\n" + ours + auth + "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(send_all(fd, no_token + with_token));
  std::string got = read_until(fd, [](const std::string& s) { return s.find("{\"ok\":true") != std::string::npos; }, 30s);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 "), std::string::npos) << got;
  EXPECT_TRUE(answers_promptly(host));
}

// 30 peers without the token, each holding a 59 MB body unfinished after its first megabyte: the
// host's resident memory does not grow by what they sent.
TEST(DevHostHardening, UnfinishedBodiesWithoutTheTokenCostNoMemory) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  ASSERT_TRUE(answers_promptly(host));
  const std::uint64_t before = host.status_kib("VmRSS");
  const std::uint64_t peak_before = host.reset_peak() ? 0 : host.status_kib("VmHWM");

  constexpr int kPeers = 30;
  constexpr std::size_t kSent = 1000 * 1000;
  const std::string head = "POST /ipc/list_sources HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                           "\r\nContent-Length: 61865984\r\n\r\n";
  const std::string start(kSent, '[');
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    fds.push_back(connect_to(host.port()));
    ASSERT_GE(fds.back(), 0);
    send_all(fds.back(), head);
    send_all(fds.back(), start);  // may end early once the host has closed
  }
  int refused = 0;
  for (int fd : fds) refused += parse_response(read_until(fd, complete, 60s)).status == 401;
  // Measured while the peers still hold their connections.
  const std::uint64_t peak = host.status_kib("VmHWM");
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(refused, kPeers);
  const std::uint64_t base = std::max(before, peak_before);
  const std::uint64_t growth_kib = peak > base ? peak - base : 0;
  // Holding what was sent would be 30 MB; threads and buffers of 30 connections are far less.
  RecordProperty("rss_growth_kb", std::to_string(growth_kib));
  ardeno::testing::expect_memory_within("growth of the host", growth_kib, 16u * 1024);
  EXPECT_TRUE(answers_promptly(host));
}

// Heads that another reader of HTTP could frame differently, each carrying, where its body would be,
// a second request with the token: each is refused with 400 and its reason, the connection ends, and
// the request inside is never answered.
TEST(DevHostHardening, HeadsThatCouldBeFramedTwoWaysAreRefusedWithTheirReason) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string ours = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string inner = "POST /ipc/ingest_cancel HTTP/1.1\r\n" + ours + auth + "Content-Length: 0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
  const std::string start = "POST /ipc/ingest_cancel HTTP/1.1\r\n" + ours + auth;
  const std::string nul(1, '\0');
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", inner.size());
  const std::string hex_size = hex;
  std::string lf_head = start + length;
  for (std::size_t at = 0; (at = lf_head.find("\r\n", at)) != std::string::npos;) lf_head.erase(at, 1);
  struct Case {
    const char* what;
    std::string request;
    std::string text;
  };
  const Case cases[] = {
      {"a space before the colon", start + "Content-Length : " + std::to_string(inner.size()) + "\r\n\r\n" + inner,
       "bad header name"},
      {"a tab in a name", start + "X\tLength: 1\r\n" + length + "\r\n" + inner, "bad header name"},
      {"a length on a continued line", start + "X-Note: a\r\n " + length + "\r\n" + inner,
       "a header line continued on the next line"},
      {"a continued line", start + "X-Note: a\r\n\tb\r\n" + length + "\r\n" + inner,
       "a header line continued on the next line"},
      {"lines ended by LF alone", lf_head + "\n" + inner, "a line of the request head ends in LF without CR"},
      {"one line ended by LF alone", start + "X-Note: a\n" + length + "\r\n" + inner,
       "a line of the request head ends in LF without CR"},
      {"a CR alone", start + "X-Note: a\r" + length + "\r\n" + inner, "a CR without its LF in the request head"},
      {"a NUL in a value", start + "X-Note: a" + nul + "b\r\n" + length + "\r\n" + inner,
       "a NUL byte in the request head"},
      {"a NUL in the target", "POST /ipc/ingest" + nul + "_cancel HTTP/1.1\r\n" + ours + auth + length + "\r\n" + inner,
       "a NUL byte in the request head"},
      {"a chunked body",
       start + "Transfer-Encoding: chunked\r\n\r\n" + hex_size + "\r\n" + inner + "\r\n0\r\n\r\n",
       "Transfer-Encoding is not accepted: send a body with one Content-Length"},
      {"a Transfer-Encoding beside a length", start + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + inner,
       "Transfer-Encoding is not accepted: send a body with one Content-Length"},
      {"two lengths", start + "Content-Length: 0\r\n" + length + "\r\n" + inner, "more than one Content-Length"},
      {"a length in hex", start + "Content-Length: 0x" + hex_size + "\r\n\r\n" + inner,
       "bad Content-Length"},
      {"a signed length", start + "Content-Length: +" + std::to_string(inner.size()) + "\r\n\r\n" + inner,
       "bad Content-Length"},
      {"a length past 64 bits", start + "Content-Length: 18446744073709551617\r\n\r\n" + inner, "bad Content-Length"},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    fds.push_back(connect_to(host.port()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(send_all(fds.back(), c.request)) << c.what;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Read to the end: the host closes after its answer, and a second answer would come before that.
    const std::string got = read_until(fds[i], [](const std::string&) { return false; }, 30s);
    ::close(fds[i]);
    const Response r = parse_response(got);
    EXPECT_EQ(r.status, 400) << cases[i].what << "\n" << got;
    EXPECT_EQ(r.body, cases[i].text + "\n") << cases[i].what;
    EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos) << cases[i].what;
  }
  // Space around a length is no fault: it is read as the length.
  int fd = connect_to(host.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, start + "Connection: close\r\nContent-Length: \t2 \r\n\r\n{}"));
  EXPECT_EQ(parse_response(read_until(fd, complete, 30s)).body, "{\"ok\":true,\"v\":null}");
  ::close(fd);
  EXPECT_TRUE(answers_promptly(host));
}

// Waits, within `bound`, until the connections accepted on `port` hold nothing received that their
// server has not read yet (the kernel's count of each socket's receive queue).
bool server_read_everything(int port, std::chrono::milliseconds bound) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    bool pending = false;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote, state, queues;
      fields >> slot >> local_address >> remote >> state >> queues;
      if ((local_address + " ").ends_with(local) && state == "01" && !queues.ends_with(":00000000")) pending = true;
    }
    if (!pending) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The local media server runs in the same process: peers without its key that send long heads and
// never end them make it hold only a bounded head each, not a line's bound times the line count.
TEST(DevHostHardening, UnendedHeadsWithoutTheMediaKeyCostLittleMemory) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const json url = host.ipc("media_url", R"({"photoId":1})");
  ASSERT_TRUE(url["ok"]) << url.dump();
  std::smatch m;
  const std::string text = url["v"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/)"))) << text;
  const int media_port = std::stoi(m[1].str());
  ASSERT_TRUE(answers_promptly(host));
  const std::uint64_t before = host.status_kib("VmRSS");
  const std::uint64_t peak_before = host.reset_peak() ? 0 : host.status_kib("VmHWM");

  constexpr int kPeers = 40;  // under the server's cap for one address
  const std::string line = "X-Pad: " + std::string(8000, 'a') + "\r\n";
  std::string head = "GET /not-the-key/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(media_port) + "\r\n";
  for (int i = 0; i < 98; ++i) head += line;
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    fds.push_back(connect_to(media_port));
    ASSERT_GE(fds.back(), 0);
    send_all(fds.back(), head);  // may stop early once the server has closed
  }
  EXPECT_TRUE(server_read_everything(media_port, 30s));
  const std::uint64_t peak = host.status_kib("VmHWM");
  for (int fd : fds) ::close(fd);
  const std::uint64_t base = std::max(before, peak_before);
  const std::uint64_t growth_kib = peak > base ? peak - base : 0;
  // Holding what was sent would be 31 MB; 40 bounded heads and their threads are far less.
  RecordProperty("rss_growth_kb", std::to_string(growth_kib));
  ardeno::testing::expect_memory_within("growth of the host", growth_kib, 16u * 1024);
}

TEST(DevHostHardening, ASecondHostHeaderIsRefused) {
  ardeno::testing::TempDir home;
  DevHostProcess host(home.path());
  ASSERT_GT(host.wait_ready(), 0);
  const std::string ours = "Host: 127.0.0.1:" + std::to_string(host.port());
  const std::string auth = "Authorization: Bearer " + kToken;
  EXPECT_EQ(host.request("POST", "/ipc/list_sources", "{}", {auth, ours, ours}).status, 403);
  EXPECT_EQ(host.request("POST", "/ipc/list_sources", "{}", {auth, ours, "Host: evil.example"}).status, 403);
  EXPECT_EQ(host.request("POST", "/ipc/list_sources", "{}", {auth, "Host: evil.example", ours}).status, 403);
  EXPECT_EQ(host.request("GET", "/", "", {ours, ours}).status, 403);
  EXPECT_TRUE(answers_promptly(host));
}

}  // namespace
