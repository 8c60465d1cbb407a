// The oneDNN F32 products an encoder's time is set beside: a product's shape and how often the model
// runs it, and the best of a few timed runs of one.
#pragma once

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace pravik::bench {

struct Gemm {
  int64_t m, n, k;  // C[m,n] = A[m,k] * B[k,n]
  int64_t repeat;
};

inline double gemm_seconds(const Gemm& g, int reps) {
  std::vector<float> a(static_cast<size_t>(g.m * g.k), 0.5f), b(static_cast<size_t>(g.k * g.n), 0.25f),
      c(static_cast<size_t>(g.m * g.n));
  dnnl_sgemm('N', 'N', g.m, g.n, g.k, 1.0f, a.data(), g.k, b.data(), g.n, 0.0f, c.data(), g.n);  // warm-up
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    dnnl_sgemm('N', 'N', g.m, g.n, g.k, 1.0f, a.data(), g.k, b.data(), g.n, 0.0f, c.data(), g.n);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace pravik::bench
