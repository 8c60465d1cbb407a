// Matrix products and fused attention. Both run on oneDNN's single-precision GEMM: F32 operands are
// passed in place (any row stride, or transposed), other weight types are converted to F32 a panel of
// rows at a time (or, for products with few columns, row by row inside a dot-product loop), so
// accumulation is always in F32. Attention computes, per head and block of queries, the scores with
// one GEMM, a masked soft-max, and the weighted values with a second GEMM.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal.h"
#include "oneapi/dnnl/dnnl.h"

using namespace tensor_internal;

namespace {

// GEMM calls run single-threaded inside the engine's own threads; the caller's OpenMP setting is put
// back afterwards.
struct SingleThreadedGemm {
  int previous = omp_get_max_threads();
  SingleThreadedGemm() {
    if (previous != 1) omp_set_num_threads(1);
  }
  ~SingleThreadedGemm() {
    if (previous != 1) omp_set_num_threads(previous);
  }
};

std::vector<float>& tls_buffer(int which) {
  thread_local std::vector<float> bufs[4];
  return bufs[which];
}

float* tls_floats(int which, size_t n) {
  std::vector<float>& v = tls_buffer(which);
  if (v.size() < n) v.resize(n);
  return v.data();
}

bool sgemm(char ta, char tb, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
           const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  SingleThreadedGemm single;
  const dnnl_status_t st = dnnl_sgemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  if (st != dnnl_success) {
    set_error("matrix product %lldx%lldx%lld failed in the GEMM library (status %d)", (long long)M,
              (long long)N, (long long)K, (int)st);
    return false;
  }
  return true;
}

// A 2-D F32 operand as the GEMM sees it: data, leading dimension and whether it is stored transposed
// relative to the [rows x K] layout.
struct Operand {
  const float* data;
  int64_t ld;
  bool transposed;  // memory holds [K x rows]
};

// Returns true and fills op when the matrix (rows, K) of t at byte offset can be used in place.
bool direct_operand(const ggml_tensor* t, size_t offset, Operand* op) {
  if (t->type != GGML_TYPE_F32) return false;
  const char* base = (const char*)t->data + offset;
  if (t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
      (t->nb[1] >= t->ne[0] * sizeof(float) || t->ne[1] == 1)) {
    *op = {(const float*)base, std::max<int64_t>((int64_t)(t->nb[1] / sizeof(float)), t->ne[0]), false};
    return true;
  }
  if (t->nb[1] == sizeof(float) && t->nb[0] % sizeof(float) == 0 && t->nb[0] >= t->ne[1] * sizeof(float)) {
    *op = {(const float*)base, (int64_t)(t->nb[0] / sizeof(float)), true};
    return true;
  }
  return false;
}

// Converts rows [r0, r1) of the matrix of t at byte offset into dst ([rows x K] dense F32).
void convert_rows(const ggml_tensor* t, size_t offset, int64_t r0, int64_t r1, float* dst) {
  const int64_t K = t->ne[0];
  const char* base = (const char*)t->data + offset;
  const bool dense = t->nb[0] == ggml_type_size(t->type) || ggml_blck_size(t->type) > 1;
  for (int64_t r = r0; r < r1; ++r) {
    const char* row = base + r * t->nb[1];
    float* out = dst + (r - r0) * K;
    if (dense) {
      row_to_float(t->type, row, out, K);
    } else {
      for (int64_t k = 0; k < K; ++k) {
        const char* p = row + k * t->nb[0];
        out[k] = t->type == GGML_TYPE_F32   ? *(const float*)p
                 : t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*(const ggml_fp16_t*)p)
                                            : ggml_bf16_to_fp32(*(const ggml_bf16_t*)p);
      }
    }
  }
}

void convert_rows_parallel(const ggml_tensor* t, size_t offset, int64_t r0, int64_t r1, float* dst, int nt) {
  const int64_t rows = r1 - r0;
  const int threads = threads_for(rows * t->ne[0], nt);
  if (threads <= 1) {
    convert_rows(t, offset, r0, r1, dst);
    return;
  }
  parallel_for(threads, rows,
               [&](int64_t s, int64_t e) { convert_rows(t, offset, r0 + s, r0 + e, dst + s * t->ne[0]); });
}

}  // namespace

