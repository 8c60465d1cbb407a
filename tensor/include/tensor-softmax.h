/* The pieces of a soft-max over one long row of scores that a decoder's host-side token choice
 * needs every step (a log-probability over a whole vocabulary): the largest scaled score, the sum of
 * the exponentials below it, and the first place of a value. Vectorised for the CPU at hand (eight
 * running lanes: two SSE2 values at the x86-64 baseline, one AVX2 value, or with AVX-512 two groups a
 * vector), and every path gives the same bits: each lane computes what the scalar form does, and the
 * lanes are folded in one fixed order. TENSOR_FORCE_BASELINE and TENSOR_FORCE_AVX2 pick the paths as
 * they pick the engine's row kernels.
 */
#ifndef PRAVIK_TENSOR_SOFTMAX_H
#define PRAVIK_TENSOR_SOFTMAX_H

#include <cstdint>

namespace tensor {

// The largest of x[i] * scale over n scores, a NaN never winning (as std::max(best, v) keeps best);
// -inf for n = 0 or a row of masked (-inf) or NaN scores.
float softmax_max(const float* x, int32_t n, float scale);

// The sum of exp(x[i] * scale - top) over the finite scores, top the largest of them
// (softmax_max(x, n, scale), which the caller may already have), and that largest in max_out. A
// masked score (-inf) and a NaN add exactly 0. A row with an infinite largest score (only a broken
// model gives one) is summed over its finite scores alone, max_out their largest. A row without a
// finite score gives -inf, max_out -inf. Each exponential is within some 2e-7 of e^x.
double softmax_exp_sum(const float* x, int32_t n, float scale, float top, double& max_out);

// The first index i < n with x[i] == v (v never a NaN), or n.
int32_t first_equal(const float* x, int32_t n, float v);

}  // namespace tensor

#endif
