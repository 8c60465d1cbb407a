// Shared helpers of the tensor engine tests: host tensors in logical order, random data, and a
// harness that builds a graph, allocates it through the scheduler, uploads inputs and computes.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace tensor_test {

// A dense host tensor, ne[0] fastest.
struct Host {
  int64_t ne[4] = {1, 1, 1, 1};
  std::vector<float> v;
  Host() = default;
  Host(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) : ne{a, b, c, d}, v((size_t)(a * b * c * d)) {}
  float& at(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return v[(size_t)(((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0)];
  }
  float at(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
    return v[(size_t)(((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0)];
  }
  int64_t n() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
  template <typename F>
  void each(F f) {
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < ne[0]; ++i0) f(i0, i1, i2, i3);
  }
};

inline Host random_host(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1, unsigned seed = 1,
                        float lo = -1.0f, float hi = 1.0f) {
  Host h(a, b, c, d);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (float& x : h.v) x = dist(rng);
  return h;
}

// Host permutation with ggml_permute's meaning: axis i of src becomes axis p[i] of the result.
inline Host permute(const Host& src, int p0, int p1, int p2, int p3) {
  const int p[4] = {p0, p1, p2, p3};
  Host out;
  for (int i = 0; i < 4; ++i) out.ne[p[i]] = src.ne[i];
  out.v.resize((size_t)src.n());
  Host s = src;
  s.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    int64_t o[4];
    const int64_t in[4] = {i0, i1, i2, i3};
    for (int i = 0; i < 4; ++i) o[p[i]] = in[i];
    out.at(o[0], o[1], o[2], o[3]) = s.at(i0, i1, i2, i3);
  });
  return out;
}

struct Upload {
  ggml_tensor* t;
  std::vector<uint8_t> bytes;
};

class Harness {
 public:
  explicit Harness(int threads = 1, size_t graph_nodes = 4096) {
    backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_init_params p{64 * ggml_tensor_overhead() * 64 + ggml_graph_overhead_custom(graph_nodes, false),
                       nullptr, true};
    ctx = ggml_init(p);
    sched = ggml_backend_sched_new(&backend, nullptr, 1, graph_nodes, false, true);
    graph_size = graph_nodes;
  }
  ~Harness() {
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    ggml_backend_free(backend);
  }

  // A graph input of the given type holding the host values (converted).
  ggml_tensor* input(const Host& h, enum ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, h.ne[0], h.ne[1], h.ne[2], h.ne[3]);
    ggml_set_input(t);
    Upload u{t, std::vector<uint8_t>(ggml_nbytes(t))};
    if (type == GGML_TYPE_F32) {
      std::memcpy(u.bytes.data(), h.v.data(), u.bytes.size());
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(h.v.data(), (ggml_fp16_t*)u.bytes.data(), h.n());
    } else if (type == GGML_TYPE_BF16) {
      ggml_fp32_to_bf16_row(h.v.data(), (ggml_bf16_t*)u.bytes.data(), h.n());
    } else if (type == GGML_TYPE_Q8_0) {
      ggml_quantize_chunk(type, h.v.data(), u.bytes.data(), 0, h.n() / h.ne[0], h.ne[0], nullptr);
    } else {
      ADD_FAILURE() << "input type not handled";
    }
    uploads.push_back(std::move(u));
    return t;
  }

