/*
 * Covers what leaves the shell: replies and events queued for the page, the script that delivers
 * an event, and the start of a second process with the same arguments. Threads push into the
 * queue, a wake callback asks for a drain, and the drain hands the items over in order, holding
 * events back until the page is ready. The relaunch tests start a real shell process and read what
 * it saw.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/files.hpp"
#include "shell/shell.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::shell {
namespace {

// An item is either a reply or an event; std::get would throw if it were neither.
std::string describe(const OutboundQueue::Item& item) {
  if (auto* r = std::get_if<OutboundQueue::Reply>(&item))
    return "reply " + std::to_string(r->id) + (r->ok ? " ok " : " err ") + r->body;
  const auto& e = std::get<OutboundQueue::Event>(item);
  return "event " + e.name + " " + e.payload_json;
}

TEST(ShellOutbound, KeepsOrderAndHoldsEventsUntilReady) {
  int wakes = 0;
  OutboundQueue q([&] { ++wakes; });
  std::vector<std::string> seen;
  auto drain = [&] { q.drain([&](const OutboundQueue::Item& i) { seen.push_back(describe(i)); }); };

  q.push_event("menu-action", "\"file:rescan\"");
  q.push_reply(1, true, "[]");
  q.push_event("scan-progress", "{\"n\":1}");
  EXPECT_EQ(wakes, 1);  // one drain covers all three
  drain();
  // Not ready: replies go, events wait.
  EXPECT_EQ(seen, (std::vector<std::string>{"reply 1 ok []"}));

  // This reply is pushed after the two held events, so once the page is ready it comes out behind
  // them. Holding delays an event without giving up its place to later items.
  q.push_reply(2, false, "boom");
  q.set_ready(true);
  q.push_event("menu-action", "\"cat:new_collection\"");
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"reply 1 ok []", "event menu-action \"file:rescan\"",
                                            "event scan-progress {\"n\":1}", "reply 2 err boom",
                                            "event menu-action \"cat:new_collection\""}));

  // Once ready, an event made before a reply reaches the page before it.
  seen.clear();
  q.push_event("scan-progress", "{\"n\":2}");
  q.push_reply(3, true, "null");
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"event scan-progress {\"n\":2}", "reply 3 ok null"}));

  // A page that starts loading again holds events anew.
  seen.clear();
  q.set_ready(false);
  q.push_event("menu-action", "\"help:about\"");
  drain();
  EXPECT_TRUE(seen.empty());
}

// Promises order within each thread and none between threads. The wake counter is atomic because
// the callback may run on several pushing threads.
TEST(ShellOutbound, ManyThreadsEachInOrder) {
  std::atomic<int> wakes{0};
  OutboundQueue q([&] { ++wakes; });
  q.set_ready(true);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The name carries the thread's number and the payload its position, so "e2" with "7" is the
      // eighth event of thread 2.
      for (int i = 0; i < kEach; ++i) q.push_event("e" + std::to_string(t), std::to_string(i));
    });
  std::vector<int> last(kThreads, -1);
  int total = 0;
  auto drain = [&] {
    q.drain([&](const OutboundQueue::Item& item) {
      const auto& e = std::get<OutboundQueue::Event>(item);
      int t = e.name[1] - '0';
      int i = std::stoi(e.payload_json);
      // Expecting exactly the next number catches a lost, repeated or reordered event. Drains run
      // on the test's own thread alone, so last and total need no lock.
      EXPECT_EQ(i, last[t] + 1);
      last[t] = i;
      ++total;
    });
  };
  // Draining before each join overlaps with threads still pushing. What they add afterwards is
  // left for the final drain, which brings the total to 4 * 500 = 2000.
  for (auto& th : threads) {
    drain();
    th.join();
  }
  drain();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(ShellOutbound, EventScriptCarriesOnlyJson) {
  // The "&&" makes the script do nothing on a page that has not defined the dispatch function yet.
  EXPECT_EQ(event_script("menu-action", "\"file:add_source\""),
            "window.__ARDENO_DISPATCH__&&window.__ARDENO_DISPATCH__(\"menu-action\",\"file:add_source\");");
  // A name with quotes stays a string literal; a payload that is not JSON becomes null.
  EXPECT_EQ(event_script("a\");alert(1);(\"", "1);alert(2"),
            "window.__ARDENO_DISPATCH__&&window.__ARDENO_DISPATCH__(\"a\\\");alert(1);(\\\"\",null);");
}

TEST(ShellRestart, SameArgumentsNoInheritedDescriptors) {
  testing::TempDir dir;
  std::string out = (dir.path() / "out.txt").string();
  // A descriptor without close-on-exec, as a careless library might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A lower number would be a standard stream, which the child is meant to keep, and the test
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  LaunchInfo launch;
  launch.executable = "/bin/sh";
  launch.argv0 = "sh";
  // With "sh -c", the argument after the script becomes $0, here the output path, and the rest
  // become "$@". The bar after each one makes the empty argument visible, as "||". An inherited
  // descriptor would add a number to the list.
  launch.args = {"-c", "printf '%s|' \"$@\" > \"$0\"; ls /proc/self/fd | sort -n | tr '\\n' ' ' >> \"$0\"", out,
                 "two words", "", "--flag"};
  auto pid = spawn_again(launch);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  // The child must have ended before its output is read, or the text could be incomplete.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ::close(leaked);
  auto text = read_file(out);
  ASSERT_TRUE(text);
  // ls itself opens one descriptor for the folder it lists: 0, 1, 2 and that one.
  EXPECT_EQ(*text, "two words||--flag|0 1 2 3 ");

  // A launch that can't start is reported to the caller as a failure, both with no executable and
  // with a path that does not exist.
  EXPECT_FALSE(spawn_again(LaunchInfo{}));
  EXPECT_FALSE(spawn_again(LaunchInfo{"/nonexistent/ardeno", "ardeno", {}}));
}

TEST(ShellRestart, CapturesArgumentsAndKey) {
  // The array ends in a null pointer, as in main, and the count leaves it out. The empty third
  // argument has to survive the capture.
  char a0[] = "ardeno", a1[] = "--x", a2[] = "";
  char* argv[] = {a0, a1, a2, nullptr};
  LaunchInfo info = capture_launch(3, argv);
  EXPECT_EQ(info.argv0, "ardeno");
  EXPECT_EQ(info.args, (std::vector<std::string>{"--x", ""}));
  EXPECT_FALSE(info.executable.empty());
  std::string k1 = random_key(), k2 = random_key();
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_NE(k1, k2);
}

}  // namespace
}  // namespace ardeno::shell
