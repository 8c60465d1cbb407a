// Row kernels of the element-wise work (activations, soft-max pieces, dot products), compiled once
// per instruction set in their own files and chosen once at run time from the CPU's features, so one
// binary runs the widest vectors the machine has and still runs on a baseline x86-64 CPU. Setting
// TENSOR_FORCE_BASELINE (non-empty, not starting with 0) picks the baseline set whatever the CPU has;
// TENSOR_FORCE_AVX2 the AVX2 set on a CPU that also has AVX-512, and TENSOR_FORCE_NO_VNNI that set's
// many-row integer products without AVX-VNNI.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor_internal {

// k values the panel kernel sums in registers before it stores (see gemm_panels).
constexpr int64_t kPanelDepth = 384;
// Bytes of one block of 32 values of a many-row integer product's weight panel (see pack_quant): 16
// rows' 32 bytes, their 16 scales, and for the types with a minimum their 16 minimums.
constexpr int64_t kQuantPanelBlock = 16 * 32 + 16 * 4;
constexpr int64_t kQuantPanelBlockMin = kQuantPanelBlock + 16 * 4;

// Rows of activations quantized for the many-row integer kernels, as quantize_acts makes them in
// blocks of 32: row i's len values at q + i * len, and for its block b the scale d, -128 times the
// bytes' sum (start) and the scale times that sum (dsum) at [i * len / 32 + b].
struct QuantRows {
  const int8_t* q;
  const float* d;
  const int32_t* start;
  const float* dsum;
  int64_t len;
};

// The bytes a block of 32 values takes in a many-row integer product's panel for a weight type
// (kQuantPanelBlock: Q8_0, Q4_0, Q5_0; kQuantPanelBlockMin: Q4_1, Q5_1, Q4_K, Q5_K), 0 for a type the
// kernels do not take.
int64_t quant_panel_block(int type);

// Activations of a few-column product quantized to 8 bits for the integer kernels: column c holds
// len values q[c * len + i] in blocks of `block` (32, or 256 for the super-block types) with one
// scale each, d[c * (len / block) + b], so that value i is about d * q; sums[c * (len / 16) + g] is the
// sum of q over values 16 g to 16 g + 15, and for blocks of 32 dsum[c * (len / 32) + b] is d times the sum of
// q over block b (the weight types with an offset or a minimum need it).
struct QuantActs {
  const int8_t* q;
  const float* d;
  const int16_t* sums;
  const float* dsum;
  int64_t len, block;
};

// The block of activations the integer kernels take for a weight type: 256 for the super-block types
// (Q4_K, Q5_K, Q6_K), 32 for the other block types they read (Q8_0, Q4_0, Q4_1, Q5_0, Q5_1), 0 where
// they have none.
int64_t quant_act_block(int type);

