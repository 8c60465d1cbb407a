// The row kernels of every instruction set this CPU runs, each against plain loops: the soft-max's
// exponentials give fast_exp's values to the bit, hidden keys (-inf, NaN) and arguments past the
// range of a float's exponent too; the attention tiles give the bits of a multiply-add loop in
// order, over ragged key panels, tails of query rows and value widths of one and several chunks; the
// panel products give the bits of multiply-add loops in passes, over any split; the host soft-max's
// lane loops give the bits of eight scalar lanes added group after group; sums and products of rows
// give the bits of a plain loop, written in place or apart.
#include "vec.h"

#include <cpuid.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "internal.h"
#include "softmax_rows.h"
#include "tensor-softmax.h"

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

// The weighted sum of F32 rows of a cache (rows far apart, taken out of order, widths of whole and
// partial vectors) gives the bits of zeros and one axpy_f32 a row, in every instruction set.
TEST(VecKernels, ElementwiseSumsAndProductsGiveThePlainLoopsBitsInPlaceToo) {
  // Lengths around each set's vector widths (tails of every size), values with infinities, NaN,
  // signed zeros and subnormals; written apart, over the first operand and over the second.
  const float special[] = {INFINITY, -INFINITY, NAN, -0.0f, 0.0f, 1e-40f, -1e-40f, 3e38f, -3e38f, 1.0f};
  for (int64_t n : {1, 7, 15, 16, 17, 33, 385}) {
    std::vector<float> a = random_floats((size_t)n, 11u + (unsigned)n, -4.0f, 4.0f);
    std::vector<float> b = random_floats((size_t)n, 23u + (unsigned)n, -4.0f, 4.0f);
    for (int64_t i = 0; i < n; i += 3) a[(size_t)i] = special[(size_t)i % std::size(special)];
    for (int64_t i = 1; i < n; i += 4) b[(size_t)i] = special[(size_t)(i + 5) % std::size(special)];
    const float s = -0.0f == b[0] ? 0.5f : b[0];
    std::vector<float> sum((size_t)n), prod((size_t)n), shifted((size_t)n);
    for (size_t i = 0; i < (size_t)n; ++i) {
      sum[i] = a[i] + b[i];
      prod[i] = a[i] * b[i];
      shifted[i] = a[i] + s;
    }
    for (const VecKernels* k : runnable()) {
      const std::string where = std::string(k->name) + ", n " + std::to_string(n);
      auto same = [&](const std::vector<float>& got, const std::vector<float>& want, const char* what) {
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(bits(got[i]), bits(want[i])) << where << ", " << what << ", value " << i;
      };
      std::vector<float> y((size_t)n, 7.0f);
      k->add(a.data(), b.data(), y.data(), n);
      same(y, sum, "sum apart");
      k->mul(a.data(), b.data(), y.data(), n);
      same(y, prod, "product apart");
      k->add_scalar(a.data(), s, y.data(), n);
      same(y, shifted, "sum of a value apart");
      std::vector<float> x = a;
      k->add(x.data(), b.data(), x.data(), n);
      same(x, sum, "sum over the first");
      x = b;
      k->mul(a.data(), x.data(), x.data(), n);
      same(x, prod, "product over the second");
      x = a;
      k->add_scalar(x.data(), s, x.data(), n);
      same(x, shifted, "sum of a value in place");
    }
  }
}

TEST(VecKernels, WeightedRowsGiveTheBitsOfOneAxpyARow) {
  const std::vector<float> cache = random_floats(300 * 160, 7);
  const std::vector<int32_t> rows = {3, 0, 299, 17, 18, 150, 151, 2, 77, 298, 5, 64, 12};
  const std::vector<float> w = random_floats(rows.size(), 8, 0.0f, 1.0f);
  for (const VecKernels* k : runnable()) {
    for (const int64_t D : {1, 5, 8, 40, 64, 71, 160}) {
      for (const int64_t n : {0, 1, 9, 13}) {
        std::vector<float> want((size_t)D, 0.0f), got((size_t)D, -7.0f);
        for (int64_t i = 0; i < n; ++i)
          k->axpy_f32(w[(size_t)i], cache.data() + (size_t)rows[(size_t)i] * 160, want.data(), D);
        k->weighted_rows_f32(cache.data(), 160 * sizeof(float), rows.data(), w.data(), n, D, got.data());
        for (int64_t d = 0; d < D; ++d)
          ASSERT_EQ(bits(got[(size_t)d]), bits(want[(size_t)d]))
              << k->name << " D " << D << " n " << n << " at " << d;
      }
    }
  }
}

