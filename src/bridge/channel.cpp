// Replies and events on their way out to the page.
#include <condition_variable>
#include <deque>
#include <thread>

#include "bridge/bridge.hpp"

namespace ardeno::bridge {

// Turns replies and events into JSON text and carries them to the page in one order. Callers on
// any thread serialize their payload and push it on the Outbox queue, which a single thread
// empties, calling the transport without holding the lock. A ReplyHandle made by the Outbox pushes
// its answer on that same queue, and an atomic flag lets only the first send through. Once the
// queue has stopped, items are delivered on the caller's thread.
Reply reply_value(const ojson& value) {
  return Reply{true, value.dump(-1, ' ', false, ojson::error_handler_t::replace)};
}

Reply reply_error(std::string text) { return Reply{false, std::move(text)}; }

ReplyHandle::ReplyHandle(std::function<void(Reply)> settle) : state_(std::make_shared<State>()) {
  state_->settle = std::move(settle);
}

bool ReplyHandle::send(Reply reply) const {
  if (!state_) return false;
  // exchange sets the flag and returns its old value in one step: of two racing senders one reads
  // false and goes on, the other reads true and leaves.
  if (state_->done.exchange(true)) return false;
  auto settle = std::move(state_->settle);
  // Drops whatever the callback captured, even while copies of the handle live on.
  state_->settle = nullptr;
  if (settle) settle(std::move(reply));
  return true;
}

// Turns true as soon as a send has won, which may be before the reply is delivered.
bool ReplyHandle::answered() const { return state_ && state_->done.load(); }

// ---- RecordingEventSink -----------------------------------------------------------------------

void RecordingEventSink::emit(std::string_view event, const ojson& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload.dump(-1, ' ', false, ojson::error_handler_t::replace)});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// ---- Outbox -----------------------------------------------------------------------------------

struct Outbox::State {
  struct Item {
    bool is_event = false;
    std::string name;     // event
    std::string payload;  // event
    std::function<void(Reply)> settle;
    Reply reply;
  };

  EventDelivery deliver_event;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Item> queue;
  // Running totals, not queue lengths: with 5 pushed and 3 delivered, a flush waits until
  // delivered reaches 5, whatever is pushed meanwhile.
  std::uint64_t pushed = 0;
  std::uint64_t delivered = 0;
  bool stopping = false;
  bool stopped = false;

  void push(Item item) {
    {
      std::unique_lock lock(mutex);
      if (!stopped) {
        queue.push_back(std::move(item));
        ++pushed;
        wake.notify_one();
        return;
      }
    }
    // The queue is gone (the transport is shutting down): deliver where we stand.
    deliver(item);
  }

  void deliver(Item& item) {
    try {
      if (item.is_event) {
        if (deliver_event) deliver_event(item.name, item.payload);
      } else if (item.settle) {
        item.settle(std::move(item.reply));
      }
    } catch (...) {
      // A transport that fails to deliver loses that one item; the road stays open.
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // Reached with an empty queue only when stopping, so everything queued is delivered before
      // the thread ends.
      if (queue.empty()) break;
      Item item = std::move(queue.front());
      queue.pop_front();
      // Delivery runs unlocked so that other threads can push meanwhile, and so can the callback
      // itself.
      lock.unlock();
      deliver(item);
      lock.lock();
      ++delivered;
      idle.notify_all();
    }
    // Set under the same lock that saw the queue empty, so no item can slip in and be left behind.
    stopped = true;
    idle.notify_all();
  }
};

Outbox::Outbox(EventDelivery deliver_event) : state_(std::make_shared<State>()) {
  state_->deliver_event = std::move(deliver_event);
  // The thread owns a share of the state, so a reply settled after the Outbox is gone finds it still alive.
  std::thread([s = state_] { s->run(); }).detach();
}

Outbox::~Outbox() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->idle.wait(lock, [&] { return state_->stopped; });
}

void Outbox::emit(std::string_view event, const ojson& payload) {
  State::Item item;
  item.is_event = true;
  item.name = std::string(event);
  item.payload = payload.dump(-1, ' ', false, ojson::error_handler_t::replace);
  state_->push(std::move(item));
}

ReplyHandle Outbox::reply_handle(std::function<void(Reply)> settle) {
  return ReplyHandle([s = state_, settle = std::move(settle)](Reply r) mutable {
    State::Item item;
    item.settle = std::move(settle);
    item.reply = std::move(r);
    s->push(std::move(item));
  });
}

// Must not be called from a delivery callback: the delivery thread would wait for itself.
void Outbox::flush() {
  std::unique_lock lock(state_->mutex);
  auto target = state_->pushed;
  state_->idle.wait(lock, [&] { return state_->delivered >= target || state_->stopped; });
}

}  // namespace ardeno::bridge
