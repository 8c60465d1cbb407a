// Arena bounds and trimming through glibc's mallopt and malloc_trim; default thread stacks through
// pthread_setattr_default_np.
#include "base/process_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>

namespace pravik {

void size_malloc_arenas(int compute_threads) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  (void)::mallopt(M_ARENA_MAX, kBaseMallocArenas + std::max(0, compute_threads));
#else
  (void)compute_threads;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void fit_thread_stacks_to_memory_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  std::size_t current = 0;
  if (::pthread_attr_getstacksize(&attr, &current) == 0 && (current == 0 || current > kLimitedThreadStack) &&
      ::pthread_attr_setstacksize(&attr, kLimitedThreadStack) == 0)
    (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
#endif
}

}  // namespace pravik
