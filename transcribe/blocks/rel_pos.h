// Host-side inputs of the FastConformer encoders: the sinusoidal table of relative positions the
// attention reads, and the per-channel scale and shift a batch norm folds into at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::blocks {

// `rows` rows of d_model values; row i holds position centre - i: sin(p * inv[k]) at 2k and
// cos(p * inv[k]) at 2k + 1, inv[k] = exp(-ln(10000) * 2k / d_model). An odd width leaves its last
// column 0.
void relative_position_table(std::vector<float>& out, std::vector<float>& inv_freq, int32_t d_model,
                             int32_t rows, int32_t centre);

// scale = weight / sqrt(var + eps), shift = bias - mean * scale, per channel; n values each.
void fold_batch_norm_values(const float* weight, const float* bias, const float* mean, const float* var,
                            size_t n, float eps, float* scale, float* shift);

}  // namespace transcribe::blocks
