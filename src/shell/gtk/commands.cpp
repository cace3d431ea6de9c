// Where page requests for the program's own commands leave the shell for the command router, and
// where the core's events and restarts come back into the shell.
#include "bridge/bridge.hpp"
#include "shell/gtk/app.hpp"

namespace ardeno::shell {
namespace {

// Events from any thread join the replies in the window's one ordered queue.
class WindowEvents : public bridge::EventSink {
 public:
  void emit(std::string_view event, const ojson& payload) override {
    emit_to_page(event, payload.dump(-1, ' ', false, ojson::error_handler_t::replace));
  }
};

class WindowRestarter : public bridge::Restarter {
 public:
  void restart() override { restart_app(); }
};

bridge::App& app_handle() {
  static bridge::App app{std::make_shared<WindowEvents>(), std::make_shared<WindowRestarter>()};
  return app;
}

}  // namespace

void connect_commands(OutboundQueue&) { (void)app_handle(); }

bool on_invoke(PageRequest request) {
  std::shared_ptr<ReplyChannel> channel = request.reply;
  bridge::ReplyHandle reply([channel](bridge::Reply r) {
    if (r.ok) channel->ok(std::move(r.text));
    else channel->err(std::move(r.text));
  });
  bridge::Request req{std::move(request.name), bridge::Payload::of_json(std::move(request.args)), std::move(reply),
                      app_handle()};
  return bridge::route_command(std::move(req));
}

}  // namespace ardeno::shell