  ggml_tensor* input_raw(enum ggml_type type, const int64_t ne[4], const void* data) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, 4, ne);
    ggml_set_input(t);
    Upload u{t, std::vector<uint8_t>(ggml_nbytes(t))};
    std::memcpy(u.bytes.data(), data, u.bytes.size());
    uploads.push_back(std::move(u));
    return t;
  }

  ggml_tensor* input_i32(const std::vector<int32_t>& v, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    const int64_t ne[4] = {ne0, ne1, ne2, 1};
    return input_raw(GGML_TYPE_I32, ne, v.data());
  }

  ggml_tensor* input_i64(const std::vector<int64_t>& v, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    const int64_t ne[4] = {ne0, ne1, ne2, 1};
    return input_raw(GGML_TYPE_I64, ne, v.data());
  }

  // Writes every input's host values into its allocated tensor.
  void upload_inputs() {
    for (Upload& u : uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
  }

  // Computes out and returns its values in logical order as floats.
  Host run(ggml_tensor* out) {
    Host h;
    EXPECT_NE(out, nullptr) << ggml_get_last_error();
    if (!out) return h;
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, graph_size, false);
    ggml_build_forward_expand(gf, out);
    for (ggml_tensor* e : extra) ggml_build_forward_expand(gf, e);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, gf)) << ggml_get_last_error();
    upload_inputs();
    status = ggml_backend_sched_graph_compute(sched, gf);
    EXPECT_EQ(status, GGML_STATUS_SUCCESS) << ggml_get_last_error();
    h = read(out);
    return h;
  }

  static Host read(const ggml_tensor* t) {
    Host h(t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    h.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
      const uint8_t* p = raw.data() + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
      float v = 0;
      switch (t->type) {
        case GGML_TYPE_F32:
          std::memcpy(&v, p, 4);
          break;
        case GGML_TYPE_F16: {
          ggml_fp16_t x;
          std::memcpy(&x, p, 2);
          v = ggml_fp16_to_fp32(x);
          break;
        }
        case GGML_TYPE_BF16: {
          ggml_bf16_t x;
          std::memcpy(&x, p, 2);
          v = ggml_bf16_to_fp32(x);
          break;
        }
        case GGML_TYPE_I32: {
          int32_t x;
          std::memcpy(&x, p, 4);
          v = (float)x;
          break;
        }
        default:
          break;
      }
      h.at(i0, i1, i2, i3) = v;
    });
    return h;
  }

  ggml_backend_t backend = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* ctx = nullptr;
  std::vector<Upload> uploads;
  std::vector<ggml_tensor*> extra;
  size_t graph_size;
  enum ggml_status status = GGML_STATUS_FAILED;
};

inline void expect_near(const Host& got, const Host& want, float tol, const char* what) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(got.ne[i], want.ne[i]) << what << " extent " << i;
  float worst = 0.0f;
  int64_t worst_i = -1;
  for (int64_t i = 0; i < want.n(); ++i) {
    const float g = got.v[(size_t)i], w = want.v[(size_t)i];
    if (std::isinf(w) && g == w) continue;
    const float err = std::fabs(g - w) / std::max(1.0f, std::fabs(w));
    if (!(err <= worst)) {
      worst = std::isnan(err) ? INFINITY : err;
      worst_i = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": worst error at flat index " << worst_i << " got "
                        << (worst_i >= 0 ? got.v[(size_t)worst_i] : 0) << " want "
                        << (worst_i >= 0 ? want.v[(size_t)worst_i] : 0);
}

// The block of 8-bit activations the engine's products of up to eight columns take for a weight type
// on this CPU: 32 values for Q8_0, Q4_0, Q4_1, Q5_0 and Q5_1, 256 for Q4_K, Q5_K and Q6_K where the
// CPU has AVX2 (with FMA and F16C) and TENSOR_FORCE_BASELINE does not pick the baseline kernels; 0
// where the products keep F32 activations (every other type, and the baseline).
inline int64_t step_activation_block(enum ggml_type type) {
  const char* v = std::getenv("TENSOR_FORCE_BASELINE");
  if (v != nullptr && v[0] != '\0' && v[0] != '0') return 0;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0;
  switch (type) {
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
      return 32;
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
      return 256;
    default:
      return 0;
  }
}

// The same for products of more rows than a decoder step's: blocks of 32 for every block type but
// Q6_K where the CPU multiplies bytes into 32-bit sums (AVX512-VNNI, or AVX-VNNI with AVX2 forced or
// without AVX-512), else F32 activations (0).
inline int64_t rows_activation_block(enum ggml_type type) {
  if (type == GGML_TYPE_Q6_K || step_activation_block(type) == 0) return 0;
  const char* v = std::getenv("TENSOR_FORCE_AVX2");
  const bool avx512 = !(v != nullptr && v[0] != '\0' && v[0] != '0') && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq");
  return (avx512 ? __builtin_cpu_supports("avx512vnni") : __builtin_cpu_supports("avxvnni")) ? 32 : 0;
}

// The values the integer kernels multiply for activations x in blocks of `block` (0: x itself): each
// block scaled by its largest magnitude over 127 and rounded to whole steps, as the engine quantizes
// them (in F32, the step's inverse first, halves to even). A product over them in F64 is the integer
// kernels' own up to the F32 rounding of their block sums.
inline Host quantized_rows(const Host& x, int64_t block) {
  if (block == 0) return x;
  Host q = x;
  const int64_t K = x.ne[0];
  for (int64_t r = 0; r < x.n() / K; ++r) {
    for (int64_t b = 0; b + block <= K; b += block) {
      float* v = q.v.data() + r * K + b;
      float m = 0.0f;
      for (int64_t i = 0; i < block; ++i) m = std::max(m, std::fabs(v[i]));
      const float d = m / 127.0f, inv = m > 0.0f ? 127.0f / m : 0.0f;
      for (int64_t i = 0; i < block; ++i) v[i] = (float)((double)d * std::nearbyint(v[i] * inv));
    }
  }
  return q;
}

// The tolerance of each result of a (K x M) by x (K x N) product of dequantized weights a against
// the exact product: with 8-bit activations in blocks of `block` values (block > 0), each value is
// off by at most half its block's step (the block's largest magnitude / 127 / 2), so the result by at
// most that times the magnitudes of the weights it meets; on top of that, F32 sums round by a few
// ulps of the sum of the terms' magnitudes (64 of them allowed). Rows first: result (m, n) at
// m + n * M.
inline std::vector<double> product_tolerance(const Host& a, const Host& x, int64_t block, int64_t K) {
  const int64_t M = a.ne[1], N = x.ne[1];
  std::vector<double> tol((size_t)(M * N));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t m = 0; m < M; ++m) {
      double step = 0, mag = 0;
      for (int64_t b = 0; block > 0 && b < K; b += block) {
        double amax = 0, wsum = 0;
        for (int64_t k = b; k < std::min(K, b + block); ++k) {
          amax = std::max(amax, (double)std::fabs(x.at(k, n)));
          wsum += std::fabs(a.at(k, m));
        }
        step += amax / 127.0 / 2.0 * wsum;
      }
      for (int64_t k = 0; k < K; ++k) mag += std::fabs((double)a.at(k, m) * x.at(k, n));
      tol[(size_t)(n * M + m)] = 1.001 * step + 64.0 * FLT_EPSILON * std::max(1.0, mag + step);
    }
  return tol;
}

