// Matrix products for every weight type (dequantize, then compare with a plain loop), with
// broadcasting over batches, views and transposed operands, the quantizers' round trip, and fused
// attention against a reference soft-max attention.
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "ggml-alloc.h"
#include "test_util.h"

using namespace tensor_test;

namespace {

// Random blocks with sane scales: the scale fields of each block format are overwritten.
std::vector<uint8_t> random_weights(enum ggml_type type, int64_t K, int64_t M, unsigned seed) {
  const size_t row = ggml_row_size(type, K);
  std::vector<uint8_t> w(row * (size_t)M);
  std::mt19937 rng(seed);
  for (uint8_t& b : w) b = (uint8_t)rng();
  if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
    const Host h = random_host(K, M, 1, 1, seed);
    if (type == GGML_TYPE_F32) std::memcpy(w.data(), h.v.data(), w.size());
    if (type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(h.v.data(), (ggml_fp16_t*)w.data(), K * M);
    if (type == GGML_TYPE_BF16) ggml_fp32_to_bf16_row(h.v.data(), (ggml_bf16_t*)w.data(), K * M);
    return w;
  }
  std::uniform_real_distribution<float> scale(0.002f, 0.05f);
  const size_t bs = ggml_type_size(type);
  auto put_half = [&](uint8_t* p) {
    const ggml_fp16_t h = ggml_fp32_to_fp16(scale(rng));
    std::memcpy(p, &h, 2);
  };
  for (size_t off = 0; off < w.size(); off += bs) {
    uint8_t* b = w.data() + off;
    switch (type) {
      case GGML_TYPE_Q4_0:
      case GGML_TYPE_Q5_0:
      case GGML_TYPE_Q8_0:
        put_half(b);
        break;
      case GGML_TYPE_Q4_1:
      case GGML_TYPE_Q5_1:
      case GGML_TYPE_Q4_K:
      case GGML_TYPE_Q5_K:
        put_half(b);
        put_half(b + 2);
        break;
      case GGML_TYPE_Q2_K:
        put_half(b + 80);
        put_half(b + 82);
        break;
      case GGML_TYPE_Q3_K:
        put_half(b + 108);
        break;
      case GGML_TYPE_Q6_K:
        put_half(b + 208);
        break;
      case GGML_TYPE_Q8_K: {
        const float d = scale(rng);
        std::memcpy(b, &d, 4);
        break;
      }
      default:
        ADD_FAILURE() << "no scale layout for " << ggml_type_name(type);
    }
  }
  return w;
}

Host dequantize(enum ggml_type type, const std::vector<uint8_t>& w, int64_t K, int64_t M) {
  Host h(K, M);
  const auto* tr = ggml_get_type_traits(type);
  EXPECT_NE(tr->to_float, nullptr) << ggml_type_name(type);
  for (int64_t r = 0; r < M; ++r) tr->to_float(w.data() + r * ggml_row_size(type, K), h.v.data() + r * K, K);
  return h;
}

const enum ggml_type kWeightTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                       GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                       GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                                       GGML_TYPE_Q6_K, GGML_TYPE_Q8_K};

class MatMul : public ::testing::TestWithParam<int> {};

TEST_P(MatMul, EveryWeightTypeMatchesTheDequantizedProduct) {
  const int64_t K = 256, M = 37;
  for (enum ggml_type type : kWeightTypes) {
    for (int64_t N : {1, 3, 19, 40}) {
      Harness h(GetParam());
      const std::vector<uint8_t> w = random_weights(type, K, M, 7);
      const int64_t ne[4] = {K, M, 1, 1};
      const Host x = random_host(K, N, 1, 1, 8);
      ggml_tensor* tw = h.input_raw(type, ne, w.data());
      ggml_tensor* prod = ggml_mul_mat(h.ctx, tw, h.input(x));
      ggml_mul_mat_set_prec(prod, GGML_PREC_F32);
      const Host got = h.run(prod);
      const Host a = dequantize(type, w, K, M);
      Host want(M, N);
      want.each([&](int64_t m, int64_t n, int64_t, int64_t) {
        double s = 0;
        for (int64_t k = 0; k < K; ++k) s += (double)a.at(k, m) * x.at(k, n);
        want.at(m, n) = (float)s;
      });
      const int64_t block = N <= 8 ? step_activation_block(type) : rows_activation_block(type);
      if (block > 0)
        expect_within(got, want, product_tolerance(a, x, block, K), ggml_type_name(type));
      else
        expect_near(got, want, 1e-4f, ggml_type_name(type));
    }
  }
}

TEST_P(MatMul, GetRowsOfEveryWeightTypeDequantizes) {
  const int64_t K = 256, M = 9;
  for (enum ggml_type type : kWeightTypes) {
    Harness h(GetParam());
    const std::vector<uint8_t> w = random_weights(type, K, M, 17);
    const int64_t ne[4] = {K, M, 1, 1};
    const std::vector<int32_t> idx = {8, 2, 2, 0};
    const Host got = h.run(ggml_get_rows(h.ctx, h.input_raw(type, ne, w.data()), h.input_i32(idx, 4)));
    const Host a = dequantize(type, w, K, M);
    Host want(K, 4);
    want.each([&](int64_t k, int64_t r, int64_t, int64_t) { want.at(k, r) = a.at(k, idx[(size_t)r]); });
    expect_near(got, want, 0.0f, ggml_type_name(type));
  }
}

TEST_P(MatMul, BroadcastsBatchesAndAcceptsViewsAndTransposes) {
  Harness h(GetParam());
  const int64_t K = 12, M = 5, N = 7;
  const Host a = random_host(K, M, 2, 1, 1);   // 2 weight batches
  const Host bt = random_host(N, K, 4, 2, 2);  // transposed below to [K, N, 4, 2]
  ggml_tensor* ta = h.input(a);
  ggml_tensor* tb = ggml_permute(h.ctx, h.input(bt), 1, 0, 2, 3);
  ggml_tensor* prod = ggml_mul_mat(h.ctx, ta, tb);
  // A transposed F32 weight: (a^T)^T as a view.
  const Host at = random_host(M, K, 1, 1, 3);
  ggml_tensor* prod_t =
      ggml_mul_mat(h.ctx, ggml_transpose(h.ctx, h.input(at)), h.input(random_host(K, N, 1, 1, 4)));
  // F16 weights with a broadcast batch.
  ggml_tensor* prod16 = ggml_mul_mat(h.ctx, h.input(a, GGML_TYPE_F16), tb);
  h.extra = {prod_t, prod16};
  const Host got = h.run(prod);
  const Host b = permute(bt, 1, 0, 2, 3);
  Host want(M, N, 4, 2), want16(M, N, 4, 2);
  want.each([&](int64_t m, int64_t n, int64_t i2, int64_t i3) {
    double s = 0, s16 = 0;
    for (int64_t k = 0; k < K; ++k) {
      s += (double)a.at(k, m, i2 / 2) * b.at(k, n, i2, i3);
      s16 += (double)ggml_fp16_to_fp32(ggml_fp32_to_fp16(a.at(k, m, i2 / 2))) * b.at(k, n, i2, i3);
    }
    want.at(m, n, i2, i3) = (float)s;
    want16.at(m, n, i2, i3) = (float)s16;
  });
  expect_near(got, want, 1e-5f, "broadcast batches");
  expect_near(Harness::read(prod16), want16, 1e-5f, "f16 broadcast batches");
  const Host bx = random_host(K, N, 1, 1, 4);
  Host wt(M, N);
  wt.each([&](int64_t m, int64_t n, int64_t, int64_t) {
    double s = 0;
    for (int64_t k = 0; k < K; ++k) s += (double)at.at(m, k) * bx.at(k, n);
    wt.at(m, n) = (float)s;
  });
  expect_near(Harness::read(prod_t), wt, 1e-5f, "transposed weight");
}