struct VecKernels {
  const char* name;
  // y[i] = f(x[i]) for i < n; x and y may be the same row.
  void (*gelu_erf)(const float* x, float* y, int64_t n);
  void (*gelu_tanh)(const float* x, float* y, int64_t n);
  void (*gelu_quick)(const float* x, float* y, int64_t n);
  void (*silu)(const float* x, float* y, int64_t n);
  void (*sigmoid)(const float* x, float* y, int64_t n);
  // s[j] = exp(s[j] - max); returns the sum of the new values.
  float (*exp_shift_sum)(float* s, int64_t n, float max);
  float (*row_max)(const float* s, int64_t n);
  // y[i] *= a.
  void (*scale)(float* y, int64_t n, float a);
  // y[i] = a[i] + b[i], y[i] = a[i] * b[i] and y[i] = a[i] + s for i < n; y may be a or b. One
  // rounding each, so every kernel set gives the bits of the plain loop.
  void (*add)(const float* a, const float* b, float* y, int64_t n);
  void (*mul)(const float* a, const float* b, float* y, int64_t n);
  void (*add_scalar)(const float* a, float s, float* y, int64_t n);
  // y = (x - mean) / sqrt(var + eps), and y = x / sqrt(mean(x^2) + eps); y may be x.
  void (*layer_norm)(const float* x, float* y, int64_t n, float eps);
  void (*rms_norm)(const float* x, float* y, int64_t n, float eps);
  // s[j] = s[j] * a + slope * mask[j], mask in F16 or F32.
  void (*scale_add_mask_f16)(float* s, const uint16_t* mask, int64_t n, float a, float slope);
  void (*scale_add_mask_f32)(float* s, const float* mask, int64_t n, float a, float slope);
  // Dot products of a row of F32 or F16 values with an F32 row.
  float (*dot_f32)(const float* a, const float* b, int64_t n);
  float (*dot_f16)(const uint16_t* a, const float* b, int64_t n);
  // The same with a row of n Q8_0 values (n a multiple of 32).
  float (*dot_q8_0)(const void* a, const float* b, int64_t n);
  // y[i] += a * x[i], x in F32 or F16.
  void (*axpy_f32)(float a, const float* x, float* y, int64_t n);
  void (*axpy_f16)(float a, const uint16_t* x, float* y, int64_t n);
  // Products with few columns: y[c * ldy + r] = (row r of w) . (x + c * ldx) for r < rows and
  // c < cols, row r of K weights at w + r * row_bytes, F32, F16, BF16 or Q8_0 (for Q8_0, K a
  // multiple of 32). Each output's value does not depend on rows or cols, so any split of the rows gives the
  // same bits.
  void (*gemv_f32)(const void* w, size_t row_bytes, int64_t rows, int64_t K, const float* x, int64_t ldx,
                   int64_t cols, float* y, int64_t ldy);
  void (*gemv_f16)(const void* w, size_t row_bytes, int64_t rows, int64_t K, const float* x, int64_t ldx,
                   int64_t cols, float* y, int64_t ldy);
  void (*gemv_bf16)(const void* w, size_t row_bytes, int64_t rows, int64_t K, const float* x, int64_t ldx,
                    int64_t cols, float* y, int64_t ldy);
  void (*gemv_q8_0)(const void* w, size_t row_bytes, int64_t rows, int64_t K, const float* x, int64_t ldx,
                    int64_t cols, float* y, int64_t ldy);
  // The same for rows of Q4_0, Q4_1, Q5_0, Q5_1, Q4_K, Q5_K or Q6_K blocks (K a multiple of the
  // block): false, with nothing written, for any other type. Null where the build has no vectors.
  bool (*gemv_blocks)(int type, const void* w, size_t row_bytes, int64_t rows, int64_t K, const float* x,
                      int64_t ldx, int64_t cols, float* y, int64_t ldy);
  // dst = the n values of a dense row of F16, BF16, Q8_0 or one of the block types above; false for any
  // other type. Null where the build has no vectors.
  bool (*dequant_row)(int type, const void* src, float* dst, int64_t n);
  // The same for `rows` rows of one of those types, row r at w + r * row_bytes, written as columns:
  // value k of row r at out[k * ldo + r] (the layout in which the GEMM library reads a weight matrix
  // fastest). False, with nothing useful written, for any other type. Null where the build has no
  // vectors.
  bool (*dequant_cols)(int type, const void* w, size_t row_bytes, int64_t rows, int64_t K, float* out,
                       int64_t ldo);
  // Quantizes the K values of x (K a multiple of block) into column c of the layout above: q, d,
  // sums and, for blocks of 32, dsum start at that column's place. Null where the build has no
  // vectors.
  void (*quantize_acts)(const float* x, int64_t K, int64_t block, int8_t* q, float* d, int16_t* sums,
                        float* dsum);
  // Products with few columns as gemv_blocks over activations quantized as above, the sums of each
  // block in integers: false, with nothing written, for a type without such a kernel. Each output
  // depends only on its row and column. Null where the build has no vectors.
  bool (*gemv_quant)(int type, const void* w, size_t row_bytes, int64_t rows, const QuantActs& x,
                     int64_t cols, float* y, int64_t ldy);
  // out[d] = sum over i < n of w[i] * (row rows[i] of v)[d] for d < D, F16 rows row_bytes apart,
  // added in the order given.
  void (*weighted_rows_f16)(const void* v, size_t row_bytes, const int32_t* rows, const float* w, int64_t n,
                            int64_t D, float* out);
  // The same over F32 rows, each value the one axpy_f32 would leave after adding the rows in turn
  // to zeros (with the sums in registers rather than in memory).
  void (*weighted_rows_f32)(const void* v, size_t row_bytes, const int32_t* rows, const float* w, int64_t n,
                            int64_t D, float* out);
  // y[r] = (row r of w) . x for r < rows, row r of K F32 values at w + r * row_bytes: each value that of
  // dot_f32 on the row (a step's scores over F32 keys, one call for a block of them).
  void (*dot_rows_f32)(const void* w, size_t row_bytes, int64_t rows, int64_t K, const float* x, float* y);
  // Attention products for many queries, their sums in registers over tiles of a few queries and
  // a few keys; 0 lanes (and null kernels) where the build has no vectors for them.
  int attn_lanes;
  // s[i * lds + j] = alpha * (q row i) . (key j) for i < nq and j < n (rounded up to whole panels:
  // the keys past n are zero); q row i at q + i * ldq, D values. The keys come packed in panels of
  // attn_lanes keys, each D rows of attn_lanes values: value d of key j at
  // kp[((j / lanes) * D + d) * lanes + j % lanes]. With row_max, row_max[i] = max over j < n of
  // s[i * lds + j].
  void (*attn_scores)(const float* q, int64_t ldq, int64_t nq, const float* kp, int64_t D, int64_t n,
                      float alpha, float* s, int64_t lds, float* row_max);
  // o[i * ldo + d] = sum over j < n of w[i * ldw + j] * v[j * ldv + d], added in the order of j, for
  // i < nq and d < dv, dv a multiple of attn_lanes.
  void (*attn_values)(const float* w, int64_t ldw, int64_t nq, const float* v, int64_t ldv, int64_t n,
                      int64_t dv, float* o, int64_t ldo);
  // The same over F16 values (ldv counted in halves), with the same sums.
  void (*attn_values_f16)(const float* w, int64_t ldw, int64_t nq, const uint16_t* v, int64_t ldv, int64_t n,
                          int64_t dv, float* o, int64_t ldo);
  // Large products, null where the build has no kernel for them: c[i * ldc + j - c0] = (row i of x) .
  // (column j of w) for i < rows and c0 <= j < c0 + nc, c0 a multiple of 16. Row i of x holds K values
  // at x + i * ldx (with x_transposed, value k at x + k * ldx + i); w comes packed as attention keys
  // are, value k of column j at w[((j / 16) * K + k) * 16 + j % 16], whole panels of 16. Each result
  // depends only on its row and column, never on rows, c0 or nc.
  // The products of up to kPanelDepth k values are one pass (kept in registers); more take several.
  void (*gemm_panels)(const float* x, int64_t ldx, bool x_transposed, int64_t rows, const float* w, int64_t K,
                      int64_t c0, int64_t nc, float* c, int64_t ldc);
  // out[k * 16 + l] = rows[l][k] for k < K and l < 16, zeros where rows[l] is null (a panel of 16
  // lanes, see pack_rows); null where the build has no vectors for it.
  void (*pack_rows16)(const float* const* rows, int64_t K, float* out);
  // Many-row products over block weights in integers: null in the baseline set, and in the
  // AVX-512 set where the CPU lacks AVX512-VNNI; the AVX2 set has them on every CPU, in
  // AVX-VNNI's multiply-adds where it has them and in plain AVX2 ones (the same sums) elsewhere.
  // pack_quant puts n (at most 16) weight rows of K values (K a multiple of 32, of 256 for the
  // super-block types), row l at w + l * row_bytes, into one panel of K / 32 *
  // quant_panel_block(type) bytes, the rows past n zero; false, with nothing written, for a type
  // quant_panel_block does not take. gemm_quant then gives c[i * ldc + j - c0] = the sum over
  // blocks b of d_w(j, b) * d(i, b) * (the integer sum of the block's weight values times row i's
  // bytes) (+ m_w(j, b) * dsum(i, b) with mins) for i < rows and c0 <= j < c0 + nc, c0 a multiple
  // of 16, panel j / 16 at panels + (j / 16) * K / 32 * its block's bytes. Each result depends
  // only on its row and column.
  bool (*pack_quant)(int type, const void* w, size_t row_bytes, int64_t n, int64_t K, uint8_t* out);
  void (*gemm_quant)(const QuantRows& x, int64_t rows, const uint8_t* panels, bool mins, int64_t c0,
                     int64_t nc, float* c, int64_t ldc);
};

// The kernels for this CPU (chosen on first use).
const VecKernels& vec();
// Makes vec() answer the baseline set (true) or the CPU's best set again (false); for tests.
void vec_force_baseline(bool on);
// Makes the AVX2 set's many-row integer products take their plain AVX2 form (true) even where the
// CPU has AVX-VNNI, or the CPU's form again (false; TENSOR_FORCE_NO_VNNI, set, keeps the plain one);
// for tests.
void vec_force_plain_integer(bool on);
bool vec_plain_integer_forced();

}  // namespace tensor_internal
