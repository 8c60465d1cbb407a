// Low-frame-rate stacking and normalisation.
#include "onnx/features/lfr.h"

#include <algorithm>

namespace pravik::onnx {

Matrix apply_lfr(const Matrix& f, std::size_t m, std::size_t n) {
  Matrix out;
  out.cols = m * f.cols;
  if (n == 0 || m == 0 || f.rows < m) return out;
  out.rows = (f.rows - m) / n + 1;
  out.data.resize(out.rows * out.cols);
  for (std::size_t i = 0; i < out.rows; ++i)
    std::copy_n(f.data.begin() + std::ptrdiff_t(i * n * f.cols), m * f.cols,
                out.data.begin() + std::ptrdiff_t(i * out.cols));
  return out;
}

void apply_cmvn(Matrix& s, std::span<const float> neg_mean, std::span<const float> inv_stddev) {
  if (neg_mean.size() < s.cols || inv_stddev.size() < s.cols) return;
  for (std::size_t r = 0; r < s.rows; ++r) {
    float* row = s.data.data() + r * s.cols;
    for (std::size_t j = 0; j < s.cols; ++j) row[j] = (row[j] + neg_mean[j]) * inv_stddev[j];
  }
}

}  // namespace pravik::onnx