// Products of few columns over 8-bit activations give each output the same bits in the AVX2 and
// AVX-512 sets and however many columns share its pass (one alone, or all eight): Q8_0 rows of 7
// blocks (four at a time, then singly) with weights of both signs and the extremes, and the types
// with an offset (Q4_0) and with a minimum and fifth bits (Q5_1) beside it.
TEST(VecKernels, QuantizedFewColumnsGiveTheSameBitsInEverySetAndGrouping) {
  std::vector<const VecKernels*> sets;
  for (const VecKernels* k : runnable())
    if (k->gemv_quant != nullptr && k->quantize_acts != nullptr) sets.push_back(k);
  if (sets.empty()) GTEST_SKIP() << "no integer few-column kernels on this CPU";
  constexpr int64_t K = 224, rows = 5, cols = 8;
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> q8(-128, 127), nib(0, 255);
  struct TypeRows {
    int type;
    size_t row_bytes;
    std::vector<uint8_t> w;
  };
  std::vector<TypeRows> types;
  {
    TypeRows t{GGML_TYPE_Q8_0, (size_t)K / 32 * 34, {}};
    for (int64_t b = 0; b < rows * K / 32; ++b) {
      const uint16_t d = ggml_fp32_to_fp16(0.01f + 0.001f * (float)(b % 7));
      t.w.push_back((uint8_t)(d & 0xff));
      t.w.push_back((uint8_t)(d >> 8));
      for (int i = 0; i < 32; ++i) t.w.push_back((uint8_t)(i == 0 ? -128 : i == 1 ? 127 : q8(rng)));
    }
    types.push_back(std::move(t));
  }
  {
    TypeRows t{GGML_TYPE_Q4_0, (size_t)K / 32 * 18, {}};
    for (int64_t b = 0; b < rows * K / 32; ++b) {
      const uint16_t d = ggml_fp32_to_fp16(0.02f + 0.001f * (float)(b % 5));
      t.w.push_back((uint8_t)(d & 0xff));
      t.w.push_back((uint8_t)(d >> 8));
      for (int i = 0; i < 16; ++i) t.w.push_back((uint8_t)nib(rng));
    }
    types.push_back(std::move(t));
  }
  {
    TypeRows t{GGML_TYPE_Q5_1, (size_t)K / 32 * 24, {}};
    for (int64_t b = 0; b < rows * K / 32; ++b) {
      for (const float v : {0.03f + 0.001f * (float)(b % 3), -0.2f}) {
        const uint16_t h = ggml_fp32_to_fp16(v);
        t.w.push_back((uint8_t)(h & 0xff));
        t.w.push_back((uint8_t)(h >> 8));
      }
      for (int i = 0; i < 20; ++i) t.w.push_back((uint8_t)nib(rng));
    }
    types.push_back(std::move(t));
  }
  const std::vector<float> x = random_floats((size_t)(K * cols), 22, -3.0f, 3.0f);
  // The activations quantized once, by the first set, so every kernel reads the same bytes.
  std::vector<int8_t> q((size_t)(K * cols));
  std::vector<float> d((size_t)(cols * K / 32)), dsum((size_t)(cols * K / 32));
  std::vector<int16_t> sums((size_t)(cols * K / 16));
  for (int64_t c = 0; c < cols; ++c)
    sets[0]->quantize_acts(x.data() + c * K, K, 32, q.data() + c * K, d.data() + c * (K / 32),
                           sums.data() + c * (K / 16), dsum.data() + c * (K / 32));
  for (const TypeRows& t : types) {
    std::vector<float> want((size_t)(rows * cols));
    for (int64_t c = 0; c < cols; ++c) {
      const tensor_internal::QuantActs one{q.data() + c * K,
                                           d.data() + c * (K / 32),
                                           sums.data() + c * (K / 16),
                                           dsum.data() + c * (K / 32),
                                           K,
                                           32};
      ASSERT_TRUE(
          sets[0]->gemv_quant(t.type, t.w.data(), t.row_bytes, rows, one, 1, want.data() + c * rows, rows));
    }
    const tensor_internal::QuantActs all{q.data(), d.data(), sums.data(), dsum.data(), K, 32};
    for (const VecKernels* k : sets) {
      for (const int64_t n : {int64_t{1}, int64_t{3}, int64_t{5}, cols}) {
        std::vector<float> got((size_t)(rows * n), -7.0f);
        ASSERT_TRUE(k->gemv_quant(t.type, t.w.data(), t.row_bytes, rows, all, n, got.data(), rows));
        for (int64_t i = 0; i < rows * n; ++i)
          ASSERT_EQ(bits(got[(size_t)i]), bits(want[(size_t)i]))
              << k->name << " type " << t.type << " columns " << n << " at " << i;
      }
    }
  }
}

