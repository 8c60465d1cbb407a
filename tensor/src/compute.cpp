// Host computation of graph nodes: the element-wise, normalisation, soft-max, rope, copy, gather,
// padding and convolution kernels, and the loop that runs a graph node by node. Work is split across
// rows (or channels) among the engine's worker threads (threadpool.cpp); each output row is produced
// by exactly one thread with the same code, so results do not depend on the thread count. Matrix
// products and attention are in linalg.cpp.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <vector>

#include "ggml-thread-abort.h"
#include "internal.h"
#include "vec.h"

using namespace tensor_internal;

namespace {

inline char* elem_ptr(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  return (char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline char* row_ptr(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  return (char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline bool dense_rows(const ggml_tensor* t) {
  return t->nb[0] == ggml_type_size(t->type) || t->ne[0] == ggml_blck_size(t->type);
}

// Per-thread scratch rows (the worker threads persist, so these are reused across nodes).
std::vector<float>& scratch(int which) {
  thread_local std::vector<float> bufs[4];
  return bufs[which];
}

float* scratch_row(int which, int64_t n) {
  std::vector<float>& v = scratch(which);
  if ((int64_t)v.size() < n) v.resize((size_t)n);
  return v.data();
}

inline float load_scalar(enum ggml_type type, const char* p) {
  switch (type) {
    case GGML_TYPE_F32:
      return *(const float*)p;
    case GGML_TYPE_F16:
      return ggml_fp16_to_fp32(*(const ggml_fp16_t*)p);
    case GGML_TYPE_BF16:
      return ggml_bf16_to_fp32(*(const ggml_bf16_t*)p);
    case GGML_TYPE_I32:
      return (float)*(const int32_t*)p;
    case GGML_TYPE_I16:
      return *(const int16_t*)p;
    case GGML_TYPE_I8:
      return *(const int8_t*)p;
    case GGML_TYPE_I64:
      return (float)*(const int64_t*)p;
    default:
      return 0.0f;
  }
}

inline void store_scalar(enum ggml_type type, char* p, float v) {
  switch (type) {
    case GGML_TYPE_F32:
      *(float*)p = v;
      break;
    case GGML_TYPE_F16:
      *(ggml_fp16_t*)p = ggml_fp32_to_fp16(v);
      break;
    case GGML_TYPE_BF16:
      *(ggml_bf16_t*)p = ggml_fp32_to_bf16(v);
      break;
    case GGML_TYPE_I32:
      *(int32_t*)p = (int32_t)v;
      break;
    case GGML_TYPE_I16:
      *(int16_t*)p = (int16_t)v;
      break;
    case GGML_TYPE_I8:
      *(int8_t*)p = (int8_t)v;
      break;
    case GGML_TYPE_I64:
      *(int64_t*)p = (int64_t)v;
      break;
    default:
      break;
  }
}

// Reads row (i1, i2, i3) of t as floats: a pointer into t for dense F32 rows, else a converted copy.
const float* load_row(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3, int which) {
  const char* p = row_ptr(t, i1, i2, i3);
  const int64_t n = t->ne[0];
  if (t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float)) return (const float*)p;
  float* buf = scratch_row(which, n);
  if (dense_rows(t) && row_to_float(t->type, p, buf, n)) return buf;
  for (int64_t i = 0; i < n; ++i) buf[i] = load_scalar(t->type, p + i * t->nb[0]);
  return buf;
}

// Where to compute row (i1, i2, i3) of dst: into dst directly for dense F32 rows, else a scratch row
// that store_row converts.
float* out_row(const ggml_tensor* dst, int64_t i1, int64_t i2, int64_t i3, int which) {
  if (dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float)) return (float*)row_ptr(dst, i1, i2, i3);
  return scratch_row(which, dst->ne[0]);
}

void store_row(const ggml_tensor* dst, int64_t i1, int64_t i2, int64_t i3, const float* v) {
  char* p = row_ptr(dst, i1, i2, i3);
  if (dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float)) {
    if ((const char*)v != p) std::memcpy(p, v, (size_t)dst->ne[0] * sizeof(float));
    return;
  }
  if (dense_rows(dst) && row_from_float(dst->type, v, p, dst->ne[0])) return;
  for (int64_t i = 0; i < dst->ne[0]; ++i) store_scalar(dst->type, p + i * dst->nb[0], v[i]);
}

// Runs fn(i1, i2, i3) for every row of dst across threads; fn returns false on a failure.
template <typename Fn>
bool for_rows(const ggml_tensor* dst, int n_threads, Fn fn) {
  const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
  const int64_t nr = ne1 * ne2 * ne3;
  const int nt = threads_for(ggml_nelements(dst), n_threads);
  std::atomic<bool> ok{true};
  parallel_for(nt, nr, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t i1 = r % ne1;
      const int64_t i2 = (r / ne1) % ne2;
      const int64_t i3 = r / (ne1 * ne2);
      if (!fn(i1, i2, i3)) ok.store(false, std::memory_order_relaxed);
    }
  });
  return ok.load();
}

// ---- element-wise ----

// In vectors even in place (y the row x), where the compiler's overlap check would otherwise send
// the loop one value at a time; each value is still the one f gives it.
template <typename F>
void map_row(const float* x, float* y, int64_t n, F f) {
#pragma omp simd
  for (int64_t i = 0; i < n; ++i) y[i] = f(x[i]);
}

bool compute_unary(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const int32_t sub = dst->op_params[0];
  const enum ggml_op op = dst->op;
  const float p0 = param_f32(dst, 0), p1 = param_f32(dst, 1);
  const int n_past = dst->op_params[0];
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const float* x = load_row(a, i1, i2, i3, 0);
    float* y = out_row(dst, i1, i2, i3, 1);
    const int64_t n = dst->ne[0];
    switch (op) {
      case GGML_OP_SQR:
        map_row(x, y, n, [](float v) { return v * v; });
        break;
      case GGML_OP_SQRT:
        map_row(x, y, n, [](float v) { return std::sqrt(v); });
        break;
      case GGML_OP_LOG:
        map_row(x, y, n, [](float v) { return std::log(v); });
        break;
      case GGML_OP_SIN:
        map_row(x, y, n, [](float v) { return std::sin(v); });
        break;
      case GGML_OP_COS:
        map_row(x, y, n, [](float v) { return std::cos(v); });
        break;
      case GGML_OP_SCALE:
        map_row(x, y, n, [=](float v) { return v * p0 + p1; });
        break;
      case GGML_OP_CLAMP:
        map_row(x, y, n, [=](float v) { return std::min(std::max(v, p0), p1); });
        break;
      case GGML_OP_LEAKY_RELU:
        map_row(x, y, n, [=](float v) { return v > 0 ? v : v * p0; });
        break;
      case GGML_OP_DIAG_MASK_INF:
        for (int64_t i = 0; i < n; ++i) y[i] = i > n_past + i1 ? -INFINITY : x[i];
        break;
      case GGML_OP_UNARY:
        switch ((enum ggml_unary_op)sub) {
          case GGML_UNARY_OP_ABS:
            map_row(x, y, n, [](float v) { return std::fabs(v); });
            break;
          case GGML_UNARY_OP_SGN:
            map_row(x, y, n, [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); });
            break;
          case GGML_UNARY_OP_NEG:
            map_row(x, y, n, [](float v) { return -v; });
            break;
          case GGML_UNARY_OP_STEP:
            map_row(x, y, n, [](float v) { return v > 0 ? 1.0f : 0.0f; });
            break;
          case GGML_UNARY_OP_TANH:
            map_row(x, y, n, [](float v) { return std::tanh(v); });
            break;
          case GGML_UNARY_OP_ELU:
            map_row(x, y, n, [](float v) { return v > 0 ? v : std::expm1(v); });
            break;
          case GGML_UNARY_OP_RELU:
            map_row(x, y, n, [](float v) { return v > 0 ? v : 0.0f; });
            break;
          case GGML_UNARY_OP_SIGMOID:
            vec().sigmoid(x, y, n);
            break;
          case GGML_UNARY_OP_GELU:
            vec().gelu_tanh(x, y, n);
            break;
          case GGML_UNARY_OP_GELU_QUICK:
            vec().gelu_quick(x, y, n);
            break;
          case GGML_UNARY_OP_SILU:
            vec().silu(x, y, n);
            break;
          case GGML_UNARY_OP_HARDSWISH:
            map_row(x, y, n, [](float v) { return v * std::min(1.0f, std::max(0.0f, (v + 3.0f) / 6.0f)); });
            break;
          case GGML_UNARY_OP_HARDSIGMOID:
            map_row(x, y, n, [](float v) { return std::min(1.0f, std::max(0.0f, (v + 3.0f) / 6.0f)); });
            break;
          case GGML_UNARY_OP_EXP:
            map_row(x, y, n, [](float v) { return std::exp(v); });
            break;
          case GGML_UNARY_OP_GELU_ERF:
            vec().gelu_erf(x, y, n);
            break;
          default:
            return false;
        }
        break;
      default:
        return false;
    }
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