TEST_P(MatMul, ResultsAgreeAcrossThreadCounts) {
  const int64_t K = 384, M = 96, N = 64;
  const std::vector<uint8_t> w = random_weights(GGML_TYPE_Q8_0, K, M, 5);
  const int64_t ne[4] = {K, M, 1, 1};
  const Host x = random_host(K, N, 1, 1, 6);
  Harness h1(1), hn(GetParam());
  const Host r1 = h1.run(ggml_mul_mat(h1.ctx, h1.input_raw(GGML_TYPE_Q8_0, ne, w.data()), h1.input(x)));
  const Host rn = hn.run(ggml_mul_mat(hn.ctx, hn.input_raw(GGML_TYPE_Q8_0, ne, w.data()), hn.input(x)));
  // More threads cut the product into other tiles, whose float sums round apart by up to about
  // K ulps of the terms; the CPU's kernel choice decides how close they come.
  expect_near(rn, r1, (float)K * FLT_EPSILON, "threads");
  // The same thread count gives the same bits.
  Harness h2(GetParam());
  const Host r2 = h2.run(ggml_mul_mat(h2.ctx, h2.input_raw(GGML_TYPE_Q8_0, ne, w.data()), h2.input(x)));
  EXPECT_EQ(std::memcmp(r2.v.data(), rn.v.data(), rn.v.size() * 4), 0);
}

