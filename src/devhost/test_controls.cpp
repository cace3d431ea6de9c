// What stands in for the window under test: queued dialog answers, the log of calls, the restart in
// place, and the /__test/ controls that drive them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "devhost/devhost_int.hpp"

namespace ardeno::devhost::detail {

namespace {

// The call log is for tests that ask for it, and even then it must not grow without end.
constexpr std::size_t kMaxLoggedCalls = 1000;
constexpr std::size_t kMaxLoggedBytes = 4u << 20;

}  // namespace

void ExecRestarter::restart() {
  // Same program, same arguments, but pinned to the port and token the page already knows.
  std::vector<std::string> args;
  args.push_back(argv_.empty() ? std::string("ardeno-dev") : argv_[0]);
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    if (argv_[i] == "--port" && i + 1 < argv_.size()) {
      ++i;
      continue;
    }
    if (argv_[i].starts_with("--port=")) continue;
    args.push_back(argv_[i]);
  }
  args.push_back("--port");
  args.push_back(std::to_string(port_));
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::setenv("ARDENO_DEV_TOKEN", token_.c_str(), 1);
  std::fflush(stdout);
  std::fflush(stderr);
  // Every descriptor is close-on-exec, so the listening socket is free for the new process.
  ::execv("/proc/self/exe", raw.data());
  std::fprintf(stderr, "restart failed: %s\n", os_error_text(errno).c_str());
  std::fflush(stderr);
  ::_exit(0);
}

void TestControls::log_call(const std::string& cmd, const json& args) {
  std::lock_guard lock(mutex_);
  if (!record_calls_) return;
  std::string entry = json{{"cmd", cmd}, {"args", args}}.dump(-1, ' ', false, json::error_handler_t::replace);
  if (entry.size() > kMaxLoggedBytes) {
    // Too large to keep: the call is still seen, with the size of what it carried.
    entry = json{{"cmd", cmd}, {"args", nullptr}, {"omitted_bytes", entry.size()}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  }
  while (!calls_.empty() && (calls_.size() >= kMaxLoggedCalls || call_bytes_ + entry.size() > kMaxLoggedBytes)) {
    call_bytes_ -= calls_.front().size();
    calls_.pop_front();
  }
  call_bytes_ += entry.size();
  calls_.push_back(std::move(entry));
}

json TestControls::next_answer(const std::string& kind, json otherwise) {
  std::lock_guard lock(mutex_);
  auto& q = kind == "open" ? open_answers_ : confirm_answers_;
  if (q.empty()) return otherwise;
  json answer = std::move(q.front());
  q.pop_front();
  return answer;
}

bool TestControls::serve(Connection& c, const HttpRequest& r) {
  const auto ok = [&](const json& v) {
    return c.respond(200, "application/json", "{\"ok\":true,\"v\":" + v.dump() + "}", r.keep_alive);
  };
  const auto bad = [&](std::string_view why) {
    return c.respond(400, "text/plain; charset=utf-8", std::string(why) + "\n", r.keep_alive);
  };
  if (r.method == "GET" && r.path == "/__test/calls") {
    std::string list = "[";
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : calls_) {
        if (list.size() > 1) list += ',';
        list += entry;
      }
    }
    list += ']';
    return c.respond(200, "application/json", "{\"ok\":true,\"v\":" + list + "}", r.keep_alive);
  }
  if (r.method != "POST") return c.respond(405, "text/plain; charset=utf-8", "POST only\n", r.keep_alive);
  if (r.path == "/__test/emit") {
    // The payload goes out with its keys in the order the test wrote them; read once, in that order.
    auto ordered = parse_ordered_json_bounded(r.body);
    if (!ordered) return bad(ordered.error());
    ojson& ev = *ordered;
    if (!ev.is_object() || !ev.contains("event") || !ev["event"].is_string()) return bad("need {\"event\": name}");
    outbox_->emit(ev["event"].get<std::string>(), ev.value("payload", ojson(nullptr)));
    outbox_->flush();  // the caller may read /events as soon as this answers
    return ok(json(nullptr));
  }
  auto parsed = body_json(r);
  if (!parsed) return bad(parsed.error());
  const json& body = *parsed;
  if (r.path == "/__test/dialog") {
    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string())
      return bad("need {\"kind\": ..., \"answer\": ...}");
    std::string kind = body["kind"].get<std::string>();
    std::lock_guard lock(mutex_);
    if (kind == "open") open_answers_.push_back(body.value("answer", json(nullptr)));
    else if (kind == "confirm") confirm_answers_.push_back(body.value("answer", json(false)));
    else return bad("kind is open or confirm");
    return ok(json(nullptr));
  }
  if (r.path == "/__test/calls/record") {
    if (body.is_object() && body.contains("on") && !body["on"].is_boolean()) return bad("on is true or false");
    std::lock_guard lock(mutex_);
    record_calls_ = !body.is_object() || body.value("on", true);
    return ok(json(nullptr));
  }
  if (r.path == "/__test/calls/clear") {
    std::lock_guard lock(mutex_);
    calls_.clear();
    call_bytes_ = 0;
    return ok(json(nullptr));
  }
  if (r.path == "/__test/restart") {
    bool sent = ok(json(nullptr));
    std::thread([rs = restarter_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      rs->restart();
    }).detach();
    return sent;
  }
  return c.respond(404, "text/plain; charset=utf-8", "no such test control\n", r.keep_alive);
}

}  // namespace ardeno::devhost::detail
