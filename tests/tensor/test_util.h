// Shared helpers of the tensor engine tests: host tensors in logical order, random data, and a
// harness that builds a graph, allocates it through the scheduler, uploads inputs and computes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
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
    for (Upload& u : uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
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

}  // namespace tensor_test
