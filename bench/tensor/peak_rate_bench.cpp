// This CPU's peak multiply-add rates, the floor a product's time is set against: AVX-512 and AVX2 F32
// fused multiply-adds (AVX2's the floor of the engine's AVX2 kernels, as on a CPU without AVX-512)
// and AVX-512 VNNI byte dot products (unsigned by signed bytes into 32-bit sums), on
// registers only, each thread on its own CPU of this process's mask, the CPUs taken in order.
// Printed, never checked.
//   bench_tensor_peak [threads ...]   (default: 1, 8 and every CPU this process may use)
// GCC 12 warns inside its own AVX-512 headers when a function alone enables the instructions.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSteps = 2'000'000;

std::atomic<int64_t> sink{0};

// Twelve independent chains held in named registers (an array of them was kept on the stack), so
// that the units' latency never holds the issue rate back.
#define PEAK_TWELVE(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)

__attribute__((target("avx512f"))) void f32_loop(int64_t steps) {
#define PEAK_INIT(i) __m512 a##i = _mm512_set1_ps(0.001f * (float)(i));
  PEAK_TWELVE(PEAK_INIT)
#undef PEAK_INIT
  const __m512 m = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.0001f);
  for (int64_t s = 0; s < steps; ++s) {
#define PEAK_STEP(i) a##i = _mm512_fmadd_ps(a##i, m, b);
    PEAK_TWELVE(PEAK_STEP)
#undef PEAK_STEP
  }
  __m512 t = _mm512_setzero_ps();
#define PEAK_SUM(i) t = _mm512_add_ps(t, a##i);
  PEAK_TWELVE(PEAK_SUM)
#undef PEAK_SUM
  sink += (int64_t)_mm512_reduce_add_ps(t);
}

__attribute__((target("avx2,fma"))) void f32_avx2_loop(int64_t steps) {
#define PEAK_INIT(i) __m256 a##i = _mm256_set1_ps(0.001f * (float)(i));
  PEAK_TWELVE(PEAK_INIT)
#undef PEAK_INIT
  const __m256 m = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.0001f);
  for (int64_t s = 0; s < steps; ++s) {
#define PEAK_STEP(i) a##i = _mm256_fmadd_ps(a##i, m, b);
    PEAK_TWELVE(PEAK_STEP)
#undef PEAK_STEP
  }
  __m256 t = _mm256_setzero_ps();
#define PEAK_SUM(i) t = _mm256_add_ps(t, a##i);
  PEAK_TWELVE(PEAK_SUM)
#undef PEAK_SUM
  float lanes[8];
  _mm256_storeu_ps(lanes, t);
  sink += (int64_t)(lanes[0] + lanes[7]);
}

__attribute__((target("avx512f,avx512vnni"))) void int8_loop(int64_t steps) {
#define PEAK_INIT(i) __m512i a##i = _mm512_set1_epi32(i);
  PEAK_TWELVE(PEAK_INIT)
#undef PEAK_INIT
  const __m512i u = _mm512_set1_epi8(3), v = _mm512_set1_epi8(-2);
  for (int64_t s = 0; s < steps; ++s) {
#define PEAK_STEP(i) a##i = _mm512_dpbusd_epi32(a##i, u, v);
    PEAK_TWELVE(PEAK_STEP)
#undef PEAK_STEP
  }
  __m512i t = _mm512_setzero_si512();
#define PEAK_SUM(i) t = _mm512_add_epi32(t, a##i);
  PEAK_TWELVE(PEAK_SUM)
#undef PEAK_SUM
  sink += _mm512_reduce_add_epi32(t);
}

std::vector<int> usable_cpu_list() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

// The best of five runs of fn on `threads` threads at once, in multiply-adds a second over all of
// them; each run's time is its slowest thread's.
double rate(void (*fn)(int64_t), int64_t per_step, int threads, const std::vector<int>& cpus) {
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> secs((size_t)threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[(size_t)t % cpus.size()], &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        fn(kSteps / 20);  // the wide units' clock up before the timed run
        ready.fetch_add(1);
        while (!go.load()) {
        }
        const auto t0 = std::chrono::steady_clock::now();
        fn(kSteps);
        secs[(size_t)t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
    }
    while (ready.load() < threads) {
    }
    go.store(true);
    for (std::thread& th : pool) th.join();
    const double slowest = *std::max_element(secs.begin(), secs.end());
    best = std::max(best, (double)kSteps * (double)per_step * threads / slowest);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> cpus = usable_cpu_list();
  const int all = (int)cpus.size();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = all > 8 ? std::vector<int>{1, 8, all} : std::vector<int>{1, all};
  __builtin_cpu_init();
  const bool f32 = __builtin_cpu_supports("avx512f");
  const bool vnni = f32 && __builtin_cpu_supports("avx512vnni");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1.0;
  std::printf("peak multiply-add rates (%d usable CPUs, load average %.1f; registers only, best of five)\n",
              all, load[0]);
  for (int threads : counts) {
    std::printf("  threads %2d", threads);
    // Each F32 step is 12 instructions of 16 multiply-adds (AVX2's of 8); each byte step 12 of 64.
    if (f32) std::printf("  F32 FMA %8.1f G multiply-adds/s", rate(f32_loop, 12 * 16, threads, cpus) * 1e-9);
    if (avx2)
      std::printf("  AVX2 F32 FMA %8.1f G multiply-adds/s",
                  rate(f32_avx2_loop, 12 * 8, threads, cpus) * 1e-9);
    if (vnni)
      std::printf("  int8 VNNI %8.1f G multiply-adds/s", rate(int8_loop, 12 * 64, threads, cpus) * 1e-9);
    if (!f32) std::printf("  (no AVX-512 on this CPU)");
    std::printf("\n");
  }
  return 0;
}
