// Private helpers of the blocks: the library's default thread count and a start-join helper that
// never leaves a joinable thread behind, whatever fails.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/tracked_threads.h"
#include "blocks/cpu_count.h"

namespace transcribe::blocks::detail {

// The library default for a request of `requested` threads: the request capped by the CPUs this
// process may use (affinity mask, as under taskset, and cgroup quota), at least 1.
inline int default_threads(int requested) {
  const int h = usable_cpus();
  return requested < h ? (requested < 1 ? 1 : requested) : h;
}

// Runs worker(0 .. n-1): workers 1.. on new threads, worker 0 on the caller's thread. A worker
// whose thread the system refuses (a task or memory limit) runs on the caller's thread after
// worker 0: slower, the same result. Every started thread is joined before this returns; the first
// exception of a worker is rethrown after the join.
inline void run_workers(int n, const std::function<void(int)>& worker) {
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(n > 0 ? n : 1));
  threads.reserve(static_cast<size_t>(n > 1 ? n - 1 : 0));
  const auto run = [&worker, &errors](int w) {
    try {
      worker(w);
    } catch (...) {
      errors[static_cast<size_t>(w)] = std::current_exception();
    }
  };
  int started = 1;
  for (; started < n; ++started) {
    std::optional<std::thread> t =
        pravik::try_start_thread("a speech front end's worker", [&run, started] { run(started); });
    if (!t) break;
    threads.push_back(std::move(*t));
  }
  run(0);
  for (int w = started; w < n; ++w) run(w);
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace transcribe::blocks::detail
