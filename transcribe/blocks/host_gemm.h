// Single-precision, row-major matrix products on the host for the decoders that run outside a
// graph (transducer predictors and joints, CTC heads), through oneDNN's GEMM.
#pragma once

#include <cstdint>

namespace transcribe::blocks {

// The dot product of a and b over n values, in eight partial sums (which lets the compiler vectorise
// without reassociating one long chain), then its tail: inline, since a decoder's hand-vectorised
// rows must give its bits exactly.
inline float host_dot(const float* a, const float* b, int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// C (m x n) = alpha * A (m x k) * B^T + beta * C, where B is n x k; all row-major and dense.
void host_sgemm_nt(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b, float beta,
                   float* c);

// y (rows) = alpha * W (rows x cols) * x + beta * y; W row-major and dense.
void host_sgemv(int64_t rows, int64_t cols, float alpha, const float* w, const float* x, float beta,
                float* y);

}  // namespace transcribe::blocks