// Many-row products over block weights in integers give, in every form (AVX-512, AVX2 with and
// without AVX-VNNI), the bits of the plain loop over the panel: each block's integer sum of weight
// times activation byte, scaled and added in order. Every block type, depths of one block and of
// many, row counts 1 to 7 (all tails of the kernels' row groups), column ranges that start at a later
// panel and end inside one, weights of -128, -127 and 127 and activations at +-127.
TEST(VecKernels, ManyRowIntegerProductsGiveThePanelLoopsBitsInEveryForm) {
  struct Form {
    const VecKernels* k;
    bool plain;
    std::string name;
  };
  std::vector<Form> forms;
  for (const VecKernels* k : runnable()) {
    if (k->gemm_quant == nullptr) continue;
    forms.push_back({k, false, k->name});
    if (k == &tensor_internal::vec_kernels_avx2()) forms.push_back({k, true, "avx2 without VNNI"});
  }
  if (forms.empty()) GTEST_SKIP() << "no many-row integer kernels on this CPU";
  const VecKernels* pack = forms[0].k;
  constexpr int64_t cols = 37, rows = 7;
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.005f, 0.05f);
  for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q5_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_1,
                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K}) {
    const int64_t bs = ggml_blck_size(type);
    const size_t block_size = ggml_type_size(type);
    const bool mins = tensor_internal::quant_panel_block(type) == tensor_internal::kQuantPanelBlockMin;
    const bool two_halves = mins;  // a scale, then a minimum (or the super-block's minimum scale)
    for (const int64_t K : {int64_t{32}, int64_t{256}, int64_t{1024}}) {
      if (K % bs != 0) continue;
      const std::string what = std::string(ggml_type_name(type)) + " K " + std::to_string(K);
      const size_t row_bytes = (size_t)(K / bs) * block_size;
      std::vector<uint8_t> w((size_t)cols * row_bytes);
      for (uint8_t& v : w) v = (uint8_t)byte(rng);
      for (size_t at = 0; at < w.size(); at += block_size) {
        for (int h = 0; h < (two_halves ? 2 : 1); ++h) {
          const uint16_t f = ggml_fp32_to_fp16(h == 0 ? scale(rng) : -scale(rng));
          std::memcpy(w.data() + at + 2 * h, &f, 2);
        }
        // Q8_0's extreme bytes, first in every block.
        if (type == GGML_TYPE_Q8_0)
          for (int i = 0; i < 6; ++i)
            w[at + 2 + (size_t)i] = (uint8_t)(i % 3 == 0 ? 0x80 : i % 3 == 1 ? 0x81 : 0x7F);
      }
      const int64_t blocks = K / 32, panels = (cols + 15) / 16;
      const size_t panel_bytes = (size_t)(blocks * tensor_internal::quant_panel_block(type));
      std::vector<uint8_t> pan((size_t)panels * panel_bytes);
      for (int64_t p = 0; p < panels; ++p)
        ASSERT_TRUE(pack->pack_quant(type, w.data() + (size_t)(p * 16) * row_bytes, row_bytes,
                                     std::min<int64_t>(16, cols - p * 16), K,
                                     pan.data() + (size_t)p * panel_bytes));
      std::vector<float> x = random_floats((size_t)(rows * K), 32, -2.0f, 2.0f);
      for (int64_t k = 0; k < 32; ++k) {
        x[(size_t)k] = k % 2 ? 1.5f : -1.5f;  // bytes of +-127 only
        x[(size_t)(K + k)] = -0.75f;          // -127 only
      }
      for (int64_t r = 2; r < rows; ++r) x[(size_t)(r * K + (r * 7) % K)] = 9.0f;  // one byte of 127 a row
      std::vector<int8_t> q((size_t)(rows * K));
      std::vector<float> d((size_t)(rows * blocks)), dsum((size_t)(rows * blocks));
      std::vector<int32_t> start((size_t)(rows * blocks));
      std::vector<int16_t> sums((size_t)(K / 16));
      for (int64_t r = 0; r < rows; ++r) {
        pack->quantize_acts(x.data() + r * K, K, 32, q.data() + r * K, d.data() + r * blocks, sums.data(),
                            dsum.data() + r * blocks);
        for (int64_t b = 0; b < blocks; ++b)
          start[(size_t)(r * blocks + b)] =
              -128 * ((int32_t)sums[(size_t)(2 * b)] + sums[(size_t)(2 * b + 1)]);
      }
      // The plain loop over the panels.
      std::vector<float> want((size_t)(rows * cols));
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t j = 0; j < cols; ++j) {
          const uint8_t* pj = pan.data() + (size_t)(j / 16) * panel_bytes;
          const int64_t l = j % 16;
          float acc = 0.0f;
          for (int64_t b = 0; b < blocks; ++b) {
            const uint8_t* pb = pj + b * tensor_internal::quant_panel_block(type);
            int32_t sum = 0;
            for (int64_t k = 0; k < 32; ++k)
              sum += ((int32_t)pb[(k / 4) * 64 + l * 4 + k % 4] - 128) * q[(size_t)(r * K + b * 32 + k)];
            float dw, mw;
            std::memcpy(&dw, pb + 512 + 4 * l, 4);
            acc = std::fma(dw * d[(size_t)(r * blocks + b)], (float)sum, acc);
            if (mins) {
              std::memcpy(&mw, pb + 576 + 4 * l, 4);
              acc = std::fma(mw, dsum[(size_t)(r * blocks + b)], acc);
            }
          }
          want[(size_t)(r * cols + j)] = acc;
        }
      }
      for (const Form& f : forms) {
        tensor_internal::vec_force_plain_integer(f.plain);
        for (int64_t n = 1; n <= rows; ++n) {
          for (const int64_t c0 : {int64_t{0}, int64_t{16}}) {
            const int64_t nc = c0 == 0 ? cols : cols - c0 - 3;
            std::vector<float> got((size_t)(n * cols), -7.0f);
            const tensor_internal::QuantRows xr{q.data(), d.data(), start.data(), dsum.data(), K};
            f.k->gemm_quant(xr, n, pan.data(), mins, c0, nc, got.data(), cols);
            for (int64_t r = 0; r < n; ++r)
              for (int64_t j = 0; j < cols; ++j) {
                const float g = got[(size_t)(r * cols + j)];
                if (j < nc)
                  ASSERT_EQ(bits(g), bits(want[(size_t)(r * cols + c0 + j)]))
                      << f.name << " " << what << " rows " << n << " from " << c0 << " at " << r << "," << j;
                else
                  ASSERT_EQ(g, -7.0f)
                      << f.name << " " << what << " wrote past its columns at " << r << "," << j;
              }
          }
        }
      }
      tensor_internal::vec_force_plain_integer(false);
    }
  }
}

