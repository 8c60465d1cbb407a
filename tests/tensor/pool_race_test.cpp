// The parallel loop built alone with ThreadSanitizer: its hand-out is lock-free, so a missing
// acquire/release pair, a worker reading a job's callable or counters after its caller returned, or
// a slot refilled while a late worker still reads it shows up here as a reported race (the process
// then fails), where the other tests would only see it as a rare wrong value. Odd thread counts,
// more threads than a loop has parts, many callers at once (more than the pool has slots), loops
// from inside a chunk, throwing chunks, and the workers released and started again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal.h"

namespace tensor_internal {
// The engine's log, which this program does not link.
void log_message(enum ggml_log_level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
}
}  // namespace tensor_internal

namespace {

using tensor_internal::parallel_for;

TEST(ParallelForRaces, LoopsAtOddThreadCountsFromManyCallers) {
  for (int round = 0; round < 4; ++round) {
    for (int threads : {2, 3, 5, 7, 13, 15, 65}) {
      for (int r = 0; r < 200; ++r) {
        const int64_t n = 1 + (r * 37) % 211;
        // Plain writes by whichever thread ran a chunk, read by the caller after the join.
        std::vector<int64_t> out((size_t)n, -1);
        parallel_for(threads, n, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) out[(size_t)i] = i * r;
        });
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(out[(size_t)i], i * r) << threads << " threads, loop " << r;
      }
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 9; ++c) {
      callers.emplace_back([&, c] {
        for (int r = 0; r < 150; ++r) {
          const int64_t n = 1 + (c * 131 + r * 17) % 97;
          std::vector<int> hits((size_t)n, 0);
          const bool throws = r % 23 == 0;
          try {
            parallel_for(3 + c % 5, n, [&](int64_t b, int64_t e) {
              for (int64_t i = b; i < e; ++i) {
                ++hits[(size_t)i];
                if (throws && i == n / 2) throw std::runtime_error("a chunk failed");
              }
              if (r % 7 == 0) parallel_for(3, 5, [](int64_t, int64_t) {});
            });
          } catch (const std::exception&) {
            if (!throws) wrong.fetch_add(1);
            continue;
          }
          for (int h : hits) wrong.fetch_add(h != 1);
        }
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    tensor_internal::release_workers();
  }
}

}  // namespace
