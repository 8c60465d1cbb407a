// What the speech family benches share: errors-only logging (random-weight models end every run
// in a budget warning), a wall clock, a pause that lets spinning threads fall asleep, the readers of
// the speech files the family tests use, and the time to read a block of memory once, the bound a
// decode step is held to.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/reference_files.h"

namespace pravik::bench {

// The process's resident memory now and at its peak, in bytes (VmRSS and VmHWM).
inline void resident_bytes(double* now, double* peak) {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kb = 0.0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> kb) *now = kb * 1024.0;
    if (key == "VmHWM:" && in >> kb) *peak = kb * 1024.0;
  }
}

inline void errors_only(int level, const char* text, void*) {
  if (level == 3) std::fprintf(stderr, "%s\n", text);
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Lets the engine's workers and oneDNN's threads, which spin a little after their work, fall asleep
// before the next measurement.
inline void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The tests' readers of the tools' files: raw floats (empty when the file is missing) and the
// 16-bit test recordings.
using reference_files::read_f32;
using reference_files::read_pcm16_wav;

struct FreeMemory {
  void operator()(void* p) const { std::free(p); }
};

// `bytes` of memory set to `fill`, on huge pages where the kernel gives them, as the engine's large
// buffers are: a bound measured on other pages would not be the fastest read of the same memory.
inline std::unique_ptr<uint8_t[], FreeMemory> huge_page_memory(size_t bytes, uint8_t fill) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t alloc = (std::max<size_t>(bytes, 1) + kHuge - 1) / kHuge * kHuge;
  std::unique_ptr<uint8_t[], FreeMemory> p(static_cast<uint8_t*>(std::aligned_alloc(kHuge, alloc)));
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p.get(), alloc, MADV_HUGEPAGE);
#endif
  std::memset(p.get(), fill, alloc);
  return p;
}

// Seconds for `threads` threads to read `bytes` of memory once (each its own slice), best of five
// rounds of each of two loops: a plain one and one that asks for each line 4 KiB ahead, as the
// engine's one-row products do (one core reads noticeably faster so). The threads are started before
// the clock and released together, so only the read is timed.
inline double read_seconds(size_t bytes, int threads) {
  constexpr size_t kLine = 8;     // words in a cache line
  constexpr size_t kAhead = 512;  // words in 4 KiB
  constexpr int kRounds = 5;
  const size_t words = std::max<size_t>(bytes / sizeof(uint64_t) / kLine, 1) * kLine;
  const auto memory = huge_page_memory(words * sizeof(uint64_t) + kAhead * sizeof(uint64_t), 1);
  const uint64_t* buf = reinterpret_cast<const uint64_t*>(memory.get());
  std::atomic<int> go{-1}, done{0};
  std::atomic<uint64_t> sink{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const size_t lines = words / kLine;
      const size_t a = lines * static_cast<size_t>(t) / static_cast<size_t>(threads) * kLine;
      const size_t b = lines * static_cast<size_t>(t + 1) / static_cast<size_t>(threads) * kLine;
      for (int r = 0; r < 2 * kRounds; ++r) {
        while (go.load(std::memory_order_acquire) < r) std::this_thread::yield();
        const bool ahead = r % 2 == 1;
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (size_t i = a; i < b; i += kLine) {
          if (ahead) __builtin_prefetch(buf + i + kAhead, 0, 3);
          s0 += buf[i] + buf[i + 4];
          s1 += buf[i + 1] + buf[i + 5];
          s2 += buf[i + 2] + buf[i + 6];
          s3 += buf[i + 3] + buf[i + 7];
        }
        sink += s0 + s1 + s2 + s3;
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  double best = 1e30;
  for (int r = 0; r < 2 * kRounds; ++r) {
    done.store(0);
    const double t0 = now_s();
    go.store(r, std::memory_order_release);
    // Yielding: with a reader on every CPU, a spinning clock would take one reader's core.
    while (done.load(std::memory_order_acquire) < threads) std::this_thread::yield();
    best = std::min(best, now_s() - t0);
  }
  for (std::thread& th : pool) th.join();
  return sink.load() == 0 ? 0.0 : best;
}

}  // namespace pravik::bench