// Products with one to eight columns (decoder steps) read F16 and Q8_0 weights in place, in tiles of
// rows and columns: every tile shape, row and K tails, and weights and activations that are views
// with rows longer than they use.
TEST_P(MatMul, FewColumnProductsMatchTheDequantizedProduct) {
  struct Case {
    enum ggml_type type;
    int64_t k, m, n;
    int64_t k_used, first_row;  // a view of the first k_used values of rows from first_row on
  };
  // The last two read short rows far apart (one head of a cache holding several), which the F16
  // kernel fetches ahead in groups of eight rows: 19 rows are two groups and a tail.
  const Case cases[] = {
      {GGML_TYPE_F16, 40, 9, 1, 40, 0},   {GGML_TYPE_F16, 44, 7, 2, 44, 0},
      {GGML_TYPE_F16, 7, 5, 3, 7, 0},     {GGML_TYPE_F16, 64, 13, 5, 64, 0},
      {GGML_TYPE_F16, 96, 6, 8, 72, 2},   {GGML_TYPE_F16, 50, 11, 4, 36, 3},
      {GGML_TYPE_Q8_0, 64, 9, 1, 64, 0},  {GGML_TYPE_Q8_0, 96, 7, 2, 96, 0},
      {GGML_TYPE_Q8_0, 32, 5, 3, 32, 0},  {GGML_TYPE_Q8_0, 128, 13, 6, 128, 0},
      {GGML_TYPE_Q8_0, 64, 10, 8, 64, 3}, {GGML_TYPE_Q8_0, 96, 6, 4, 96, 1},
      {GGML_TYPE_F32, 40, 9, 1, 40, 0},   {GGML_TYPE_F32, 7, 5, 3, 7, 0},
      {GGML_TYPE_F32, 96, 6, 8, 72, 2},   {GGML_TYPE_F32, 50, 11, 4, 37, 3},
      {GGML_TYPE_F16, 128, 20, 1, 32, 1}, {GGML_TYPE_F16, 160, 19, 3, 40, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(ggml_type_name(c.type)) + " K " + std::to_string(c.k) + " M " +
                             std::to_string(c.m) + " N " + std::to_string(c.n);
    Harness h(GetParam());
    const std::vector<uint8_t> w = random_weights(c.type, c.k, c.m, 11);
    const int64_t ne[4] = {c.k, c.m, 1, 1};
    ggml_tensor* tw = h.input_raw(c.type, ne, w.data());
    const int64_t rows = c.m - c.first_row;
    ggml_tensor* wv = ggml_view_2d(h.ctx, tw, c.k_used, rows, tw->nb[1], (size_t)c.first_row * tw->nb[1]);
    // Activations as a view too: columns c.k + 3 floats apart.
    const Host x = random_host(c.k + 3, c.n, 1, 1, 12);
    ggml_tensor* tx = h.input(x);
    ggml_tensor* xv = ggml_view_2d(h.ctx, tx, c.k_used, c.n, tx->nb[1], 0);
    const Host got = h.run(ggml_mul_mat(h.ctx, wv, xv));
    const Host a = dequantize(c.type, w, c.k, c.m);
    Host want(rows, c.n), used(c.k_used, rows);
    used.each([&](int64_t k, int64_t m, int64_t, int64_t) { used.at(k, m) = a.at(k, m + c.first_row); });
    want.each([&](int64_t m, int64_t n, int64_t, int64_t) {
      double sum = 0;
      for (int64_t k = 0; k < c.k_used; ++k) sum += (double)used.at(k, m) * x.at(k, n);
      want.at(m, n) = (float)sum;
    });
    if (const int64_t block = step_activation_block(c.type); block > 0)
      expect_within(got, want, product_tolerance(used, x, block, c.k_used), what);
    else
      expect_near(got, want, 1e-4f, what.c_str());
  }
}

// A decoder step must give the same bits whatever the thread count, and a column's result must not
// depend on which other columns share the product (sequences decoded together or one at a time).
TEST_P(MatMul, FewColumnProductsGiveTheSameBitsForAnyThreadsAndColumns) {
  // Rows of 1004 values end past every vector width in a part of a vector and single values (F32 and
  // F16 only, the block types taking whole blocks); 1001 rows end past every group of rows taken at once.
  // A column of 376 values (23 vectors of 16 and 8 more) fits in registers whole when it is alone and
  // is read from memory beside others.
  const int64_t M = 1001;
  const std::pair<enum ggml_type, int64_t> cases[] = {
      {GGML_TYPE_F32, 512},  {GGML_TYPE_F16, 512},  {GGML_TYPE_Q8_0, 512},
      {GGML_TYPE_Q4_1, 512}, {GGML_TYPE_Q5_0, 512}, {GGML_TYPE_F32, 1004},
      {GGML_TYPE_F16, 1004}, {GGML_TYPE_F32, 376},  {GGML_TYPE_F16, 376}};
  for (const auto& [type, K] : cases) {
    const std::vector<uint8_t> w = random_weights(type, K, M, 21);
    const int64_t ne[4] = {K, M, 1, 1};
    const Host x = random_host(K, 8, 1, 1, 22);
    auto product = [&](int threads, int64_t first, int64_t n) {
      Harness h(threads);
      ggml_tensor* tx = h.input(x);
      ggml_tensor* xv = ggml_view_2d(h.ctx, tx, K, n, tx->nb[1], (size_t)first * tx->nb[1]);
      return h.run(ggml_mul_mat(h.ctx, h.input_raw(type, ne, w.data()), xv));
    };
    for (int64_t n = 1; n <= 8; ++n) {
      const Host one = product(1, 0, n), many = product(GetParam(), 0, n), odd = product(3, 0, n);
      EXPECT_EQ(std::memcmp(one.v.data(), many.v.data(), one.v.size() * 4), 0)
          << ggml_type_name(type) << " " << n;
      EXPECT_EQ(std::memcmp(one.v.data(), odd.v.data(), one.v.size() * 4), 0)
          << ggml_type_name(type) << " " << n;
      for (int64_t col = 0; col < n; ++col) {
        const Host alone = product(GetParam(), col, 1);
        EXPECT_EQ(std::memcmp(alone.v.data(), one.v.data() + col * M, (size_t)M * 4), 0)
            << ggml_type_name(type) << " column " << col << " of " << n;
      }
    }
  }
}

// The product of dequantized weights a (K x M) and x (K x N) in double, and for each result the sum
// of its terms' magnitudes: F32 sums of K terms round by a few ulps of that sum, which random
// K-quant weights (scales up to 63 times d) make far larger than the result itself.
struct Reference {
  Host value, magnitude;
};

Reference reference_product(const Host& a, const Host& x) {
  const int64_t K = a.ne[0], M = a.ne[1], N = x.ne[1];
  Reference r{Host(M, N), Host(M, N)};
  for (int64_t n = 0; n < N; ++n)
    for (int64_t m = 0; m < M; ++m) {
      double sum = 0, mag = 0;
      for (int64_t k = 0; k < K; ++k) {
        const double t = (double)a.at(k, m) * x.at(k, n);
        sum += t;
        mag += std::fabs(t);
      }
      r.value.at(m, n) = (float)sum;
      r.magnitude.at(m, n) = (float)mag;
    }
  return r;
}

// Every result within 64 ulps of its terms' magnitude: a block of values read at the wrong place or
// with the wrong scale is off by about a term, thousands of times more.
void expect_within_sum_rounding(const Host& got, const Host& want, const Host& magnitude,
                                const std::string& what) {
  ASSERT_EQ(got.n(), want.n()) << what;
  for (int64_t i = 0; i < want.n(); ++i) {
    const float tol = 64.0f * FLT_EPSILON * std::max(1.0f, magnitude.v[(size_t)i]);
    ASSERT_NEAR(got.v[(size_t)i], want.v[(size_t)i], tol) << what << " at flat index " << i;
  }
}

// Products read every reduced-precision weight type in its own type (few columns) or a chunk of
// rows at a time (many), whatever the shape and thread count: one to eight columns (a decoder step,
// the F32 dot-product fallback on the baseline), just past them, and enough for the panel kernel
// with a part panel; row counts that are no multiple of a kernel's rows and K of a few blocks.
// Each type's tolerance against the product over the dequantized weights, per shape:
//   F16, BF16, and every type but Q8_0 past eight columns or on the baseline: the F32 sum's rounding
//     (64 ulps of the terms' magnitudes), as the activations stay F32;
//   Q8_0 past eight columns where the CPU multiplies bytes into 32-bit sums: as up to eight;
//   Q8_0, Q4_0, Q4_1, Q5_0, Q5_1 up to eight columns: the activations rounded to 8 bits in blocks
//     of 32, so half a step of each block (its largest magnitude / 254) times the weights' magnitudes,
//     plus the F32 rounding;
//   Q4_K, Q5_K, Q6_K up to eight columns: the same with blocks of 256.
TEST(QuantizedProducts, EveryTypeShapeAndThreadCountMatchTheDequantizedProduct) {
  struct TypeCase {
    enum ggml_type type;
    int64_t step_block;  // the 8-bit activations' block of its few-column products (0: F32)
  };
  const TypeCase types[] = {{GGML_TYPE_F16, 0},   {GGML_TYPE_BF16, 0},   {GGML_TYPE_Q8_0, 32},
                            {GGML_TYPE_Q4_0, 32}, {GGML_TYPE_Q4_1, 32},  {GGML_TYPE_Q5_0, 32},
                            {GGML_TYPE_Q5_1, 32}, {GGML_TYPE_Q4_K, 256}, {GGML_TYPE_Q5_K, 256},
                            {GGML_TYPE_Q6_K, 256}};
  struct Shape {
    int64_t m, n;
  };
  const Shape shapes[] = {{37, 1}, {19, 2}, {37, 3}, {17, 4}, {70, 7}, {29, 8}, {37, 9}, {70, 33}, {45, 64}};
  for (const TypeCase& tc : types) {
    const enum ggml_type type = tc.type;
    // The table states what this CPU runs: the baseline keeps F32 activations.
    const int64_t cpu_block = step_activation_block(type);
    ASSERT_TRUE(cpu_block == 0 || cpu_block == tc.step_block) << ggml_type_name(type);
    // Three blocks of 32 and seven (four at a time, then one at a time), or two of 256.
    const std::vector<int64_t> depths =
        ggml_blck_size(type) == 256 ? std::vector<int64_t>{512} : std::vector<int64_t>{96, 224};
    for (const int64_t K : depths) {
      for (const Shape& sh : shapes) {
        const std::vector<uint8_t> w = random_weights(type, K, sh.m, 51);
        const Host x = random_host(K, sh.n, 1, 1, 52);
        const Host a = dequantize(type, w, K, sh.m);
        const Reference want = reference_product(a, x);
        const int64_t block = sh.n <= 8 ? cpu_block : rows_activation_block(type);
        const std::vector<double> tol = product_tolerance(a, x, block, K);
        const int64_t ne[4] = {K, sh.m, 1, 1};
        for (int threads : {1, 3, 8}) {
          const std::string what = std::string(ggml_type_name(type)) + " K " + std::to_string(K) + " M " +
                                   std::to_string(sh.m) + " N " + std::to_string(sh.n) + " threads " +
                                   std::to_string(threads);
          Harness h(threads);
          const Host got = h.run(ggml_mul_mat(h.ctx, h.input_raw(type, ne, w.data()), h.input(x)));
          if (block > 0)
            expect_within(got, want.value, tol, what);
          else
            expect_within_sum_rounding(got, want.value, want.magnitude, what);
        }
      }
    }
  }
}

// Weights wider than the product's scratch buffer are converted a chunk of rows at a time: the chunks
// meet without a gap or overlap, and the bias and activation that run on each tile of the result
// land on their own columns.
TEST(QuantizedProducts, ChunksOfWeightRowsKeepTheirBiasAndActivation) {
  // 32768 values a row: the panel kernel's scratch holds 128 rows in F32 (Q6_K), so 500 rows are
  // three full chunks and a part one, and 400 in the integer kernels' panels (Q4_1, where the CPU has
  // them), one full chunk and a part one; elsewhere a thread converts 16 rows at a time.
  const int64_t K = 32768, M = 500, N = 33;
  for (enum ggml_type type : {GGML_TYPE_Q4_1, GGML_TYPE_Q6_K}) {
    const std::vector<uint8_t> w = random_weights(type, K, M, 61);
    const Host x = random_host(K, N, 1, 1, 62, -0.05f, 0.05f);
    const Host bias = random_host(M, 1, 1, 1, 63);
    Reference want =
        reference_product(dequantize(type, w, K, M), quantized_rows(x, rows_activation_block(type)));
    // GELU's slope is at most about 1.13, so the sum's rounding bound carries over.
    want.value.each([&](int64_t m, int64_t n, int64_t, int64_t) {
      const double v = (double)want.value.at(m, n) + bias.at(m);
      want.value.at(m, n) = (float)(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
      want.magnitude.at(m, n) *= 1.2f;
    });
    const int64_t ne[4] = {K, M, 1, 1};
    for (int threads : {1, 8}) {
      Harness h(threads);
      ggml_tensor* prod = ggml_mul_mat(h.ctx, h.input_raw(type, ne, w.data()), h.input(x));
      const Host got = h.run(ggml_gelu_erf(h.ctx, ggml_add(h.ctx, prod, h.input(bias))));
      expect_within_sum_rounding(got, want.value, want.magnitude,
                                 std::string(ggml_type_name(type)) + " threads " + std::to_string(threads));
    }
  }
}

// Many-row products convert their weights a piece of rows at a time, eight rows and up to 256
// values at once, turned into columns: depths that end inside such a run of values (F16 of 101, and
// 352 values of blocks of 32), a last group of fewer than eight rows (45), and weights that are a view
// whose rows are longer than the product reads.
TEST(QuantizedProducts, ManyRowProductsConvertEveryDepthAndWeightViews) {
  struct Case {
    enum ggml_type type;
    int64_t stored, used;  // values a weight row holds, and the product's K
  };
  const Case cases[] = {{GGML_TYPE_F16, 101, 101},
                        {GGML_TYPE_F16, 120, 101},
                        {GGML_TYPE_Q5_1, 352, 352},
                        {GGML_TYPE_Q8_0, 384, 288},
                        {GGML_TYPE_Q4_K, 768, 512}};
  const int64_t M = 45, N = 40;
  for (const Case& c : cases) {
    const std::vector<uint8_t> w = random_weights(c.type, c.stored, M, 91);
    const Host full = dequantize(c.type, w, c.stored, M);
    Host a(c.used, M);
    a.each([&](int64_t k, int64_t m, int64_t, int64_t) { a.at(k, m) = full.at(k, m); });
    const Host x = random_host(c.used, N, 1, 1, 92);
    // Q8_0 against the activations its integer kernels see, where the CPU has them.
    const Reference want = reference_product(a, quantized_rows(x, rows_activation_block(c.type)));
    const int64_t ne[4] = {c.stored, M, 1, 1};
    for (int threads : {1, 3}) {
      Harness h(threads);
      ggml_tensor* tw = h.input_raw(c.type, ne, w.data());
      ggml_tensor* view = ggml_view_2d(h.ctx, tw, c.used, M, tw->nb[1], 0);
      const Host got = h.run(ggml_mul_mat(h.ctx, view, h.input(x)));
      expect_within_sum_rounding(got, want.value, want.magnitude,
                                 std::string(ggml_type_name(c.type)) + " K " + std::to_string(c.used) +
                                     " of " + std::to_string(c.stored) + " threads " +
                                     std::to_string(threads));
    }
  }
}

// Products large enough for many threads are cut into row bands, column strips (each packing its
// own panels) or grids of tiles by their shape and thread count, or, on the GEMM library, into
// tiles of a fixed size: every count from 1 to 16 gives every element, panels that end inside the
// last strip (1000 and 200 columns) and tiles that end inside the product included, within the
// rounding of its sum, and the bits of one thread. Fewer rows than the panel kernel takes (24) go
// to the library in every kernel set.
TEST(QuantizedProducts, ManyThreadProductsGiveEveryElementWhateverTheSplit) {
  struct Shape {
    int64_t depth, outputs, rows;  // rows of depth values times outputs weight rows
  };
  const Shape shapes[] = {{384, 384, 1000}, {416, 1000, 384}, {96, 200, 1500}, {384, 1536, 24}};
  for (const Shape& sh : shapes) {
    for (const enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
      const std::vector<uint8_t> w = random_weights(type, sh.depth, sh.outputs, 61);
      const Host x = random_host(sh.depth, sh.rows, 1, 1, 62);
      const Reference want = reference_product(dequantize(type, w, sh.depth, sh.outputs),
                                               quantized_rows(x, rows_activation_block(type)));
      const int64_t ne[4] = {sh.depth, sh.outputs, 1, 1};
      Host first;
      for (int threads : {1, 2, 3, 5, 7, 8, 11, 15, 16}) {
        const std::string what = std::string(ggml_type_name(type)) + " " + std::to_string(sh.rows) + "x" +
                                 std::to_string(sh.depth) + "x" + std::to_string(sh.outputs) + " threads " +
                                 std::to_string(threads);
        Harness h(threads);
        const Host got = h.run(ggml_mul_mat(h.ctx, h.input_raw(type, ne, w.data()), h.input(x)));
        expect_within_sum_rounding(got, want.value, want.magnitude, what);
        if (threads == 1) first = got;
        EXPECT_EQ(std::memcmp(first.v.data(), got.v.data(), got.v.size() * 4), 0) << what;
      }
    }
  }
}

// Right-hand rows in another type (a convolution's F16 columns) are converted a chunk of rows at a
// time: 1152 values a row fill the room for 448 rows, so 600 rows are a full chunk and a part one,
// each with its own rows of the bias, activation and sum after the product.
TEST(QuantizedProducts, ChunksOfRightHandRowsKeepTheirBiasActivationAndSum) {
  const int64_t K = 1152, M = 40, N = 600;
  const std::vector<uint8_t> w = random_weights(GGML_TYPE_Q8_0, K, M, 71);
  const std::vector<uint8_t> xb = random_weights(GGML_TYPE_F16, K, N, 72);
  const Host bias = random_host(M, 1, 1, 1, 73), resid = random_host(M, N, 1, 1, 74);
  Reference want = reference_product(
      dequantize(GGML_TYPE_Q8_0, w, K, M),
      quantized_rows(dequantize(GGML_TYPE_F16, xb, K, N), rows_activation_block(GGML_TYPE_Q8_0)));
  want.value.each([&](int64_t m, int64_t n, int64_t, int64_t) {
    const double v = (double)want.value.at(m, n) + bias.at(m);
    want.value.at(m, n) = (float)(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))) + resid.at(m, n));
    want.magnitude.at(m, n) = want.magnitude.at(m, n) * 1.2f + std::fabs(resid.at(m, n));
  });
  const int64_t wne[4] = {K, M, 1, 1}, xne[4] = {K, N, 1, 1};
  for (int threads : {1, 8}) {
    Harness h(threads);
    ggml_tensor* prod = ggml_mul_mat(h.ctx, h.input_raw(GGML_TYPE_Q8_0, wne, w.data()),
                                     h.input_raw(GGML_TYPE_F16, xne, xb.data()));
    ggml_tensor* act = ggml_gelu_erf(h.ctx, ggml_add(h.ctx, prod, h.input(bias)));
    const Host got = h.run(ggml_add(h.ctx, act, h.input(resid)));
    expect_within_sum_rounding(got, want.value, want.magnitude, "threads " + std::to_string(threads));
  }
}