namespace tensor_internal {

// C (rows x cols, ldc) = op(X) (rows x K) * op(W)^T, where W holds cols rows of K values; tx / tw say
// whether X / W are stored transposed. Tiles of C go to the threads, each a single-threaded GEMM.
bool gemm_tiled(bool tx, const float* X, int64_t ldx, bool tw, const float* W, int64_t ldw, int64_t rows,
                int64_t cols, int64_t K, float* C, int64_t ldc, int nt) {
  const int threads = threads_for(rows * cols * K / 64, nt);
  int64_t tr = 1, tc = 1;
  if (threads > 1) {
    if (rows >= 32 * threads) {
      tr = threads;
    } else if (cols >= 64 * threads) {
      tc = threads;
    } else {
      tr = std::max<int64_t>(1, std::min<int64_t>(threads, rows / 32));
      tc = std::max<int64_t>(1, std::min<int64_t>(threads / tr, cols / 64));
    }
  }
  const int64_t rstep = (rows + tr - 1) / tr, cstep = (cols + tc - 1) / tc;
  const char ta = tx ? 'T' : 'N', tb = tw ? 'N' : 'T';
  std::atomic<bool> ok{true};
  parallel_for((int)(tr * tc), tr * tc, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t r0 = (t / tc) * rstep, c0 = (t % tc) * cstep;
      const int64_t nr = std::min(rstep, rows - r0), ncol = std::min(cstep, cols - c0);
      if (nr <= 0 || ncol <= 0) continue;
      const float* x = tx ? X + r0 : X + r0 * ldx;
      const float* w = tw ? W + c0 : W + c0 * ldw;
      if (!sgemm(ta, tb, nr, ncol, K, 1.0f, x, ldx, w, ldw, 0.0f, C + r0 * ldc + c0, ldc)) ok.store(false);
    }
  });
  return ok.load();
}

}  // namespace tensor_internal

namespace {

// C (N x M, ldc) = Bm (N x K) * Am^T for one batch; a and b at their byte offsets.
bool matmul_2d(const ggml_tensor* a, size_t a_off, const ggml_tensor* b, size_t b_off, float* C, int64_t ldc,
               int nt) {
  const int64_t K = a->ne[0], M = a->ne[1], N = b->ne[1];
  Operand bop;
  if (!direct_operand(b, b_off, &bop)) {
    float* b_conv = tls_floats(2, (size_t)(N * K));
    convert_rows_parallel(b, b_off, 0, N, b_conv, nt);
    bop = {b_conv, K, false};
  }
  Operand aop;
  if (direct_operand(a, a_off, &aop)) {
    return gemm_tiled(bop.transposed, bop.data, bop.ld, aop.transposed, aop.data, aop.ld, N, M, K, C, ldc,
                      nt);
  }
  // Few columns: convert each weight row once and take its dot products (weights are read once).
  if (N <= 8 && !bop.transposed) {
    const int threads = threads_for(M * K, nt);
    const int64_t rows_per = 16;
    const int64_t chunks = (M + rows_per - 1) / rows_per;
    parallel_for(threads, chunks, [&](int64_t c_begin, int64_t c_end) {
      for (int64_t c = c_begin; c < c_end; ++c) {
        const int64_t r0 = c * rows_per, r1 = std::min(M, r0 + rows_per);
        float* w = tls_floats(0, (size_t)((r1 - r0) * K));
        convert_rows(a, a_off, r0, r1, w);
        for (int64_t n = 0; n < N; ++n) {
          const float* x = bop.data + n * bop.ld;
          for (int64_t r = r0; r < r1; ++r) {
            const float* wr = w + (r - r0) * K;
            float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
            for (int64_t k = 0; k < K; ++k) sum += wr[k] * x[k];
            C[n * ldc + r] = sum;
          }
        }
      }
    });
    return true;
  }
  // Panels of weight rows converted to F32, each multiplied with the whole right-hand side.
  const int64_t panel = std::max<int64_t>(
      64, std::min<int64_t>(M, (int64_t)((8u << 20) / sizeof(float)) / std::max<int64_t>(K, 1)));
  // Scratch kept per thread across calls: fresh pages on every product would cost more than the work.
  float* a_conv = tls_floats(3, (size_t)(std::min(panel, M) * K));
  for (int64_t m0 = 0; m0 < M; m0 += panel) {
    const int64_t mc = std::min(panel, M - m0);
    convert_rows_parallel(a, a_off, m0, m0 + mc, a_conv, nt);
    if (!gemm_tiled(bop.transposed, bop.data, bop.ld, false, a_conv, K, N, mc, K, C + m0, ldc, nt))
      return false;
  }
  return true;
}

}  // namespace

