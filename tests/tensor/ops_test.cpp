// Every element-wise, normalisation, shape, gather and convolution operation against a plain
// reference loop, on small shapes with broadcasting and non-contiguous (permuted or viewed) inputs,
// at one thread and at several; the host soft-max pieces of a decoder's token choice against sums
// in double.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tensor-softmax.h"
#include "test_util.h"

using namespace tensor_test;

namespace {

class Ops : public ::testing::TestWithParam<int> {};

float gelu_tanh_ref(float x) {
  return 0.5f * x * (1.0f + std::tanh(std::sqrt(2.0f / (float)M_PI) * (x + 0.044715f * x * x * x)));
}

struct UnaryCase {
  const char* name;
  std::function<ggml_tensor*(ggml_context*, ggml_tensor*)> op;
  std::function<float(float)> ref;
  float lo, hi;
};

TEST_P(Ops, UnaryOperationsMatchReferenceOnPermutedInput) {
  const std::vector<UnaryCase> cases = {
      {"sqr", ggml_sqr, [](float x) { return x * x; }, -2, 2},
      {"sqrt", ggml_sqrt, [](float x) { return std::sqrt(x); }, 0, 4},
      {"exp", ggml_exp, [](float x) { return std::exp(x); }, -3, 3},
      {"log", ggml_log, [](float x) { return std::log(x); }, 0.1f, 4},
      {"tanh", ggml_tanh, [](float x) { return std::tanh(x); }, -3, 3},
      {"sigmoid", ggml_sigmoid, [](float x) { return 1.0f / (1.0f + std::exp(-x)); }, -6, 6},
      {"relu", ggml_relu, [](float x) { return std::max(x, 0.0f); }, -2, 2},
      {"silu", ggml_silu, [](float x) { return x / (1.0f + std::exp(-x)); }, -6, 6},
      {"gelu", ggml_gelu, gelu_tanh_ref, -4, 4},
      {"gelu_erf", ggml_gelu_erf, [](float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); },
       -4, 4},
      {"neg", ggml_neg, [](float x) { return -x; }, -2, 2},
      {"abs", ggml_abs, [](float x) { return std::fabs(x); }, -2, 2},
      {"scale", [](ggml_context* c, ggml_tensor* a) { return ggml_scale(c, a, 0.25f); },
       [](float x) { return 0.25f * x; }, -2, 2},
      {"scale_bias", [](ggml_context* c, ggml_tensor* a) { return ggml_scale_bias(c, a, 1.0f, 1.0f); },
       [](float x) { return x + 1.0f; }, -2, 2},
      {"clamp", [](ggml_context* c, ggml_tensor* a) { return ggml_clamp(c, a, -0.5f, 0.5f); },
       [](float x) { return std::min(0.5f, std::max(-0.5f, x)); }, -2, 2},
      {"sin", ggml_sin, [](float x) { return std::sin(x); }, -3, 3},
      {"cos", ggml_cos, [](float x) { return std::cos(x); }, -3, 3},
      {"elu", ggml_elu, [](float x) { return x > 0 ? x : std::expm1(x); }, -3, 3},
      {"gelu_quick", ggml_gelu_quick, [](float x) { return x / (1.0f + std::exp(-1.702f * x)); }, -4, 4},
      {"hardswish", ggml_hardswish, [](float x) { return x * std::min(1.0f, std::max(0.0f, (x + 3) / 6)); },
       -5, 5},
      {"hardsigmoid", ggml_hardsigmoid, [](float x) { return std::min(1.0f, std::max(0.0f, (x + 3) / 6)); },
       -5, 5},
      {"step", ggml_step, [](float x) { return x > 0 ? 1.0f : 0.0f; }, -2, 2},
      {"sgn", ggml_sgn, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }, -2, 2},
      {"leaky_relu", [](ggml_context* c, ggml_tensor* a) { return ggml_leaky_relu(c, a, 0.1f, false); },
       [](float x) { return x > 0 ? x : 0.1f * x; }, -2, 2},
      {"dup", ggml_dup, [](float x) { return x; }, -2, 2},
      {"cont", ggml_cont, [](float x) { return x; }, -2, 2},
  };
  for (const UnaryCase& uc : cases) {
    Harness h(GetParam());
    const Host x = random_host(7, 5, 3, 2, 11, uc.lo, uc.hi);
    ggml_tensor* in = h.input(x);
    // Permuted, non-contiguous view as the operand.
    ggml_tensor* p = ggml_permute(h.ctx, in, 1, 0, 2, 3);
    const Host got = h.run(uc.op(h.ctx, p));
    Host want = permute(x, 1, 0, 2, 3);
    for (float& v : want.v) v = uc.ref(v);
    expect_near(got, want, 2e-5f, uc.name);
  }
}

// The activations run on a polynomial exp and erfc (in vector registers where the CPU has them):
// their error against the exact function in double precision stays at a few float roundings, in the
// tails too, where 1 + erf(x) or 1 + exp(-x) would cancel or overflow. Rows long enough that the vector
// loops and their scalar tails both run.
TEST_P(Ops, ApproximatedActivationsStayWithinRoundingOfTheExactFunction) {
  struct Case {
    const char* name;
    std::function<ggml_tensor*(ggml_context*, ggml_tensor*)> op;
    std::function<double(double)> exact;
  };
  const std::vector<Case> cases = {
      {"gelu_erf", ggml_gelu_erf, [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }},
      {"gelu", ggml_gelu,
       [](double x) {
         // 0.5 x (1 + tanh(u)) in a form that does not cancel in double either.
         return x / (1.0 + std::exp(-2.0 * std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
       }},
      {"gelu_quick", ggml_gelu_quick, [](double x) { return x / (1.0 + std::exp(-1.702 * x)); }},
      {"silu", ggml_silu, [](double x) { return x / (1.0 + std::exp(-x)); }},
      {"sigmoid", ggml_sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
  };
  Host x(1237, 3);
  for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = -12.0f + 24.0f * (float)i / (float)(x.v.size() - 1);
  x.v[0] = 0.0f;
  x.v[1] = -30.0f;
  x.v[2] = 30.0f;
  for (const Case& c : cases) {
    Harness h(GetParam());
    const Host got = h.run(c.op(h.ctx, h.input(x)));
    double worst = 0.0;
    float worst_x = 0.0f;
    for (size_t i = 0; i < x.v.size(); ++i) {
      const double want = c.exact((double)x.v[i]);
      // Relative to the value, and to the input's own rounding, which the tails magnify about x^2 times.
      const double xd = (double)x.v[i];
      const double err = std::fabs((double)got.v[i] - want) / std::fabs(want) / (1.0 + 0.1 * xd * xd);
      if (std::fabs(want) > 1e-30 && err > worst) {
        worst = err;
        worst_x = x.v[i];
      }
      ASSERT_TRUE(std::isfinite(got.v[i])) << c.name << " at " << x.v[i];
    }
    EXPECT_LT(worst, 2e-6) << c.name << " worst at x = " << worst_x;
  }
}

TEST_P(Ops, UnaryOnF16KeepsTheType) {
  Harness h(GetParam());
  const Host x = random_host(16, 3, 1, 1, 3);
  ggml_tensor* out = ggml_relu(h.ctx, h.input(x, GGML_TYPE_F16));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->type, GGML_TYPE_F16);
  Host want = x;
  for (float& v : want.v) v = std::max(0.0f, ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)));
  expect_near(h.run(out), want, 1e-3f, "relu f16");
}