// Many-row products over the block types the integer kernels take (where the CPU has them) are the
// F64 product over the activations those kernels see, up to the F32 rounding of their block sums, and
// the product over the activations themselves within half a step of each block: row counts that are
// no multiple of the kernel's rows, column counts that end inside a panel, column blocks (1000 outputs
// over 1024 values, 100 over 4096) that end inside a thread's strip, and the same bits at every thread
// count.
TEST(QuantizedProducts, ManyRowBlockProductsAreExactOverTheirQuantizedActivations) {
  struct Shape {
    int64_t depth, outputs, rows;
  };
  const Shape shapes[] = {{32, 17, 9},   {96, 45, 13},     {160, 33, 200},
                          {256, 40, 70}, {1024, 1000, 61}, {4096, 100, 127}};
  for (const enum ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q5_0, GGML_TYPE_Q4_1,
                                    GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K}) {
    const int64_t block = rows_activation_block(type);
    for (const Shape& sh : shapes) {
      if (sh.depth % ggml_blck_size(type) != 0) continue;
      const std::vector<uint8_t> w = random_weights(type, sh.depth, sh.outputs, 101);
      const Host x = random_host(sh.depth, sh.rows, 1, 1, 102);
      const Host a = dequantize(type, w, sh.depth, sh.outputs);
      const Reference want = reference_product(a, quantized_rows(x, block));
      const std::vector<double> tol = product_tolerance(a, x, block, sh.depth);
      const Host plain = reference_product(a, x).value;
      const int64_t ne[4] = {sh.depth, sh.outputs, 1, 1};
      Host first;
      for (int threads : {1, 3, 8, 15}) {
        const std::string what = std::string(ggml_type_name(type)) + " " + std::to_string(sh.rows) + "x" +
                                 std::to_string(sh.depth) + "x" + std::to_string(sh.outputs) + " threads " +
                                 std::to_string(threads);
        Harness h(threads);
        const Host got = h.run(ggml_mul_mat(h.ctx, h.input_raw(type, ne, w.data()), h.input(x)));
        expect_within_sum_rounding(got, want.value, want.magnitude, what);
        expect_within(got, plain, tol, what + " against F32 activations");
        if (threads == 1) first = got;
        EXPECT_EQ(std::memcmp(first.v.data(), got.v.data(), got.v.size() * 4), 0) << what;
      }
    }
  }
}

