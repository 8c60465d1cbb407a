// Runs a piece of a test in a forked child whose address-space limit leaves no room for a new
// thread's stack, as a memory limit on a user's machine may: the child's exit status is the
// answer (-1 for a signal, 90 when the limit could not be set). The limit would also starve the
// test program, and what the child starts cannot be taken back, hence the fork.
// The address sanitizer makes its own mappings for each new thread and ends the process when one is
// refused, so these cases are built only without it (PRAVIK_THREAD_LIMIT_TESTS).
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/sanitizer.h"

#if !defined(PRAVIK_ADDRESS_SANITIZER)
#define PRAVIK_THREAD_LIMIT_TESTS 1
#endif

namespace pravik::testing {

// Lowers the address-space limit to what the process maps now plus `room` (a megabyte by default):
// no 8 MiB thread stack fits, while small allocations still do.
inline bool leave_no_room_for_a_stack(unsigned long room = 1ul << 20) {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t now = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
  struct rlimit limit {
    now + room, now + room
  };
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Starts parked threads until the system refuses one: the C library keeps the stacks of threads
// that have ended and hands them out again without asking, so only then is the next thread
// refused. The parked threads last until the process ends.
inline int take_every_thread_left() {
  int made = 0;
  for (; made < 256; ++made) {
    pthread_t t;
    if (::pthread_create(
            &t, nullptr,
            [](void*) -> void* {
              for (;;) ::pause();
            },
            nullptr) != 0)
      break;
    ::pthread_detach(t);
  }
  return made;
}

// Runs `body` (answering an exit status) in a child under that limit.
template <class F>
int in_child_without_room(F body, unsigned long room = 1ul << 20) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!leave_no_room_for_a_stack(room)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The threads the calling process runs now, itself included.
inline int running_threads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace pravik::testing