struct BinaryCase {
  const char* name;
  std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)> op;
  std::function<float(float, float)> ref;
};

TEST_P(Ops, BinaryOperationsBroadcastAndAcceptViews) {
  const std::vector<BinaryCase> cases = {
      {"add", ggml_add, [](float a, float b) { return a + b; }},
      {"sub", ggml_sub, [](float a, float b) { return a - b; }},
      {"mul", ggml_mul, [](float a, float b) { return a * b; }},
      {"div", ggml_div, [](float a, float b) { return a / b; }},
  };
  // Shapes of b that broadcast over a of [6, 4, 3, 2].
  const int64_t shapes[][4] = {{6, 4, 3, 2}, {6, 1, 1, 1}, {1, 4, 1, 1},
                               {6, 4, 1, 2}, {3, 1, 3, 1}, {1, 1, 1, 1}};
  for (const BinaryCase& bc : cases) {
    for (const auto& s : shapes) {
      Harness h(GetParam());
      const Host a = random_host(4, 6, 3, 2, 5);  // permuted below to [6, 4, 3, 2]
      const Host b = random_host(s[0], s[1], s[2], s[3], 7, 0.5f, 2.0f);
      ggml_tensor* ta = ggml_permute(h.ctx, h.input(a), 1, 0, 2, 3);
      const Host got = h.run(bc.op(h.ctx, ta, h.input(b)));
      Host want = permute(a, 1, 0, 2, 3);
      want.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        want.at(i0, i1, i2, i3) =
            bc.ref(want.at(i0, i1, i2, i3), b.at(i0 % s[0], i1 % s[1], i2 % s[2], i3 % s[3]));
      });
      expect_near(got, want, 1e-6f, bc.name);
    }
  }
}

TEST_P(Ops, InPlaceAddWritesIntoItsOperand) {
  Harness h(GetParam());
  const Host a = random_host(8, 3), b = random_host(8, 1, 1, 1, 2);
  ggml_tensor* ta = h.input(a);
  ggml_tensor* r = ggml_add_inplace(h.ctx, ta, h.input(b));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->view_src, ta);
  Host want = a;
  want.each([&](int64_t i0, int64_t i1, int64_t, int64_t) { want.at(i0, i1) += b.at(i0); });
  expect_near(h.run(r), want, 1e-6f, "add_inplace");
}

TEST_P(Ops, NormalisationsMatchReference) {
  const float eps = 1e-5f;
  Harness h(GetParam());
  const Host x = random_host(33, 4, 2, 1, 9, -3, 5);
  ggml_tensor* in = h.input(x);
  ggml_tensor* n = ggml_norm(h.ctx, in, eps);
  ggml_tensor* r = ggml_rms_norm(h.ctx, in, eps);
  ggml_tensor* g = ggml_group_norm(h.ctx, ggml_reshape_4d(h.ctx, in, 11, 3, 8, 1), 3, eps);
  h.extra = {n, r};
  const Host gn = h.run(g);
  const Host hn = Harness::read(n), hr = Harness::read(r);
  Host wn = x, wr = x;
  for (int64_t row = 0; row < 8; ++row) {
    double mean = 0, sq = 0;
    for (int64_t i = 0; i < 33; ++i) mean += x.v[(size_t)(row * 33 + i)];
    mean /= 33;
    double var = 0;
    for (int64_t i = 0; i < 33; ++i) {
      const double v = x.v[(size_t)(row * 33 + i)];
      var += (v - mean) * (v - mean);
      sq += v * v;
    }
    var /= 33;
    for (int64_t i = 0; i < 33; ++i) {
      const double v = x.v[(size_t)(row * 33 + i)];
      wn.v[(size_t)(row * 33 + i)] = (float)((v - mean) / std::sqrt(var + eps));
      wr.v[(size_t)(row * 33 + i)] = (float)(v / std::sqrt(sq / 33 + eps));
    }
  }
  expect_near(hn, wn, 1e-5f, "norm");
  expect_near(hr, wr, 1e-5f, "rms_norm");
  // Group norm: 8 channels of 33 values in 3 groups of 3, 3 and 2 channels.
  Host wg(11, 3, 8, 1);
  const int64_t groups[3][2] = {{0, 3}, {3, 6}, {6, 8}};
  for (const auto& gr : groups) {
    double mean = 0;
    const int64_t count = (gr[1] - gr[0]) * 33;
    for (int64_t c = gr[0]; c < gr[1]; ++c)
      for (int64_t i = 0; i < 33; ++i) mean += x.v[(size_t)(c * 33 + i)];
    mean /= count;
    double var = 0;
    for (int64_t c = gr[0]; c < gr[1]; ++c)
      for (int64_t i = 0; i < 33; ++i) var += std::pow(x.v[(size_t)(c * 33 + i)] - mean, 2);
    var /= count;
    for (int64_t c = gr[0]; c < gr[1]; ++c)
      for (int64_t i = 0; i < 33; ++i)
        wg.v[(size_t)(c * 33 + i)] = (float)((x.v[(size_t)(c * 33 + i)] - mean) / std::sqrt(var + eps));
  }
  expect_near(gn, wg, 1e-5f, "group_norm");
}

TEST_P(Ops, ReductionsMatchReference) {
  Harness h(GetParam());
  const Host x = random_host(9, 4, 3, 1, 4);
  ggml_tensor* in = h.input(x);
  ggml_tensor* mean = ggml_mean(h.ctx, in);
  ggml_tensor* sum_rows = ggml_sum_rows(h.ctx, in);
  ggml_tensor* sum = ggml_sum(h.ctx, in);
  ggml_tensor* am = ggml_argmax(h.ctx, ggml_reshape_2d(h.ctx, in, 9, 12));
  h.extra = {mean, sum_rows, sum};
  const Host arg = h.run(am);
  Host wm(1, 4, 3), ws(1, 4, 3), wa(12);
  double total = 0;
  for (int64_t r = 0; r < 12; ++r) {
    double s = 0;
    int64_t best = 0;
    for (int64_t i = 0; i < 9; ++i) {
      s += x.v[(size_t)(r * 9 + i)];
      if (x.v[(size_t)(r * 9 + i)] > x.v[(size_t)(r * 9 + best)]) best = i;
    }
    wm.v[(size_t)r] = (float)(s / 9);
    ws.v[(size_t)r] = (float)s;
    wa.v[(size_t)r] = (float)best;
    total += s;
  }
  expect_near(Harness::read(mean), wm, 1e-6f, "mean");
  expect_near(Harness::read(sum_rows), ws, 1e-6f, "sum_rows");
  EXPECT_NEAR(Harness::read(sum).v[0], total, 1e-4);
  expect_near(arg, wa, 0.0f, "argmax");
}

// The index a front-to-back scan keeps: the first of equal largest values, never a NaN (one at index 0
// keeps index 0), at any length and wherever the largest value lies (a head's rows are long).
TEST_P(Ops, ArgmaxIsTheFirstLargestValueAndSkipsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> row;
  };
  std::vector<Case> cases = {
      {"one value", {3.0f}},
      {"ties keep the first", {1.0f, 5.0f, 2.0f, 5.0f, 5.0f}},
      {"signed zeros tie", {-1.0f, -0.0f, 0.0f, -2.0f}},
      {"NaN at the front", {nan, 7.0f, 9.0f, 1.0f, 2.0f}},
      {"NaN later never wins", {1.0f, nan, 0.5f, nan, 3.0f, nan, 2.0f}},
      {"all minus infinity", {-inf, -inf, -inf, -inf, -inf, -inf}},
      {"largest in the tail", {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f}},
  };
  Host head = random_host(151936, 1, 1, 1, 7);
  head.v[120001] = 2.0f;
  head.v[150000] = 2.0f;
  cases.push_back({"a head's row", head.v});
  for (const Case& c : cases) {
    Harness h(GetParam());
    Host x((int64_t)c.row.size());
    x.v = c.row;
    const Host got = h.run(ggml_argmax(h.ctx, h.input(x)));
    int64_t best = 0;
    for (size_t i = 1; i < c.row.size(); ++i)
      if (c.row[i] > c.row[(size_t)best]) best = (int64_t)i;
    EXPECT_EQ(got.v[0], (float)best) << c.what;
  }
}