namespace tensor_internal {

bool compute_mul_mat(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t B2 = b->ne[2], B3 = b->ne[3];
  const int64_t r2 = B2 / a->ne[2], r3 = B3 / a->ne[3];
  const int64_t M = a->ne[1], N = b->ne[1], K = a->ne[0];
  if (dst->nb[0] != sizeof(float) || dst->nb[1] != (size_t)M * sizeof(float)) {
    set_error("ggml_mul_mat: the result must have dense rows");
    return false;
  }
  if (M == 0 || N == 0) return true;
  if (K == 0) {
    for (int64_t i3 = 0; i3 < B3; ++i3)
      for (int64_t i2 = 0; i2 < B2; ++i2)
        for (int64_t n = 0; n < N; ++n)
          std::memset((char*)dst->data + i2 * dst->nb[2] + i3 * dst->nb[3] + n * dst->nb[1], 0,
                      (size_t)M * 4);
    return true;
  }
  const int64_t batches = B2 * B3;
  // Many small products (attention heads): one product per thread, each single-threaded.
  const int64_t flops = M * N * K;
  if (batches > 1 && nt > 1 && flops < (int64_t)1 << 24) {
    std::atomic<bool> ok{true};
    const int threads = (int)std::min<int64_t>(nt, batches);
    parallel_for(threads, batches, [&](int64_t b0, int64_t b1) {
      for (int64_t bi = b0; bi < b1; ++bi) {
        const int64_t i2 = bi % B2, i3 = bi / B2;
        const size_t a_off = (size_t)(i2 / r2) * a->nb[2] + (size_t)(i3 / r3) * a->nb[3];
        const size_t b_off = (size_t)i2 * b->nb[2] + (size_t)i3 * b->nb[3];
        float* C = (float*)((char*)dst->data + i2 * dst->nb[2] + i3 * dst->nb[3]);
        if (!matmul_2d(a, a_off, b, b_off, C, M, 1)) ok.store(false);
      }
    });
    return ok.load();
  }
  for (int64_t i3 = 0; i3 < B3; ++i3) {
    for (int64_t i2 = 0; i2 < B2; ++i2) {
      const size_t a_off = (size_t)(i2 / r2) * a->nb[2] + (size_t)(i3 / r3) * a->nb[3];
      const size_t b_off = (size_t)i2 * b->nb[2] + (size_t)i3 * b->nb[3];
      float* C = (float*)((char*)dst->data + i2 * dst->nb[2] + i3 * dst->nb[3]);
      if (!matmul_2d(a, a_off, b, b_off, C, M, nt)) return false;
    }
  }
  return true;
}

bool compute_flash_attn(ggml_tensor* dst, int nt) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = param_f32(dst, 0);
  const float max_bias = param_f32(dst, 1);
  const float softcap = param_f32(dst, 2);
  if (softcap != 0.0f) scale /= softcap;

  const int64_t D = q->ne[0], Nq = q->ne[1], H = q->ne[2], B = q->ne[3];
  const int64_t Dv = v->ne[0], Nkv = k->ne[1], Hk = k->ne[2], Bk = k->ne[3];
  const int64_t rh = H / Hk, rb = B / Bk;

