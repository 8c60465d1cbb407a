// The FastConformer encoders' host-side tables: the sinusoidal relative-position rows their
// attention reads, and a batch norm folded into one scale and shift per channel at load.
#include "blocks/rel_pos.h"

#include <cmath>

namespace transcribe::blocks {

void relative_position_table(std::vector<float>& out, std::vector<float>& inv_freq, int32_t d_model,
                             int32_t rows, int32_t centre) {
  const int32_t half = d_model > 0 ? d_model / 2 : 0;
  inv_freq.resize(static_cast<size_t>(half));
  for (int32_t k = 0; k < half; ++k)
    inv_freq[static_cast<size_t>(k)] =
        std::exp(-9.2103405f / static_cast<float>(d_model) * static_cast<float>(2 * k));
  const size_t width = d_model > 0 ? static_cast<size_t>(d_model) : 0;
  out.assign(width * static_cast<size_t>(rows > 0 ? rows : 0), 0.0f);
  for (int32_t i = 0; i < rows; ++i) {
    const float r = static_cast<float>(centre - i);
    float* row = out.data() + static_cast<size_t>(i) * width;
    for (int32_t k = 0; k < half; ++k) {
      row[2 * k] = std::sin(r * inv_freq[static_cast<size_t>(k)]);
      row[2 * k + 1] = std::cos(r * inv_freq[static_cast<size_t>(k)]);
    }
  }
}

void fold_batch_norm_values(const float* weight, const float* bias, const float* mean, const float* var,
                            size_t n, float eps, float* scale, float* shift) {
  for (size_t j = 0; j < n; ++j) {
    scale[j] = weight[j] / std::sqrt(var[j] + eps);
    shift[j] = bias[j] - mean[j] * scale[j];
  }
}

}  // namespace transcribe::blocks