TEST_P(Ops, SoftMaxExtWithMaskScaleAndAlibi) {
  for (enum ggml_type mt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (float max_bias : {0.0f, 8.0f}) {
      Harness h(GetParam());
      const Host x = random_host(10, 3, 4, 2, 21, -4, 4);
      Host m = random_host(10, 5, 1, 2, 22, -2, 0);  // more rows than needed, broadcast over heads
      m.at(3, 1, 0, 1) = -INFINITY;
      const float scale = 0.7f;
      const Host got = h.run(ggml_soft_max_ext(h.ctx, h.input(x), h.input(m, mt), scale, max_bias));
      Host want = x;
      const int64_t n_head = 4;
      const float n_head_log2 = std::exp2(std::floor(std::log2((float)n_head)));
      for (int64_t i3 = 0; i3 < 2; ++i3)
        for (int64_t i2 = 0; i2 < 4; ++i2) {
          float slope = 1.0f;
          if (max_bias > 0) {
            const float m0 = std::pow(2.0f, -max_bias / n_head_log2);
            slope = std::pow(m0, (float)(i2 + 1));
          }
          for (int64_t i1 = 0; i1 < 3; ++i1) {
            std::vector<double> v(10);
            double mx = -INFINITY, s = 0;
            for (int64_t i = 0; i < 10; ++i) {
              float mv = m.at(i, i1, 0, i3);
              if (mt == GGML_TYPE_F16) mv = ggml_fp16_to_fp32(ggml_fp32_to_fp16(mv));
              v[(size_t)i] = x.at(i, i1, i2, i3) * scale + slope * mv;
              mx = std::max(mx, v[(size_t)i]);
            }
            for (double& e : v) s += (e = std::exp(e - mx));
            for (int64_t i = 0; i < 10; ++i) want.at(i, i1, i2, i3) = (float)(v[(size_t)i] / s);
          }
        }
      expect_near(got, want, 2e-5f, "soft_max_ext");
    }
  }
}

TEST_P(Ops, SoftMaxOfAFullyMaskedRowIsZero) {
  Harness h(GetParam());
  Host x = random_host(6, 2);
  Host m(6, 2);
  for (int64_t i = 0; i < 6; ++i) m.at(i, 1) = -INFINITY;
  const Host got = h.run(ggml_soft_max_ext(h.ctx, h.input(x), h.input(m), 1.0f, 0.0f));
  for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(got.at(i, 1), 0.0f);
}

TEST_P(Ops, RopeNormalAndNeox) {
  for (int mode : {0, GGML_ROPE_TYPE_NEOX}) {
    Harness h(GetParam());
    const int64_t D = 8, H = 2, T = 5;
    const int n_dims = 6;  // partial rotation: the last two values pass through
    const Host x = random_host(D, H, T, 1, 31);
    const std::vector<int32_t> pos = {0, 3, 7, 100, 2};
    const float base = 5000.0f;
    const Host got = h.run(ggml_rope_ext(h.ctx, h.input(x), h.input_i32(pos, T), nullptr, n_dims, mode, 0,
                                         base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f));
    Host want = x;
    for (int64_t t = 0; t < T; ++t)
      for (int64_t hh = 0; hh < H; ++hh)
        for (int i = 0; i < n_dims / 2; ++i) {
          const double theta = pos[(size_t)t] * std::pow((double)base, -2.0 * i / n_dims);
          const int64_t j0 = mode ? i : 2 * i, j1 = mode ? i + n_dims / 2 : 2 * i + 1;
          const double a = x.at(j0, hh, t), b = x.at(j1, hh, t);
          want.at(j0, hh, t) = (float)(a * std::cos(theta) - b * std::sin(theta));
          want.at(j1, hh, t) = (float)(a * std::sin(theta) + b * std::cos(theta));
        }
    expect_near(got, want, 1e-4f, mode ? "rope neox" : "rope normal");
  }
}

TEST_P(Ops, GetRowsAndSetRows) {
  Harness h(GetParam());
  const Host table = random_host(6, 10, 1, 1, 41);
  const std::vector<int32_t> idx = {9, 0, 3, 3};
  ggml_tensor* rows = ggml_get_rows(h.ctx, h.input(table, GGML_TYPE_F16), h.input_i32(idx, 4));
  // set_rows writes rows of src into a cache at I64 indices.
  ggml_tensor* cache = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F16, 6, 8);
  ggml_set_input(cache);
  std::vector<ggml_fp16_t> zeros(48, ggml_fp32_to_fp16(0.0f));
  h.uploads.push_back({cache, std::vector<uint8_t>((uint8_t*)zeros.data(), (uint8_t*)zeros.data() + 96)});
  const Host src = random_host(6, 2, 1, 1, 42);
  ggml_tensor* set = ggml_set_rows(h.ctx, cache, h.input(src), h.input_i64({5, 1}, 2));
  h.extra = {rows};
  const Host got_cache = h.run(set);
  Host want_rows(6, 4);
  for (int64_t r = 0; r < 4; ++r)
    for (int64_t i = 0; i < 6; ++i)
      want_rows.at(i, r) = ggml_fp16_to_fp32(ggml_fp32_to_fp16(table.at(i, idx[(size_t)r])));
  expect_near(Harness::read(rows), want_rows, 0.0f, "get_rows f16");
  Host want_cache(6, 8);
  for (int64_t i = 0; i < 6; ++i) {
    want_cache.at(i, 5) = ggml_fp16_to_fp32(ggml_fp32_to_fp16(src.at(i, 0)));
    want_cache.at(i, 1) = ggml_fp16_to_fp32(ggml_fp32_to_fp16(src.at(i, 1)));
  }
  expect_near(got_cache, want_cache, 0.0f, "set_rows");
}

TEST_P(Ops, BatchedSetRowsBroadcastsIndicesOverSequences) {
  Harness h(GetParam());
  // Cache [D, n_ctx, n], one row per sequence at its own position.
  const int64_t D = 4, n_ctx = 6, n = 3;
  ggml_tensor* cache = h.input(Host(D, n_ctx, n));
  const Host src = random_host(D, 1, n, 1, 5);
  const Host got = h.run(ggml_set_rows(h.ctx, cache, h.input(src), h.input_i64({2, 0, 5}, 1, n)));
  Host want(D, n_ctx, n);
  const int64_t at[3] = {2, 0, 5};
  for (int64_t s = 0; s < n; ++s)
    for (int64_t i = 0; i < D; ++i) want.at(i, at[s], s) = src.at(i, 0, s);
  expect_near(got, want, 0.0f, "batched set_rows");
}

