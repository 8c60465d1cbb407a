// The soft-max pieces of tensor-softmax.h: the lane loops of each instruction set, chosen once at
// first use, and the scalar folds around them that fix the order every path adds in.
#include "softmax_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tensor-softmax.h"

namespace tensor_internal {

namespace {

// Floats as one value: each operation is one instruction of the target's vectors, lane by lane
// exactly as the scalar code computes it, so every path gives the same bits. The sums keep eight
// running lanes: one AVX value where the processor has AVX2, else two SSE2 values (the x86-64
// baseline) side by side. AVX values are only used inside functions built for AVX2 and never passed
// by value, whose convention differs with the instruction set.
using Lanes4 = float __attribute__((vector_size(16)));
using IntLanes4 = int32_t __attribute__((vector_size(16)));
using Lanes8 = float __attribute__((vector_size(32)));
using IntLanes8 = int32_t __attribute__((vector_size(32)));
using Lanes16 = float __attribute__((vector_size(64)));
using IntLanes16 = int32_t __attribute__((vector_size(64)));
constexpr int32_t kLanes = 8;

// e^x for x <= 0 (a masked score gives exactly 0): 2^k e^r with |r| <= ln2 / 2 and a degree-6
// polynomial, a relative error of about 2e-7; no branch or call. The clamp keeps x when it is above
// the floor and the floor otherwise (a NaN too), as std::max(-87.9f, x) does.
template <typename V, typename I>
[[gnu::always_inline]] inline void exp_nonpositive_lanes(const V& x, V& out) {
  const V floor = V{} - 87.9f;
  const V xc = floor < x ? x : floor;
  const V k = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const V r = (xc - k * 0.693145751953125f) - k * 1.428606765330187045e-06f;
  V p = V{} + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  if constexpr (std::is_same_v<V, float>) {
    out = p * std::bit_cast<float>((static_cast<int32_t>(k) + 127) << 23);
  } else {
    const I bits = (__builtin_convertvector(k, I) + 127) << 23;
    V scale;
    std::memcpy(&scale, &bits, sizeof scale);
    out = p * scale;
  }
}

inline float exp_nonpositive(float x) {
  float y;
  exp_nonpositive_lanes<float, int32_t>(x, y);
  return y;
}

// The eight running lanes over whole groups of eight: the largest score times scale (a NaN never
// wins, as in std::max(best, v)), or the sum of exp(x * scale - top).
__attribute__((target("avx2"))) void max_lanes_avx2(const float* x, int32_t groups, float scale, float* out) {
  Lanes8 m = Lanes8{} - std::numeric_limits<float>::infinity(), v;
  for (int32_t g = 0; g < groups; ++g) {
    std::memcpy(&v, x + g * kLanes, sizeof v);
    v *= scale;
    m = m < v ? v : m;
  }
  std::memcpy(out, &m, sizeof m);
}

__attribute__((target("avx2"))) void exp_sum_lanes_avx2(const float* x, int32_t groups, float scale,
                                                        float top, float* out) {
  Lanes8 s{}, v, e;
  for (int32_t g = 0; g < groups; ++g) {
    std::memcpy(&v, x + g * kLanes, sizeof v);
    v = v * scale - top;
    exp_nonpositive_lanes<Lanes8, IntLanes8>(v, e);
    s += e;
  }
  std::memcpy(out, &s, sizeof s);
}

// With AVX-512, two groups a vector: the maximum does not depend on the order it is taken in (but
// for the sign of a zero, which no use of it can tell), and each sum still adds group g before
// group g + 1 into the same eight lanes, so the bits are those of the eight-lane loops. The
// polynomial's products and sums stay apart, as in the other forms: an FMA would round once where
// they round twice. (GCC only: the attribute that keeps them apart is GCC's.)
#if defined(__GNUC__) && !defined(__clang__)
#define PRAVIK_LANES16 1
[[gnu::always_inline]] inline __attribute__((target("avx512f"))) Lanes8 low_half(const Lanes16& v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}
[[gnu::always_inline]] inline __attribute__((target("avx512f"))) Lanes8 high_half(const Lanes16& v) {
  return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Two running maxima of sixteen lanes, so the loop is not held to the latency of one.
__attribute__((target("avx512f"))) void max_lanes_avx512(const float* x, int32_t groups, float scale,
                                                         float* out) {
  Lanes16 m0 = Lanes16{} - std::numeric_limits<float>::infinity(), m1 = m0, v, w;
  int32_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    std::memcpy(&v, x + g * kLanes, sizeof v);
    std::memcpy(&w, x + (g + 2) * kLanes, sizeof w);
    v *= scale;
    w *= scale;
    m0 = m0 < v ? v : m0;
    m1 = m1 < w ? w : m1;
  }
  m0 = m0 < m1 ? m1 : m0;
  Lanes8 lo = low_half(m0), hi = high_half(m0);
  lo = lo < hi ? hi : lo;
  for (; g < groups; ++g) {
    std::memcpy(&hi, x + g * kLanes, sizeof hi);
    hi *= scale;
    lo = lo < hi ? hi : lo;
  }
  std::memcpy(out, &lo, sizeof lo);
}

__attribute__((target("avx512f"), optimize("fp-contract=off"))) void exp_sum_lanes_avx512(
    const float* x, int32_t groups, float scale, float top, float* out) {
  Lanes8 s{}, lo, e8;
  Lanes16 v, e;
  int32_t g = 0;
  for (; g + 2 <= groups; g += 2) {
    std::memcpy(&v, x + g * kLanes, sizeof v);
    v = v * scale - top;
    exp_nonpositive_lanes<Lanes16, IntLanes16>(v, e);
    s += low_half(e);
    s += high_half(e);
  }
  if (g < groups) {
    std::memcpy(&lo, x + g * kLanes, sizeof lo);
    lo = lo * scale - top;
    exp_nonpositive_lanes<Lanes8, IntLanes8>(lo, e8);
    s += e8;
  }
  std::memcpy(out, &s, sizeof s);
}
#endif

void max_lanes_baseline(const float* x, int32_t groups, float scale, float* out) {
  Lanes4 lo = Lanes4{} - std::numeric_limits<float>::infinity(), hi = lo, a, b;
  for (int32_t g = 0; g < groups; ++g) {
    std::memcpy(&a, x + g * kLanes, sizeof a);
    std::memcpy(&b, x + g * kLanes + 4, sizeof b);
    a *= scale;
    b *= scale;
    lo = lo < a ? a : lo;
    hi = hi < b ? b : hi;
  }
  std::memcpy(out, &lo, sizeof lo);
  std::memcpy(out + 4, &hi, sizeof hi);
}

void exp_sum_lanes_baseline(const float* x, int32_t groups, float scale, float top, float* out) {
  Lanes4 lo{}, hi{}, a, b, ea, eb;
  for (int32_t g = 0; g < groups; ++g) {
    std::memcpy(&a, x + g * kLanes, sizeof a);
    std::memcpy(&b, x + g * kLanes + 4, sizeof b);
    a = a * scale - top;
    b = b * scale - top;
    exp_nonpositive_lanes<Lanes4, IntLanes4>(a, ea);
    exp_nonpositive_lanes<Lanes4, IntLanes4>(b, eb);
    lo += ea;
    hi += eb;
  }
  std::memcpy(out, &lo, sizeof lo);
  std::memcpy(out + 4, &hi, sizeof hi);
}

// TENSOR_FORCE_BASELINE (non-empty, not starting with 0) picks the baseline, as it does for the row
// kernels, so the baseline suite runs this path; TENSOR_FORCE_AVX2 the AVX2 lanes, so that a machine
// with AVX-512 times a decode as an AVX2 machine runs it (between the AVX2 row kernels a few 512-bit
// loops run slowly each step while the core changes its power state).
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool cpu_avx2() {
  return __builtin_cpu_supports("avx2");
}

bool cpu_avx512() {
#if defined(PRAVIK_LANES16)
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

constexpr SoftmaxLanes kBaseline = {"baseline", max_lanes_baseline, exp_sum_lanes_baseline};
constexpr SoftmaxLanes kAvx2 = {"avx2", max_lanes_avx2, exp_sum_lanes_avx2};
#if defined(PRAVIK_LANES16)
constexpr SoftmaxLanes kAvx512 = {"avx512", max_lanes_avx512, exp_sum_lanes_avx512};
#endif

const SoftmaxLanes& chosen() {
  static const SoftmaxLanes& lanes = []() -> const SoftmaxLanes& {
    if (env_set("TENSOR_FORCE_BASELINE") || !cpu_avx2()) return kBaseline;
#if defined(PRAVIK_LANES16)
    if (cpu_avx512() && !env_set("TENSOR_FORCE_AVX2")) return kAvx512;
#endif
    return kAvx2;
  }();
  return lanes;
}

}  // namespace

const SoftmaxLanes* softmax_lane_paths(int& n_out) {
  static const SoftmaxLanes all[] = {
    kBaseline,
    kAvx2,
#if defined(PRAVIK_LANES16)
    kAvx512,
#endif
  };
  n_out = !cpu_avx2() ? 1 : (cpu_avx512() ? 3 : 2);
  return all;
}

float softmax_exp_nonpositive(float x) {
  return exp_nonpositive(x);
}

}  // namespace tensor_internal

namespace tensor {

using tensor_internal::chosen;
using tensor_internal::exp_nonpositive;
using tensor_internal::kLanes;

float softmax_max(const float* x, int32_t n, float scale) {
  float lane[kLanes];
  const int32_t groups = n / kLanes;
  chosen().max(x, groups, scale, lane);
  float top = -std::numeric_limits<float>::infinity();
  for (float v : lane) top = std::max(top, v);
  for (int32_t i = groups * kLanes; i < n; ++i) top = std::max(top, x[i] * scale);
  return top;
}

// Float precision is all a log-probability needs, and a decode step runs this over the whole
// vocabulary, so it is vectorised rather than summed in double with a call to exp per entry. A
// masked score and a NaN add 0 through the clamp in exp_nonpositive; an infinite score takes the
// plain loop that leaves it out.
double softmax_exp_sum(const float* x, int32_t n, float scale, float top, double& max_out) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (top == kInf) {
    float m = -kInf;
    for (int32_t i = 0; i < n; ++i) {
      const float v = x[i] * scale;
      if (std::isfinite(v)) m = std::max(m, v);
    }
    max_out = m;
    if (m == -kInf) return -std::numeric_limits<double>::infinity();
    float s = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
      const float v = x[i] * scale;
      if (std::isfinite(v)) s += exp_nonpositive(v - m);
    }
    return s;
  }
  max_out = top;
  if (top == -kInf) return -std::numeric_limits<double>::infinity();
  float lane[kLanes];
  const int32_t groups = n / kLanes, i0 = groups * kLanes;
  chosen().exp_sum(x, groups, scale, top, lane);
  float s = 0.0f;
  for (float v : lane) s += v;
  for (int32_t i = i0; i < n; ++i) s += exp_nonpositive(x[i] * scale - top);
  return s;
}

// Four at a time, as SSE2 compares.
int32_t first_equal(const float* x, int32_t n, float v) {
  const __m128 want = _mm_set1_ps(v);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int lo = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(x + i), want));
    const int hi = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(x + i + 4), want));
    if ((lo | hi) != 0) return i + __builtin_ctz(static_cast<unsigned>(lo | (hi << 4)));
  }
  for (; i < n; ++i)
    if (x[i] == v) return i;
  return n;
}

}  // namespace tensor