bool compute_fill(ggml_tensor* dst, int nt) {
  const float c = param_f32(dst, 0);
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    if (dst->type == GGML_TYPE_I32) {
      char* p = row_ptr(dst, i1, i2, i3);
      for (int64_t i = 0; i < dst->ne[0]; ++i) *(int32_t*)(p + i * dst->nb[0]) = (int32_t)c;
      return true;
    }
    float* y = out_row(dst, i1, i2, i3, 1);
    for (int64_t i = 0; i < dst->ne[0]; ++i) y[i] = c;
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

bool compute_binary(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const enum ggml_op op = dst->op;
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const float* x = load_row(a, i1, i2, i3, 0);
    const float* w = load_row(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3], 2);
    float* y = out_row(dst, i1, i2, i3, 1);
    const int64_t n = dst->ne[0], nb0 = b->ne[0];
    if (nb0 == 1 && op == GGML_OP_ADD) {  // one value a row (a convolution's bias a channel)
      vec().add_scalar(x, w[0], y, n);
      store_row(dst, i1, i2, i3, y);
      return true;
    }
    for (int64_t s = 0; s < n; s += nb0) {
      const int64_t m = std::min(nb0, n - s);
      const float* xs = x + s;
      float* ys = y + s;
      switch (op) {
        case GGML_OP_ADD:
          vec().add(xs, w, ys, m);
          break;
        case GGML_OP_SUB:
          for (int64_t i = 0; i < m; ++i) ys[i] = xs[i] - w[i];
          break;
        case GGML_OP_MUL:
          vec().mul(xs, w, ys, m);
          break;
        case GGML_OP_DIV:
          for (int64_t i = 0; i < m; ++i) ys[i] = xs[i] / w[i];
          break;
        default:
          return false;
      }
    }
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

bool compute_glu(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const enum ggml_glu_op op = (enum ggml_glu_op)dst->op_params[0];
  const bool swapped = dst->op_params[1] != 0;
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const int64_t n = dst->ne[0];
    const float* x = load_row(a, i1, i2, i3, 0);
    const float* act;
    const float* gate;
    if (b) {
      act = x;
      gate = load_row(b, i1, i2, i3, 2);
    } else {
      act = swapped ? x + n : x;
      gate = swapped ? x : x + n;
    }
    float* y = out_row(dst, i1, i2, i3, 1);
    // The activation goes to a scratch row first: y may share memory with the input row.
    float* f = scratch_row(3, n);
    const VecKernels& k = vec();
    switch (op) {
      case GGML_GLU_OP_REGLU:
        for (int64_t i = 0; i < n; ++i) f[i] = act[i] > 0 ? act[i] : 0.0f;
        break;
      case GGML_GLU_OP_GEGLU:
        k.gelu_tanh(act, f, n);
        break;
      case GGML_GLU_OP_SWIGLU:
        k.silu(act, f, n);
        break;
      case GGML_GLU_OP_GEGLU_ERF:
        k.gelu_erf(act, f, n);
        break;
      case GGML_GLU_OP_GEGLU_QUICK:
        k.gelu_quick(act, f, n);
        break;
      default:
        return false;
    }
    for (int64_t i = 0; i < n; ++i) y[i] = f[i] * gate[i];
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

// ---- normalisation and reductions ----

bool compute_norm(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const float eps = param_f32(dst, 0);
  const enum ggml_op op = dst->op;
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const int64_t n = a->ne[0];
    const float* x = load_row(a, i1, i2, i3, 0);
    float* y = out_row(dst, i1, i2, i3, 1);
    if (op == GGML_OP_NORM) {
      vec().layer_norm(x, y, n, eps);
    } else if (op == GGML_OP_RMS_NORM) {
      vec().rms_norm(x, y, n, eps);
    } else {  // L2
      double sum = 0.0;
      for (int64_t i = 0; i < n; ++i) sum += (double)x[i] * x[i];
      const float scale = 1.0f / std::max((float)std::sqrt(sum), eps);
      for (int64_t i = 0; i < n; ++i) y[i] = x[i] * scale;
    }
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

// A layer or RMS norm, its weight row (MUL) and its bias row (ADD, optional), computed in one pass over
// the rows instead of three. Every node's result is written, with the values the three nodes give one
// after the other (the same operations on each element, in the same order).
bool compute_norm_affine(ggml_tensor* norm, ggml_tensor* mul, ggml_tensor* add, int nt) {
  const ggml_tensor* a = norm->src[0];
  const float eps = param_f32(norm, 0);
  const bool rms = norm->op == GGML_OP_RMS_NORM;
  const float* w = (const float*)mul->src[1]->data;
  const float* bias = add ? (const float*)add->src[1]->data : nullptr;
  return for_rows(norm, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const int64_t n = a->ne[0];
    const float* x = load_row(a, i1, i2, i3, 0);
    float* y = (float*)row_ptr(norm, i1, i2, i3);
    if (rms) {
      vec().rms_norm(x, y, n, eps);
    } else {
      vec().layer_norm(x, y, n, eps);
    }
    float* m = (float*)row_ptr(mul, i1, i2, i3);
    vec().mul(y, w, m, n);
    if (bias) vec().add(m, bias, (float*)row_ptr(add, i1, i2, i3), n);
    return true;
  });
}

bool compute_group_norm(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const float eps = param_f32(dst, 0);
  const int n_groups = dst->op_params[1];
  const int64_t ne2 = a->ne[2];
  const int64_t per_group = (ne2 + n_groups - 1) / n_groups;
  const int64_t jobs = (int64_t)n_groups * a->ne[3];
  const int threads = (int)std::min<int64_t>(threads_for(ggml_nelements(a), nt), jobs);
  parallel_for(threads, jobs, [&](int64_t j0, int64_t j1) {
    for (int64_t job = j0; job < j1; ++job) {
      const int64_t g = job % n_groups, i3 = job / n_groups;
      const int64_t c0 = g * per_group, c1 = std::min(c0 + per_group, ne2);
      if (c0 >= c1) continue;
      double sum = 0.0;
      int64_t count = 0;
      for (int64_t i2 = c0; i2 < c1; ++i2) {
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
          const float* x = load_row(a, i1, i2, i3, 0);
          for (int64_t i = 0; i < a->ne[0]; ++i) sum += x[i];
          count += a->ne[0];
        }
      }
      const double dcount = static_cast<double>(count);  // an element count, far below 2^53: exact
      const float mean = (float)(sum / dcount);
      double var = 0.0;
      for (int64_t i2 = c0; i2 < c1; ++i2) {
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
          const float* x = load_row(a, i1, i2, i3, 0);
          for (int64_t i = 0; i < a->ne[0]; ++i) {
            const float d = x[i] - mean;
            var += (double)d * d;
          }
        }
      }
      const float scale = 1.0f / std::sqrt((float)(var / dcount) + eps);
      for (int64_t i2 = c0; i2 < c1; ++i2) {
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
          const float* x = load_row(a, i1, i2, i3, 0);
          float* y = out_row(dst, i1, i2, i3, 1);
          for (int64_t i = 0; i < a->ne[0]; ++i) y[i] = (x[i] - mean) * scale;
          store_row(dst, i1, i2, i3, y);
        }
      }
    }
  });
  return true;
}

bool compute_reduce(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  if (dst->op == GGML_OP_SUM) {
    double sum = 0.0;
    for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
          const float* x = load_row(a, i1, i2, i3, 0);
          for (int64_t i = 0; i < a->ne[0]; ++i) sum += x[i];
        }
    *(float*)dst->data = (float)sum;
    return true;
  }
  const bool mean = dst->op == GGML_OP_MEAN;
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const float* x = load_row(a, i1, i2, i3, 0);
    double sum = 0.0;
    for (int64_t i = 0; i < a->ne[0]; ++i) sum += x[i];
    *(float*)row_ptr(dst, i1, i2, i3) = (float)(mean ? sum / static_cast<double>(a->ne[0]) : sum);
    return true;
  });
}

// The first index of the row's largest value, as a scan that keeps the first value any later one
// must exceed gives it (a NaN never wins; a NaN at index 0 keeps index 0). In two vector passes: the
// largest value, then the first place it occurs. A decoder step's head has some 150 000 logits,
// which the scan took about 150 us to go through, one compare and branch at a time.
int64_t first_max_index(const float* x, int64_t n) {
  if (n <= 0 || x[0] != x[0]) return 0;
  __m128 m = _mm_set1_ps(x[0]);
  int64_t i = 0;
  // max(v, m) keeps m where v is NaN or not greater, so the NaNs drop out.
  for (; i + 4 <= n; i += 4) m = _mm_max_ps(_mm_loadu_ps(x + i), m);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m);
  float best = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < n; ++i)
    if (x[i] > best) best = x[i];
  const __m128 b = _mm_set1_ps(best);
  for (i = 0; i + 4 <= n; i += 4) {
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(x + i), b));
    if (hits != 0) return i + __builtin_ctz((unsigned)hits);
  }
  for (; i < n; ++i)
    if (x[i] == best) return i;
  return 0;
}

bool compute_argmax(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const int64_t nr = a->ne[1];
  const int threads = threads_for(ggml_nelements(a), nt);
  parallel_for(threads, nr, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* x = load_row(a, r, 0, 0, 0);
      *(int32_t*)((char*)dst->data + r * dst->nb[0]) = (int32_t)first_max_index(x, a->ne[0]);
    }
  });
  return true;
}

// ---- copies ----

bool copy_same_type_rows(ggml_tensor* dst, const ggml_tensor* a, int nt) {
  const size_t row_bytes = ggml_row_size(a->type, a->ne[0]);
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    std::memcpy(row_ptr(dst, i1, i2, i3), row_ptr(a, i1, i2, i3), row_bytes);
    return true;
  });
}

// A 4-byte tensor whose second axis is the contiguous one (a transposed view) copied into dense rows,
// in 32 x 32 tiles, so that both sides are read and written a cache line at a time rather than one
// element per line on one side.
bool copy_transposed_f32(ggml_tensor* dst, const ggml_tensor* a, int nt) {
  constexpr int64_t kTile = 32;
  const int64_t ne0 = a->ne[0], ne1 = a->ne[1];
  const int64_t t0 = (ne0 + kTile - 1) / kTile, t1 = (ne1 + kTile - 1) / kTile;
  const int64_t planes = a->ne[2] * a->ne[3];
  const int threads = threads_for(ggml_nelements(a), nt);
  parallel_for(threads, planes * t0 * t1, [&](int64_t j0, int64_t j1) {
    for (int64_t job = j0; job < j1; ++job) {
      const int64_t plane = job / (t0 * t1), tile = job % (t0 * t1);
      const int64_t i2 = plane % a->ne[2], i3 = plane / a->ne[2];
      const int64_t b0 = (tile % t0) * kTile, b1 = (tile / t0) * kTile;
      const int64_t e0 = std::min(ne0, b0 + kTile), e1 = std::min(ne1, b1 + kTile);
      for (int64_t i0 = b0; i0 < e0; ++i0) {
        const uint32_t* src = (const uint32_t*)elem_ptr(a, i0, 0, i2, i3);
        for (int64_t i1 = b1; i1 < e1; ++i1) *(uint32_t*)elem_ptr(dst, i0, i1, i2, i3) = src[i1];
      }
    }
  });
  return true;
}