TEST_P(Ops, GetRowsRefusesAnOutOfRangeIndexAtComputeTime) {
  Harness h(GetParam());
  ggml_tensor* rows = ggml_get_rows(h.ctx, h.input(random_host(4, 3)), h.input_i32({1, 3}, 2));
  ASSERT_NE(rows, nullptr);
  ggml_cgraph* gf = ggml_new_graph(h.ctx);
  ggml_build_forward_expand(gf, rows);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf));
  for (Upload& u : h.uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_FAILED);
  EXPECT_NE(std::string(ggml_get_last_error()).find("out of range"), std::string::npos);
}

// Concatenation along every dimension, of dense operands (copied a run at a time) and of a
// transposed view (copied element by element): each value lands where its index says.
TEST_P(Ops, ConcatEveryDimension) {
  for (int dim = 0; dim < 4; ++dim) {
    for (bool transposed : {false, true}) {
      SCOPED_TRACE(std::to_string(dim) + (transposed ? " transposed" : " dense"));
      Harness h(GetParam());
      int64_t na[4] = {3, 4, 2, 2}, nb[4] = {3, 4, 2, 2};
      nb[dim] = dim == 0 ? 5 : 1;
      const Host a = random_host(na[0], na[1], na[2], na[3], 61);
      const Host b = random_host(nb[0], nb[1], nb[2], nb[3], 62);
      ggml_tensor* ta = h.input(a);
      if (transposed) {
        // The same values, laid out [ne1, ne0] and read back through a transposed view.
        Host t(na[1], na[0], na[2], na[3]);
        t.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
          t.at(i0, i1, i2, i3) = a.at(i1, i0, i2, i3);
        });
        ta = ggml_transpose(h.ctx, h.input(t));
      }
      const Host got = h.run(ggml_concat(h.ctx, ta, h.input(b), dim));
      int64_t nw[4] = {na[0], na[1], na[2], na[3]};
      nw[dim] += nb[dim];
      Host want(nw[0], nw[1], nw[2], nw[3]);
      want.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        int64_t idx[4] = {i0, i1, i2, i3};
        if (idx[dim] < na[dim]) {
          want.at(i0, i1, i2, i3) = a.at(i0, i1, i2, i3);
        } else {
          idx[dim] -= na[dim];
          want.at(i0, i1, i2, i3) = b.at(idx[0], idx[1], idx[2], idx[3]);
        }
      });
      expect_near(got, want, 0.0f, "concat");
    }
  }
}

TEST_P(Ops, ShapeOperations) {
  Harness h(GetParam());
  const Host a = random_host(3, 4, 2, 1, 51), b = random_host(3, 2, 2, 1, 52);
  ggml_tensor* ta = h.input(a);
  ggml_tensor* cat = ggml_concat(h.ctx, ta, h.input(b), 1);
  ggml_tensor* pad = ggml_pad(h.ctx, ta, 2, 1, 0, 0);
  ggml_tensor* padx = ggml_pad_ext(h.ctx, ta, 1, 0, 0, 2, 1, 1, 0, 0);
  ggml_tensor* rep = ggml_repeat(h.ctx, h.input(random_host(3, 1, 1, 1, 53)), ta);
  ggml_tensor* fill = ggml_fill(h.ctx, ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 4, 2), 2.5f);
  ggml_tensor* view =
      ggml_cont(h.ctx, ggml_view_2d(h.ctx, ta, 2, 3, ta->nb[1], 1 * sizeof(float) + ta->nb[1]));
  ggml_tensor* tr = ggml_cont(h.ctx, ggml_transpose(h.ctx, ta));
  ggml_tensor* cont2 = ggml_cont_2d(h.ctx, ggml_permute(h.ctx, ta, 0, 2, 1, 3), 6, 4);
  h.extra = {cat, pad, padx, rep, fill, view, tr};
  const Host got_c2 = h.run(cont2);

  Host wc(3, 6, 2);
  wc.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
    wc.at(i0, i1, i2) = i1 < 4 ? a.at(i0, i1, i2) : b.at(i0, i1 - 4, i2);
  });
  expect_near(Harness::read(cat), wc, 0.0f, "concat");
  Host wp(5, 5, 2);
  wp.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
    wp.at(i0, i1, i2) = i0 < 3 && i1 < 4 ? a.at(i0, i1, i2) : 0.0f;
  });
  expect_near(Harness::read(pad), wp, 0.0f, "pad");
  Host wx(4, 6, 4);
  wx.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
    const int64_t s0 = i0 - 1, s1 = i1, s2 = i2 - 1;
    wx.at(i0, i1, i2) = s0 >= 0 && s1 < 4 && s2 >= 0 && s2 < 2 ? a.at(s0, s1, s2) : 0.0f;
  });
  expect_near(Harness::read(padx), wx, 0.0f, "pad_ext");
  const Host r = Harness::read(rep);
  const Host rep_src = random_host(3, 1, 1, 1, 53);
  for (int64_t i = 0; i < a.n(); ++i) EXPECT_EQ(r.v[(size_t)i], rep_src.v[(size_t)(i % 3)]);
  for (float v : Harness::read(fill).v) EXPECT_EQ(v, 2.5f);
  Host wv(2, 3);
  wv.each([&](int64_t i0, int64_t i1, int64_t, int64_t) { wv.at(i0, i1) = a.at(i0 + 1, i1 + 1); });
  expect_near(Harness::read(view), wv, 0.0f, "view_2d");
  expect_near(Harness::read(tr), permute(a, 1, 0, 2, 3), 0.0f, "transpose");
  Host w2 = permute(a, 0, 2, 1, 3);
  w2.ne[0] = 6;
  w2.ne[1] = 4;
  w2.ne[2] = 1;
  expect_near(got_c2, w2, 0.0f, "cont_2d of a permutation");
}

TEST_P(Ops, CopiesAndCastsConvertTypesAndLayouts) {
  Harness h(GetParam());
  const Host a = random_host(8, 3, 2, 1, 61);
  ggml_tensor* ta = h.input(a);
  ggml_tensor* f16 = ggml_cast(h.ctx, ggml_permute(h.ctx, ta, 2, 0, 1, 3), GGML_TYPE_F16);
  ggml_tensor* bf = ggml_cast(h.ctx, ta, GGML_TYPE_BF16);
  // cpy into a 1-D view of a bigger destination (a cache write).
  ggml_tensor* dst = h.input(Host(100));
  ggml_tensor* cp =
      ggml_cpy(h.ctx, ggml_permute(h.ctx, ta, 1, 0, 2, 3), ggml_view_1d(h.ctx, dst, 48, 10 * sizeof(float)));
  ggml_tensor* q = ggml_cast(h.ctx, ggml_reshape_2d(h.ctx, ta, 16, 3), GGML_TYPE_F32);
  ggml_tensor* from_int = ggml_cast(h.ctx, h.input_i32({1, -2, 3, 40}, 4), GGML_TYPE_F32);
  ggml_tensor* to_int = ggml_cast(h.ctx, from_int, GGML_TYPE_I32);
  h.extra = {f16, bf, q, to_int};
  h.run(cp);
  const Host fi = Harness::read(from_int), ti = Harness::read(to_int);
  EXPECT_EQ(fi.v, (std::vector<float>{1, -2, 3, 40}));
  EXPECT_EQ(ti.v, (std::vector<float>{1, -2, 3, 40}));
  Host wf = permute(a, 2, 0, 1, 3);
  for (float& v : wf.v) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  expect_near(Harness::read(f16), wf, 0.0f, "cast f16 of a permutation");
  expect_near(Harness::read(bf), a, 1e-2f, "cast bf16");
  const Host full = Harness::read(dst);
  const Host perm = permute(a, 1, 0, 2, 3);
  for (int64_t i = 0; i < 48; ++i) EXPECT_EQ(full.v[(size_t)(10 + i)], perm.v[(size_t)i]) << i;
  EXPECT_EQ(full.v[9], 0.0f);
  EXPECT_EQ(full.v[58], 0.0f);
}