inline void expect_within(const Host& got, const Host& want, const std::vector<double>& tol,
                          const std::string& what) {
  ASSERT_EQ(got.n(), want.n()) << what;
  ASSERT_EQ((size_t)want.n(), tol.size()) << what;
  for (int64_t i = 0; i < want.n(); ++i)
    ASSERT_NEAR(got.v[(size_t)i], want.v[(size_t)i], tol[(size_t)i]) << what << " at flat index " << i;
}

// Every element identical, bit for bit.
inline void expect_same_bits(const Host& got, const Host& want, const std::string& what) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(got.ne[i], want.ne[i]) << what << " extent " << i;
  ASSERT_EQ(std::memcmp(got.v.data(), want.v.data(), want.v.size() * sizeof(float)), 0) << what;
}

// A second reader of `t`, expanded right after it: the graph orders nodes as they are expanded, so
// `t` is no longer followed directly by its one reader, must be stored, and its chain runs node by
// node.
inline void expand_between(Harness& h, ggml_cgraph* gf, ggml_tensor* t) {
  ggml_build_forward_expand(gf, ggml_scale(h.ctx, t, 1.0f));
}

// Direct convolution in double precision (depthwise: one kernel plane a channel), rounded to F32
// in the result; `exact`, when given, gets the unrounded sums in the result's order.
inline Host conv_double(const Host& k, const Host& x, int s0, int s1, int p0, int p1, int d0, int d1,
                        bool depthwise, std::vector<double>* exact = nullptr) {
  const int64_t KW = k.ne[0], KH = k.ne[1], W = x.ne[0], H = x.ne[1], C = x.ne[2], N = x.ne[3];
  const int64_t OW = (W + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1,
                OH = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
  const int64_t OC = depthwise ? C : k.ne[3];
  Host y(OW, OH, OC, N);
  if (exact) exact->assign((size_t)y.n(), 0.0);
  y.each([&](int64_t ow, int64_t oh, int64_t oc, int64_t n) {
    double s = 0;
    for (int64_t ic = 0; ic < (depthwise ? 1 : C); ++ic)
      for (int64_t kh = 0; kh < KH; ++kh)
        for (int64_t kw = 0; kw < KW; ++kw) {
          const int64_t iw = ow * s0 + kw * d0 - p0, ih = oh * s1 + kh * d1 - p1;
          if (iw < 0 || iw >= W || ih < 0 || ih >= H) continue;
          s += (double)k.at(kw, kh, depthwise ? 0 : ic, oc) * x.at(iw, ih, depthwise ? oc : ic, n);
        }
    y.at(ow, oh, oc, n) = (float)s;
    if (exact) (*exact)[(size_t)(((n * OC + oc) * OH + oh) * OW + ow)] = s;
  });
  return y;
}

// The process's anonymous resident memory in bytes: memory mapped outside the heap (as a product's
// scratch is) counts here too.
inline size_t resident_anonymous() {
  std::ifstream in("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (in >> key) {
    if (key == "RssAnon:" && in >> kb) return kb * 1024;
  }
  return 0;
}

}  // namespace tensor_test