bool compute_copy(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const bool same_shape = ggml_are_same_shape(a, dst);
  if (same_shape && a->type == dst->type && dense_rows(a) && dense_rows(dst))
    return copy_same_type_rows(dst, a, nt);
  if (same_shape && ggml_blck_size(a->type) == 1 && a->type == dst->type &&
      ggml_type_size(a->type) == sizeof(float) && a->nb[1] == sizeof(float) && dense_rows(dst) &&
      a->ne[0] > 1 && a->ne[1] > 1)
    return copy_transposed_f32(dst, a, nt);
  if (same_shape && ggml_blck_size(a->type) == 1 && a->type == dst->type) {
    const size_t es = ggml_type_size(a->type);
    return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
      const char* s = row_ptr(a, i1, i2, i3);
      char* d = row_ptr(dst, i1, i2, i3);
      for (int64_t i = 0; i < a->ne[0]; ++i) std::memcpy(d + i * dst->nb[0], s + i * a->nb[0], es);
      return true;
    });
  }
  if (same_shape) {
    // Integer values convert one by one; float types a row at a time.
    if (a->type == GGML_TYPE_I32 || dst->type == GGML_TYPE_I32) {
      return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
        const char* s = row_ptr(a, i1, i2, i3);
        char* d = row_ptr(dst, i1, i2, i3);
        for (int64_t i = 0; i < a->ne[0]; ++i)
          store_scalar(dst->type, d + i * dst->nb[0], load_scalar(a->type, s + i * a->nb[0]));
        return true;
      });
    }
    return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
      const float* x = load_row(a, i1, i2, i3, 0);
      store_row(dst, i1, i2, i3, x);
      return true;
    });
  }
  // Different shapes: elements are matched by their position in logical (row-major, ne0 fastest) order.
  const int64_t n = ggml_nelements(a);
  const int64_t ne0 = a->ne[0];
  const int64_t dblck = ggml_blck_size(dst->type);
  const bool dst_contig = ggml_is_contiguous(dst);
  if (dst_contig && ne0 % dblck == 0 && (dblck == 1 || ggml_get_type_traits(dst->type)->from_float_ref)) {
    // Each source row lands in a contiguous run of the destination.
    const ggml_tensor* src = a;
    const size_t dst_row_bytes = ggml_row_size(dst->type, ne0);
    return for_rows(a, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
      const int64_t row = i1 + src->ne[1] * (i2 + src->ne[2] * i3);
      char* d = (char*)dst->data + row * dst_row_bytes;
      if (src->type == dst->type && dense_rows(src)) {
        std::memcpy(d, row_ptr(src, i1, i2, i3), dst_row_bytes);
      } else if (dst->type == GGML_TYPE_I32 || src->type == GGML_TYPE_I32) {
        const char* s = row_ptr(src, i1, i2, i3);
        for (int64_t i = 0; i < ne0; ++i)
          store_scalar(dst->type, d + i * 4, load_scalar(src->type, s + i * src->nb[0]));
      } else {
        const float* x = load_row(src, i1, i2, i3, 0);
        if (!row_from_float(dst->type, x, d, ne0)) return false;
      }
      return true;
    });
  }
  if (ggml_blck_size(a->type) != 1 || dblck != 1) {
    set_error(
        "ggml_cpy: cannot copy %s "
        "into a non-contiguous %s tensor of another shape",
        ggml_type_name(a->type), ggml_type_name(dst->type));
    return false;
  }
  // General case, element by element.
  const int threads = threads_for(n, nt);
  parallel_for(threads, n, [&](int64_t l0, int64_t l1) {
    for (int64_t l = l0; l < l1; ++l) {
      int64_t r = l;
      const int64_t a0 = r % a->ne[0];
      r /= a->ne[0];
      const int64_t a1 = r % a->ne[1];
      r /= a->ne[1];
      const int64_t a2 = r % a->ne[2];
      const int64_t a3 = r / a->ne[2];
      r = l;
      const int64_t d0 = r % dst->ne[0];
      r /= dst->ne[0];
      const int64_t d1 = r % dst->ne[1];
      r /= dst->ne[1];
      const int64_t d2 = r % dst->ne[2];
      const int64_t d3 = r / dst->ne[2];
      const char* s = elem_ptr(a, a0, a1, a2, a3);
      char* d = elem_ptr(dst, d0, d1, d2, d3);
      if (a->type == dst->type) {
        std::memcpy(d, s, ggml_type_size(a->type));
      } else {
        store_scalar(dst->type, d, load_scalar(a->type, s));
      }
    }
  });
  return true;
}

bool compute_repeat(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const size_t es = ggml_type_size(a->type);
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const char* s = row_ptr(a, i1 % a->ne[1], i2 % a->ne[2], i3 % a->ne[3]);
    char* d = row_ptr(dst, i1, i2, i3);
    for (int64_t i = 0; i < dst->ne[0]; ++i)
      std::memcpy(d + i * dst->nb[0], s + (i % a->ne[0]) * a->nb[0], es);
    return true;
  });
}

bool compute_concat(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int dim = dst->op_params[0];
  const size_t es = ggml_type_size(a->type);
  if (a->nb[0] == es && b->nb[0] == es && dst->nb[0] == es) {
    // Rows dense along dim 0 (a stream's cache and its new frames): whole runs at a time.
    return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
      char* d = row_ptr(dst, i1, i2, i3);
      if (dim == 0) {
        std::memcpy(d, row_ptr(a, i1, i2, i3), static_cast<size_t>(a->ne[0]) * es);
        std::memcpy(d + a->ne[0] * es, row_ptr(b, i1, i2, i3), static_cast<size_t>(b->ne[0]) * es);
        return true;
      }
      int64_t idx[4] = {0, i1, i2, i3};
      const ggml_tensor* s = a;
      if (idx[dim] >= a->ne[dim]) {
        idx[dim] -= a->ne[dim];
        s = b;
      }
      std::memcpy(d, row_ptr(s, idx[1], idx[2], idx[3]), static_cast<size_t>(dst->ne[0]) * es);
      return true;
    });
  }
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    char* d = row_ptr(dst, i1, i2, i3);
    for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) {
      int64_t idx[4] = {i0, i1, i2, i3};
      const ggml_tensor* s = a;
      if (idx[dim] >= a->ne[dim]) {
        idx[dim] -= a->ne[dim];
        s = b;
      }
      std::memcpy(d + i0 * dst->nb[0], elem_ptr(s, idx[0], idx[1], idx[2], idx[3]), es);
    }
    return true;
  });
}

bool compute_pad(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const int32_t* p = dst->op_params;  // lp0, rp0, lp1, rp1, ...
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* y = out_row(dst, i1, i2, i3, 1);
    const int64_t s1 = i1 - p[2], s2 = i2 - p[4], s3 = i3 - p[6];
    if (s1 < 0 || s1 >= a->ne[1] || s2 < 0 || s2 >= a->ne[2] || s3 < 0 || s3 >= a->ne[3]) {
      for (int64_t i = 0; i < dst->ne[0]; ++i) y[i] = 0.0f;
    } else {
      const float* x = load_row(a, s1, s2, s3, 0);
      for (int64_t i = 0; i < dst->ne[0]; ++i) {
        const int64_t s0 = i - p[0];
        y[i] = s0 >= 0 && s0 < a->ne[0] ? x[s0] : 0.0f;
      }
    }
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

// ---- soft-max ----

bool compute_soft_max(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* mask = dst->src[1];
  const float scale = param_f32(dst, 0), max_bias = param_f32(dst, 1);
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const int64_t n = a->ne[0];
    const float* x = load_row(a, i1, i2, i3, 0);
    float* y = out_row(dst, i1, i2, i3, 1);
    const float slope = alibi_slope(max_bias, i2, a->ne[2]);
    const float* m = mask ? load_row(mask, i1, i2 % mask->ne[2], i3 % mask->ne[3], 2) : nullptr;
    float max = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
      const float v = x[i] * scale + (m ? slope * m[i] : 0.0f);
      y[i] = v;
      max = std::max(max, v);
    }
    if (max == -INFINITY) {
      for (int64_t i = 0; i < n; ++i) y[i] = 0.0f;
    } else {
      const VecKernels& k = vec();
      k.scale(y, n, 1.0f / k.exp_shift_sum(y, n, max));
    }
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

// ---- rope ----

float rope_ramp(float low, float high, int i0) {
  const float y = (static_cast<float>(i0 / 2) - low) / std::max(0.001f, high - low);
  return 1.0f - std::min(1.0f, std::max(0.0f, y));
}

void rope_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                    float dims[2]) {
  auto corr_dim = [&](float n_rot) {
    return static_cast<float>(n_dims) *
           std::log(static_cast<float>(n_ctx_orig) / (n_rot * 2.0f * (float)M_PI)) /
           (2.0f * std::log(freq_base));
  };
  const float start = std::floor(corr_dim(beta_fast));
  const float end = std::ceil(corr_dim(beta_slow));
  dims[0] = std::max(0.0f, start);
  dims[1] = std::min((float)(n_dims - 1), end);
}

bool compute_rope(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* pos = dst->src[1];
  const ggml_tensor* ff = dst->src[2];
  const int n_dims = dst->op_params[1];
  const int mode = dst->op_params[2];
  const int n_ctx_orig = dst->op_params[4];
  const float freq_base = param_f32(dst, 5), freq_scale = param_f32(dst, 6), ext_factor = param_f32(dst, 7);
  const float attn_factor = param_f32(dst, 8), beta_fast = param_f32(dst, 9), beta_slow = param_f32(dst, 10);
  float corr[2] = {0.0f, 0.0f};
  if (ext_factor != 0.0f) rope_corr_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow, corr);
  const float theta_scale = std::pow(freq_base, -2.0f / static_cast<float>(n_dims));
  const bool neox = (mode & GGML_ROPE_TYPE_NEOX) != 0;
  const int32_t* positions = (const int32_t*)pos->data;
  const float* factors = ff ? (const float*)ff->data : nullptr;
  // The rotation of each pair depends only on the position, so its cosine and sine are found once
  // per position, not once per head: a decoder step's query has 16 heads or more, each of which took
  // its own 64 sines and cosines. The values are those each row computed.
  const int64_t pairs = (n_dims + 1) / 2, n_pos = a->ne[2];
  std::vector<float> table((size_t)(n_pos * pairs * 2));
  parallel_for(threads_for(n_pos * pairs * 16, nt), n_pos, [&](int64_t p0, int64_t p1) {
    for (int64_t i2 = p0; i2 < p1; ++i2) {
      float* cs = table.data() + i2 * pairs * 2;
      const float p = (float)*(const int32_t*)((const char*)positions + i2 * pos->nb[0]);
      float theta = p;
      for (int i0 = 0; i0 < n_dims; i0 += 2) {
        const float f = factors ? factors[i0 / 2] : 1.0f;
        const float theta_extrap = theta / f;
        const float theta_interp = freq_scale * theta_extrap;
        float th = theta_interp, mscale = attn_factor;
        if (ext_factor != 0.0f) {
          const float mix = rope_ramp(corr[0], corr[1], i0) * ext_factor;
          th = theta_interp * (1 - mix) + theta_extrap * mix;
          mscale *= 1.0f + 0.1f * std::log(1.0f / freq_scale);
        }
        cs[i0] = std::cos(th) * mscale;
        cs[i0 + 1] = std::sin(th) * mscale;
        theta *= theta_scale;
      }
    }
  });
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    const int64_t n = a->ne[0];
    const float* x = load_row(a, i1, i2, i3, 0);
    float* y = out_row(dst, i1, i2, i3, 1);
    if ((const float*)y == x) {  // in place on dense F32: keep the input
      float* copy = scratch_row(3, n);
      std::memcpy(copy, x, (size_t)n * sizeof(float));
      x = copy;
    }
    const float* cs = table.data() + i2 * pairs * 2;
    for (int i0 = 0; i0 < n_dims; i0 += 2) {
      const float c = cs[i0], s = cs[i0 + 1];
      const int64_t j0 = neox ? i0 / 2 : i0;
      const int64_t j1 = neox ? i0 / 2 + n_dims / 2 : i0 + 1;
      const float x0 = x[j0], x1 = x[j1];
      y[j0] = x0 * c - x1 * s;
      y[j1] = x0 * s + x1 * c;
    }
    for (int64_t i = n_dims; i < n; ++i) y[i] = x[i];
    store_row(dst, i1, i2, i3, y);
    return true;
  });
}