// The byte values and scales at the ends of their ranges: weight blocks of -128 only or of -128 and
// 127, a zero scale, F16's largest and smallest scales; activation blocks of zeros, of huge and tiny
// values, and rows with a NaN or an infinity, which give what an F32 sum gives (NaN, or the
// infinity's sign times its weight's) without touching the other rows.
TEST(QuantizedProducts, ManyRowQ8_0ProductsKeepEveryByteValueAndScale) {
  const int64_t K = 64, M = 21, N = 15;
  std::vector<uint8_t> w = random_weights(GGML_TYPE_Q8_0, K, M, 111);
  const size_t row = ggml_row_size(GGML_TYPE_Q8_0, K);
  auto put_scale = [&](int64_t m, int64_t b, float d) {
    const ggml_fp16_t h = ggml_fp32_to_fp16(d);
    std::memcpy(w.data() + (size_t)m * row + (size_t)b * 34, &h, 2);
  };
  auto put_bytes = [&](int64_t m, int64_t b, auto byte) {
    for (int i = 0; i < 32; ++i) w[(size_t)m * row + (size_t)b * 34 + 2 + (size_t)i] = (uint8_t)byte(i);
  };
  put_bytes(0, 0, [](int) { return 0x80; });
  put_bytes(0, 1, [](int) { return 0x80; });
  put_scale(0, 0, 1.0f);
  put_bytes(1, 0, [](int i) { return i % 2 ? 0x7F : 0x80; });
  put_scale(1, 1, 0.0f);
  put_scale(2, 0, 65504.0f);
  put_scale(3, 1, 5.9604645e-8f);  // F16's smallest (subnormal)
  put_bytes(4, 1, [](int) { return 0; });
  Host x = random_host(K, N, 1, 1, 112);
  for (int64_t k = 0; k < 32; ++k) {
    x.at(k, 0) = -1.0f;                          // every value the block's largest: bytes of -127
    x.at(k, 1) = 0.0f;                           // a zero block, then a random one
    x.at(k, 2) = x.at(k + 32, 2) * 1e20f;        // huge
    x.at(k + 32, 3) = x.at(k, 3) * 1e-30f;       // tiny
    x.at(k, 4) = (float)(k % 5) * 0.25f - 0.5f;  // steps that land on halves
  }
  const int64_t finite = N - 3;
  x.at(7, finite) = NAN;
  x.at(5, finite + 1) = INFINITY;
  x.at(40, finite + 2) = -INFINITY;
  const Host a = dequantize(GGML_TYPE_Q8_0, w, K, M);
  Host xf(K, finite);
  std::memcpy(xf.v.data(), x.v.data(), xf.v.size() * 4);
  const Reference want = reference_product(a, quantized_rows(xf, rows_activation_block(GGML_TYPE_Q8_0)));
  const int64_t ne[4] = {K, M, 1, 1};
  for (int threads : {1, 4}) {
    Harness h(threads);
    const Host got = h.run(ggml_mul_mat(h.ctx, h.input_raw(GGML_TYPE_Q8_0, ne, w.data()), h.input(x)));
    Host got_finite(M, finite);
    std::memcpy(got_finite.v.data(), got.v.data(), got_finite.v.size() * 4);
    expect_within_sum_rounding(got_finite, want.value, want.magnitude, "threads " + std::to_string(threads));
    for (int64_t m = 0; m < M; ++m) {
      EXPECT_TRUE(std::isnan(got.at(m, finite))) << "NaN row, output " << m;
      // An infinity times a weight of zero is NaN, as in F32.
      const float wp = a.at(5, m), wn = a.at(40, m);
      const float pos = got.at(m, finite + 1), neg = got.at(m, finite + 2);
      if (wp == 0.0f)
        EXPECT_TRUE(std::isnan(pos)) << "output " << m;
      else
        EXPECT_EQ(pos, wp > 0.0f ? INFINITY : -INFINITY) << "output " << m;
      if (wn == 0.0f)
        EXPECT_TRUE(std::isnan(neg)) << "output " << m;
      else
        EXPECT_EQ(neg, wn > 0.0f ? -INFINITY : INFINITY) << "output " << m;
    }
  }
}

// A batch of sequences through one weight matrix (right-hand batches one after another) is one
// product of all their rows: every batch keeps its own results, bias, activation and residual sum,
// whatever the weight type and however few rows each batch has.
TEST(QuantizedProducts, StackedBatchesAreOneProductWithTheirBiasActivationAndSum) {
  const int64_t K = 64, M = 48;
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    for (const int64_t N : {int64_t{3}, int64_t{20}, int64_t{70}}) {
      const int64_t B = 3;
      const std::vector<uint8_t> w = random_weights(type, K, M, 81);
      const Host x = random_host(K, N, B, 1, 82), bias = random_host(M, 1, 1, 1, 83),
                 resid = random_host(M, N, B, 1, 84);
      const Host wf = dequantize(type, w, K, M);
      // Q8_0 over 8-bit activations where the CPU has the kernels: the three batches are one product
      // of more than eight rows.
      const Host xq = quantized_rows(x, rows_activation_block(type));
      Host want(M, N, B), plain(M, N, B);
      want.each([&](int64_t m, int64_t n, int64_t b, int64_t) {
        double v = 0;
        for (int64_t k = 0; k < K; ++k) v += (double)wf.at(k, m) * xq.at(k, n, b);
        plain.at(m, n, b) = (float)v;
        v += bias.at(m);
        want.at(m, n, b) = (float)(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))) + resid.at(m, n, b));
      });
      const int64_t wne[4] = {K, M, 1, 1};
      for (int threads : {1, 4}) {
        Harness h(threads);
        ggml_tensor* wt = h.input_raw(type, wne, w.data());
        ggml_tensor* xt = h.input(x);
        ggml_tensor* alone = ggml_mul_mat(h.ctx, wt, xt);
        ggml_tensor* prod = ggml_mul_mat(h.ctx, wt, xt);
        ggml_tensor* act = ggml_gelu_erf(h.ctx, ggml_add(h.ctx, prod, h.input(bias)));
        h.extra = {alone};
        const Host got = h.run(ggml_add(h.ctx, act, h.input(resid)));
        const std::string what = std::string(ggml_type_name(type)) + " N " + std::to_string(N) + " threads " +
                                 std::to_string(threads);
        expect_near(got, want, 2e-4f, (what + " fused").c_str());
        expect_near(Harness::read(alone), plain, 2e-4f, (what + " plain").c_str());
      }
    }
  }
}

// Writing new weights into a weights buffer through the backend must reach the next product, however
// it reads them.
class PackedWeights : public ::testing::TestWithParam<int64_t> {};

// More than a few columns: converted for the product, as rows and (from 32 columns, where the CPU
// has the panel kernel) as panels.
INSTANTIATE_TEST_SUITE_P(Columns, PackedWeights, ::testing::Values(16, 40));

TEST_P(PackedWeights, FollowWritesIntoTheirBuffer) {
  const int64_t K = 64, M = 24, N = GetParam();
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, 4);
  ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, K, M);
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
  ASSERT_NE(wbuf, nullptr);
  ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  ggml_init_params cp{(size_t)(8 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(cp);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  const Host xh = random_host(K, N, 1, 1, 31);
  std::memcpy(x->data, xh.v.data(), xh.v.size() * 4);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  for (unsigned seed : {41u, 42u}) {
    const Host wh = random_host(K, M, 1, 1, seed);
    std::vector<ggml_fp16_t> half(wh.v.size());
    ggml_fp32_to_fp16_row(wh.v.data(), half.data(), (int64_t)half.size());
    ggml_backend_tensor_set(w, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
      for (int64_t n = 0; n < N; ++n)
        for (int64_t m = 0; m < M; ++m) {
          double want = 0;
          for (int64_t k = 0; k < K; ++k)
            want += (double)ggml_fp16_to_fp32(half[(size_t)(m * K + k)]) * xh.at(k, n);
          ASSERT_NEAR(((const float*)y->data)[n * M + m], want, 1e-4) << "seed " << seed << " pass " << pass;
        }
    }
  }
  ggml_free(ctx);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
  ggml_backend_free(backend);
}

// The slope of head h's mask in ALiBi: the first power of two of the heads take powers of one base,
// the rest odd powers of its square root.
double alibi(float max_bias, int64_t h, int64_t H) {
  if (max_bias <= 0.0f) return 1.0;
  const int64_t n2 = (int64_t)1 << (int)std::floor(std::log2((double)H));
  return h < n2 ? std::pow(2.0, -(double)max_bias / (double)n2 * (double)(h + 1))
                : std::pow(2.0, -(double)max_bias / 2.0 / (double)n2 * (double)(2 * (h - n2) + 1));
}

Host attention_ref(const Host& q, const Host& k, const Host& v, const Host* mask, float scale,
                   float softcap = 0.0f, float max_bias = 0.0f) {
  const int64_t D = q.ne[0], Nq = q.ne[1], H = q.ne[2], B = q.ne[3];
  const int64_t Dv = v.ne[0], Nkv = k.ne[1], Hk = k.ne[2];
  Host out(Dv, H, Nq, B);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t hh = 0; hh < H; ++hh)
      for (int64_t i = 0; i < Nq; ++i) {
        std::vector<double> s((size_t)Nkv);
        double mx = -INFINITY;
        for (int64_t j = 0; j < Nkv; ++j) {
          double d = 0;
          for (int64_t e = 0; e < D; ++e) d += (double)q.at(e, i, hh, b) * k.at(e, j, hh / (H / Hk), b);
          d *= scale;
          if (softcap != 0.0f) d = softcap * std::tanh(d / softcap);
          if (mask) d += alibi(max_bias, hh, H) * mask->at(j, i, 0, b % mask->ne[3]);
          s[(size_t)j] = d;
          mx = std::max(mx, d);
        }
        if (mx == -INFINITY) {  // every key hidden: nothing to weigh
          for (int64_t e = 0; e < Dv; ++e) out.at(e, hh, i, b) = 0.0f;
          continue;
        }
        double sum = 0;
        for (double& e : s) sum += (e = std::exp(e - mx));
        for (int64_t e = 0; e < Dv; ++e) {
          double o = 0;
          for (int64_t j = 0; j < Nkv; ++j) o += s[(size_t)j] * v.at(e, j, hh / (H / Hk), b);
          out.at(e, hh, i, b) = (float)(o / sum);
        }
      }
  return out;
}