// Activations whose largest magnitude is below 127 / FLT_MAX keep their bytes within -127..127, in
// proportion to the values, as any other block does: 127 over such a maximum is infinite.
TEST(VecKernels, TinyActivationBlocksQuantizeInProportion) {
  for (const VecKernels* k : runnable()) {
    if (k->quantize_acts == nullptr) continue;
    for (const float m : {1e-37f, 1e-38f, 1e-44f, 1e-30f}) {
      std::vector<float> x(32, 0.0f);
      x[1] = m;
      x[2] = -m;
      x[3] = m / 2.0f;
      std::vector<int8_t> q(32, 99);
      float d = 0.0f, dsum = 0.0f;
      std::vector<int16_t> sums(2);
      k->quantize_acts(x.data(), 32, 32, q.data(), &d, sums.data(), &dsum);
      EXPECT_EQ(q[0], 0) << k->name << " " << m;
      EXPECT_EQ(q[1], 127) << k->name << " " << m;
      EXPECT_EQ(q[2], -127) << k->name << " " << m;
      EXPECT_EQ(q[3], (int)std::lround(127.0 * (double)x[3] / (double)m)) << k->name << " " << m;
      for (int i = 4; i < 32; ++i) EXPECT_EQ(q[(size_t)i], 0) << k->name << " " << m << " at " << i;
      EXPECT_EQ(sums[0], q[1] + q[2] + q[3]) << k->name << " " << m;
    }
  }
}