// ---- rows ----

inline bool read_index(const ggml_tensor* idx, int64_t i0, int64_t i1, int64_t i2, int64_t* out) {
  const char* p = elem_ptr(idx, i0, i1, i2, 0);
  *out = idx->type == GGML_TYPE_I64 ? *(const int64_t*)p : (int64_t) * (const int32_t*)p;
  return true;
}

bool compute_get_rows(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  return for_rows(dst, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    int64_t r;
    read_index(b, i1, i2, i3, &r);
    if (r < 0 || r >= a->ne[1]) {
      set_error("ggml_get_rows: row index %lld out of range (%lld rows in \"%s\")", (long long)r,
                (long long)a->ne[1], a->name);
      return false;
    }
    if (dst->type == GGML_TYPE_I32) {
      const char* s = row_ptr(a, r, i2, i3);
      char* d = row_ptr(dst, i1, i2, i3);
      for (int64_t i = 0; i < a->ne[0]; ++i) std::memcpy(d + i * dst->nb[0], s + i * a->nb[0], 4);
      return true;
    }
    const float* x = load_row(a, r, i2, i3, 0);
    store_row(dst, i1, i2, i3, x);
    return true;
  });
}

bool compute_set_rows(ggml_tensor* dst, int nt) {
  const ggml_tensor* b = dst->src[0];
  const ggml_tensor* c = dst->src[1];
  return for_rows(b, nt, [&](int64_t i1, int64_t i2, int64_t i3) {
    int64_t r;
    read_index(c, i1, i2 % c->ne[1], i3 % c->ne[2], &r);
    if (r < 0 || r >= dst->ne[1]) {
      set_error("ggml_set_rows: row index %lld out of range (%lld rows)", (long long)r,
                (long long)dst->ne[1]);
      return false;
    }
    const float* x = load_row(b, i1, i2, i3, 0);
    char* d = row_ptr(dst, r, i2, i3);
    if (!row_from_float(dst->type, x, d, b->ne[0])) {
      for (int64_t i = 0; i < b->ne[0]; ++i) store_scalar(dst->type, d + i * dst->nb[0], x[i]);
    }
    return true;
  });
}

// ---- convolutions ----

// Fills cols (F32, rows of IC * kernel_h * kernel_w) for output pixels [0, out_w * out_h) of image n;
// with half set, writes each row there as F16 instead, straight from a row of scratch (cols is then
// unused).
void im2col_image(const ggml_tensor* b, int64_t n, int64_t kernel_w, int64_t kernel_h, int64_t out_w,
                  int64_t out_h, int s0, int s1, int p0, int p1, int d0, int d1, float* cols, int nt,
                  ggml_fp16_t* half = nullptr) {
  const int64_t IC = b->ne[2], W = b->ne[0], H = b->ne[1];
  const int64_t K = IC * kernel_h * kernel_w;
  const int threads = threads_for(K * out_w * out_h, nt);
  // Split over output pixels, not rows: a 1-D convolution has a single output row.
  const bool f32_rows = b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float);
  if (f32_rows && kernel_h == 1 && H == 1 && out_h == 1 && p1 == 0) {
    // 1-D over F32 rows (a speech front end): blocks of output pixels, each filled channel by channel
    // so the input rows are read in order and the block's columns are written while they stay in
    // cache. Pixel by pixel, every value would come from a different input row.
    constexpr int64_t kBlock = 32;
    const int64_t blocks = (out_w + kBlock - 1) / kBlock;
    parallel_for(threads, blocks, [&](int64_t b0, int64_t b1) {
      float* buf = half ? scratch_row(0, kBlock * K) : nullptr;
      for (int64_t blk = b0; blk < b1; ++blk) {
        const int64_t x0 = blk * kBlock, nx = std::min(kBlock, out_w - x0);
        float* out = half ? buf : cols + x0 * K;
        for (int64_t ic = 0; ic < IC; ++ic) {
          const float* row = (const float*)elem_ptr(b, 0, 0, ic, n);
          for (int64_t kw = 0; kw < kernel_w; ++kw) {
            float* o = out + ic * kernel_w + kw;
            const int64_t shift = kw * d0 - p0;
            for (int64_t j = 0; j < nx; ++j) {
              const int64_t iw = (x0 + j) * s0 + shift;
              o[j * K] = iw >= 0 && iw < W ? row[iw] : 0.0f;
            }
          }
        }
        if (half) ggml_fp32_to_fp16_row(buf, half + x0 * K, nx * K);
      }
    });
    return;
  }
  parallel_for(threads, out_h * out_w, [&](int64_t pix0, int64_t pix1) {
    float* row_buf = half ? scratch_row(0, K) : nullptr;
    for (int64_t pix = pix0; pix < pix1; ++pix) {
      const int64_t oh = pix / out_w, ow = pix % out_w;
      float* col = half ? row_buf : cols + pix * K;
      for (int64_t ic = 0; ic < IC; ++ic) {
        for (int64_t kh = 0; kh < kernel_h; ++kh) {
          const int64_t ih = oh * s1 + kh * d1 - p1;
          float* out = col + (ic * kernel_h + kh) * kernel_w;
          if (ih < 0 || ih >= H) {
            std::memset(out, 0, (size_t)kernel_w * sizeof(float));
            continue;
          }
          const char* row = (const char*)elem_ptr(b, 0, ih, ic, n);
          for (int64_t kw = 0; kw < kernel_w; ++kw) {
            const int64_t iw = ow * s0 + kw * d0 - p0;
            float v = 0.0f;
            if (iw >= 0 && iw < W)
              v = f32_rows ? ((const float*)row)[iw] : load_scalar(b->type, row + iw * b->nb[0]);
            out[kw] = v;
          }
        }
      }
      if (half) ggml_fp32_to_fp16_row(col, half + pix * K, K);
    }
  });
}

bool compute_im2col(ggml_tensor* dst, int nt) {
  const ggml_tensor* b = dst->src[1];
  const int32_t* p = dst->op_params;
  const int s0 = p[0], s1 = p[1], p0 = p[2], p1 = p[3], d0 = p[4], d1 = p[5];
  const bool is_2d = p[6] != 0;
  const int64_t KW = p[7], KH = is_2d ? p[8] : 1;
  // 1-D: input [W, IC, N] is seen as [W, 1, IC, N]; output [IC*KW, OW, N].
  ggml_tensor view = *b;
  if (!is_2d) {
    view.ne[0] = b->ne[0];
    view.ne[1] = 1;
    view.ne[2] = b->ne[1];
    view.ne[3] = b->ne[2];
    view.nb[1] = b->nb[1];
    view.nb[2] = b->nb[1];
    view.nb[3] = b->nb[2];
  }
  const int64_t OW = dst->ne[1], OH = is_2d ? dst->ne[2] : 1;
  const int64_t N = is_2d ? dst->ne[3] : dst->ne[2];
  for (int64_t n = 0; n < N; ++n) {
    char* out = (char*)dst->data + n * (is_2d ? dst->nb[3] : dst->nb[2]);
    // F16 columns are converted a row at a time as they are gathered, never staged in full as F32.
    const bool f32 = dst->type == GGML_TYPE_F32;
    im2col_image(&view, n, KW, KH, OW, OH, s0, is_2d ? s1 : 1, p0, is_2d ? p1 : 0, d0, is_2d ? d1 : 1,
                 f32 ? (float*)out : nullptr, nt, f32 ? nullptr : (ggml_fp16_t*)out);
  }
  return true;
}

// What a convolution's own pass does to its values before they are stored, in place of the nodes that
// follow it: a bias per output channel, then a ReLU, and the result written with zero rows and
// columns around it (the padding the next convolution reads), into the last of those nodes' room.
struct ConvEpilogue {
  const float* bias = nullptr;  // one value an output channel, or null
  bool relu = false;
  ggml_tensor* out = nullptr;  // [OW + left + right, OH + top + bottom, OC, N], dense F32
  int64_t left = 0, top = 0;
};

// A kernel of few taps (the first convolution over a spectrogram: one channel, 3x3) is too short a
// sum for the product kernels.
bool few_taps(const ggml_tensor* kernel, const ggml_tensor* b) {
  return kernel->ne[0] * kernel->ne[1] * kernel->ne[2] <= 16 && b->type == GGML_TYPE_F32 &&
         b->nb[0] == sizeof(float);
}

// The few-taps route: each tap's input values of an output row are gathered once into a dense row,
// then every output row adds its taps' rows in turn. With an epilogue, each row gets its bias and
// ReLU while it is in cache and lands in the padded result, so the unpadded values are never stored.
bool conv_2d_taps(ggml_tensor* dst, const float* kernel, const ConvEpilogue* ep, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int32_t* p = dst->op_params;
  const int64_t KW = a->ne[0], KH = a->ne[1], IC = a->ne[2], OC = a->ne[3];
  const int64_t OW = dst->ne[0], OH = dst->ne[1], N = b->ne[3];
  const int64_t K = IC * KH * KW, P = OW * OH;
  const int64_t W = b->ne[0], H = b->ne[1];
  const int s0 = p[0], s1 = p[1], p0 = p[2], p1 = p[3], d0 = p[4], d1 = p[5];
  const ggml_tensor* out_t = ep != nullptr && ep->out != nullptr ? ep->out : dst;
  const int64_t left = ep != nullptr ? ep->left : 0, top = ep != nullptr ? ep->top : 0;
  const int64_t OWp = out_t->ne[0], OHp = out_t->ne[1];
  float* const taps = op_room(kConvInputRoom, (size_t)(IC * H * KW * OW));
  const VecKernels& vk = vec();
  for (int64_t n = 0; n < N; ++n) {
    parallel_for(threads_for(IC * H * KW * OW, nt), IC * H, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t ic = r / H, ih = r % H;
        const float* row = (const float*)elem_ptr(b, 0, ih, ic, n);
        for (int64_t kw = 0; kw < KW; ++kw) {
          float* t = taps + (r * KW + kw) * OW;
          for (int64_t ow = 0; ow < OW; ++ow) {
            const int64_t iw = ow * s0 + kw * d0 - p0;
            t[ow] = iw >= 0 && iw < W ? row[iw] : 0.0f;
          }
        }
      }
    });
    float* out = (float*)((char*)out_t->data + n * out_t->nb[3]);
    parallel_for(threads_for(OC * P * K, nt), OC * OHp, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t oc = r / OHp, oh = r % OHp - top;
        float* row = out + r * OWp;
        if (oh < 0 || oh >= OH) {
          std::memset(row, 0, (size_t)OWp * sizeof(float));
          continue;
        }
        float* y = row + left;
        std::memset(row, 0, (size_t)left * sizeof(float));
        std::memset(y + OW, 0, (size_t)(OWp - OW - left) * sizeof(float));
        std::memset(y, 0, (size_t)OW * sizeof(float));
        for (int64_t ic = 0; ic < IC; ++ic)
          for (int64_t kh = 0; kh < KH; ++kh) {
            const int64_t ih = oh * s1 + kh * d1 - p1;
            if (ih < 0 || ih >= H) continue;
            for (int64_t kw = 0; kw < KW; ++kw)
              vk.axpy_f32(kernel[(size_t)(oc * K + (ic * KH + kh) * KW + kw)],
                          taps + ((ic * H + ih) * KW + kw) * OW, y, OW);
          }
        if (ep == nullptr) continue;
        if (ep->bias != nullptr) {
          const float bv = ep->bias[oc];
          for (int64_t i = 0; i < OW; ++i) y[i] = y[i] + bv;
        }
        if (ep->relu)
          for (int64_t i = 0; i < OW; ++i) y[i] = y[i] > 0 ? y[i] : 0.0f;
      }
    });
  }
  return true;
}

