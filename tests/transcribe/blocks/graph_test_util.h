// Helpers of the graph-builder tests: weights made from a seed by the same integer formula as
// tools/frontend/make_block_golden.py, golden-file reading, and computing a graph on the CPU.
// Until the tensor engine computes, the graph tests skip themselves.
#pragma once

#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/ci_skip.h"

namespace transcribe::blocks::testing {

inline std::string golden_path(const std::string& name) {
  return std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/blocks/graph/" + name + ".bin";
}

struct Golden {
  int64_t ne[4] = {1, 1, 1, 1};
  std::vector<float> values;
};

inline Golden read_golden(const std::string& name) {
  Golden g;
  std::ifstream in(golden_path(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  int32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), 4);
  in.read(reinterpret_cast<char*>(g.ne), sizeof g.ne);
  g.values.resize(static_cast<size_t>(g.ne[0] * g.ne[1] * g.ne[2] * g.ne[3]));
  in.read(reinterpret_cast<char*>(g.values.data()), static_cast<std::streamsize>(g.values.size() * 4));
  return g;
}

// Value i of a tensor made from `seed`: an integer pattern in [-1, 1] times scale, as a float.
inline float seeded(int64_t i, int seed, double scale) {
  // Quadratic in the index, so that frames of a seeded activation are not affine copies of each
  // other (which layer norm would make identical).
  const int64_t h = i * 7919 + static_cast<int64_t>(seed) * 104729;
  const int64_t k = (h * h * 31 + h * 17 + 13) % 2001 - 1000;
  return static_cast<float>(static_cast<float>(static_cast<double>(k) / 1000.0 * scale));
}

class GraphContext {
 public:
  explicit GraphContext(size_t bytes = 64u << 20) {
    ggml_init_params p{bytes, nullptr, false};
    ctx_ = ggml_init(p);
  }
  ~GraphContext() { ggml_free(ctx_); }
  GraphContext(const GraphContext&) = delete;
  GraphContext& operator=(const GraphContext&) = delete;
  ggml_context* get() const { return ctx_; }

  ggml_tensor* seeded_tensor(int seed, std::vector<int64_t> ne, double scale) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    if (t == nullptr) return nullptr;
    float* d = ggml_get_data_f32(t);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = seeded(i, seed, scale);
    return t;
  }
  ggml_tensor* values(std::vector<int64_t> ne, const std::vector<float>& v) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    if (t != nullptr) std::memcpy(ggml_get_data(t), v.data(), v.size() * sizeof(float));
    return t;
  }
  ggml_tensor* zeros(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    if (t != nullptr) std::memset(ggml_get_data(t), 0, ggml_nbytes(t));
    return t;
  }

  // Computes `out` (and whatever else the graph holds) with `threads` threads.
  bool compute(ggml_tensor* out, int threads = 2, ggml_cgraph* graph = nullptr) {
    if (graph == nullptr) graph = ggml_new_graph(ctx_);
    ggml_build_forward_expand(graph, out);
    return ggml_graph_compute_with_ctx(ctx_, graph, threads) == GGML_STATUS_SUCCESS;
  }

 private:
  ggml_context* ctx_ = nullptr;
};

inline std::vector<float> read_f32(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  std::memcpy(v.data(), ggml_get_data(t), v.size() * sizeof(float));
  return v;
}

// True when the engine builds and computes a small graph; graph tests skip otherwise.
inline bool engine_computes() {
  GraphContext g(1u << 20);
  if (g.get() == nullptr) return false;
  ggml_tensor* a = g.values({2}, {1.0f, 2.0f});
  ggml_tensor* b = g.values({2}, {3.0f, 4.0f});
  ggml_tensor* c = a && b ? ggml_add(g.get(), a, b) : nullptr;
  return c != nullptr && g.compute(c, 1) && ggml_get_f32_1d(c, 1) == 6.0f;
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool ready = engine_computes();
    if (!ready) PRAVIK_SKIP_UNLESS_CI("the tensor engine does not compute graphs yet");
  }
};

inline void expect_matches(const ggml_tensor* out, const Golden& want, double tol = 2e-4) {
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(out->ne[i], want.ne[i]) << "extent " << i;
  const std::vector<float> got = read_f32(out);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.values[i], tol * (1.0 + std::fabs(want.values[i]))) << "element " << i;
}

}  // namespace transcribe::blocks::testing