// The scores of a block of F32 keys (rows dense or far apart, widths of whole and partial vectors,
// more rows than are asked for ahead) give the bits of dot_f32 a row, in every instruction set.
TEST(VecKernels, DotsOfRowsGiveTheBitsOfOneDotARow) {
  const std::vector<float> cache = random_floats(300 * 160, 9), x = random_floats(160, 10);
  for (const VecKernels* k : runnable()) {
    for (const int64_t K : {1, 13, 40, 48, 64, 80, 160}) {
      for (const size_t stride : {(size_t)K, size_t{160}}) {
        for (const int64_t rows : {0, 1, 7, 300}) {
          std::vector<float> got((size_t)rows + 1, -7.0f);
          k->dot_rows_f32(cache.data(), stride * sizeof(float), rows, K, x.data(), got.data());
          for (int64_t r = 0; r < rows; ++r)
            ASSERT_EQ(bits(got[(size_t)r]), bits(k->dot_f32(cache.data() + (size_t)r * stride, x.data(), K)))
                << k->name << " K " << K << " stride " << stride << " row " << r;
          EXPECT_EQ(got[(size_t)rows], -7.0f) << "a value past the rows";
        }
      }
    }
  }
}

TEST(VecKernels, AttentionTilesGiveTheBitsOfAPlainLoop) {
  const struct {
    int64_t nq, nkv, depth, value_lanes;  // the values' width in lanes
  } cases[] = {{1, 5, 3, 1}, {7, 37, 24, 5}, {13, 150, 64, 4}, {6, 64, 8, 2}, {12, 200, 17, 3}};
  for (const VecKernels* k : runnable()) {
    if (k->attn_lanes == 0) continue;
    const int64_t W = k->attn_lanes;
    for (const auto& c : cases) {
      const int64_t panels = (c.nkv + W - 1) / W, lds = panels * W + 3, Dv = c.value_lanes * W;
      const int64_t ldq = c.depth + 2, ldw = c.nkv + 5, ldv = Dv + 16, ldo = Dv + 7;
      const std::vector<float> q = random_floats((size_t)(c.nq * ldq), 1),
                               keys = random_floats((size_t)(c.nkv * c.depth), 2);
      std::vector<float> packed((size_t)(panels * W * c.depth), 0.0f);
      for (int64_t j = 0; j < c.nkv; ++j)
        for (int64_t d = 0; d < c.depth; ++d)
          packed[(size_t)(((j / W) * c.depth + d) * W + j % W)] = keys[(size_t)(j * c.depth + d)];
      std::vector<float> s((size_t)(c.nq * lds), -7.0f);
      const float alpha = 0.37f;
      std::vector<float> row_max((size_t)c.nq);
      // Each row's maximum against the scores stored, over the keys only; the largest of them all.
      auto max_of_stored = [&](const std::vector<float>& scores, const char* what) {
        float top = -INFINITY;
        for (int64_t i = 0; i < c.nq; ++i) {
          float m = -INFINITY;
          for (int64_t j = 0; j < c.nkv; ++j) m = std::max(m, scores[(size_t)(i * lds + j)]);
          EXPECT_EQ(row_max[(size_t)i], m) << k->name << " " << what << " " << i;
          top = std::max(top, m);
        }
        return top;
      };
      k->attn_scores(q.data(), ldq, c.nq, packed.data(), c.depth, c.nkv, alpha, s.data(), lds,
                     row_max.data());
      max_of_stored(s, "row maximum");
      // Scores that are all negative: the padded keys' zeros would be the maximum if they counted.
      const std::vector<float> q_pos = random_floats((size_t)(c.nq * ldq), 5, 0.1f, 1.0f);
      std::vector<float> packed_neg((size_t)(panels * W * c.depth), 0.0f), s_neg((size_t)(c.nq * lds));
      for (size_t e = 0; e < packed.size(); ++e)
        packed_neg[e] = -std::fabs(packed[e]) - (packed[e] != 0.0f ? 0.1f : 0.0f);
      k->attn_scores(q_pos.data(), ldq, c.nq, packed_neg.data(), c.depth, c.nkv, alpha, s_neg.data(), lds,
                     row_max.data());
      ASSERT_LT(max_of_stored(s_neg, "negative row maximum"), 0.0f);
      for (int64_t i = 0; i < c.nq; ++i)
        for (int64_t j = 0; j < c.nkv; ++j) {
          float acc = 0.0f;
          for (int64_t d = 0; d < c.depth; ++d)
            acc = std::fma(q[(size_t)(i * ldq + d)], keys[(size_t)(j * c.depth + d)], acc);
          ASSERT_EQ(bits(s[(size_t)(i * lds + j)]), bits(acc * alpha))
              << k->name << " score " << i << "," << j << " of " << c.nq << "x" << c.nkv;
        }
      const std::vector<float> w = random_floats((size_t)(c.nq * ldw), 3, 0.0f, 1.0f),
                               v = random_floats((size_t)(c.nkv * ldv), 4);
      std::vector<float> o((size_t)(c.nq * ldo), -7.0f);
      k->attn_values(w.data(), ldw, c.nq, v.data(), ldv, c.nkv, Dv, o.data(), ldo);
      for (int64_t i = 0; i < c.nq; ++i) {
        for (int64_t d = 0; d < Dv; ++d) {
          float acc = 0.0f;
          for (int64_t j = 0; j < c.nkv; ++j)
            acc = std::fma(w[(size_t)(i * ldw + j)], v[(size_t)(j * ldv + d)], acc);
          ASSERT_EQ(bits(o[(size_t)(i * ldo + d)]), bits(acc)) << k->name << " value " << i << "," << d;
        }
        for (int64_t d = Dv; d < ldo && i + 1 < c.nq; ++d)
          ASSERT_EQ(o[(size_t)(i * ldo + d)], -7.0f) << k->name << ": written past the row";
      }
      // The same values as F16, read in place: the bits of the F32 kernel over the values they stand for.
      std::vector<uint16_t> vh(v.size());
      std::vector<float> v_rounded(v.size());
      for (size_t e = 0; e < v.size(); ++e) {
        vh[e] = ggml_fp32_to_fp16(v[e]);
        v_rounded[e] = ggml_fp16_to_fp32(vh[e]);
      }
      std::vector<float> o_half((size_t)(c.nq * ldo), -7.0f), o_rounded((size_t)(c.nq * ldo), -7.0f);
      k->attn_values_f16(w.data(), ldw, c.nq, vh.data(), ldv, c.nkv, Dv, o_half.data(), ldo);
      k->attn_values(w.data(), ldw, c.nq, v_rounded.data(), ldv, c.nkv, Dv, o_rounded.data(), ldo);
      for (size_t e = 0; e < o_half.size(); ++e)
        ASSERT_EQ(bits(o_half[e]), bits(o_rounded[e])) << k->name << " F16 value at " << e;
    }
  }
}