// Transposed views copied in tiles: edges that are not a multiple of the tile, several planes, and a
// destination whose rows are padded (a view of a wider tensor).
TEST_P(Ops, TransposedCopiesKeepEveryElement) {
  Harness h(GetParam());
  const Host a = random_host(70, 45, 3, 1, 83);
  ggml_tensor* ta = h.input(a);
  ggml_tensor* t = ggml_permute(h.ctx, ta, 1, 0, 2, 3);  // [45, 70, 3], its second axis contiguous
  ggml_tensor* cont = ggml_cont(h.ctx, t);
  ggml_tensor* wide = h.input(Host(50, 70, 3));
  ggml_tensor* view = ggml_view_3d(h.ctx, wide, 45, 70, 3, wide->nb[1], wide->nb[2], 0);
  ggml_tensor* cp = ggml_cpy(h.ctx, t, view);
  h.extra = {cp};
  const Host got = h.run(cont);
  const Host want = permute(a, 1, 0, 2, 3);
  expect_near(got, want, 0.0f, "cont of a transposed view");
  const Host w = Harness::read(wide);
  for (int64_t i2 = 0; i2 < 3; ++i2)
    for (int64_t i1 = 0; i1 < 70; ++i1) {
      for (int64_t i0 = 0; i0 < 45; ++i0) ASSERT_EQ(w.at(i0, i1, i2), want.at(i0, i1, i2)) << i0 << "," << i1;
      for (int64_t i0 = 45; i0 < 50; ++i0) ASSERT_EQ(w.at(i0, i1, i2), 0.0f) << "padding " << i0;
    }
}

TEST_P(Ops, GluVariants) {
  Harness h(GetParam());
  const Host a = random_host(8, 3, 1, 1, 71, -3, 3);
  ggml_tensor* ta = h.input(a);
  ggml_tensor* sw = ggml_swiglu(h.ctx, ta);
  ggml_tensor* half0 = ggml_cont(h.ctx, ggml_view_2d(h.ctx, ta, 4, 3, ta->nb[1], 0));
  ggml_tensor* half1 = ggml_cont(h.ctx, ggml_view_2d(h.ctx, ta, 4, 3, ta->nb[1], 4 * sizeof(float)));
  ggml_tensor* split = ggml_geglu_split(h.ctx, half0, half1);
  h.extra = {sw};
  const Host gs = h.run(split);
  Host ws(4, 3), wg(4, 3);
  ws.each([&](int64_t i, int64_t r, int64_t, int64_t) {
    const float x = a.at(i, r), g = a.at(i + 4, r);
    ws.at(i, r) = x / (1.0f + std::exp(-x)) * g;
    wg.at(i, r) = gelu_tanh_ref(x) * g;
  });
  expect_near(Harness::read(sw), ws, 1e-5f, "swiglu");
  expect_near(gs, wg, 1e-5f, "geglu_split");
}

TEST_P(Ops, Convolutions) {
  Harness h(GetParam());
  const Host k = random_host(3, 3, 2, 4, 81), x = random_host(9, 7, 2, 2, 82);
  const Host kd = random_host(3, 2, 1, 2, 83);
  ggml_tensor* c2 = ggml_conv_2d(h.ctx, h.input(k, GGML_TYPE_F16), h.input(x), 2, 2, 1, 1, 1, 1);
  ggml_tensor* dw = ggml_conv_2d_dw_direct(h.ctx, h.input(kd), h.input(x), 1, 2, 1, 0, 2, 1);
  h.extra = {c2};
  const Host gdw = h.run(dw);
  Host k16 = k;
  for (float& v : k16.v) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  expect_near(Harness::read(c2), conv_double(k16, x, 2, 2, 1, 1, 1, 1, false), 1e-5f, "conv_2d");
  expect_near(gdw, conv_double(kd, x, 1, 2, 1, 0, 2, 1, true), 1e-5f, "conv_2d_dw_direct");
}

TEST_P(Ops, ConvolutionsOfEveryRoute) {
  // A 1x1 kernel over a dense batch runs as one product over the planes as they lie, and over a view
  // whose rows are not dense (each one value short) gathers columns; a kernel of few taps sums
  // gathered rows, at the edges of its padding, strides and dilations; the rest gathers columns.
  struct Case {
    const char* what;
    int64_t kw, kh, ic, oc;
    int s0, s1, p0, p1, d0, d1;
    bool cropped;
  };
  const Case cases[] = {
      {"dense 1x1", 1, 1, 24, 20, 1, 1, 0, 0, 1, 1, false},
      {"strided 1x1", 1, 1, 24, 20, 1, 1, 0, 0, 1, 1, true},
      {"one channel 3x3, stride 2", 3, 3, 1, 20, 2, 2, 1, 1, 1, 1, false},
      {"few taps, dilated, padded", 3, 2, 2, 5, 1, 2, 2, 0, 2, 1, true},
      {"many taps", 3, 3, 3, 4, 2, 1, 1, 1, 1, 2, false},
  };
  // Twice, the second time in reverse: a convolution's working rooms are reused uncleared, so each
  // case then finds them holding a larger case's values.
  std::vector<Case> order(std::begin(cases), std::end(cases));
  order.insert(order.end(), std::rbegin(cases), std::rend(cases));
  uint32_t seed = 84;
  for (const Case& c : order) {
    SCOPED_TRACE(c.what);
    Harness h(GetParam());
    const Host k = random_host(c.kw, c.kh, c.ic, c.oc, seed++), x = random_host(37, 29, c.ic, 2, seed++);
    ggml_tensor* in = h.input(x);
    Host ref = x;
    if (c.cropped) {
      in = ggml_view_4d(h.ctx, in, 36, 29, c.ic, 2, in->nb[1], in->nb[2], in->nb[3], 0);
      ref = Host(36, 29, c.ic, 2);
      ref.each([&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        ref.at(i0, i1, i2, i3) = x.at(i0, i1, i2, i3);
      });
    }
    const Host got = h.run(ggml_conv_2d(h.ctx, h.input(k), in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1));
    expect_near(got, conv_double(k, ref, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, false), 1e-4f, c.what);
  }
}

TEST_P(Ops, Im2colOneAndTwoDimensional) {
  Harness h(GetParam());
  // 1-D: kernel [K=3, IC=2, OC=1], input [L=10, IC=2, N=2], stride 2, padding 1, dilation 1.
  const Host x1 = random_host(10, 2, 2, 1, 91);
  ggml_tensor* k1 = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F16, 3, 2, 1);
  ggml_tensor* cols1 = ggml_im2col(h.ctx, k1, h.input(x1), 2, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
  // 2-D with F16 output.
  const Host x2 = random_host(5, 4, 2, 1, 92);
  ggml_tensor* k2 = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 2, 3, 2, 1);
  ggml_tensor* cols2 = ggml_im2col(h.ctx, k2, h.input(x2), 1, 1, 0, 1, 1, 1, true, GGML_TYPE_F16);
  ASSERT_NE(cols2, nullptr);
  EXPECT_EQ(cols2->type, GGML_TYPE_F16);
  h.extra = {cols1};
  const Host g2 = h.run(cols2);
  const int64_t OW1 = (10 + 2 - 2 - 1) / 2 + 1;
  Host w1(6, OW1, 2);
  w1.each([&](int64_t e, int64_t ow, int64_t n, int64_t) {
    const int64_t ic = e / 3, kw = e % 3, iw = ow * 2 + kw - 1;
    w1.at(e, ow, n) = iw >= 0 && iw < 10 ? x1.at(iw, ic, n) : 0.0f;
  });
  expect_near(Harness::read(cols1), w1, 0.0f, "im2col 1-D");
  const int64_t OW2 = 4, OH2 = 4;
  Host w2(12, OW2, OH2);
  w2.each([&](int64_t e, int64_t ow, int64_t oh, int64_t) {
    const int64_t ic = e / 6, kh = (e / 2) % 3, kw = e % 2;
    const int64_t iw = ow + kw, ih = oh + kh - 1;
    const float v = iw < 5 && ih >= 0 && ih < 4 ? x2.at(iw, ih, ic) : 0.0f;
    w2.at(e, ow, oh) = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  });
  expect_near(g2, w2, 0.0f, "im2col 2-D f16");
}