TEST_P(MatMul, FlashAttentionMatchesSoftMaxAttention) {
  Harness h(GetParam());
  const int64_t D = 16, Nq = 37, Nkv = 45, H = 4, Hk = 2, B = 2;
  const Host q = random_host(D, Nq, H, B, 1), k = random_host(D, Nkv, Hk, B, 2),
             v = random_host(D, Nkv, Hk, B, 3);
  Host mask = random_host(Nkv, Nq, 1, B, 4, -1, 0);
  for (int64_t j = 30; j < Nkv; ++j) mask.at(j, 3, 0, 1) = -INFINITY;
  const float scale = 1.0f / std::sqrt((float)D);
  const Host got =
      h.run(ggml_flash_attn_ext(h.ctx, h.input(q), h.input(k, GGML_TYPE_F16), h.input(v, GGML_TYPE_F16),
                                h.input(mask, GGML_TYPE_F16), scale, 0.0f, 0.0f));
  auto round16 = [](Host x) {
    for (float& e : x.v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(e));
    return x;
  };
  const Host m16 = round16(mask);
  expect_near(got, attention_ref(q, round16(k), round16(v), &m16, scale), 2e-5f, "flash_attn_ext");
  // F16 values are read in place, never copied to F32: the bits of the F32 values they stand for.
  Harness h32(GetParam());
  const Host as_f32 =
      h32.run(ggml_flash_attn_ext(h32.ctx, h32.input(q), h32.input(k, GGML_TYPE_F16), h32.input(round16(v)),
                                  h32.input(mask, GGML_TYPE_F16), scale, 0.0f, 0.0f));
  EXPECT_EQ(std::memcmp(as_f32.v.data(), got.v.data(), got.v.size() * 4), 0) << "F16 values against F32";
}

// Many queries in every form the tiles take: half-precision queries (converted a row at a time), keys
// of another width than the values, values wider than one register chunk, keys that fill no whole
// panel, a soft cap, ALiBi slopes (the heads past the first power of two take the second base), and
// a query every key is hidden from, whose result is zero.
TEST_P(MatMul, FlashAttentionOfManyQueriesWithSoftCapAndAlibi) {
  const int64_t D = 24, Dv = 80, Nq = 23, Nkv = 150, H = 6, Hk = 3;
  const Host q = random_host(D, Nq, H, 1, 41), k = random_host(D, Nkv, Hk, 1, 42),
             v = random_host(Dv, Nkv, Hk, 1, 43);
  Host mask = random_host(Nkv, Nq, 1, 1, 44, -1, 0);
  for (int64_t j = 0; j < Nkv; ++j) mask.at(j, 5) = -INFINITY;
  for (int64_t j = 100; j < Nkv; ++j) mask.at(j, 9) = -INFINITY;
  auto run = [&](int threads) {
    Harness h(threads);
    return h.run(ggml_flash_attn_ext(h.ctx, h.input(q, GGML_TYPE_F16), h.input(k, GGML_TYPE_F16), h.input(v),
                                     h.input(mask, GGML_TYPE_F16), 0.3f, 8.0f, 5.0f));
  };
  const Host got = run(GetParam());
  auto round16 = [](Host x) {
    for (float& e : x.v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(e));
    return x;
  };
  const Host m16 = round16(mask);
  expect_near(got, attention_ref(round16(q), round16(k), v, &m16, 0.3f, 5.0f, 8.0f), 2e-5f,
              "soft cap, alibi");
  for (int64_t hh = 0; hh < H; ++hh)
    for (int64_t e = 0; e < Dv; ++e) EXPECT_EQ(got.at(e, hh, 5), 0.0f) << "hidden row, head " << hh;
  const Host one = run(1);
  EXPECT_EQ(std::memcmp(one.v.data(), got.v.data(), got.v.size() * 4), 0) << "the same bits on one thread";
}

// A decoder step's few queries split the keys into blocks that are merged afterwards, and many
// queries are taken in blocks: a masked-out block, a query that sees one key, ragged last blocks,
// both key types; the block merge does not depend on the thread count, to the bit.
TEST_P(MatMul, FlashAttentionSplitsKeysAndQueriesIntoBlocks) {
  const struct {
    int64_t nq, nkv;
    enum ggml_type kv;
  } cases[] = {{1, 700, GGML_TYPE_F16}, {3, 700, GGML_TYPE_F32}, {150, 2000, GGML_TYPE_F32}};
  for (const auto& c : cases) {
    const int64_t D = 16, H = 2;
    const Host q = random_host(D, c.nq, H, 1, 21), k = random_host(D, c.nkv, H, 1, 22),
               v = random_host(D, c.nkv, H, 1, 23);
    Host mask(c.nkv, c.nq);
    for (int64_t i = 0; i < c.nq; ++i)
      for (int64_t j = 256; j < 512; ++j) mask.at(j, i) = -INFINITY;
    for (int64_t j = 0; j < c.nkv; ++j)
      if (j != 5) mask.at(j, 0) = -INFINITY;
    auto run = [&](int threads) {
      Harness h(threads);
      return h.run(ggml_flash_attn_ext(h.ctx, h.input(q), h.input(k, c.kv), h.input(v, c.kv),
                                       h.input(mask, GGML_TYPE_F16), 0.25f, 0.0f, 0.0f));
    };
    const Host got = run(GetParam());
    auto rounded = [&](Host x) {
      if (c.kv == GGML_TYPE_F16)
        for (float& e : x.v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(e));
      return x;
    };
    expect_near(got, attention_ref(q, rounded(k), rounded(v), &mask, 0.25f), 2e-5f, "blocks");
    for (int64_t e = 0; e < D; ++e) EXPECT_NEAR(got.at(e, 0, 0), rounded(v).at(e, 5, 0), 1e-6f) << "one key";
    const Host one = run(1);
    if (c.nq <= 4) {
      EXPECT_EQ(std::memcmp(one.v.data(), got.v.data(), got.v.size() * 4), 0) << c.nq;
    }
  }
}