TEST(VecKernels, PanelProductsGiveTheBitsOfPassesOfAPlainLoop) {
  // Each result is a multiply-add loop in order over a pass of kPanelDepth k values, the later
  // passes' sums added to the first's; row, column and k tails, several passes, X stored either way.
  const struct {
    int64_t rows, depth, cols;
    bool x_transposed;
  } cases[] = {{1, 5, 3, false},     {7, 37, 45, false}, {13, 384, 64, false}, {6, 800, 100, false},
               {20, 200, 130, true}, {9, 385, 17, true}, {5, 40, 24, true}};
  const int64_t D = tensor_internal::kPanelDepth;
  for (const VecKernels* k : runnable()) {
    if (!k->gemm_panels) continue;
    for (const auto& c : cases) {
      const int64_t panels = (c.cols + 15) / 16, ldx = (c.x_transposed ? c.rows : c.depth) + 3;
      const int64_t ldc = c.cols + 5;
      const std::vector<float> x = random_floats((size_t)((c.x_transposed ? c.depth : c.rows) * ldx), 11),
                               w = random_floats((size_t)(c.cols * c.depth), 12);
      std::vector<float> packed((size_t)(panels * 16 * c.depth), 0.0f);
      for (int64_t j = 0; j < c.cols; ++j)
        for (int64_t kk = 0; kk < c.depth; ++kk)
          packed[(size_t)(((j / 16) * c.depth + kk) * 16 + j % 16)] = w[(size_t)(j * c.depth + kk)];
      auto xv = [&](int64_t i, int64_t kk) {
        return x[(size_t)(c.x_transposed ? kk * ldx + i : i * ldx + kk)];
      };
      std::vector<float> whole((size_t)(c.rows * ldc), -7.0f);
      k->gemm_panels(x.data(), ldx, c.x_transposed, c.rows, packed.data(), c.depth, 0, c.cols, whole.data(),
                     ldc);
      for (int64_t i = 0; i < c.rows; ++i) {
        for (int64_t j = 0; j < c.cols; ++j) {
          float total = 0.0f;
          for (int64_t k0 = 0; k0 < c.depth; k0 += D) {
            float acc = 0.0f;
            for (int64_t kk = k0; kk < std::min(c.depth, k0 + D); ++kk)
              acc = std::fma(xv(i, kk), w[(size_t)(j * c.depth + kk)], acc);
            total = k0 == 0 ? acc : total + acc;
          }
          ASSERT_EQ(bits(whole[(size_t)(i * ldc + j)]), bits(total))
              << k->name << " " << c.rows << "x" << c.depth << "x" << c.cols << " at " << i << "," << j;
        }
        for (int64_t j = c.cols; j < ldc; ++j)
          ASSERT_EQ(whole[(size_t)(i * ldc + j)], -7.0f) << k->name << ": written past the row";
      }
      // Any split into row ranges and column ranges from whole panels gives the same bits: the
      // threads' tiles never change a result.
      std::vector<float> split((size_t)(c.rows * ldc), -7.0f);
      const int64_t r_mid = c.rows / 2, c_mid = c.cols > 16 ? 16 : c.cols;
      for (const auto& [r0, r1] : {std::pair<int64_t, int64_t>{0, r_mid}, {r_mid, c.rows}})
        for (const auto& [c0, c1] : {std::pair<int64_t, int64_t>{0, c_mid}, {c_mid, c.cols}}) {
          if (r1 <= r0 || c1 <= c0) continue;
          const float* xr = c.x_transposed ? x.data() + r0 : x.data() + r0 * ldx;
          k->gemm_panels(xr, ldx, c.x_transposed, r1 - r0, packed.data(), c.depth, c0, c1 - c0,
                         split.data() + r0 * ldc + c0, ldc);
        }
      ASSERT_EQ(std::memcmp(split.data(), whole.data(), split.size() * sizeof(float)), 0) << k->name;
    }
  }
}

