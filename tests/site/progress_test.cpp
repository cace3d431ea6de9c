// "site-progress" through the bridge's ordered outbox: one event per call, each thread's lines in the
// order it sent them, and nothing listening is no failure.
#include "site/progress.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "bridge/bridge.hpp"

namespace ardeno::site {
namespace {

// Sends progress messages through a real Outbox and through a recording sink, then checks what
// arrives. emitter_of wraps an App as the emit function that emit_site_progress takes, so a
// message runs from there through App::emit into the outbox and leaves at its callback as an event
// name and JSON text. The first test sends from several threads at once; the second tries an empty
// emit function, a default App and an emit function that throws.
EventEmit emitter_of(const bridge::App& app) {
  return [app](std::string_view name, const ojson& payload) { app.emit(name, payload); };
}

TEST(SiteProgress, EventsFromManyThreadsKeepEachThreadsOrder) {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> delivered;
  auto outbox = std::make_shared<bridge::Outbox>([&](const std::string& name, const std::string& payload) {
    std::lock_guard lock(m);
    delivered.emplace_back(name, payload);
  });
  const bridge::App app{outbox, nullptr};

  constexpr int kThreads = 4, kEach = 50;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const EventEmit emit = emitter_of(app);
      // The latch holds each thread until all four have arrived, so that their sends can overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i)
        emit_site_progress(emit, "upload", "t" + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  emit_site_progress(emitter_of(app), "done", "Published \"site\" — 3 files");
  // delivered is read without the lock from here on, which relies on flush returning only after
  // the callback has taken every queued event.
  outbox->flush();

  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  std::map<int, int> next;
  // Leaves out the last entry: the done event was sent after the joins and must follow the 200
  // uploads.
  for (std::size_t k = 0; k + 1 < delivered.size(); ++k) {
    const auto& [name, payload] = delivered[k];
    EXPECT_EQ(name, "site-progress");
    auto j = nlohmann::json::parse(payload);
    EXPECT_EQ(j["stage"], "upload");
    std::string msg = j["message"];
    int t = std::stoi(msg.substr(1, msg.find(' ') - 1));
    EXPECT_EQ(msg, "t" + std::to_string(t) + " line " + std::to_string(next[t]++)) << "out of order";
  }
  EXPECT_EQ(delivered.back().second, R"({"stage":"done","message":"Published \"site\" — 3 files"})");
}

TEST(SiteProgress, NoListenerIsNoFailure) {
  emit_site_progress(EventEmit{}, "build", "nobody hears this");
  emit_site_progress(emitter_of(bridge::App{}), "build", "nor this");
  emit_site_progress([](std::string_view, const ojson&) { throw std::runtime_error("window gone"); }, "build", "x");
  auto sink = std::make_shared<bridge::RecordingEventSink>();
  emit_site_progress(emitter_of(bridge::App{sink, nullptr}), "build", "Building site...");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].payload, R"({"stage":"build","message":"Building site..."})");
}

}  // namespace
}  // namespace ardeno::site