// A decoder step over a grouped F16 cache (two query heads per key/value head), each query row with
// its own window. The block of keys that every query hides holds NaN and the hidden rows inside
// blocks that are read hold stale values: neither may reach the result, which does not depend on
// the thread count, to the bit.
TEST_P(MatMul, FlashAttentionStepIgnoresCacheRowsEveryQueryHides) {
  const int64_t D = 64, Nq = 2, Nkv = 1000, H = 4, Hk = 2;
  const Host q = random_host(D, Nq, H, 1, 31);
  Host k = random_host(D, Nkv, Hk, 1, 32), v = random_host(D, Nkv, Hk, 1, 33);
  Host mask(Nkv, Nq);
  for (int64_t j = 0; j < Nkv; ++j) {
    mask.at(j, 0) = j < 300 ? 0.0f : -INFINITY;              // the first 300 positions
    mask.at(j, 1) = j >= 512 && j < 600 ? 0.0f : -INFINITY;  // a window in the third block
  }
  Host k_nan = k, v_nan = v;
  k.each([&](int64_t e, int64_t j, int64_t hh, int64_t) {
    if (j >= 768) k_nan.at(e, j, hh) = v_nan.at(e, j, hh) = NAN;  // the last block: hidden from both
    if ((j >= 300 && j < 512) || (j >= 600 && j < 768)) k_nan.at(e, j, hh) = v_nan.at(e, j, hh) = 50.0f;
  });
  auto run = [&](int threads) {
    Harness h(threads);
    return h.run(ggml_flash_attn_ext(h.ctx, h.input(q), h.input(k_nan, GGML_TYPE_F16),
                                     h.input(v_nan, GGML_TYPE_F16), h.input(mask, GGML_TYPE_F16), 0.125f,
                                     0.0f, 0.0f));
  };
  const Host got = run(GetParam());
  auto round16 = [](Host x) {
    for (float& e : x.v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(e));
    return x;
  };
  expect_near(got, attention_ref(q, round16(k), round16(v), &mask, 0.125f), 2e-5f, "grouped step");
  const Host one = run(1);
  EXPECT_EQ(std::memcmp(one.v.data(), got.v.data(), got.v.size() * 4), 0);
}

// A decoder step that attends over a fixed window of its cache, the rows after its own hidden (stale
// values, NaN), gives the bits of a step over the written rows alone, and the strided views of the
// cache give the bits of their dense copies: any thread count, F32 and F16 caches, windows that end
// inside, at and past a block of keys.
TEST_P(MatMul, FlashAttentionStepOverACacheWindowGivesTheBitsOfItsWrittenRows) {
  // Sixteen heads of 64 over the window: enough work for the keys to be split among threads.
  const int64_t hd = 64, H = 16, D = hd * H, n_ctx = 640, window = 600;
  const Host q = random_host(hd, 1, H, 1, 41);
  const Host cache_k = random_host(D, n_ctx, 1, 1, 42), cache_v = random_host(D, n_ctx, 1, 1, 43);
  for (const enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (const int64_t n_kv : {1, 13, 255, 256, 257, 300}) {
      Host k = cache_k, v = cache_v;
      for (int64_t j = n_kv; j < n_ctx; ++j)
        for (int64_t e = 0; e < D; ++e) {
          k.at(e, j) = j % 2 != 0 ? NAN : 50.0f;
          v.at(e, j) = j % 3 != 0 ? NAN : -50.0f;
        }
      Host mask(window, 1);
      for (int64_t j = n_kv; j < window; ++j) mask.at(j, 0) = -INFINITY;
      auto heads = [&](Harness& h, ggml_tensor* cache, int64_t rows, bool dense) {
        ggml_tensor* t = ggml_permute(
            h.ctx, ggml_view_3d(h.ctx, cache, hd, H, rows, hd * ggml_element_size(cache), cache->nb[1], 0), 0,
            2, 1, 3);
        return dense ? ggml_cont(h.ctx, t) : t;
      };
      auto step = [&](int threads, int64_t rows, bool masked, bool dense) {
        Harness h(threads);
        ggml_tensor* tk = h.input(k, type);
        ggml_tensor* tv = h.input(v, type);
        return h.run(
            ggml_flash_attn_ext(h.ctx, h.input(q), heads(h, tk, rows, dense), heads(h, tv, rows, dense),
                                masked ? h.input(mask, GGML_TYPE_F16) : nullptr, 0.125f, 0.0f, 0.0f));
      };
      const Host written = step(1, n_kv, false, false);
      const Host got = step(GetParam(), window, true, false);
      EXPECT_EQ(std::memcmp(written.v.data(), got.v.data(), got.v.size() * 4), 0)
          << ggml_type_name(type) << " " << n_kv << " rows written";
      const Host dense = step(GetParam(), n_kv, false, true);
      EXPECT_EQ(std::memcmp(written.v.data(), dense.v.data(), dense.v.size() * 4), 0)
          << ggml_type_name(type) << " " << n_kv << " rows copied";
    }
  }
}

TEST_P(MatMul, FlashAttentionOverCacheViews) {
  // Keys and values read as [hd, positions, H] views of a [D, n_ctx] cache, as decoders do.
  Harness h(GetParam());
  const int64_t hd = 8, H = 3, D = hd * H, n_ctx = 10, n_kv = 6, Nq = 1;
  const Host cache_k = random_host(D, n_ctx, 1, 1, 5), cache_v = random_host(D, n_ctx, 1, 1, 6);
  const Host q = random_host(hd, Nq, H, 1, 7);
  ggml_tensor* tk = h.input(cache_k);
  ggml_tensor* tv = h.input(cache_v);
  ggml_tensor* kview = ggml_view_3d(h.ctx, tk, hd, n_kv, H, tk->nb[1], hd * sizeof(float), 0);
  ggml_tensor* vview = ggml_view_3d(h.ctx, tv, hd, n_kv, H, tv->nb[1], hd * sizeof(float), 0);
  const Host got = h.run(ggml_flash_attn_ext(h.ctx, h.input(q), kview, vview, nullptr, 0.5f, 0.0f, 0.0f));
  Host k(hd, n_kv, H), v(hd, n_kv, H);
  k.each([&](int64_t e, int64_t j, int64_t hh, int64_t) {
    k.at(e, j, hh) = cache_k.at(hh * hd + e, j);
    v.at(e, j, hh) = cache_v.at(hh * hd + e, j);
  });
  expect_near(got, attention_ref(q, k, v, nullptr, 0.5f), 2e-5f, "flash over views");
}

// An encoder's self-attention: queries, keys and values are the per-head columns of three products'
// [hd x H, n] results, so a head's rows lie H x hd apart. Many queries in ragged blocks over enough
// keys that the blocks get smaller with threads; the result is that of the heads copied dense, and
// of one thread, to the bit.
TEST_P(MatMul, FlashAttentionOverHeadColumnsOfProductsGivesTheBitsOfDenseHeads) {
  const int64_t hd = 16, H = 4, W = hd * H, n = 700;
  const Host xq = random_host(W, n, 1, 1, 51), xk = random_host(W, n, 1, 1, 52),
             xv = random_host(W, n, 1, 1, 53);
  auto run = [&](int threads, bool dense) {
    Harness h(threads);
    auto heads = [&](const Host& x) {
      ggml_tensor* t = ggml_permute(h.ctx, ggml_reshape_3d(h.ctx, h.input(x), hd, H, n), 0, 2, 1, 3);
      return dense ? ggml_cont(h.ctx, t) : t;
    };
    return h.run(ggml_flash_attn_ext(h.ctx, heads(xq), heads(xk), heads(xv), nullptr, 0.25f, 0.0f, 0.0f));
  };
  const Host got = run(GetParam(), false);
  Host q(hd, n, H), k(hd, n, H), v(hd, n, H);
  q.each([&](int64_t e, int64_t j, int64_t hh, int64_t) {
    q.at(e, j, hh) = xq.at(hh * hd + e, j);
    k.at(e, j, hh) = xk.at(hh * hd + e, j);
    v.at(e, j, hh) = xv.at(hh * hd + e, j);
  });
  expect_near(got, attention_ref(q, k, v, nullptr, 0.25f), 2e-5f, "head columns");
  for (const int threads : {1, 3}) {
    for (const bool dense : {false, true}) {
      const Host other = run(threads, dense);
      EXPECT_EQ(std::memcmp(other.v.data(), got.v.data(), got.v.size() * 4), 0)
          << threads << " threads, " << (dense ? "dense heads" : "head columns");
    }
  }
}

