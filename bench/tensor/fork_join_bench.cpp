// What the engine's worker pool costs per parallel node: the time to hand out and join a loop whose
// chunks do nothing, at each thread count (a graph step has hundreds of such nodes, so this is paid
// hundreds of times a token). Also a loop whose chunks each do about a microsecond of work, against
// that work done on one thread. Then the CPU time the process takes over 10 s of idleness after its
// last loop (the workers spin briefly for the next node, then sleep: a desktop program between two
// dictations must take next to none). The loops of fewer threads are timed again once the pool has
// grown to the most. Printed, never checked.
//   bench_tensor_fork_join [threads ...]   (default: 1, 2, 4, 8 and every CPU this process may use)
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// About a microsecond of arithmetic the compiler cannot drop.
std::atomic<uint64_t> sink{0};
void spin_work(int64_t units) {
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < units * 550; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  sink.fetch_add(x, std::memory_order_relaxed);
}

// Median over batches of the seconds per parallel_for call.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double per_call(int threads, int64_t n, bool work) {
  const std::function<void(int64_t, int64_t)> fn = [work](int64_t b, int64_t e) {
    if (work) spin_work(e - b);
  };
  const int calls = 2000;
  std::vector<double> batches;
  for (int b = 0; b < 9; ++b) {
    const double t0 = now_s();
    for (int c = 0; c < calls; ++c) tensor_internal::parallel_for(threads, n, fn);
    batches.push_back((now_s() - t0) / calls);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int all = usable_cpus();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) {
    for (int t : {1, 2, 4, 8})
      if (t < all) counts.push_back(t);
    counts.push_back(all);
  }
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1.0;
  std::printf(
      "worker pool fork/join (%d usable CPUs, load average %.1f; median of 9 batches of 2000 calls)\n", all,
      load[0]);
  const double one = per_call(1, 64, true);
  for (int threads : counts) {
    const double empty = per_call(threads, 4 * threads, false);
    const double busy = per_call(threads, 64, true);
    std::printf(
        "  %2d thread(s): empty loop %7.2f us a node; 64 chunks of ~1 us %7.2f us (one thread %.2f us, "
        "speed-up %.2f)\n",
        threads, empty * 1e6, busy * 1e6, one * 1e6, one / busy);
  }
  // The same loops of fewer threads once the pool has grown to the largest count: a product that
  // takes a few of a process's threads must not pay for the workers it leaves out.
  const int most = *std::max_element(counts.begin(), counts.end());
  for (int threads : counts) {
    if (threads == 1 || threads == most) continue;
    const double empty = per_call(threads, 4 * threads, false);
    const double busy = per_call(threads, 64, true);
    std::printf("  %2d thread(s) in a pool of %d: empty loop %7.2f us a node; 64 chunks of ~1 us %7.2f us\n",
                threads, most, empty * 1e6, busy * 1e6);
  }
  const double cpu0 = cpu_seconds(), wall0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("  idle after the last loop: %.1f ms of CPU time over %.1f s\n", (cpu_seconds() - cpu0) * 1e3,
              now_s() - wall0);
  return 0;
}