  // Keys and values of every head as dense F32 [Nkv x D] matrices (in place when they already are).
  const int64_t kv_heads = Hk * Bk;
  std::vector<const float*> kmat((size_t)kv_heads), vmat((size_t)kv_heads);
  std::vector<int64_t> kld((size_t)kv_heads), vld((size_t)kv_heads);
  std::vector<float> kbuf, vbuf;
  auto prepare = [&](const ggml_tensor* t, int64_t width, std::vector<float>& buf,
                     std::vector<const float*>& mats, std::vector<int64_t>& lds) {
    const bool direct = t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) &&
                        t->nb[1] % sizeof(float) == 0 &&
                        (t->nb[1] >= (size_t)width * sizeof(float) || Nkv == 1);
    if (!direct) buf.resize((size_t)(kv_heads * Nkv * width));
    const int threads = threads_for(kv_heads * Nkv * width, nt);
    parallel_for(threads, kv_heads, [&](int64_t h0, int64_t h1) {
      for (int64_t hb = h0; hb < h1; ++hb) {
        const int64_t h = hb % Hk, b = hb / Hk;
        const size_t off = (size_t)h * t->nb[2] + (size_t)b * t->nb[3];
        if (direct) {
          mats[hb] = (const float*)((const char*)t->data + off);
          lds[hb] = std::max<int64_t>((int64_t)(t->nb[1] / sizeof(float)), width);
        } else {
          float* out = buf.data() + hb * Nkv * width;
          convert_rows(t, off, 0, Nkv, out);
          mats[hb] = out;
          lds[hb] = width;
        }
      }
    });
  };
  prepare(k, D, kbuf, kmat, kld);
  prepare(v, Dv, vbuf, vmat, vld);

  const int64_t QB = Nq >= 32 ? 32 : Nq;
  const int64_t q_blocks = (Nq + QB - 1) / QB;
  const int64_t tasks = H * B * q_blocks;
  const int threads = (int)std::min<int64_t>(tasks, threads_for(Nq * Nkv * H * B * 4, nt));
  std::atomic<bool> ok{true};
  parallel_for(threads, tasks, [&](int64_t task0, int64_t task1) {
    for (int64_t task = task0; task < task1; ++task) {
      const int64_t qb = task % q_blocks;
      const int64_t h = (task / q_blocks) % H;
      const int64_t b = task / (q_blocks * H);
      const int64_t q0 = qb * QB, nq = std::min(QB, Nq - q0);
      const int64_t hb = (h / rh) + Hk * (b / rb);
      float* Q = tls_floats(1, (size_t)(QB * D));
      float* S = tls_floats(2, (size_t)(QB * Nkv));
      float* O = tls_floats(3, (size_t)(QB * Dv));
      for (int64_t i = 0; i < nq; ++i) {
        const char* row = (const char*)q->data + (q0 + i) * q->nb[1] + h * q->nb[2] + b * q->nb[3];
        if (q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float)) {
          std::memcpy(Q + i * D, row, (size_t)D * sizeof(float));
        } else {
          for (int64_t d = 0; d < D; ++d) {
            const char* p = row + d * q->nb[0];
            Q[i * D + d] = q->type == GGML_TYPE_F32   ? *(const float*)p
                           : q->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*(const ggml_fp16_t*)p)
                                                      : ggml_bf16_to_fp32(*(const ggml_bf16_t*)p);
          }
        }
      }
      if (!sgemm('N', 'T', nq, Nkv, D, scale, Q, D, kmat[hb], kld[hb], 0.0f, S, Nkv)) {
        ok.store(false);
        continue;
      }
      float slope = 1.0f;
      if (max_bias > 0.0f) {
        const uint32_t n_head_log2 = 1u << (uint32_t)std::floor(std::log2((double)H));
        const float heads = static_cast<float>(n_head_log2);  // a power of two: exact
        const float m0 = std::pow(2.0f, -max_bias / heads);
        const float m1 = std::pow(2.0f, -(max_bias / 2.0f) / heads);
        slope = h < (int64_t)n_head_log2 ? std::pow(m0, (float)(h + 1))
                                         : std::pow(m1, (float)(2 * (h - n_head_log2) + 1));
      }
      std::vector<float>& inv_sums = tls_buffer(0);
      if ((int64_t)inv_sums.size() < nq) inv_sums.resize((size_t)nq);
      for (int64_t i = 0; i < nq; ++i) {
        float* s = S + i * Nkv;
        if (softcap != 0.0f) {
          for (int64_t j = 0; j < Nkv; ++j) s[j] = softcap * std::tanh(s[j]);
        }
        if (mask) {
          const char* mrow = (const char*)mask->data + (q0 + i) * mask->nb[1] +
                             (h % mask->ne[2]) * mask->nb[2] + (b % mask->ne[3]) * mask->nb[3];
          if (mask->type == GGML_TYPE_F16) {
            const ggml_fp16_t* m = (const ggml_fp16_t*)mrow;
            for (int64_t j = 0; j < Nkv; ++j) s[j] += slope * ggml_fp16_to_fp32(m[j]);
          } else {
            const float* m = (const float*)mrow;
            for (int64_t j = 0; j < Nkv; ++j) s[j] += slope * m[j];
          }
        }
        const float max = row_max(s, Nkv);
        if (max == -INFINITY) {
          for (int64_t j = 0; j < Nkv; ++j) s[j] = 0.0f;
          inv_sums[i] = 0.0f;
          continue;
        }
        inv_sums[i] = 1.0f / exp_shift_sum(s, Nkv, max);
      }
      if (!sgemm('N', 'N', nq, Dv, Nkv, 1.0f, S, Nkv, vmat[hb], vld[hb], 0.0f, O, Dv)) {
        ok.store(false);
        continue;
      }
      for (int64_t i = 0; i < nq; ++i) {
        float* out = (float*)((char*)dst->data + h * dst->nb[1] + (q0 + i) * dst->nb[2] + b * dst->nb[3]);
        const float inv = inv_sums[i];
        for (int64_t d = 0; d < Dv; ++d) out[d] = O[i * Dv + d] * inv;
      }
    }
  });
  return ok.load();
}

}  // namespace tensor_internal