TEST_P(Ops, Im2colOneDimensionalOverManyOutputsInEveryForm) {
  // Long enough for several blocks of outputs and a short last one; padding on both ends, strides,
  // dilation, and F16 as well as F32 columns.
  struct Case {
    int64_t length, channels, width;
    int s, p, d;
    ggml_type out;
  };
  const Case cases[] = {{100, 3, 3, 1, 1, 1, GGML_TYPE_F32},
                        {100, 3, 3, 2, 2, 2, GGML_TYPE_F16},
                        {67, 5, 5, 3, 0, 1, GGML_TYPE_F16},
                        {33, 2, 1, 1, 0, 1, GGML_TYPE_F32},
                        {70, 4, 3, 2, 4, 3, GGML_TYPE_F32}};
  for (const Case& c : cases) {
    Harness h(GetParam());
    const Host x = random_host(c.length, c.channels, 2, 1, 93);
    ggml_tensor* k = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F16, c.width, c.channels, 1);
    ggml_tensor* cols = ggml_im2col(h.ctx, k, h.input(x), c.s, 0, c.p, 0, c.d, 0, false, c.out);
    const Host got = h.run(cols);
    const int64_t OW = (c.length + 2 * c.p - c.d * (c.width - 1) - 1) / c.s + 1;
    Host want(c.channels * c.width, OW, 2);
    want.each([&](int64_t e, int64_t ow, int64_t n, int64_t) {
      const int64_t ic = e / c.width, kw = e % c.width, iw = ow * c.s + kw * c.d - c.p;
      const float v = iw >= 0 && iw < c.length ? x.at(iw, ic, n) : 0.0f;
      want.at(e, ow, n) = c.out == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)) : v;
    });
    expect_near(got, want, 0.0f, ("im2col 1-D, length " + std::to_string(c.length)).c_str());
  }
}

TEST_P(Ops, MaskingL2NormAndOneDimensionalConvolution) {
  Harness h(GetParam());
  const Host x = random_host(5, 4, 1, 1, 101, -2, 2);
  ggml_tensor* in = h.input(x);
  ggml_tensor* dm = ggml_diag_mask_inf(h.ctx, in, 1);
  ggml_tensor* l2 = ggml_l2_norm(h.ctx, in, 1e-6f);
  // conv_1d: kernel [K=3, IC=4, OC=2] over [L=5, IC=4, N=1], stride 1, padding 1, dilation 2.
  const Host k = random_host(3, 4, 2, 1, 102);
  ggml_tensor* c1 = ggml_conv_1d(h.ctx, h.input(k), in, 1, 1, 2);
  h.extra = {dm, l2};
  const Host gc = h.run(c1);
  Host wd = x, wl = x;
  for (int64_t r = 0; r < 4; ++r) {
    double sq = 0;
    for (int64_t i = 0; i < 5; ++i) {
      if (i > 1 + r) wd.at(i, r) = -INFINITY;
      sq += (double)x.at(i, r) * x.at(i, r);
    }
    for (int64_t i = 0; i < 5; ++i) wl.at(i, r) = (float)(x.at(i, r) / std::sqrt(sq));
  }
  expect_near(Harness::read(dm), wd, 0.0f, "diag_mask_inf");
  expect_near(Harness::read(l2), wl, 1e-6f, "l2_norm");
  const int64_t OL = (5 + 2 - 2 * 2 - 1) / 1 + 1;
  Host wc(OL, 2);
  wc.each([&](int64_t o, int64_t oc, int64_t, int64_t) {
    double s = 0;
    for (int64_t ic = 0; ic < 4; ++ic)
      for (int64_t kk = 0; kk < 3; ++kk) {
        const int64_t i = o + kk * 2 - 1;
        if (i >= 0 && i < 5) s += (double)k.at(kk, ic, oc) * x.at(i, ic);
      }
    wc.at(o, oc) = (float)s;
  });
  expect_near(gc, wc, 1e-5f, "conv_1d");
}

TEST_P(Ops, RopeWithFrequencyFactorsAndYarn) {
  Harness h(GetParam());
  const int64_t D = 8, T = 3;
  const Host x = random_host(D, 1, T, 1, 111);
  const Host ff(4);
  Host factors = ff;
  factors.v = {1.0f, 2.0f, 4.0f, 8.0f};
  const std::vector<int32_t> pos = {1, 5, 9};
  // ext_factor 0 with freq_scale 0.5 and attn_factor 2: angles halve, values double.
  const Host got = h.run(ggml_rope_ext(h.ctx, h.input(x), h.input_i32(pos, T), h.input(factors), 8, 0, 4096,
                                       1e4f, 0.5f, 0.0f, 2.0f, 32.0f, 1.0f));
  Host want = x;
  for (int64_t t = 0; t < T; ++t)
    for (int i = 0; i < 4; ++i) {
      const double theta = 0.5 * pos[(size_t)t] * std::pow(1e4, -2.0 * i / 8) / factors.v[(size_t)i];
      const double a = x.at(2 * i, 0, t), b = x.at(2 * i + 1, 0, t);
      want.at(2 * i, 0, t) = (float)(2 * (a * std::cos(theta) - b * std::sin(theta)));
      want.at(2 * i + 1, 0, t) = (float)(2 * (a * std::sin(theta) + b * std::cos(theta)));
    }
  expect_near(got, want, 1e-4f, "rope with factors");
}

TEST_P(Ops, GetRowsWithI64IndicesAndPerBatchTables) {
  Harness h(GetParam());
  // a [E=3, R=4, 2] with indices [n=2, 2]: each batch picks from its own table.
  const Host a = random_host(3, 4, 2, 1, 121);
  const Host got = h.run(ggml_get_rows(h.ctx, h.input(a), h.input_i64({3, 0, 1, 1}, 2, 2)));
  Host want(3, 2, 2);
  const int64_t idx[2][2] = {{3, 0}, {1, 1}};
  want.each([&](int64_t e, int64_t r, int64_t b, int64_t) { want.at(e, r, b) = a.at(e, idx[b][r], b); });
  expect_near(got, want, 0.0f, "get_rows i64");
}

INSTANTIATE_TEST_SUITE_P(Threads, Ops, ::testing::Values(1, 4));

// ---- the error convention ----

