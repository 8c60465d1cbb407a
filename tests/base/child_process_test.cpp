// Helper programs: what they write is read back whole from both streams, what is fed reaches them,
// a child that outlives its deadline is killed and reported whether or not it holds its pipes, and
// no child outlives a handle that was never waited for.
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace pravik {
namespace {
using namespace std::chrono_literals;

const ChildSetup kPiped{ChildStream::pipe, ChildStream::pipe, ChildStream::pipe};

ChildOutput run_shell(const std::string& script, ChildSetup setup, std::chrono::milliseconds limit,
                      std::string_view input = {}) {
  auto child = ChildProcess::start("/bin/sh", {"-c", script}, setup);
  EXPECT_TRUE(child.ok()) << child.message();
  if (!child) return {};
  if (!input.empty()) {
    EXPECT_TRUE(child->write_in(input));
  }
  auto out = child->finish(limit);
  EXPECT_TRUE(out.ok()) << out.message();
  return out.ok() ? *out : ChildOutput{};
}

TEST(ChildProcess, ReadsBothStreamsAndTheExitCode) {
  // More than a pipe holds on each stream, so a reader of one stream alone would stall the child.
  auto out =
      run_shell("head -c 200000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2; exit 3",
                kPiped, 20s);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_status, 3);
  EXPECT_EQ(out.out, std::string(200000, 'o'));
  EXPECT_EQ(out.err, std::string(100000, 'e'));
}

TEST(ChildProcess, WhatIsFedReachesTheChild) {
  const std::string text = "first line\nsecond \xC3\xA9 line\n";
  auto out = run_shell("cat", kPiped, 20s, text);
  EXPECT_EQ(out.out, text);
  EXPECT_EQ(out.exit_status, 0);
}

// A descriptor handed on as the child's 3 is the parent's open file there, whatever number the
// parent holds it under (3 itself included), and the parent's other descriptors stay its own.
TEST(ChildProcess, HandsOnOneDescriptorAsThree) {
  for (bool as_three : {false, true}) {
    // The test's own descriptor 3 (if any) is kept aside and put back after.
    const int moved = as_three ? ::fcntl(3, F_DUPFD_CLOEXEC, 100) : -1;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The reading end well away from 3.
    const int reader = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 200);
    ::close(fds[0]);
    fds[0] = reader;
    int given = fds[1];
    if (as_three && given != 3) {
      ASSERT_EQ(::dup3(fds[1], 3, O_CLOEXEC), 3);
      ::close(fds[1]);
      given = 3;
    }
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    ChildSetup setup = kPiped;
    setup.pass_as_3 = given;
    const std::string script =
        "echo through >&3; [ -e /proc/self/fd/" + std::to_string(other[1]) + " ] && echo leaked; exit 0";
    auto out = run_shell(script, setup, 20s);
    ::close(given);
    ::close(other[0]);
    ::close(other[1]);
    char buf[32] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
    ::close(fds[0]);
    if (moved >= 0) {
      ::dup3(moved, 3, 0);
      ::close(moved);
    }
    EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "through\n") << (as_three ? "as 3" : "moved");
    EXPECT_EQ(out.out, "") << "the child saw a descriptor it was not given";
  }
}

TEST(ChildProcess, KeepsOnlyTheBoundButDrainsTheRest) {
  auto child = ChildProcess::start("/bin/sh", {"-c", "head -c 1000000 /dev/zero"}, kPiped);
  ASSERT_TRUE(child.ok());
  auto out = child->finish(20s, 10);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->out.size(), 10u);
  EXPECT_EQ(out->exit_status, 0);
}

TEST(ChildProcess, AChildPastItsDeadlineIsKilledAndReported) {
  struct Case {
    const char* what;
    const char* script;
    ChildSetup setup;
  };
  const Case cases[] = {
      {"holding its pipes", "echo started; exec sleep 30", kPiped},
      {"with its pipes closed", "exec sleep 30", kPiped},
      {"without pipes", "exec sleep 30", ChildSetup{}},
      {"its streams closed but running on", "exec >&- 2>&-; sleep 30", kPiped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = ChildProcess::start("/bin/sh", {"-c", c.script}, c.setup);
    ASSERT_TRUE(child.ok());
    const pid_t pid = child->pid();
    const auto began = std::chrono::steady_clock::now();
    auto out = child->finish(300ms);
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_status, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the deadline, not the child, ended the wait";
    EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone and reaped";
    EXPECT_FALSE(child->running());
  }
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  auto child = ChildProcess::start("/nonexistent/program", {}, kPiped);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.message(), std::strerror(ENOENT));
}

TEST(ChildProcess, AHandleThatGoesKillsItsChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start("/bin/sleep", {"30"});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, ADetachedChildRunsOnAndIsReaped) {
  auto child = ChildProcess::start("/bin/sh", {"-c", "sleep 0.2"});
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  child->detach();
  EXPECT_EQ(::kill(pid, 0), 0) << "detaching does not end the child";
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::kill(pid, 0), -1) << "the ended child is reaped, not left a zombie";
}

}  // namespace
}  // namespace pravik