// Many queries at the edges of their blocks: query counts off the six-row tiles, one and two keys,
// heads sharing a key head, keys enough for blocks of six queries, a batch and a mask, with F32 values read
// as head columns of a product (rows apart) and so copied dense first.
TEST_P(MatMul, FlashAttentionOfManyQueriesAtTheEdgesOfItsBlocks) {
  const struct {
    int64_t nq, nkv, h, hk;
  } cases[] = {{5, 1, 2, 2}, {7, 2, 4, 2}, {13, 17, 3, 1}, {49, 1, 2, 1}, {101, 40, 4, 4}, {23, 1100, 2, 1}};
  const int64_t D = 16, B = 2;
  uint32_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nq << " queries, " << c.nkv << " keys, " << c.h << "/" << c.hk
                                    << " heads");
    const Host q = random_host(D, c.nq, c.h, B, seed++), k = random_host(D, c.nkv, c.hk, B, seed++);
    const Host xv = random_host(D * c.hk, c.nkv, B, 1, seed++);
    Host mask = random_host(c.nkv, c.nq, 1, B, seed++, -1, 0);
    mask.at(0, c.nq - 1, 0, 1) = -INFINITY;
    Harness h(GetParam());
    ggml_tensor* v = ggml_permute(h.ctx, ggml_reshape_4d(h.ctx, h.input(xv), D, c.hk, c.nkv, B), 0, 2, 1, 3);
    const Host got = h.run(ggml_flash_attn_ext(h.ctx, h.input(q), h.input(k), v, h.input(mask, GGML_TYPE_F16),
                                               0.25f, 0.0f, 0.0f));
    Host vd(D, c.nkv, c.hk, B);
    vd.each(
        [&](int64_t e, int64_t j, int64_t hh, int64_t b) { vd.at(e, j, hh, b) = xv.at(hh * D + e, j, b); });
    Host m16 = mask;
    for (float& e : m16.v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(e));
    expect_near(got, attention_ref(q, k, vd, &m16, 0.25f), 2e-5f, "edges of the blocks");
  }
}

TEST_P(MatMul, FlashAttentionWithQuantizedKeysAndValues) {
  Harness h(GetParam());
  const int64_t D = 32, Nq = 4, Nkv = 9, H = 2;
  const Host q = random_host(D, Nq, H, 1, 11), k = random_host(D, Nkv, H, 1, 12),
             v = random_host(D, Nkv, H, 1, 13);
  ggml_tensor* kq = ggml_cast(h.ctx, h.input(k), GGML_TYPE_Q8_0);
  ggml_tensor* vq = ggml_cast(h.ctx, h.input(v), GGML_TYPE_Q8_0);
  h.extra = {kq, vq};
  const Host got = h.run(ggml_flash_attn_ext(h.ctx, h.input(q), kq, vq, nullptr, 0.2f, 0.0f, 0.0f));
  // The reference uses the dequantized keys and values the cast produced.
  auto dq = [](const ggml_tensor* t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    return dequantize(GGML_TYPE_Q8_0, raw, t->ne[0], t->ne[1] * t->ne[2]);
  };
  Host kd = dq(kq), vd = dq(vq);
  kd.ne[1] = Nkv;
  kd.ne[2] = H;
  vd.ne[1] = Nkv;
  vd.ne[2] = H;
  expect_near(got, attention_ref(q, kd, vd, nullptr, 0.2f), 2e-5f, "flash q8_0");
}

INSTANTIATE_TEST_SUITE_P(Threads, MatMul, ::testing::Values(1, 4));

TEST(Quantizers, RoundTripWithinTheFormatsStep) {
  const Host x = random_host(256, 4, 1, 1, 99);
  for (enum ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                              GGML_TYPE_Q8_K, GGML_TYPE_F16, GGML_TYPE_BF16}) {
    std::vector<uint8_t> q(ggml_row_size(type, 256) * 4);
    ASSERT_EQ(ggml_quantize_chunk(type, x.v.data(), q.data(), 0, 4, 256, nullptr), q.size())
        << ggml_type_name(type);
    const Host back = dequantize(type, q, 256, 4);
    // The largest step of a 4-bit format over [-1, 1] is 2/15.
    const float tol = type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q4_1 ? 0.15f : 0.07f;
    for (int64_t i = 0; i < x.n(); ++i)
      EXPECT_NEAR(back.v[(size_t)i], x.v[(size_t)i], tol) << ggml_type_name(type);
  }
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q6_K, x.v.data(), out.data(), 0, 1, 256, nullptr), 0u);
}

TEST(Quantizers, KnownBlocksDecodeToTheirValues) {
  // Q8_0: d = 0.5, q = -3 → -1.5.
  uint8_t q8[34] = {};
  const ggml_fp16_t half = ggml_fp32_to_fp16(0.5f);
  std::memcpy(q8, &half, 2);
  for (int i = 0; i < 32; ++i) q8[2 + i] = (uint8_t)(int8_t)-3;
  float y[256];
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q8, y, 32);
  EXPECT_FLOAT_EQ(y[0], -1.5f);
  // Q6_K: all quants 0 → (0 - 32) * d * scale.
  uint8_t q6[210] = {};
  for (int i = 0; i < 16; ++i) q6[192 + i] = 2;
  const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f);
  std::memcpy(q6 + 208, &one, 2);
  ggml_get_type_traits(GGML_TYPE_Q6_K)->to_float(q6, y, 256);
  EXPECT_FLOAT_EQ(y[0], -64.0f);
  EXPECT_FLOAT_EQ(y[255], -64.0f);
  // Q4_K: scale 1, min 0, every nibble 5 → 5 * d.
  uint8_t q4[144] = {};
  std::memcpy(q4, &half, 2);
  for (int j = 0; j < 4; ++j) q4[4 + j] = 1;   // 6-bit scales 1, mins 0 for the first four sub-blocks
  for (int j = 8; j < 12; ++j) q4[4 + j] = 1;  // low nibbles: scales 1 for sub-blocks 4..7
  for (int i = 0; i < 128; ++i) q4[16 + i] = 0x55;
  ggml_get_type_traits(GGML_TYPE_Q4_K)->to_float(q4, y, 256);
  for (int i = 0; i < 256; ++i) ASSERT_FLOAT_EQ(y[i], 2.5f) << i;
}

TEST(TypeTraits, RecordsStayValidAcrossCalls) {
  const auto* q8 = ggml_get_type_traits(GGML_TYPE_Q8_0);
  const auto* f16 = ggml_get_type_traits(GGML_TYPE_F16);
  EXPECT_STREQ(q8->type_name, "q8_0");
  EXPECT_EQ(q8->blck_size, 32);
  EXPECT_EQ(q8->type_size, 34u);
  EXPECT_TRUE(q8->is_quantized);
  EXPECT_STREQ(f16->type_name, "f16");
  EXPECT_NE(f16->to_float, nullptr);
  EXPECT_EQ(ggml_get_type_traits(GGML_TYPE_I32)->to_float, nullptr);
  EXPECT_EQ(ggml_get_type_traits((enum ggml_type)77)->type_name, nullptr);
}

TEST(HalfPrecision, ConversionsRoundToNearestEven) {
  EXPECT_EQ(ggml_fp32_to_fp16(1.0f), 0x3c00);
  EXPECT_EQ(ggml_fp32_to_fp16(-2.0f), 0xc000);
  EXPECT_EQ(ggml_fp32_to_fp16(65504.0f), 0x7bff);
  EXPECT_EQ(ggml_fp32_to_fp16(1e6f), 0x7c00);
  EXPECT_EQ(ggml_fp32_to_fp16(5.96046448e-08f), 0x0001);
  EXPECT_FLOAT_EQ(ggml_fp16_to_fp32(0x3555), 0.333251953125f);
  EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(ggml_fp32_to_fp16(NAN))));
  std::vector<float> in = {0.1f, -7.25f, 1e-5f, 3.0f, 1000.5f, -0.0f, 2.5e-3f, 60000.0f, 0.7f};
  std::vector<ggml_fp16_t> rows(in.size());
  ggml_fp32_to_fp16_row(in.data(), rows.data(), (int64_t)in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(rows[i], ggml_fp32_to_fp16(in[i])) << i;
  EXPECT_EQ(ggml_fp32_to_bf16(1.0f).bits, 0x3f80);
  EXPECT_FLOAT_EQ(ggml_bf16_to_fp32(ggml_fp32_to_bf16(3.140625f)), 3.140625f);
}

}  // namespace