TEST(OpErrors, ShapeMismatchReturnsNullWithAMessageAndFailsTheGraph) {
  Harness h(1);
  ggml_tensor* a = h.input(Host(4, 3));
  ggml_tensor* b = h.input(Host(5, 3));
  ggml_clear_last_error();
  ggml_tensor* bad = ggml_mul_mat(h.ctx, a, b);
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(std::string(ggml_get_last_error()).find("ggml_mul_mat"), std::string::npos);
  // NULL propagates through later operations.
  EXPECT_EQ(ggml_add(h.ctx, bad, a), nullptr);
  EXPECT_EQ(ggml_add(h.ctx, a, b), nullptr);  // cannot broadcast [5,3] over [4,3]
  ggml_cgraph* gf = ggml_new_graph(h.ctx);
  ggml_build_forward_expand(gf, ggml_scale(h.ctx, bad, 2.0f));
  EXPECT_TRUE(ggml_graph_failed(gf));
  EXPECT_FALSE(ggml_backend_sched_alloc_graph(h.sched, gf));
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_FAILED);
  EXPECT_EQ(ggml_backend_graph_compute(h.backend, gf), GGML_STATUS_FAILED);
}

// The graph builders of the speech library lean on this: they chain operations without checking
// each result, so every operation the library uses must give null back for a null tensor in any
// place that needs one, and never touch it.
TEST(OpErrors, ANullInputGivesNullFromEveryOperation) {
  Harness h(1);
  ggml_context* c = h.ctx;
  ggml_tensor* a = h.input(Host(4, 3));
  ggml_tensor* ids = h.input_i32({0, 1}, 2);
  using Op = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*);
  struct Case {
    const char* name;
    Op op;
    int arity;  // how many of the tensors in a, b are required
  };
  const Case cases[] = {
      {"add", [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) { return ggml_add(x, p, q); },
       2},
      {"mul", [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) { return ggml_mul(x, p, q); },
       2},
      {"mul_mat",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) { return ggml_mul_mat(x, p, q); },
       2},
      {"concat",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) { return ggml_concat(x, p, q, 1); },
       2},
      {"cpy", [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) { return ggml_cpy(x, p, q); },
       2},
      {"get_rows",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor* i) { return ggml_get_rows(x, p, i); },
       1},
      {"conv_2d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) {
         return ggml_conv_2d(x, p, q, 1, 1, 0, 0, 1, 1);
       },
       2},
      {"conv_2d_dw_direct",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) {
         return ggml_conv_2d_dw_direct(x, p, q, 1, 1, 0, 0, 1, 1);
       },
       2},
      {"im2col",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) {
         return ggml_im2col(x, p, q, 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
       },
       2},
      {"soft_max_ext",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_soft_max_ext(x, p, nullptr, 1.0f, 0.0f);
       },
       1},
      {"rope_ext",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor* i) {
         return ggml_rope_ext(x, p, i, nullptr, 4, 0, 0, 1e4f, 1, 0, 1, 0, 0);
       },
       1},
      {"flash_attn_ext",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor* q, ggml_tensor*) {
         return ggml_flash_attn_ext(x, p, q, q, nullptr, 1.0f, 0.0f, 0.0f);
       },
       2},
      {"cont", [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_cont(x, p); },
       1},
      {"cast",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_cast(x, p, GGML_TYPE_F16);
       },
       1},
      {"permute",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_permute(x, p, 1, 0, 2, 3);
       },
       1},
      {"transpose",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_transpose(x, p); }, 1},
      {"reshape_1d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_reshape_1d(x, p, 12); },
       1},
      {"reshape_2d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_reshape_2d(x, p, 3, 4);
       },
       1},
      {"reshape_3d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_reshape_3d(x, p, 3, 4, 1);
       },
       1},
      {"reshape_4d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_reshape_4d(x, p, 3, 4, 1, 1);
       },
       1},
      {"view_2d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_view_2d(x, p, 2, 2, 16, 0);
       },
       1},
      {"repeat_4d",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_repeat_4d(x, p, 4, 3, 2, 1);
       },
       1},
      {"pad_ext",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) {
         return ggml_pad_ext(x, p, 1, 1, 0, 0, 0, 0, 0, 0);
       },
       1},
      {"scale",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_scale(x, p, 2.0f); }, 1},
      {"norm",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_norm(x, p, 1e-5f); }, 1},
      {"rms_norm",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_rms_norm(x, p, 1e-5f); },
       1},
      {"argmax",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_argmax(x, p); }, 1},
      {"mean", [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_mean(x, p); },
       1},
      {"soft_max",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_soft_max(x, p); }, 1},
      {"relu", [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_relu(x, p); },
       1},
      {"silu", [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_silu(x, p); },
       1},
      {"gelu_erf",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_gelu_erf(x, p); }, 1},
      {"sigmoid",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_sigmoid(x, p); }, 1},
      {"swiglu",
       [](ggml_context* x, ggml_tensor* p, ggml_tensor*, ggml_tensor*) { return ggml_swiglu(x, p); }, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.op(c, nullptr, a, ids), nullptr);
    if (k.arity == 2) {
      EXPECT_EQ(k.op(c, a, nullptr, ids), nullptr);
    }
  }
  // A row index tensor is required as well.
  EXPECT_EQ(ggml_get_rows(c, a, nullptr), nullptr);
  EXPECT_EQ(ggml_rope_ext(c, h.input(Host(4, 2, 2)), nullptr, nullptr, 4, 0, 0, 1e4f, 1, 0, 1, 0, 0),
            nullptr);
}

TEST(OpErrors, InvalidShapesAreRefused) {
  Harness h(1);
  ggml_tensor* a = h.input(Host(6, 4));
  EXPECT_EQ(ggml_reshape_2d(h.ctx, a, 5, 5), nullptr);
  EXPECT_EQ(ggml_reshape_2d(h.ctx, ggml_transpose(h.ctx, a), 4, 6), nullptr);  // not contiguous
  EXPECT_EQ(ggml_view_2d(h.ctx, a, 6, 5, a->nb[1], 0), nullptr);               // past the end
  EXPECT_EQ(ggml_permute(h.ctx, a, 0, 0, 1, 2), nullptr);
  EXPECT_EQ(ggml_concat(h.ctx, a, h.input(Host(5, 4)), 1), nullptr);
  EXPECT_EQ(ggml_get_rows(h.ctx, a, a), nullptr);
  EXPECT_EQ(ggml_new_tensor_1d(h.ctx, GGML_TYPE_Q8_0, 33), nullptr);  // not a whole block
  EXPECT_EQ(ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, -1, 2), nullptr);
  EXPECT_EQ(ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 1ll << 40, 1ll << 40, 1, 1), nullptr);
  EXPECT_EQ(ggml_soft_max_ext(h.ctx, a, h.input(Host(5, 4)), 1.0f, 0.0f), nullptr);
  EXPECT_EQ(ggml_flash_attn_ext(h.ctx, a, h.input(Host(5, 4)), a, nullptr, 1.0f, 0.0f, 0.0f), nullptr);
  EXPECT_EQ(ggml_conv_2d(h.ctx, h.input(Host(3, 3, 2, 1)), h.input(Host(5, 5, 3, 1)), 1, 1, 0, 0, 1, 1),
            nullptr);
  EXPECT_EQ(ggml_rope_ext(h.ctx, h.input(Host(8, 2, 3)), h.input_i32({0, 1}, 2), nullptr, 8, 0, 0, 1e4f, 1, 0,
                          1, 0, 0),
            nullptr);
}

TEST(OpErrors, AFullContextGivesNullNotACrash) {
  ggml_init_params p{2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
  EXPECT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
  EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), nullptr);
  EXPECT_NE(std::string(ggml_get_last_error()).find("not enough space"), std::string::npos);
  EXPECT_EQ(ggml_new_graph(ctx), nullptr);
  ggml_free(ctx);
}

