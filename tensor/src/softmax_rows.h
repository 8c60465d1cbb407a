// The lane loops behind tensor-softmax.h for each instruction set, for the tests that compare them
// bit for bit: each takes `groups` whole groups of eight scores and writes eight running lanes.
#pragma once

#include <cstdint>

namespace tensor_internal {

using SoftmaxMaxLanes = void (*)(const float* x, int32_t groups, float scale, float* out);
using SoftmaxExpSumLanes = void (*)(const float* x, int32_t groups, float scale, float top, float* out);

struct SoftmaxLanes {
  const char* name;
  SoftmaxMaxLanes max;
  SoftmaxExpSumLanes exp_sum;
};

// The paths this CPU runs (baseline first), whatever the environment picks; n_out is their count.
const SoftmaxLanes* softmax_lane_paths(int& n_out);

// e^x for x <= 0 as every lane computes it, 0 for a masked score or a NaN.
float softmax_exp_nonpositive(float x);

}  // namespace tensor_internal
