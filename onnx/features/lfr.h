// Low-frame-rate stacking and normalisation of filter-bank frames (SenseVoice): m frames are
// concatenated every n frames, then shifted and scaled per value.
#pragma once

#include <span>

#include "onnx/features/mel.h"

namespace pravik::onnx {

// m frames stacked every n (n >= 1); no padding at either end.
Matrix apply_lfr(const Matrix& features, std::size_t m, std::size_t n);
// x = (x + neg_mean[j]) * inv_stddev[j]; both lists hold at least cols values.
void apply_cmvn(Matrix& stacked, std::span<const float> neg_mean, std::span<const float> inv_stddev);

}  // namespace pravik::onnx