TEST(OpErrors, AGraphThatRunsOutOfNodesIsFailed) {
  Harness h(1, 8);
  ggml_tensor* x = h.input(Host(4));
  for (int i = 0; i < 10; ++i) x = ggml_scale(h.ctx, x, 1.0f);
  ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, 4, false);
  ggml_build_forward_expand(gf, x);
  EXPECT_TRUE(ggml_graph_failed(gf));
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_FAILED);
}

}  // namespace

namespace {

// Shapes large enough that the work is split across threads. Work split by rows gives the same bits
// at every thread count; the matrix-product library may split its sums differently, so results that
// pass through a product are compared within rounding.
TEST(Threading, LargeOperationsGiveTheSameBitsAtEveryThreadCount) {
  auto build = [](Harness& h) {
    const Host x = random_host(384, 300, 1, 1, 1, -3, 3);
    const Host bias = random_host(384, 1, 1, 1, 2);
    ggml_tensor* in = h.input(x);
    ggml_tensor* t = ggml_norm(h.ctx, ggml_add(h.ctx, in, h.input(bias)), 1e-5f);
    t = ggml_gelu_erf(h.ctx, ggml_mul(h.ctx, t, h.input(bias)));
    ggml_tensor* scores = ggml_mul_mat(h.ctx, t, t);  // [300, 300]
    ggml_tensor* sm = ggml_soft_max_ext(h.ctx, scores, nullptr, 0.05f, 0.0f);
    ggml_tensor* q = ggml_reshape_3d(h.ctx, ggml_cont(h.ctx, t), 64, 6, 300);
    ggml_tensor* qp = ggml_cont(h.ctx, ggml_permute(h.ctx, q, 0, 2, 1, 3));  // [64, 300, 6]
    ggml_tensor* fa = ggml_flash_attn_ext(h.ctx, qp, ggml_cast(h.ctx, qp, GGML_TYPE_F16),
                                          ggml_cast(h.ctx, qp, GGML_TYPE_F16), nullptr, 0.125f, 0.0f, 0.0f);
    ggml_tensor* pos = h.input_i32(std::vector<int32_t>(300, 7), 300);
    ggml_tensor* rope =
        ggml_rope_ext(h.ctx, q, pos, nullptr, 64, GGML_ROPE_TYPE_NEOX, 0, 1e4f, 1, 0, 1, 0, 0);
    h.extra = {sm, fa, rope};
    return std::vector<ggml_tensor*>{sm, fa, rope};
  };
  Harness h1(1);
  std::vector<ggml_tensor*> o1 = build(h1);
  h1.run(o1[0]);
  for (int threads : {3, 8}) {
    Harness hn(threads);
    std::vector<ggml_tensor*> on = build(hn);
    hn.run(on[0]);
    for (size_t i = 0; i < o1.size(); ++i) {
      const Host a = Harness::read(o1[i]), b = Harness::read(on[i]);
      if (i == 0) {
        expect_near(b, a, 1e-5f, "soft-max of a product");
      } else {
        EXPECT_EQ(std::memcmp(a.v.data(), b.v.data(), a.v.size() * 4), 0)
            << "output " << i << " at " << threads;
      }
    }
  }
}

}  // namespace

namespace {

// The host soft-max pieces against plain loops in double: the largest scaled score exactly, the sum
// of the exponentials below it within the polynomial's error, and the first place of a value. The
// suite also runs with TENSOR_FORCE_BASELINE and TENSOR_FORCE_AVX2, which pick the other lane loops.
TEST(SoftmaxRows, LargestSumAndFirstPlaceMatchPlainLoops) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> row;
    float scale;
  };
  std::vector<Case> cases = {
      {"empty", {}, 1.0f},
      {"one score", {-3.5f}, 1.0f},
      {"shorter than a group", {0.5f, -1.0f, 2.0f, 1.5f, -7.0f}, 1.0f},
      {"all equal", std::vector<float>(37, 4.25f), 1.0f},
      {"all masked", std::vector<float>(24, -inf), 1.0f},
      {"all NaN", std::vector<float>(17, nan), 1.0f},
      {"NaN at the front", {nan, 1.0f, 3.0f, -2.0f, 0.0f, 5.0f, 1.0f, 2.0f, 9.0f, -1.0f}, 1.0f},
      {"broken model's infinite score", {1.0f, inf, 3.0f, -inf, 2.0f, nan, 0.5f, 1.0f, -4.0f}, 1.0f},
      {"scores far below the largest",
       {0.0f, -90.0f, -200.0f, -1e30f, -88.0f, -87.0f, -1.0f, -50.0f, -3.0f},
       1.0f},
  };
  // A vocabulary's row, hot and cold: every third score masked, a few NaN, the tail past the groups.
  Host head = random_host(51865, 1, 1, 1, 11, -20, 20);
  for (size_t i = 0; i < head.v.size(); i += 3) head.v[i] = -inf;
  head.v[17] = head.v[40001] = nan;
  head.v[51864] = 25.0f;
  cases.push_back({"masked vocabulary", head.v, 1.0f});
  cases.push_back({"masked vocabulary sampled hot", head.v, 1.0f / 0.6f});
  cases.push_back({"masked vocabulary scaled down", head.v, 0.25f});
  for (const Case& c : cases) {
    const auto n = static_cast<int32_t>(c.row.size());
    double top = -inf;
    for (float v : c.row)
      if (v * c.scale > top) top = v * c.scale;
    const float got_top = tensor::softmax_max(c.row.data(), n, c.scale);
    EXPECT_EQ(static_cast<double>(got_top), top) << c.what;

    double finite_top = -inf;
    for (float v : c.row)
      if (std::isfinite(v * c.scale) && v * c.scale > finite_top) finite_top = v * c.scale;
    double want = 0.0;
    for (float v : c.row)
      if (std::isfinite(v * c.scale)) want += std::exp(static_cast<double>(v * c.scale) - finite_top);
    double got_max = 0.0;
    const double got = tensor::softmax_exp_sum(c.row.data(), n, c.scale, got_top, got_max);
    if (finite_top == -inf) {
      EXPECT_EQ(got, -static_cast<double>(inf)) << c.what;
      EXPECT_EQ(got_max, -static_cast<double>(inf)) << c.what;
      continue;
    }
    EXPECT_EQ(got_max, finite_top) << c.what;
    EXPECT_NEAR(got, want, want * 2e-6) << c.what;
    EXPECT_GE(got, 1.0 - 1e-6) << c.what << ": the largest score alone adds e^0";
  }
}

TEST(SoftmaxRows, FirstEqualFindsTheFirstPlaceOrTheEnd) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> row(43, 1.0f);
  row[0] = nan;
  row[9] = 2.0f;
  row[12] = 2.0f;
  row[41] = 3.0f;
  struct Case {
    const char* what;
    int32_t n;
    float v;
    int32_t want;
  };
  const Case cases[] = {
      {"in a whole group, ties keep the first", 43, 2.0f, 9},
      {"in the tail past the groups", 43, 3.0f, 41},
      {"missing gives n", 43, 5.0f, 43},
      {"a NaN never equals", 43, 1.0f, 1},
      {"cut before the value", 9, 2.0f, 9},
      {"empty", 0, 1.0f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tensor::first_equal(row.data(), c.n, c.v), c.want) << c.what;
  const float zeros[] = {1.0f, -0.0f, 0.0f};
  EXPECT_EQ(tensor::first_equal(zeros, 3, 0.0f), 1) << "signed zeros are equal";
}

}  // namespace
