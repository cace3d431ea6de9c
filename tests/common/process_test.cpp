/*
 * Runs real child processes and checks what comes back: exit code or signal, both output streams,
 * and an error text when the program cannot start or overruns its time limit. A child that ran and
 * failed still gives a result; an error is kept for one that did not start or did not finish in
 * time.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ardeno {
namespace {

// The script goes to the shell as a single argument. The 30 second default keeps a stuck child
// from hanging the test run.
Command sh(std::string script, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return Command{"/bin/sh", {"-c", std::move(script)}, timeout};
}

TEST(Process, ExitCodeAndBothStreams) {
  auto r = run_process(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->exited_ok());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  auto r = run_process(sh("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
                          "i=$((i+1)); done"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  // 16 rounds of 65536 bytes make 1 MiB on each stream. A parent that read one stream to its end
  // before the other would block once the second pipe filled up.
  EXPECT_EQ(r->out.size(), 16u * 65536);
  EXPECT_EQ(r->err.size(), 16u * 65536);
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
  auto r = run_process(Command{"/usr/bin/printf", {"[%s]", "a b", "$HOME", "'q'", ";rm", ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "[a b][$HOME]['q'][;rm][]");
}

TEST(Process, StandardInputIsEmpty) {
  // With no arguments cat copies standard input, so it ends at once only if that input is already
  // at its end.
  auto r = run_process(Command{"/bin/cat", {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
}

TEST(Process, DescriptorsDoNotLeakIntoTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // The number must lie above the three standard descriptors, or a leak could not be told from
  // them in the listing.
  ASSERT_GE(leaky, 3);
  auto r = run_process(sh("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(r) << r.error();
  // Only the three standard descriptors: neither the leaky one nor the pipes' other ends.
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Process, MissingProgramIsAStartFailure) {
  auto direct = run_process(Command{"/nonexistent/tool", {}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "No such file or directory (os error 2)");
  // A bare name is looked up on the search path, and must fail with the same text as a full path.
  auto searched = run_process(Command{"no-such-tool-anywhere-xyz", {}});
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error(), "No such file or directory (os error 2)");
}

TEST(Process, HungChildIsKilledAtItsTimeLimit) {
  auto r = run_process(sh("sleep 30", std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/bin/sh did not finish within 300 ms");
  // A child that closes its output but keeps running is bounded too.
  auto quiet = run_process(sh("exec >&- 2>&-; sleep 30", std::chrono::milliseconds(300)));
  // Both pipes end early here, so the limit has to cover the wait for the exit as well as the
  // reading.
  ASSERT_FALSE(quiet);
}

TEST(Process, SignalledChildIsNotASuccess) {
  auto r = run_process(sh("kill -9 $$"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->signal, 9);
  EXPECT_FALSE(r->exited_ok());
}

}  // namespace
}  // namespace ardeno