// The kernel of a convolution node as F32 rows of IC * KH * KW taps, one an output channel, in the
// calling thread's kernel room (valid until the next convolution's).
const float* conv_kernel_f32(const ggml_tensor* a) {
  const int64_t KW = a->ne[0], KH = a->ne[1], IC = a->ne[2], OC = a->ne[3];
  const int64_t K = IC * KH * KW;
  float* const kernel = op_room(kConvKernelRoom, (size_t)(OC * K));
  for (int64_t oc = 0; oc < OC; ++oc)
    for (int64_t ic = 0; ic < IC; ++ic)
      for (int64_t kh = 0; kh < KH; ++kh) {
        const float* row = load_row(a, kh, ic, oc, 0);
        std::memcpy(kernel + (size_t)(oc * K + (ic * KH + kh) * KW), row, (size_t)KW * sizeof(float));
      }
  return kernel;
}

bool compute_conv_2d(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int32_t* p = dst->op_params;
  const int64_t KW = a->ne[0], KH = a->ne[1], IC = a->ne[2], OC = a->ne[3];
  const int64_t OW = dst->ne[0], OH = dst->ne[1], N = b->ne[3];
  const int64_t K = IC * KH * KW, P = OW * OH;
  const float* const kernel = conv_kernel_f32(a);
  if (dst->nb[0] != sizeof(float) || dst->nb[1] != OW * sizeof(float) ||
      dst->nb[2] != (size_t)(P * sizeof(float))) {
    set_error("ggml_conv_2d: the result must be contiguous");
    return false;
  }
  // A 1x1 kernel of stride 1 without padding over a dense F32 image is one product over the image as
  // it lies (channels of whole planes): no columns to gather.
  const bool pointwise = KW == 1 && KH == 1 && p[0] == 1 && p[1] == 1 && p[2] == 0 && p[3] == 0 &&
                         b->type == GGML_TYPE_F32 && b->ne[0] == OW && b->ne[1] == OH &&
                         b->nb[0] == sizeof(float) && b->nb[1] == OW * sizeof(float) &&
                         b->nb[2] == (size_t)(P * sizeof(float));
  if (pointwise) {
    for (int64_t n = 0; n < N; ++n) {
      const float* in = (const float*)((const char*)b->data + n * b->nb[3]);
      float* out = (float*)((char*)dst->data + n * dst->nb[3]);
      if (!gemm_tiled(false, kernel, K, true, in, P, OC, P, K, out, P, nt)) return false;
    }
    return true;
  }
  if (few_taps(a, b)) return conv_2d_taps(dst, kernel, nullptr, nt);
  float* const cols = op_room(kConvInputRoom, (size_t)(P * K));
  for (int64_t n = 0; n < N; ++n) {
    im2col_image(b, n, KW, KH, OW, OH, p[0], p[1], p[2], p[3], p[4], p[5], cols, nt);
    // out[oc][pix] = sum_k kernel[oc][k] * cols[pix][k]
    float* out = (float*)((char*)dst->data + n * dst->nb[3]);
    if (!gemm_tiled(false, kernel, K, false, cols, K, OC, P, K, out, P, nt)) return false;
  }
  return true;
}

// What a depthwise convolution's pass does to each channel's values before they are stored, in place
// of the nodes that follow it: per-channel additions and products (its bias, a batch norm's scale
// and shift) and activations, in order; and the result stored channel-fastest (the transpose the
// next product reads) where the convolution is 1-D, into the last of those nodes' room.
struct DwEpilogue {
  enum Kind { kAdd, kMul, kSilu, kRelu };
  struct Step {
    Kind kind;
    const float* v;  // one value a channel, for kAdd and kMul
  };
  static constexpr int kMaxSteps = 6;
  Step steps[kMaxSteps];
  int n_steps = 0;
  ggml_tensor* out = nullptr;  // the chain's result: [OW, OH, C, N] as dst, or [C, OW, N] transposed
  bool transposed = false;
};

void dw_epilogue_row(const DwEpilogue& ep, int64_t c, float* y, int64_t n) {
  for (int s = 0; s < ep.n_steps; ++s) {
    const DwEpilogue::Step& st = ep.steps[s];
    switch (st.kind) {
      case DwEpilogue::kAdd: {
        const float v = st.v[c];
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] + v;
        break;
      }
      case DwEpilogue::kMul: {
        const float v = st.v[c];
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] * v;
        break;
      }
      case DwEpilogue::kSilu:
        vec().silu(y, y, n);
        break;
      case DwEpilogue::kRelu:
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] > 0 ? y[i] : 0.0f;
        break;
    }
  }
}

// Each output row sums its taps as whole runs of the row (the taps that fall outside the input are
// cut from the run's ends), which the compiler vectorises; every value still adds its taps in the
// order of kh, then kw, from zero, as one value at a time did. Channels go in blocks of 16, so a
// transposed result is written a cache line at a time by one thread.
bool conv_2d_dw(ggml_tensor* dst, const DwEpilogue* ep, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int32_t* p = dst->op_params;
  const int s0 = p[0], s1 = p[1], p0 = p[2], p1 = p[3], d0 = p[4], d1 = p[5];
  const int64_t KW = a->ne[0], KH = a->ne[1];
  const int64_t W = b->ne[0], H = b->ne[1], C = b->ne[2], N = b->ne[3];
  const int64_t OW = dst->ne[0], OH = dst->ne[1];
  constexpr int64_t kBlock = 16;
  const int64_t blocks = (C + kBlock - 1) / kBlock;
  const int64_t jobs = blocks * N;
  const bool transposed = ep != nullptr && ep->transposed;
  const ggml_tensor* out_t = ep != nullptr && ep->out != nullptr ? ep->out : dst;
  const bool dense_out = dst->type == GGML_TYPE_F32 && dst->nb[0] == sizeof(float);
  const bool dense_in = b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float);
  const int threads = (int)std::min<int64_t>(threads_for(ggml_nelements(dst) * KW * KH, nt), jobs);
  // The first and one past the last output column whose tap kw reads inside the row.
  const auto run = [&](int64_t kw, int64_t* lo, int64_t* hi) {
    const int64_t shift = kw * d0 - p0;
    int64_t l = shift >= 0 ? 0 : (-shift + s0 - 1) / s0;
    int64_t h = W - 1 - shift < 0 ? 0 : (W - 1 - shift) / s0 + 1;
    *lo = std::min(l, OW);
    *hi = std::min(h, OW);
  };
  parallel_for(threads, jobs, [&](int64_t j0, int64_t j1) {
    float* k = scratch_row(2, KW * KH);
    float* tile = transposed ? scratch_row(1, kBlock * OW) : nullptr;
    for (int64_t job = j0; job < j1; ++job) {
      const int64_t n = job / blocks, c0 = (job % blocks) * kBlock, c1 = std::min(C, c0 + kBlock);
      for (int64_t c = c0; c < c1; ++c) {
        for (int64_t kh = 0; kh < KH; ++kh) {
          const float* row = load_row(a, kh, 0, c, 0);
          std::memcpy(k + kh * KW, row, (size_t)KW * sizeof(float));
        }
        const float* img = nullptr;
        int64_t img_stride = W;
        if (dense_in) {
          img = (const float*)elem_ptr(b, 0, 0, c, n);
          img_stride = (int64_t)(b->nb[1] / sizeof(float));
        } else {
          float* copy = scratch_row(3, W * H);
          for (int64_t h = 0; h < H; ++h) {
            const float* row = load_row(b, h, c, n, 0);
            std::memcpy(copy + h * W, row, (size_t)W * sizeof(float));
          }
          img = copy;
        }
        for (int64_t oh = 0; oh < OH; ++oh) {
          // A chain's result is a dense reshape of the convolution's: its rows in the same order.
          float* y = transposed     ? tile + (c - c0) * OW
                     : out_t != dst ? (float*)out_t->data + ((n * C + c) * OH + oh) * OW
                     : dense_out    ? (float*)elem_ptr(dst, 0, oh, c, n)
                                    : scratch_row(0, OW);
          std::memset(y, 0, (size_t)OW * sizeof(float));
          for (int64_t kh = 0; kh < KH; ++kh) {
            const int64_t ih = oh * s1 + kh * d1 - p1;
            if (ih < 0 || ih >= H) continue;
            const float* in = img + ih * img_stride;
            for (int64_t kw = 0; kw < KW; ++kw) {
              const float w = k[kh * KW + kw];
              const int64_t shift = kw * d0 - p0;
              int64_t lo = 0, hi = 0;
              run(kw, &lo, &hi);
              if (s0 == 1) {
                const float* x = in + shift;
                for (int64_t ow = lo; ow < hi; ++ow) y[ow] += w * x[ow];
              } else {
                for (int64_t ow = lo; ow < hi; ++ow) y[ow] += w * in[ow * s0 + shift];
              }
            }
          }
          if (ep != nullptr) dw_epilogue_row(*ep, c, y, OW);
          if (!transposed && out_t == dst && !dense_out) {
            char* o = (char*)elem_ptr(dst, 0, oh, c, n);
            for (int64_t ow = 0; ow < OW; ++ow) *(float*)(o + ow * dst->nb[0]) = y[ow];
          }
        }
      }
      if (transposed) {
        // [C, OW, N]: each output frame's channels c0..c1 from the tile's rows.
        for (int64_t ow = 0; ow < OW; ++ow) {
          float* o = (float*)elem_ptr(out_t, c0, ow, n, 0);
          for (int64_t c = c0; c < c1; ++c) o[c - c0] = tile[(c - c0) * OW + ow];
        }
      }
    }
  });
  return true;
}

