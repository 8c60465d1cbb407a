// Host products: oneDNN's single-precision GEMM for the large ones (a whole utterance's frames at
// once), plain dot products for a few rows. The small products of a greedy decoder come one after
// another; handing each to a threaded GEMM costs more in waking its threads than in arithmetic.
#include "blocks/host_gemm.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <cstddef>

namespace transcribe::blocks {

namespace {

// Rows of A up to this count take the dot-product path.
constexpr int64_t kSmallRows = 32;

void rows_nt(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b, float beta,
             float* c) {
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      float& out = c[i * n + j];
      const float s = alpha * host_dot(a + i * k, b + j * k, k);
      out = beta == 0.0f ? s : s + beta * out;
    }
}

// oneDNN's GEMM runs on OpenMP, which would start a team of threads of its own on the calling
// thread (and end the program when one cannot be made): one thread for the call, the caller's
// setting put back after it.
bool dnnl_sgemm_nt_here(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b,
                        float beta, float* c) {
  const int previous = omp_get_max_threads();
  if (previous != 1) omp_set_num_threads(1);
  const bool done = dnnl_sgemm('N', 'T', m, n, k, alpha, a, k, b, k, beta, c, n) == dnnl_success;
  if (previous != 1) omp_set_num_threads(previous);
  return done;
}

}  // namespace

void host_sgemm_nt(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b, float beta,
                   float* c) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (int64_t i = 0; i < m * n; ++i) c[i] = beta == 0.0f ? 0.0f : beta * c[i];
    return;
  }
  if (m <= kSmallRows || !dnnl_sgemm_nt_here(m, n, k, alpha, a, b, beta, c))
    rows_nt(m, n, k, alpha, a, b, beta, c);
}

void host_sgemv(int64_t rows, int64_t cols, float alpha, const float* w, const float* x, float beta,
                float* y) {
  // y^T (1 x rows) = x^T (1 x cols) * W^T.
  host_sgemm_nt(1, rows, cols, alpha, x, w, beta, y);
}

}  // namespace transcribe::blocks
