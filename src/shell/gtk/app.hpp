// The window half of the shell (private to the ardeno executable): start-up, the window, the page
// scheme, the request channel, the menu bar, dialogs, the link opener and restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace ardeno::shell {

// Answers one page request exactly once, from any thread, through the ordered outbound queue.
class ReplyChannel {
 public:
  ReplyChannel(OutboundQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
  // A JSON text.
  void ok(std::string json);
  void err(std::string text);
  bool answered() const { return used_.load(); }

 private:
  OutboundQueue* queue_;
  std::uint64_t id_;
  std::atomic<bool> used_{false};
};

// One page request as the shell hands it to the program's command handler.
struct PageRequest {
  std::string name;
  nlohmann::json args;
  std::string window_label;
  std::string webview_label;
  std::vector<GrantEntry> entries;
  std::shared_ptr<ReplyChannel> reply;
};

// The program's command handler: true when the name is one of its commands (it then answers through
// the reply channel, now or later), false otherwise (the shell answers "Command {} not found").
bool on_invoke(PageRequest request);

// Called once on the window's thread before the loop runs, so the command side can send events and
// ask for restarts through the shell.
void connect_commands(OutboundQueue& outbound);

// Ends the process and starts it again with the same arguments; from any thread; never returns.
[[noreturn]] void restart_app();

// Sends an event to the page (every listener), from any thread.
void emit_to_page(std::string_view name, std::string payload_json);

// Program entry.
void run_app(int argc, char** argv);

}  // namespace ardeno::shell