bool compute_conv_2d_dw(ggml_tensor* dst, int nt) {
  return conv_2d_dw(dst, nullptr, nt);
}

}  // namespace

namespace tensor_internal {

bool is_view_op(enum ggml_op op) {
  return op == GGML_OP_NONE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE ||
         op == GGML_OP_TRANSPOSE;
}

int next_computing_node(ggml_cgraph* graph, int i) {
  const int n = ggml_graph_n_nodes(graph);
  while (i < n && is_view_op(ggml_graph_node(graph, i)->op)) ++i;
  return i;
}

int product_group_nodes(ggml_cgraph* graph, int i, GroupedProduct* group) {
  const int n = ggml_graph_n_nodes(graph);
  const ggml_tensor* rhs = ggml_graph_node(graph, i)->src[1];
  int count = 0;
  for (int j = i; j < n && count < kMaxGroupedProducts;) {
    ggml_tensor* mm = ggml_graph_node(graph, j);
    if (!few_column_shape(mm) || mm->src[1] != rhs) break;
    const int k = next_computing_node(graph, j + 1);
    ggml_tensor* add = k < n ? ggml_graph_node(graph, k) : nullptr;
    const bool with_add = add && add->op == GGML_OP_ADD && add->src[0] == mm;
    group[count++] = {mm, with_add ? add : nullptr, j, with_add ? k : j};
    j = next_computing_node(graph, (with_add ? k : j) + 1);
  }
  return count;
}

}  // namespace tensor_internal

namespace {

bool overlap(const ggml_tensor* x, const ggml_tensor* y) {
  const char* x0 = (const char*)x->data;
  const char* y0 = (const char*)y->data;
  return x0 < y0 + ggml_nbytes(y) && y0 < x0 + ggml_nbytes(x);
}

// Row r of out may be written while other threads still read other rows of in: the two must be apart,
// or the same rows (in place).
bool rows_safe(const ggml_tensor* out, const ggml_tensor* in) {
  if (out->data == in->data) {
    return out->nb[1] == in->nb[1] && out->nb[2] == in->nb[2] && out->nb[3] == in->nb[3] &&
           ggml_type_size(out->type) == ggml_type_size(in->type) && in->nb[0] == ggml_type_size(in->type);
  }
  return !overlap(out, in);
}

// A row of ne0 F32 values broadcast over every row of `of`.
bool broadcast_row(const ggml_tensor* t, const ggml_tensor* of) {
  return t && t->data && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == of->ne[0] &&
         t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool dense_f32_like(const ggml_tensor* t, const ggml_tensor* like) {
  return t->data && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && ggml_are_same_shape(t, like);
}

// NORM / RMS_NORM, then MUL by a weight row, then (add non-null) ADD of a bias row, each reading only the
// previous one's result: the chain compute_norm_affine runs in one pass.
bool fusable_norm_affine(const ggml_tensor* norm, const ggml_tensor* mul, const ggml_tensor* add) {
  if (norm->op != GGML_OP_NORM && norm->op != GGML_OP_RMS_NORM) return false;
  if (mul->op != GGML_OP_MUL || mul->src[0] != norm || !broadcast_row(mul->src[1], norm)) return false;
  const ggml_tensor* a = norm->src[0];
  if (!a || !a->data || !dense_f32_like(norm, a) || !dense_f32_like(mul, norm)) return false;
  if (!rows_safe(norm, a) || !rows_safe(mul, a) || !rows_safe(mul, norm) || overlap(norm, mul->src[1]) ||
      overlap(mul, mul->src[1]))
    return false;
  if (!add) return true;
  const ggml_tensor* bias = add->src[1];
  return add->op == GGML_OP_ADD && add->src[0] == mul && broadcast_row(bias, norm) &&
         dense_f32_like(add, norm) && rows_safe(add, a) && rows_safe(add, norm) && rows_safe(add, mul) &&
         !overlap(add, bias) && !overlap(add, mul->src[1]) && !overlap(norm, bias) && !overlap(mul, bias);
}

}  // namespace

namespace tensor_internal {

int threads_for(int64_t work, int max_threads) {
  if (max_threads <= 1 || work < 16384) return 1;
  const int64_t by_work = work / 8192;
  return (int)std::max<int64_t>(1, std::min<int64_t>(max_threads, by_work));
}

bool compute_node(ggml_tensor* node, int nt) {
  switch (node->op) {
    case GGML_OP_DUP:
    case GGML_OP_CONT:
    case GGML_OP_CPY:
      return compute_copy(node, nt);
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
      return compute_binary(node, nt);
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_SIN:
    case GGML_OP_COS:
    case GGML_OP_SCALE:
    case GGML_OP_CLAMP:
    case GGML_OP_LEAKY_RELU:
    case GGML_OP_DIAG_MASK_INF:
    case GGML_OP_UNARY:
      return compute_unary(node, nt);
    case GGML_OP_FILL:
      return compute_fill(node, nt);
    case GGML_OP_GLU:
      return compute_glu(node, nt);
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM:
    case GGML_OP_L2_NORM:
      return compute_norm(node, nt);
    case GGML_OP_GROUP_NORM:
      return compute_group_norm(node, nt);
    case GGML_OP_SUM:
    case GGML_OP_SUM_ROWS:
    case GGML_OP_MEAN:
      return compute_reduce(node, nt);
    case GGML_OP_ARGMAX:
      return compute_argmax(node, nt);
    case GGML_OP_REPEAT:
      return compute_repeat(node, nt);
    case GGML_OP_CONCAT:
      return compute_concat(node, nt);
    case GGML_OP_PAD:
      return compute_pad(node, nt);
    case GGML_OP_SOFT_MAX:
      return compute_soft_max(node, nt);
    case GGML_OP_ROPE:
      return compute_rope(node, nt);
    case GGML_OP_GET_ROWS:
      return compute_get_rows(node, nt);
    case GGML_OP_SET_ROWS:
      return compute_set_rows(node, nt);
    case GGML_OP_IM2COL:
      return compute_im2col(node, nt);
    case GGML_OP_CONV_2D:
      return compute_conv_2d(node, nt);
    case GGML_OP_CONV_2D_DW_DIRECT:
      return compute_conv_2d_dw(node, nt);
    case GGML_OP_MUL_MAT:
      return compute_mul_mat(node, nt);
    case GGML_OP_FLASH_ATTN_EXT:
      return compute_flash_attn(node, nt);
    default:
      set_error("graph compute: operation %s is not supported", ggml_op_name(node->op));
      return false;
  }
}

namespace {

// Points a node and its inputs that are views at their sources' data; false (with a message when
// report is set) when the node or an input has none.
bool bind_node(ggml_tensor* node, bool report) {
  if (node->view_src && !node->data && node->view_src->data) {
    node->data = (char*)node->view_src->data + node->view_offs;
    node->buffer = node->view_src->buffer;
  }
  if (!node->data) {
    if (report)
      set_error("graph compute: tensor \"%s\" (%s) has no data; allocate the graph first", node->name,
                ggml_op_desc(node));
    return false;
  }
  for (int s = 0; s < GGML_MAX_SRC; ++s) {
    ggml_tensor* src = node->src[s];
    if (!src) continue;
    if (src->view_src && !src->data && src->view_src->data)
      src->data = (char*)src->view_src->data + src->view_offs;
    if (!src->data && !ggml_is_empty(src)) {
      if (report) set_error("graph compute: input \"%s\" of \"%s\" has no data", src->name, node->name);
      return false;
    }
  }
  return true;
}

// ---- chains after a convolution ----

const ggml_tensor* base_of(const ggml_tensor* t) {
  return t->view_src ? t->view_src : t;
}

// t as a plain reshape of `of`: the same elements in the same order (a view of it from its start,
// dense).
bool reshape_of(const ggml_tensor* t, const ggml_tensor* of) {
  return t == of ||
         (t->view_src == of && t->data == of->data && t->type == of->type &&
          ggml_nelements(t) == ggml_nelements(of) && ggml_is_contiguous(t) && ggml_is_contiguous(of));
}

// t as the transpose of a 2-D (or batched) `of`: extents 0 and 1 swapped, nothing else.
bool transpose_of(const ggml_tensor* t, const ggml_tensor* of) {
  return t->view_src == base_of(of) && t->data == of->data && t->type == of->type && t->ne[0] == of->ne[1] &&
         t->ne[1] == of->ne[0] && t->ne[2] == of->ne[2] && t->ne[3] == of->ne[3] && t->nb[0] == of->nb[1] &&
         t->nb[1] == of->nb[0] && t->nb[2] == of->nb[2] && t->nb[3] == of->nb[3];
}

bool dense_f32(const ggml_tensor* t) {
  return t->data && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
}

// A node's first operand, a unary activation's kind among those a chain takes.
bool unary_is(const ggml_tensor* t, enum ggml_unary_op op) {
  return t->op == GGML_OP_UNARY && (enum ggml_unary_op)t->op_params[0] == op;
}

// How often the computing nodes of a graph read each tensor, a read through a view counted as one of
// its source. A chain leaves out a result between its nodes only where the next node is its one
// reader and it is no output: nothing else can see that it was never stored.
class GraphReads {
 public:
  explicit GraphReads(ggml_cgraph* graph) : graph_(graph) {}

  bool only_by_next(const ggml_tensor* t) {
    if (t->flags & GGML_TENSOR_FLAG_OUTPUT) return false;
    if (!built_) build();
    const auto it = reads_.find(t);
    return it != reads_.end() && it->second == 1;
  }

 private:
  void build() {
    built_ = true;
    const int n = ggml_graph_n_nodes(graph_);
    reads_.reserve((size_t)n * 2);
    for (int i = 0; i < n; ++i) {
      const ggml_tensor* node = ggml_graph_node(graph_, i);
      if (is_view_op(node->op)) continue;
      for (int s = 0; s < GGML_MAX_SRC; ++s)
        if (node->src[s]) ++reads_[base_of(node->src[s])];
    }
  }

