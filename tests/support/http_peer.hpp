// Starting and stopping the fake HTTP peers of the tests. The server's stop() does nothing until its
// listener runs, so a test that ends quickly would stop a server that is about to start and then wait
// for it for ever; a peer is therefore handed out only once it listens, and stopped only then.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace ardeno::testing {

// Waits, bounded, for the listener to run; false when it did not start in time.
inline bool wait_running(const httplib::Server& server, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Serves on an already bound port from a thread of its own, and answers once the listener runs.
inline bool start_listening(httplib::Server& server, std::thread& thread) {
  thread = std::thread([&server] { server.listen_after_bind(); });
  return wait_running(server);
}

// Stops a server started by start_listening. A listener that never came up is waited for once more,
// bounded, so stop() reaches it; the join then cannot hang on a listener that starts late.
inline void stop_listening(httplib::Server& server, std::thread& thread) {
  if (!thread.joinable()) return;
  wait_running(server);
  server.stop();
  thread.join();
}

}  // namespace ardeno::testing
