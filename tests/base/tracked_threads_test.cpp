// A thread that cannot be made (here: an address-space limit that leaves no room for its stack) is
// answered with nothing instead of std::system_error ending the program, and a tracked loop ends
// when the process does. Each case runs in a forked child, since the limit would also starve the
// test program and the end of the process cannot be taken back.
#include "base/tracked_threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

// The address sanitizer makes its own mappings for each new thread and ends the process when one is
// refused, so under it the limit would test the sanitizer: those cases are left to the normal build.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Lowers the address-space limit to what the process maps now plus a megabyte: no 8 MiB thread
// stack fits.
bool leave_no_room_for_a_stack() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t now = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
  struct rlimit limit {
    now + (1u << 20), now + (1u << 20)
  };
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs `body` in a child with that limit; answers the child's exit status (-1 for a signal).
template <class F>
int in_child_without_room(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!leave_no_room_for_a_stack()) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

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
