// Private helpers of the blocks: the library's default thread count and a start-join helper that
// never leaves a joinable thread behind, whatever fails.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "blocks/cpu_count.h"

namespace transcribe::blocks::detail {

// The library default for a request of `requested` threads: the request capped by the CPUs this
// process may use (affinity mask, as under taskset, and cgroup quota), at least 1.
inline int default_threads(int requested) {
  const int h = usable_cpus();
  return requested < h ? (requested < 1 ? 1 : requested) : h;
}

// Runs worker(0 .. n-1): workers 1.. on new threads, worker 0 on the caller's thread. Every started
// thread is joined before this returns; the first exception (thread creation or a worker's own)
// is rethrown after the join.
inline void run_workers(int n, const std::function<void(int)>& worker) {
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(n > 0 ? n : 1));
  std::exception_ptr start_error;
  threads.reserve(static_cast<size_t>(n > 1 ? n - 1 : 0));
  try {
    for (int w = 1; w < n; ++w) {
      threads.emplace_back([&worker, &errors, w] {
        try {
          worker(w);
        } catch (...) {
          errors[static_cast<size_t>(w)] = std::current_exception();
        }
      });
    }
  } catch (...) {
    start_error = std::current_exception();
  }
  if (!start_error) {
    try {
      worker(0);
    } catch (...) {
      errors[0] = std::current_exception();
    }
  }
  for (auto& t : threads) t.join();
  if (start_error) std::rethrow_exception(start_error);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace transcribe::blocks::detail
