// Single-precision, row-major matrix products on the host for the decoders that run outside a
// graph (transducer predictors and joints, CTC heads), through oneDNN's GEMM.
#pragma once

#include <cstdint>

namespace transcribe::blocks {

// C (m x n) = alpha * A (m x k) * B^T + beta * C, where B is n x k; all row-major and dense.
void host_sgemm_nt(int64_t m, int64_t n, int64_t k, float alpha, const float* a, const float* b, float beta,
                   float* c);

// y (rows) = alpha * W (rows x cols) * x + beta * y; W row-major and dense.
void host_sgemv(int64_t rows, int64_t cols, float alpha, const float* w, const float* x, float beta,
                float* y);

}  // namespace transcribe::blocks
