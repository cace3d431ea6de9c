// One ordered road from any thread to the page: replies and events in the order they were made.
#include "shell/shell.hpp"

namespace ardeno::shell {

void OutboundQueue::push(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(item));
    if (!wake_pending_) wake = wake_pending_ = true;
  }
  if (wake && wake_) wake_();
}

void OutboundQueue::push_reply(std::uint64_t id, bool ok, std::string body) {
  push(Reply{id, ok, std::move(body)});
}

void OutboundQueue::push_event(std::string name, std::string payload_json) {
  push(Event{std::move(name), std::move(payload_json)});
}

void OutboundQueue::drain(const std::function<void(const Item&)>& deliver) {
  std::deque<Item> batch;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    if (ready_) {
      // Events held while the page was loading go first: they were made before anything pending.
      for (Event& e : held_) batch.emplace_back(std::move(e));
      held_.clear();
    }
    for (Item& item : pending_) {
      if (!ready_ && std::holds_alternative<Event>(item)) held_.push_back(std::get<Event>(std::move(item)));
      else batch.push_back(std::move(item));
    }
    pending_.clear();
  }
  for (const Item& item : batch) deliver(item);
}

void OutboundQueue::set_ready(bool ready) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    ready_ = ready;
    if (ready && !held_.empty() && !wake_pending_) wake = wake_pending_ = true;
  }
  if (wake && wake_) wake_();
}

bool OutboundQueue::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // Both parts are JSON texts; nlohmann escapes the name, and the payload was serialised by the
  // sender. Parsing the payload again here would cost a copy of a large progress record for nothing,
  // so it is checked only for being well-formed JSON.
  nlohmann::json n = std::string(name);
  std::string payload(payload_json);
  if (!nlohmann::json::accept(payload)) payload = "null";
  return "window.__ARDENO_DISPATCH__&&window.__ARDENO_DISPATCH__(" + n.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
         payload + ");";
}

}  // namespace ardeno::shell
