// The row kernels of every instruction set this CPU runs, each against plain loops: the soft-max's
// exponentials give fast_exp's values to the bit, hidden keys (-inf, NaN) and arguments past the
// range of a float's exponent too; the attention tiles give the bits of a multiply-add loop in
// order, over ragged key panels, tails of query rows and value widths of one and several chunks.
#include "vec.h"

#include <cpuid.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "internal.h"

namespace tensor_internal {
const VecKernels& vec_kernels_baseline();
const VecKernels& vec_kernels_avx2();
const VecKernels& vec_kernels_avx512();
}  // namespace tensor_internal

namespace {

using tensor_internal::VecKernels;

std::vector<const VecKernels*> runnable() {
  std::vector<const VecKernels*> sets{&tensor_internal::vec_kernels_baseline()};
  __builtin_cpu_init();
  unsigned a = 0, b = 0, c = 0, d = 0;
  const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
  if (avx2) sets.push_back(&tensor_internal::vec_kernels_avx2());
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    sets.push_back(&tensor_internal::vec_kernels_avx512());
  return sets;
}

std::vector<float> random_floats(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

TEST(VecKernels, ExpShiftSumHidesKeysAndAgreesAcrossSets) {
  // Hidden keys and arguments past fast_exp's last power of two give 0; ordinary ones exp to within
  // its error; positive ones (never a soft-max's) stay finite. More than one vector's worth, so the
  // wide loops and the tail both see every value.
  const float hidden[] = {-INFINITY, NAN, -1e30f, -1000.0f, -104.0f, -88.0f, -87.9f, -87.7f};
  const float ordinary[] = {-87.0f, -50.0f, -10.5f, -1.0f, -0.34657f, -1e-8f, -0.0f, 0.0f};
  const float positive[] = {1e-8f, 0.34658f, 1.0f, 20.0f, 88.0f, 88.3f, 88.5f, 1000.0f, INFINITY};
  std::vector<float> x;
  for (int rep = 0; rep < 5; ++rep) {
    x.insert(x.end(), std::begin(hidden), std::end(hidden));
    x.insert(x.end(), std::begin(ordinary), std::end(ordinary));
    x.insert(x.end(), std::begin(positive), std::end(positive));
  }
  const std::vector<const VecKernels*> sets = runnable();
  std::vector<std::vector<float>> results;
  for (const VecKernels* k : sets) {
    std::vector<float> s = x;
    k->exp_shift_sum(s.data(), (int64_t)s.size(), 0.0f);
    for (size_t j = 0; j < s.size(); ++j) {
      const double want = std::exp((double)x[j]);
      if (std::isnan(x[j]) || x[j] < -87.69f) {
        EXPECT_EQ(bits(s[j]), 0u) << k->name << ": exp(" << x[j] << ") is " << s[j];
      } else if (x[j] <= 0.0f) {
        EXPECT_NEAR(s[j], want, want * 4e-7) << k->name << ": exp(" << x[j] << ")";
      } else {
        EXPECT_TRUE(std::isfinite(s[j]) && s[j] >= 1.0f) << k->name << ": exp(" << x[j] << ") is " << s[j];
      }
    }
    results.push_back(s);
  }
  // The sets built with multiply-adds take the same steps: the same bits for a soft-max's arguments.
  for (size_t i = 1; i + 1 < sets.size(); ++i)
    for (size_t j = 0; j < x.size(); ++j) {
      if (!(x[j] > 0.0f)) {
        EXPECT_EQ(bits(results[i][j]), bits(results[i + 1][j]))
            << sets[i]->name << " and " << sets[i + 1]->name << " on exp(" << x[j] << ")";
      }
    }
  for (const VecKernels* k : sets) {
    const std::vector<float> y = random_floats(1001, 7, -30.0f, 0.0f);
    std::vector<float> s = y;
    const float sum = k->exp_shift_sum(s.data(), (int64_t)s.size(), -1.0f);
    double want = 0;
    for (float v : s) want += v;
    EXPECT_NEAR(sum, want, want * 1e-6) << k->name;
  }
}

TEST(VecKernels, AttentionTilesGiveTheBitsOfAPlainLoop) {
  const struct {
    int64_t nq, Nkv, D, value_lanes;  // the values' width in lanes
  } cases[] = {{1, 5, 3, 1}, {7, 37, 24, 5}, {13, 150, 64, 4}, {6, 64, 8, 2}, {12, 200, 17, 3}};
  for (const VecKernels* k : runnable()) {
    if (k->attn_lanes == 0) continue;
    const int64_t W = k->attn_lanes;
    for (const auto& c : cases) {
      const int64_t panels = (c.Nkv + W - 1) / W, lds = panels * W + 3, Dv = c.value_lanes * W;
      const int64_t ldq = c.D + 2, ldw = c.Nkv + 5, ldv = Dv + 16, ldo = Dv + 7;
      const std::vector<float> q = random_floats((size_t)(c.nq * ldq), 1),
                               keys = random_floats((size_t)(c.Nkv * c.D), 2);
      std::vector<float> packed((size_t)(panels * W * c.D), 0.0f);
      for (int64_t j = 0; j < c.Nkv; ++j)
        for (int64_t d = 0; d < c.D; ++d)
          packed[(size_t)(((j / W) * c.D + d) * W + j % W)] = keys[(size_t)(j * c.D + d)];
      std::vector<float> s((size_t)(c.nq * lds), -7.0f);
      const float alpha = 0.37f;
      std::vector<float> row_max((size_t)c.nq);
      // Each row's maximum against the scores stored, over the keys only; the largest of them all.
      auto max_of_stored = [&](const std::vector<float>& scores, const char* what) {
        float top = -INFINITY;
        for (int64_t i = 0; i < c.nq; ++i) {
          float m = -INFINITY;
          for (int64_t j = 0; j < c.Nkv; ++j) m = std::max(m, scores[(size_t)(i * lds + j)]);
          EXPECT_EQ(row_max[(size_t)i], m) << k->name << " " << what << " " << i;
          top = std::max(top, m);
        }
        return top;
      };
      k->attn_scores(q.data(), ldq, c.nq, packed.data(), c.D, c.Nkv, alpha, s.data(), lds, row_max.data());
      max_of_stored(s, "row maximum");
      // Scores that are all negative: the padded keys' zeros would be the maximum if they counted.
      const std::vector<float> q_pos = random_floats((size_t)(c.nq * ldq), 5, 0.1f, 1.0f);
      std::vector<float> packed_neg((size_t)(panels * W * c.D), 0.0f), s_neg((size_t)(c.nq * lds));
      for (size_t e = 0; e < packed.size(); ++e)
        packed_neg[e] = -std::fabs(packed[e]) - (packed[e] != 0.0f ? 0.1f : 0.0f);
      k->attn_scores(q_pos.data(), ldq, c.nq, packed_neg.data(), c.D, c.Nkv, alpha, s_neg.data(), lds,
                     row_max.data());
      ASSERT_LT(max_of_stored(s_neg, "negative row maximum"), 0.0f);
      for (int64_t i = 0; i < c.nq; ++i)
        for (int64_t j = 0; j < c.Nkv; ++j) {
          float acc = 0.0f;
          for (int64_t d = 0; d < c.D; ++d)
            acc = std::fma(q[(size_t)(i * ldq + d)], keys[(size_t)(j * c.D + d)], acc);
          ASSERT_EQ(bits(s[(size_t)(i * lds + j)]), bits(acc * alpha))
              << k->name << " score " << i << "," << j << " of " << c.nq << "x" << c.Nkv;
        }
      const std::vector<float> w = random_floats((size_t)(c.nq * ldw), 3, 0.0f, 1.0f),
                               v = random_floats((size_t)(c.Nkv * ldv), 4);
      std::vector<float> o((size_t)(c.nq * ldo), -7.0f);
      k->attn_values(w.data(), ldw, c.nq, v.data(), ldv, c.Nkv, Dv, o.data(), ldo);
      for (int64_t i = 0; i < c.nq; ++i) {
        for (int64_t d = 0; d < Dv; ++d) {
          float acc = 0.0f;
          for (int64_t j = 0; j < c.Nkv; ++j)
            acc = std::fma(w[(size_t)(i * ldw + j)], v[(size_t)(j * ldv + d)], acc);
          ASSERT_EQ(bits(o[(size_t)(i * ldo + d)]), bits(acc)) << k->name << " value " << i << "," << d;
        }
        for (int64_t d = Dv; d < ldo && i + 1 < c.nq; ++d)
          ASSERT_EQ(o[(size_t)(i * ldo + d)], -7.0f) << k->name << ": written past the row";
      }
    }
  }
}

}  // namespace
