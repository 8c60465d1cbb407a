// Host products through oneDNN's single-precision GEMM. A failed call (which oneDNN reports only
// for bad arguments) falls back to plain loops so that a decoder never reads an unset result.
#include "blocks/host_gemm.h"

#include <oneapi/dnnl/dnnl.h>

#include <cstddef>

namespace transcribe::blocks {

namespace {

void naive_nt(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b, float beta,
              float* c) {
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (int64_t p = 0; p < k; ++p) s += a[i * k + p] * b[j * k + p];
      float& out = c[i * n + j];
      out = alpha * s + (beta == 0.0f ? 0.0f : beta * out);
    }
}

}  // namespace

void host_sgemm_nt(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b, float beta,
                   float* c) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    for (int64_t i = 0; i < m * n; ++i) c[i] = beta == 0.0f ? 0.0f : beta * c[i];
    return;
  }
  if (dnnl_sgemm('N', 'T', m, n, k, alpha, a, k, b, k, beta, c, n) != dnnl_success)
    naive_nt(m, n, k, alpha, a, b, beta, c);
}

void host_sgemv(int64_t rows, int64_t cols, float alpha, const float* w, const float* x, float beta,
                float* y) {
  // y^T (1 x rows) = x^T (1 x cols) * W^T.
  host_sgemm_nt(1, rows, cols, alpha, x, w, beta, y);
}

}  // namespace transcribe::blocks