TEST(VecKernels, PanelsPackedInRegistersMatchAPlainCopy) {
  // Missing rows (past a matrix's last column) give zeros; K tails of a block of 16.
  for (const VecKernels* k : runnable()) {
    if (!k->pack_rows16) continue;
    for (int64_t K : {1, 16, 37, 384}) {
      const std::vector<float> src = random_floats((size_t)(16 * K), 13);
      const float* rows[16];
      for (int64_t l = 0; l < 16; ++l) rows[l] = l % 5 == 4 ? nullptr : src.data() + l * K;
      std::vector<float> out((size_t)(16 * K + 16), -7.0f);
      k->pack_rows16(rows, K, out.data());
      for (int64_t kk = 0; kk < K; ++kk)
        for (int64_t l = 0; l < 16; ++l)
          ASSERT_EQ(out[(size_t)(kk * 16 + l)], rows[l] ? rows[l][kk] : 0.0f) << k->name << " K " << K;
      for (size_t e = (size_t)(16 * K); e < out.size(); ++e)
        ASSERT_EQ(out[e], -7.0f) << "written past the panel";
    }
  }
}
}  // namespace

namespace {

// Each lane loop of the host soft-max against eight scalar lanes, group after group: the largest
// exactly as std::max keeps it, each exponential sum to the bit. Then the whole row through the
// chosen path against the scalar lanes folded in order, so every CPU gives one decoder the same
// log-probabilities.
TEST(SoftmaxLanes, EveryLaneLoopGivesTheBitsOfEightScalarLanes) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  int n_paths = 0;
  const tensor_internal::SoftmaxLanes* paths = tensor_internal::softmax_lane_paths(n_paths);
  ASSERT_GE(n_paths, 1);
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t groups = trial == 0 ? 6483 : static_cast<int32_t>(rng() % 40);  // 6483: a vocabulary
    const int32_t n = groups * 8 + static_cast<int32_t>(rng() % 8);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) {
      v = u(rng);
      const unsigned r = rng() % 16;
      if (r == 0) v = -inf;
      if (r == 1 && trial % 2 == 1) v = nan;
    }
    if (trial % 5 == 2)
      for (float& v : x) v = 0.75f;  // all equal
    const float scale = trial % 3 == 0 ? 1.0f : 1.0f / (0.2f * static_cast<float>(1 + trial % 5));
    float lane_max[8], lane_sum[8];
    for (int j = 0; j < 8; ++j) {
      lane_max[j] = -inf;
      for (int32_t g = 0; g < groups; ++g)
        lane_max[j] = std::max(lane_max[j], x[static_cast<size_t>(g * 8 + j)] * scale);
    }
    float top = -inf;
    for (float v : lane_max) top = std::max(top, v);
    for (int32_t i = groups * 8; i < n; ++i) top = std::max(top, x[static_cast<size_t>(i)] * scale);
    if (!std::isfinite(top)) continue;
    for (int j = 0; j < 8; ++j) {
      lane_sum[j] = 0.0f;
      for (int32_t g = 0; g < groups; ++g)
        lane_sum[j] +=
            tensor_internal::softmax_exp_nonpositive(x[static_cast<size_t>(g * 8 + j)] * scale - top);
    }
    for (int p = 0; p < n_paths; ++p) {
      float got_max[8], got_sum[8];
      paths[p].max(x.data(), groups, scale, got_max);
      paths[p].exp_sum(x.data(), groups, scale, top, got_sum);
      for (int j = 0; j < 8; ++j) {
        // A zero's sign may differ in the largest (no use of it can tell), so compare values there.
        EXPECT_EQ(got_max[j], lane_max[j]) << paths[p].name << " lane " << j << " trial " << trial;
        EXPECT_EQ(std::memcmp(&got_sum[j], &lane_sum[j], sizeof(float)), 0)
            << paths[p].name << " lane " << j << " trial " << trial;
      }
    }
    float want = 0.0f;
    for (float v : lane_sum) want += v;
    for (int32_t i = groups * 8; i < n; ++i)
      want += tensor_internal::softmax_exp_nonpositive(x[static_cast<size_t>(i)] * scale - top);
    double got_top = 0.0;
    const double got =
        tensor::softmax_exp_sum(x.data(), n, scale, tensor::softmax_max(x.data(), n, scale), got_top);
    EXPECT_EQ(got, static_cast<double>(want)) << "trial " << trial;
    EXPECT_EQ(got_top, static_cast<double>(top)) << "trial " << trial;
  }
}

// e^x for x <= 0: within the polynomial's error of the library's, exactly 0 for a masked score, a
// NaN or anything below the floor of a float's exponent, and 1 at 0.
TEST(SoftmaxLanes, TheLaneExponentialIsCloseAndZeroWhereHidden) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (float x = -87.0f; x <= 0.0f; x += 0.013f) {
    const double want = std::exp(static_cast<double>(x));
    EXPECT_NEAR(tensor_internal::softmax_exp_nonpositive(x), want, want * 3e-7) << x;
  }
  EXPECT_EQ(tensor_internal::softmax_exp_nonpositive(0.0f), 1.0f);
  for (float hidden : {-inf, nan, -1e30f, -200.0f})
    EXPECT_EQ(tensor_internal::softmax_exp_nonpositive(hidden), 0.0f) << hidden;
}

}  // namespace
