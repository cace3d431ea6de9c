// Private to src/devhost: the three jobs of the loopback host, one file each. routes.cpp answers
// requests and runs commands; events.cpp fans events out to the /events listeners; test_controls.cpp
// holds what stands in for the window (queued dialog answers, the call log, the restart).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "devhost/http_int.hpp"

namespace ardeno::devhost::detail {

using json = nlohmann::json;

// Listeners of /events. Delivery only queues (never writes to a socket), so neither other
// listeners nor command replies, which leave through the same outbox, wait for a slow reader.
class EventHub {
 public:
  // Queues one event for every listener; with none listening it is held for the first one.
  void deliver(const std::string& name, const std::string& payload);
  // Runs on the listener's own connection thread until the peer leaves, a write fails or the
  // listener is dropped.
  void serve(Connection& c);

 private:
  struct Listener;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::deque<std::string> held_;  // events emitted while nobody listened
  std::size_t held_bytes_ = 0;
};

// Restarts the host in place: the same program and arguments, pinned to the port and token the
// page already knows.
class ExecRestarter : public bridge::Restarter {
 public:
  ExecRestarter(std::vector<std::string> argv, std::string token) : argv_(std::move(argv)), token_(std::move(token)) {}
  void set_port(std::uint16_t p) { port_ = p; }
  void restart() override;

 private:
  std::vector<std::string> argv_;
  std::string token_;
  std::uint16_t port_ = 0;
};

// The test controls under /__test/ and the dialog answers the shell functions give.
class TestControls {
 public:
  TestControls(std::shared_ptr<bridge::Outbox> outbox, std::shared_ptr<ExecRestarter> restarter)
      : outbox_(std::move(outbox)), restarter_(std::move(restarter)) {}
  // Keeps the call when the log is on.
  void log_call(const std::string& cmd, const json& args);
  // The next queued answer of a dialog ("open" or "confirm"), else `otherwise`.
  json next_answer(const std::string& kind, json otherwise);
  // Answers one /__test/ request; false closes the connection.
  bool serve(Connection& c, const HttpRequest& r);

 private:
  std::shared_ptr<bridge::Outbox> outbox_;
  std::shared_ptr<ExecRestarter> restarter_;
  std::mutex mutex_;
  std::deque<json> open_answers_;
  std::deque<json> confirm_answers_;
  bool record_calls_ = false;
  std::deque<std::string> calls_;  // each entry the JSON text of {"cmd": ..., "args": ...}
  std::size_t call_bytes_ = 0;
};

// Parses a request's JSON body through the depth bound; an empty body is null.
Result<json> body_json(const HttpRequest& r);

}  // namespace ardeno::devhost::detail
