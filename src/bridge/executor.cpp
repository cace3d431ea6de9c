// The executor of asynchronous commands. A task is short at its start (reading its arguments) and then
// blocks for as long as its work takes, so tasks run straight on a pool that grows whenever every thread
// is busy: handing the work to a second pool and waiting for it would only tie up two threads instead of
// one. Idle threads leave after a while, so a burst of work does not keep hundreds of threads alive.
#include <condition_variable>
#include <deque>
#include <thread>

#include "bridge/bridge.hpp"
#include "common/json_words.hpp"
#include "common/result.hpp"

namespace ardeno::bridge {

struct Executor::State {
  struct Job {
    TaskId id;
    std::function<void(TaskId)> fn;
  };

  std::chrono::milliseconds keep_idle;
  std::size_t max_threads;
  mutable std::mutex mutex;
  std::condition_variable work;
  std::condition_variable gone;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  TaskId next_id = 1;
  bool stopping = false;

  static void worker(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      if (s->queue.empty()) {
        if (s->stopping) break;
        ++s->idle;
        bool got = s->work.wait_for(lock, s->keep_idle, [&] { return s->stopping || !s->queue.empty(); });
        --s->idle;
        if (!got && s->queue.empty()) break;  // idle too long
        continue;
      }
      Job job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        job.fn(job.id);
      } catch (...) {
        // The router answers a throwing task itself; whatever still escapes must not end the worker.
      }
      job.fn = nullptr;  // release captures outside the lock
      lock.lock();
    }
    --s->threads;
    s->gone.notify_all();
  }
};

Executor::Executor(std::chrono::milliseconds keep_idle, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->keep_idle = keep_idle;
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

Executor::~Executor() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->gone.wait(lock, [&] { return state_->threads == 0; });
}

Executor::TaskId Executor::spawn(std::function<void(TaskId)> task) {
  std::unique_lock lock(state_->mutex);
  TaskId id = state_->next_id++;
  state_->queue.push_back({id, std::move(task)});
  // Every queued job needs a thread of its own right now: start one when the idle ones are too few.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(State::worker, state_).detach();
  }
  state_->work.notify_one();
  return id;
}

std::size_t Executor::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

Executor& executor() {
  // Never destroyed: tasks may still run while the process exits.
  static Executor* ex = new Executor();
  return *ex;
}

std::string panicked_text(Executor::TaskId id, const std::optional<std::string>& message) {
  std::string n = std::to_string(id);
  if (!message) return format_text("task {} panicked", {n});
  return format_text("task {} panicked with message {}", {n, debug_quote(*message)});
}

}  // namespace ardeno::bridge
