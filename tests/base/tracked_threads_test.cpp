// A thread that cannot be made (here: an address-space limit that leaves no room for its stack) is
// answered with nothing instead of std::system_error ending the program, and a tracked loop ends
// when the process does. Each case runs in a forked child, since the limit would also starve the
// test program and the end of the process cannot be taken back.
#include "base/tracked_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "support/task_limit.h"
#include "support/thread_limit.h"

#if defined(PRAVIK_THREAD_LIMIT_TESTS)
using pravik::testing::in_child_without_room;

// Threads are made until the limit bites (the first ones may still get a stack the C library kept
// from an earlier thread); the refused one is reported and its job never runs.
TEST(ThreadsUnderALimit, ARefusedThreadIsReportedNotFatal) {
  auto park = [] {
    for (;;) ::pause();
  };
  // 0: a thread was refused and its job did not run; 1: the limit never bit; 2: a refused job ran.
  EXPECT_EQ(in_child_without_room([park] {
              static std::atomic<bool> ran{false};
              for (int i = 0; i < 64; ++i) {
                auto t = pravik::try_start_thread("a test", [park] {
                  ran = true;
                  park();
                });
                if (!t) return ran ? 2 : 0;
                t->detach();
                while (!ran) std::this_thread::yield();
                ran = false;
              }
              return 1;
            }),
            0);
  EXPECT_EQ(in_child_without_room([park] {
              for (int i = 0; i < 64; ++i)
                if (!pravik::try_detach_thread("a test", park)) return 0;
              return 1;
            }),
            0);
}

#endif

// Tracked loops and workers end as soon as the process says it is ending, not at their next round:
// a clean exit waits for them instead of destroying what they use under them.
TEST(TrackedLoops, EndWhenTheProcessEnds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    static std::atomic<int> rounds{0};
    pravik::start_tracked_thread([] {
      while (pravik::sleep_unless_ending(std::chrono::hours(1))) ++rounds;
    });
    // A worker waiting on a condition of its own is woken through its waker.
    static std::mutex m;
    static std::condition_variable cv;
    static bool ending = false;
    pravik::start_tracked_thread([] {
      std::unique_lock l(m);
      cv.wait(l, [] { return ending; });
    });
    pravik::on_process_ending([] {
      {
        std::lock_guard l(m);
        ending = true;
      }
      cv.notify_all();
    });
    const auto started = std::chrono::steady_clock::now();
    const bool ended = pravik::wait_for_tracked_threads(std::chrono::seconds(10));
    const bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
    ::_exit(ended && quick && rounds == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A loop whose owner goes before the process does (the feedback sender, the update checks): the
// process's end stops it while its owner lives, and an owner that goes first waits for it and is
// no longer called.
TEST(TrackedLoops, AnOwnedLoopIsStoppedByTheProcessEndOrByItsOwner) {
  struct Owner {
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    pravik::TrackedLoop loop;
    void start() {
      ASSERT_TRUE(loop.start(
          "a test",
          [this] {
            std::unique_lock l(m);
            cv.wait(l, [&] { return stopping; });
          },
          [this] { stop(); }));
    }
    void stop() {
      {
        std::lock_guard l(m);
        stopping = true;
      }
      cv.notify_all();
    }
    ~Owner() {
      stop();
      loop.wait();
    }
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    {
      Owner gone;  // stopped by its owner, then never called again
      gone.start();
    }
    static Owner kept;
    kept.start();
    const bool ended = pravik::wait_for_tracked_threads(std::chrono::seconds(10));
    bool alone = false;
    for (int i = 0; i < 100 && !alone; ++i) {
      alone = pravik::testing::running_threads() == 1;
      if (!alone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(ended && alone ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The room for threads is what the limit leaves: under a limit of five tasks the asking thread is
// one and four more fit, all of them counted at once; without a limit the whole request fits, and the
// probe's threads are gone again once it answers.
TEST(RoomForThreads, IsWhatTheTaskLimitLeaves) {
  EXPECT_EQ(pravik::room_for_threads(12), 12);
  EXPECT_EQ(pravik::room_for_threads(0), 0);
  std::string why;
  auto limit = pravik::testing::TaskLimit::make(5, why);
  if (!limit) {
    if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
    GTEST_SKIP() << why;
  }
  // The second probe finds the same room: the first one's threads have ended.
  EXPECT_EQ(limit->run_in_child([] {
    const int first = pravik::room_for_threads(12), second = pravik::room_for_threads(12);
    return first == 4 && second == 4 ? 0 : 1 + first;
  }),
            0);
}

// A thread that does not end when the process does is named in the log of the end, and the wait
// gives up at its bound instead of hanging the quit.
TEST(TrackedLoops, OneThatDoesNotEndIsNamedAtTheEnd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    static std::string logged;
    static std::mutex m;
    pravik::log::add_sink([](pravik::log::Level, std::string_view) { return true; },
                          [](const pravik::log::Record& r) {
                            std::lock_guard l(m);
                            logged += std::string(r.message) + "\n";
                          });
    if (!pravik::try_start_tracked_thread("the stubborn test loop", [] { ::sleep(30); })) ::_exit(3);
    if (!pravik::try_start_tracked_thread("a quick test loop",
                                          [] { (void)pravik::sleep_unless_ending(std::chrono::hours(1)); }))
      ::_exit(3);
    const auto started = std::chrono::steady_clock::now();
    const bool ended = pravik::wait_for_tracked_threads(std::chrono::milliseconds(300));
    const bool bounded = std::chrono::steady_clock::now() - started < std::chrono::seconds(20);
    std::lock_guard l(m);
    const bool named = logged.find("1 thread(s) had not ended") != std::string::npos &&
                       logged.find("(the stubborn test loop)") != std::string::npos;
    ::_exit(!ended && bounded && named ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Work that needs a deep stack gets it on a thread of its own and is waited for; when the system
// refuses that thread the caller hears so and the work is not run.
TEST(RunWithStack, RunsOnADeepStackOrSaysItCannot) {
  int depth_reached = 0;
  // Four MiB of locals at once: more than a small default stack, well within the one asked for.
  EXPECT_TRUE(pravik::try_run_with_stack("a test", 16u << 20, [&depth_reached] {
    volatile char block[4 << 20];
    block[0] = 1;
    block[sizeof block - 1] = 1;
    depth_reached = block[0] + block[sizeof block - 1];
  }));
  EXPECT_EQ(depth_reached, 2);
  std::string why;
  auto limit = pravik::testing::TaskLimit::make(1, why);
  if (!limit) {
    if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(limit->run_in_child([] {
    bool ran = false;
    const bool made = pravik::try_run_with_stack("a test", 1u << 20, [&ran] { ran = true; });
    return !made && !ran ? 0 : 1;
  }),
            0);
}