  ggml_cgraph* graph_;
  bool built_ = false;
  std::unordered_map<const ggml_tensor*, int> reads_;
};

// The next computing node after node `at`, when it reads `prev` (through a plain reshape) as its first
// operand; else null.
ggml_tensor* next_reader(ggml_cgraph* graph, int* at, const ggml_tensor* prev) {
  const int j = next_computing_node(graph, *at + 1);
  if (j >= ggml_graph_n_nodes(graph)) return nullptr;
  ggml_tensor* t = ggml_graph_node(graph, j);
  if (!t->src[0] || !bind_node(t, false) || !reshape_of(t->src[0], prev)) return nullptr;
  *at = j;
  return t;
}

// A vector of one F32 value a channel, broadcast over `of` (a reshape of a [W, H, C, N] image) so
// that each element meets its channel's value: its one extent above 1 is C, at the axis of `of`
// whose lower extents make up W * H.
bool channel_vector(const ggml_tensor* v, const ggml_tensor* of, int64_t wh, int64_t c) {
  if (!v || !dense_f32(v) || ggml_nelements(v) != c) return false;
  int64_t below = 1;
  for (int k = 0; k < 4; ++k) {
    if (v->ne[k] == c && of->ne[k] == c && below == wh) {
      for (int o = 0; o < 4; ++o)
        if (o != k && v->ne[o] != 1) return false;
      return true;
    }
    if (v->ne[k] != 1) return false;
    below *= of->ne[k];
  }
  return false;
}

// CONV_2D on the few-taps route, then its bias ADD (one value an output channel), a RELU and a PAD of
// its two inner extents, any of them left out but in that order: one pass writing the last result.
int conv_taps_chain(ggml_cgraph* graph, int i, int nt, GraphReads& reads, bool* ok) {
  ggml_tensor* conv = ggml_graph_node(graph, i);
  if (!few_taps(conv->src[0], conv->src[1]) || !dense_f32(conv) || conv->flags & GGML_TENSOR_FLAG_OUTPUT)
    return i;
  const int64_t OC = conv->ne[2];
  ConvEpilogue ep;
  const ggml_tensor* bias = nullptr;
  const ggml_tensor* last = conv;
  int at = i, end = i;
  ggml_tensor* t = next_reader(graph, &at, last);
  if (t && t->op == GGML_OP_ADD && dense_f32(t) && ggml_are_same_shape(t, conv) &&
      channel_vector(t->src[1], t, conv->ne[0] * conv->ne[1], OC) && reads.only_by_next(last)) {
    bias = t->src[1];
    ep.bias = (const float*)bias->data;
    last = t;
    end = at;
    t = next_reader(graph, &at, last);
  }
  if (t && unary_is(t, GGML_UNARY_OP_RELU) && dense_f32(t) && ggml_are_same_shape(t, conv) &&
      reads.only_by_next(last)) {
    ep.relu = true;
    last = t;
    end = at;
    t = next_reader(graph, &at, last);
  }
  if (t && t->op == GGML_OP_PAD && dense_f32(t) && t->src[0] == last && reads.only_by_next(last)) {
    const int32_t* pp = t->op_params;
    if (pp[4] == 0 && pp[5] == 0 && pp[6] == 0 && pp[7] == 0) {
      ep.left = pp[0];
      ep.top = pp[2];
      last = t;
      end = at;
    }
  }
  if (end == i) return i;
  ep.out = ggml_graph_node(graph, end);
  // The result is written while the input is still read.
  if (overlap(ep.out, conv->src[1]) || overlap(ep.out, conv->src[0]) || (bias && overlap(ep.out, bias)))
    return i;
  *ok = conv_2d_taps(conv, conv_kernel_f32(conv->src[0]), &ep, nt);
  return end;
}

// CONV_2D_DW_DIRECT, then per-channel ADDs and MULs (its bias, a batch norm's scale and shift) and
// SILU or RELU, and for a 1-D convolution a CONT of the last result's transpose: one pass writing the
// last result.
int conv_dw_chain(ggml_cgraph* graph, int i, int nt, GraphReads& reads, bool* ok) {
  ggml_tensor* conv = ggml_graph_node(graph, i);
  const ggml_tensor* b = conv->src[1];
  if (!dense_f32(conv) || conv->flags & GGML_TENSOR_FLAG_OUTPUT) return i;
  const int64_t wh = conv->ne[0] * conv->ne[1], C = conv->ne[2];
  DwEpilogue ep;
  const ggml_tensor* vectors[DwEpilogue::kMaxSteps];  // the steps' per-channel values, read to the end
  int n_vectors = 0;
  const ggml_tensor* last = conv;
  int at = i, end = i;
  for (;;) {
    ggml_tensor* t = next_reader(graph, &at, last);
    if (!t || !dense_f32(t) || ggml_nelements(t) != ggml_nelements(conv)) break;
    if (ep.n_steps < DwEpilogue::kMaxSteps && (t->op == GGML_OP_ADD || t->op == GGML_OP_MUL) &&
        ggml_are_same_shape(t, t->src[0]) && channel_vector(t->src[1], t, wh, C) && !overlap(t->src[1], b) &&
        reads.only_by_next(last)) {
      ep.steps[ep.n_steps++] = {t->op == GGML_OP_ADD ? DwEpilogue::kAdd : DwEpilogue::kMul,
                                (const float*)t->src[1]->data};
      vectors[n_vectors++] = t->src[1];
    } else if (ep.n_steps < DwEpilogue::kMaxSteps &&
               (unary_is(t, GGML_UNARY_OP_SILU) || unary_is(t, GGML_UNARY_OP_RELU)) &&
               ggml_are_same_shape(t, t->src[0]) && reads.only_by_next(last)) {
      ep.steps[ep.n_steps++] = {unary_is(t, GGML_UNARY_OP_SILU) ? DwEpilogue::kSilu : DwEpilogue::kRelu,
                                nullptr};
    } else {
      break;
    }
    last = t;
    end = at;
  }
  // The transpose back to channels first, for a 1-D convolution of one image a batch item.
  const int j = next_computing_node(graph, at + 1);
  if (conv->ne[1] == 1 && j < ggml_graph_n_nodes(graph)) {
    ggml_tensor* t = ggml_graph_node(graph, j);
    const ggml_tensor* src = t->src[0];
    if (t->op == GGML_OP_CONT && bind_node(t, false) && dense_f32(t) && src && last->ne[0] == conv->ne[0] &&
        last->ne[1] == C && transpose_of(src, last) && ggml_are_same_shape(t, src) &&
        reads.only_by_next(last)) {
      ep.transposed = true;
      last = t;
      end = j;
    }
  }
  if (end == i) return i;
  ep.out = ggml_graph_node(graph, end);
  if (overlap(ep.out, b) || overlap(ep.out, conv->src[0])) return i;
  for (int v = 0; v < n_vectors; ++v)
    if (overlap(ep.out, vectors[v])) return i;
  *ok = conv_2d_dw(conv, &ep, nt);
  return end;
}

// A GLU of two row views of one result (x * sigmoid(gate)) into the transpose the depthwise
// convolution reads, with its zero frames before and after: a SIGMOID, the MUL, and a PAD (of the
// first extent only) or CONT of the product's transpose, as one pass. Each frame's gate row goes
// through the sigmoid whole, as the node would take it.
int glu_transpose_chain(ggml_cgraph* graph, int i, int nt, GraphReads& reads, bool* ok) {
  ggml_tensor* sig = ggml_graph_node(graph, i);
  const ggml_tensor* gate = sig->src[0];
  if (!gate || gate->type != GGML_TYPE_F32 || gate->nb[0] != sizeof(float) || !dense_f32(sig)) return i;
  const int n_nodes = ggml_graph_n_nodes(graph);
  const int jm = next_computing_node(graph, i + 1);
  if (jm >= n_nodes) return i;
  ggml_tensor* mul = ggml_graph_node(graph, jm);
  if (mul->op != GGML_OP_MUL || mul->src[1] != sig || !bind_node(mul, false) || !dense_f32(mul)) return i;
  const ggml_tensor* x = mul->src[0];
  if (!x || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !ggml_are_same_shape(x, sig) ||
      !ggml_are_same_shape(mul, sig) || x->ne[3] != 1 || !reads.only_by_next(sig))
    return i;
  const int jp = next_computing_node(graph, jm + 1);
  if (jp >= n_nodes) return i;
  ggml_tensor* out = ggml_graph_node(graph, jp);
  if (!bind_node(out, false) || !dense_f32(out) || !out->src[0] || !transpose_of(out->src[0], mul)) return i;
  int64_t left = 0, right = 0;
  if (out->op == GGML_OP_PAD) {
    const int32_t* pp = out->op_params;
    if (pp[2] || pp[3] || pp[4] || pp[5] || pp[6] || pp[7]) return i;
    left = pp[0];
    right = pp[1];
  } else if (out->op != GGML_OP_CONT) {
    return i;
  }
  if (!reads.only_by_next(mul) || overlap(out, x) || overlap(out, gate)) return i;
  const int64_t d = mul->ne[0], T = mul->ne[1], B = mul->ne[2];
  constexpr int64_t kFrames = 16;
  const int64_t blocks = (T + kFrames - 1) / kFrames;
  const int threads = (int)std::min<int64_t>(threads_for(ggml_nelements(mul) * 4, nt), blocks * B);
  // The tile's frames a cache line more than a row apart: read down a column for the transpose, rows
  // of 1024 values (4 KiB apart) all fell on the same sets of the core's L1.
  const int64_t ldt = (d + 15) / 16 * 16 + 16;
  parallel_for(threads, blocks * B, [&](int64_t j0, int64_t j1) {
    float* tile = scratch_row(1, kFrames * ldt);
    for (int64_t job = j0; job < j1; ++job) {
      const int64_t bi = job / blocks, t0 = (job % blocks) * kFrames, t1 = std::min(T, t0 + kFrames);
      for (int64_t t = t0; t < t1; ++t) {
        float* g = tile + (t - t0) * ldt;
        vec().sigmoid((const float*)row_ptr(gate, t, bi, 0), g, d);
        vec().mul((const float*)row_ptr(x, t, bi, 0), g, g, d);
      }
      for (int64_t c = 0; c < d; ++c) {
        float* o = (float*)row_ptr(out, c, bi, 0);
        if (t0 == 0) std::memset(o, 0, (size_t)left * sizeof(float));
        if (t1 == T) std::memset(o + left + T, 0, (size_t)right * sizeof(float));
        for (int64_t t = t0; t < t1; ++t) o[left + t] = tile[(t - t0) * ldt + c];
      }
    }
  });
  *ok = true;
  return jp;
}

// The chains of nodes run as one pass that begin at node i: the index of their last node (after
// running them, with *ok their success), or i where none begins there.
int run_conv_chain(ggml_cgraph* graph, int i, int nt, GraphReads& reads, bool* ok) {
  ggml_tensor* node = ggml_graph_node(graph, i);
  if (node->op == GGML_OP_CONV_2D) return conv_taps_chain(graph, i, nt, reads, ok);
  if (node->op == GGML_OP_CONV_2D_DW_DIRECT) return conv_dw_chain(graph, i, nt, reads, ok);
  if (unary_is(node, GGML_UNARY_OP_SIGMOID)) return glu_transpose_chain(graph, i, nt, reads, ok);
  return i;
}

// The products of a group that may run as one job: node i's product (alone or with its bias) and
// those after it that join it, each checked now that every tensor has its place. Their count, and
// when there are two or more, the index of the group's last node in *last.
int product_group(ggml_cgraph* graph, int i, GroupedProduct* group, int* last) {
  const int found = product_group_nodes(graph, i, group);
  int count = 0;
  for (; count < found; ++count) {
    GroupedProduct& g = group[count];
    if (count > 0 && !bind_node(g.mm, false)) break;
    // A sum that cannot run with its product ends the group after that product.
    const bool with_add = g.add && bind_node(g.add, false) && fusable_bias_add(g.mm, g.add);
    const bool ends = g.add && !with_add;
    if (ends) g.add = nullptr;
    if (count == 0 ? !few_column_product(g.mm) : !joins_product_group(group, count, g)) break;
    if (ends) {
      ++count;
      break;
    }
  }
  if (count >= 2) *last = group[count - 1].add ? group[count - 1].add_at : group[count - 1].mm_at;
  return count;
}

// Multiply-adds, or elements written, below which a whole graph runs on the calling thread when it
// has at most kSerialNodeWork of them for each node that would be split among the threads: a small
// model's decoder step (tens of nodes, a few hundred microseconds of work at most on one thread)
// pays more for handing each node to the workers, a few microseconds a node at 8 threads and far
// more on a busy machine, than the split saves. A graph of a few larger nodes (one step product of
// 384 x 1536) gains: each thread's share of the weights stays in its core's cache from one run to the
// next, where one thread reads them all from the shared cache (20 us against 6 us at 8 threads).
constexpr double kSerialGraphWork = 2e6;
constexpr double kSerialNodeWork = 131072;

// Elements, or weights of a product of few columns, from which a node is split among threads (the
// rules of threads_for and the few-column products).
constexpr double kSplitWork = 16384;
constexpr double kSplitWeights = 32768;

// A rough count of a node's work: the multiply-adds of a product, attention or convolution, else
// the elements it writes or reads, whichever is more.
double node_work(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* b = node->src[1];
  const auto n = [](const ggml_tensor* t) {
    return t != nullptr ? static_cast<double>(ggml_nelements(t)) : 0.0;
  };
  switch (node->op) {
    case GGML_OP_MUL_MAT:
      return static_cast<double>(a->ne[0]) * static_cast<double>(a->ne[1]) * static_cast<double>(b->ne[1]) *
             static_cast<double>(b->ne[2]) * static_cast<double>(b->ne[3]);
    case GGML_OP_FLASH_ATTN_EXT:
      return n(a) * static_cast<double>(b->ne[1]) * 2.0;
    case GGML_OP_CONV_2D:
      return n(node) * static_cast<double>(a->ne[0]) * static_cast<double>(a->ne[1]) *
             static_cast<double>(a->ne[2]);
    case GGML_OP_CONV_2D_DW_DIRECT:
      return n(node) * static_cast<double>(a->ne[0]) * static_cast<double>(a->ne[1]);
    default:
      return std::max(n(node), n(a));
  }
}

// Multiply-adds, or elements written, that pay for one more thread in a graph of products of many
// rows (a small model's prefill: the prompt with the audio rows). Its 40 to 80 nodes are handed to
// the threads one after another, most too small to split, and on a busy machine a worker that is
// switched out holds up the node it has started: a small model's prefill of 9 M multiply-adds took
// as long on 8 threads as on one (1.4 ms) at a load of 8.
constexpr double kGraphWorkPerThread = 8e6;

}  // namespace

int graph_threads(ggml_cgraph* graph, int n_threads) {
  if (n_threads <= 1) return 1;
  double work = 0.0;
  int splits = 0;  // nodes that would be split among the threads
  bool few_columns = true;
  const int n_nodes = ggml_graph_n_nodes(graph);
  for (int i = 0; i < n_nodes; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    if (is_view_op(node->op)) continue;
    const double w = node_work(node);
    if (node->op == GGML_OP_MUL_MAT) {
      if (node->src[1]->ne[1] > 8) few_columns = false;
      const double weights = (double)node->src[0]->ne[0] * (double)node->src[0]->ne[1];
      if (weights >= kSplitWeights) ++splits;
    } else if (w >= kSplitWork) {
      ++splits;
    }
    work += w;
    if (work >= kGraphWorkPerThread * n_threads) return n_threads;  // no need to count the rest
  }
  // A decoder step (every product one of a few columns, whose values do not depend on the thread
  // count) reads its weights once: the threads share that read from a little work on.
  if (few_columns)
    return work < kSerialGraphWork && (splits == 0 || work < kSerialNodeWork * splits) ? 1 : n_threads;
  return (int)std::clamp(work / kGraphWorkPerThread, 1.0, (double)n_threads);
}

namespace {

enum ggml_status run_graph(ggml_cgraph* graph, const ComputeParams& params);

// The calling thread's abort, for graphs whose backend has none (a run's stop reaches every graph
// of the run without each of its callers passing it on).
thread_local ggml_abort_callback t_abort = nullptr;
thread_local void* t_abort_data = nullptr;

}  // namespace

extern "C" void ggml_cpu_set_thread_abort_callback(ggml_abort_callback abort_callback,
                                                   void* abort_callback_data) {
  t_abort = abort_callback;
  t_abort_data = abort_callback ? abort_callback_data : nullptr;
}

enum ggml_status graph_compute(ggml_cgraph* graph, const ComputeParams& params) {
  ComputeParams with_abort = params;
  if (with_abort.abort_callback == nullptr) {
    with_abort.abort_callback = t_abort;
    with_abort.abort_data = t_abort_data;
  }
  const enum ggml_status status = run_graph(graph, with_abort);
  // A graph's converted operands are not kept past it beyond a few megabytes: the next graph may be a
  // decoder step that needs none, and a model's run would otherwise hold its largest product's copies
  // to the end.
  release_product_scratch();
  return status;
}

namespace {

enum ggml_status run_graph(ggml_cgraph* graph, const ComputeParams& params) {
  if (!graph) {
    set_error("graph compute: no graph");
    return GGML_STATUS_FAILED;
  }
  if (ggml_graph_failed(graph)) {
    set_error(
        "graph compute: the graph is marked failed (a tensor given to ggml_build_forward_expand was NULL or "
        "the graph was full)");
    return GGML_STATUS_FAILED;
  }
  const int nt = graph_threads(graph, params.n_threads);
  const int n_nodes = ggml_graph_n_nodes(graph);
  GraphReads reads(graph);
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (params.abort_callback && params.abort_callback(params.abort_data)) return GGML_STATUS_ABORTED;
    if (node->view_src && !node->data && node->view_src->data) {
      node->data = (char*)node->view_src->data + node->view_offs;
      node->buffer = node->view_src->buffer;
    }
    int fused = 0;                // following nodes computed together with this one
    int next_i = i, third_i = i;  // where they are
    int group_last = i;           // the last node of a group of products computed with this one
    if (!is_view_op(node->op) && !ggml_is_empty(node)) {
      if (!bind_node(node, true)) return GGML_STATUS_FAILED;
      // Nodes that each read the previous one's result run as one pass (same values, fewer
      // passes over memory and fewer waits for the threads). Not under an evaluation callback: it must
      // see each result before the next node runs (which may overwrite it in place).
      // Views in between (a bias reshaped for its broadcast) compute nothing and are stepped over.
      next_i = params.eval_callback ? n_nodes : next_computing_node(graph, i + 1);
      third_i = next_i < n_nodes ? next_computing_node(graph, next_i + 1) : n_nodes;
      ggml_tensor* next = next_i < n_nodes ? ggml_graph_node(graph, next_i) : nullptr;
      ggml_tensor* third = third_i < n_nodes ? ggml_graph_node(graph, third_i) : nullptr;
      enum { kSingle, kBias, kNorm, kGroup } kind = kSingle;
      GroupedProduct group[kMaxGroupedProducts];
      int grouped = 0;
      if (!params.eval_callback && node->op == GGML_OP_MUL_MAT)
        grouped = product_group(graph, i, group, &group_last);
      if (grouped >= 2) {
        kind = kGroup;
      } else if (next && node->op == GGML_OP_MUL_MAT && bind_node(next, false) &&
                 fusable_bias_add(node, next)) {
        kind = kBias;
        fused = third && bind_node(third, false) &&
                        (fusable_bias_act(node, next, third) || fusable_bias_residual(node, next, third))
                    ? 2
                    : 1;
      } else if (next && (node->op == GGML_OP_NORM || node->op == GGML_OP_RMS_NORM) &&
                 bind_node(next, false) && fusable_norm_affine(node, next, nullptr)) {
        kind = kNorm;
        fused = third && bind_node(third, false) && fusable_norm_affine(node, next, third) ? 2 : 1;
      }
      bool ok;
      try {
        if (kind == kGroup) {
          ok = compute_product_group(group, grouped, nt);
        } else if (kind == kBias) {
          ok = compute_mul_mat_bias(node, next, fused == 2 ? third : nullptr, nt);
        } else if (kind == kNorm) {
          ok = compute_norm_affine(node, next, fused == 2 ? third : nullptr, nt);
        } else {
          // A convolution and the nodes after it that only it feeds (its bias, activation, padding).
          ok = true;
          if (!params.eval_callback) group_last = run_conv_chain(graph, i, nt, reads, &ok);
          if (group_last == i) ok = compute_node(node, nt);
        }
      } catch (const std::bad_alloc&) {
        set_error("graph compute: node \"%s\" (%s) failed: out of memory", node->name, ggml_op_desc(node));
        ok = false;
      } catch (const std::exception& e) {
        set_error("graph compute: node \"%s\" (%s) failed: %s", node->name, ggml_op_desc(node), e.what());
        ok = false;
      }
      if (!ok) {
        log_message(GGML_LOG_LEVEL_ERROR, "graph compute: node %d \"%s\" (%s) failed\n", i, node->name,
                    ggml_op_desc(node));
        return GGML_STATUS_FAILED;
      }
    }
    // Nothing is fused under an evaluation callback, so it sees every node.
    if (params.eval_callback && params.eval_callback(node, true, params.eval_data)) {
      if (!params.eval_callback(node, false, params.eval_data)) return GGML_STATUS_ABORTED;
    }
    if (group_last > i) {
      for (int v = i + 1; v < group_last; ++v) bind_node(ggml_graph_node(graph, v), false);
      i = group_last;
    } else if (fused > 0) {
      const int last = fused == 2 ? third_i : next_i;
      // The views stepped over still get their places, for the nodes after the chain that read them.
      for (int v = i + 1; v < last; ++v) bind_node(ggml_graph_node(graph, v), false);
      i = last;
    }
  }
  return GGML_STATUS_SUCCESS;
}

}  // namespace

}  // namespace tensor_internal
