// Decoder blocks of the common causal kind (RMS norm, rotary positions, grouped-query attention over a
// key/value cache, gated feed-forward with packed gate and up weights), their cache, and the
// batched greedy generation loop.
#include "blocks/causal_lm.h"

#include <ggml-alloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "blocks/block_log.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks {

using detail::all;
using detail::mul_opt;

void KvCache::release() {
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
  k = nullptr;
  v = nullptr;
  n_past = 0;
  n_kv_used = 0;
}

void WeightBuffer::release() {
  ggml_backend_buffer_free(buffer);
  buffer = nullptr;
  ggml_free(ctx);
  ctx = nullptr;
  placed.clear();
}

namespace causal_lm {
namespace {

bool kv_alloc(KvCache& cache, ggml_backend_t backend, int capacity, int f1, int f2, int f3, int n_seq,
              int kv_type, const char* who, const char* k_name, const char* v_name) {
  if (kv_type != 0 && kv_type != 1) {
    block_log(kBlockLogError, "causal_lm %s: unsupported kv_type=%d", who, kv_type);
    return false;
  }
  // A cache is replaced, never resized; whatever it held is freed first.
  cache.release();
  ggml_init_params params{2 * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(params);
  if (cache.ctx == nullptr) {
    block_log(kBlockLogError, "causal_lm %s: ggml_init failed", who);
    return false;
  }
  int64_t count = 1;
  bool fits = capacity >= 0 && f1 >= 0 && f2 >= 0 && f3 >= 0 && n_seq >= 1;
  for (int64_t f : {static_cast<int64_t>(capacity), static_cast<int64_t>(f1), static_cast<int64_t>(f2),
                    static_cast<int64_t>(f3), static_cast<int64_t>(n_seq)}) {
    if (!fits) break;
    if (f != 0 && count > std::numeric_limits<int64_t>::max() / f)
      fits = false;
    else
      count *= f;
  }
  const ggml_type type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  cache.k = fits ? ggml_new_tensor_1d(cache.ctx, type, count) : nullptr;
  cache.v = fits ? ggml_new_tensor_1d(cache.ctx, type, count) : nullptr;
  if (cache.k != nullptr && cache.v != nullptr) {
    ggml_set_name(cache.k, k_name);
    ggml_set_name(cache.v, v_name);
    cache.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
  }
  if (cache.buffer == nullptr) {
    block_log(kBlockLogError, "causal_lm %s: buffer alloc failed", who);
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.k = cache.v = nullptr;
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.capacity = capacity;
  cache.n_past = cache.n_kv_used = 0;
  cache.n_seq = n_seq;
  return true;
}

// Steps 1-4 of every block: norm, projections, per-head norms, rotary positions. q [hd, H, n] and
// k [hd, Hkv, n] with n = t * s positions, v [Hkv * hd, n].
struct Projected {
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};

// With `graph`, the three projections enter it one after another, ahead of the norms and rotations
// of each: a step's products of one right-hand side then run as one job (see the engine's grouped
// products) rather than three, each with its own hand-out to the threads and wait for them.
Projected project(ggml_context* ctx, ggml_tensor* x, const DecoderLayerWeights& w, const DecoderHparams& hp,
                  ggml_tensor* positions, int64_t n, ggml_cgraph* graph = nullptr) {
  Projected p;
  if (!all({x, w.attn_norm, w.wq, w.wk, w.wv, positions}) || hp.n_head <= 0 || hp.n_head_kv <= 0 ||
      hp.head_dim <= 0)
    return p;
  ggml_tensor* h = ggml_rms_norm(ctx, x, hp.rms_eps);
  h = ggml_mul(ctx, h, w.attn_norm);
  if (h == nullptr) return p;
  ggml_tensor* q = linear(ctx, w.wq, h);
  ggml_tensor* k = linear(ctx, w.wk, h);
  ggml_tensor* v = linear(ctx, w.wv, h);
  if (graph != nullptr && all({q, k, v})) {
    ggml_build_forward_expand(graph, q);
    ggml_build_forward_expand(graph, k);
    ggml_build_forward_expand(graph, v);
  }
  q = ggml_reshape_3d(ctx, q, hp.head_dim, hp.n_head, n);
  k = ggml_reshape_3d(ctx, k, hp.head_dim, hp.n_head_kv, n);
  v = ggml_reshape_2d(ctx, v, static_cast<int64_t>(hp.head_dim) * hp.n_head_kv, n);
  if (q != nullptr && w.q_norm != nullptr) q = mul_opt(ctx, ggml_rms_norm(ctx, q, hp.rms_eps), w.q_norm);
  if (k != nullptr && w.k_norm != nullptr) k = mul_opt(ctx, ggml_rms_norm(ctx, k, hp.rms_eps), w.k_norm);
  const auto rope = [&](ggml_tensor* t) {
    return t ? ggml_rope_ext(ctx, t, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig,
                             hp.rope_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f)
             : nullptr;
  };
  p.q = rope(q);
  p.k = rope(k);
  p.v = v;
  return p;
}

// Steps 7-8: output projection and residual, then the gated feed-forward and its residual.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const DecoderLayerWeights& w,
                    const DecoderHparams& hp, bool last_only) {
  if (!all({x, attn, w.wo, w.ffn_norm, w.gate_up, w.down})) return nullptr;
  ggml_tensor* y = linear(ctx, w.wo, attn);
  if (y != nullptr && hp.residual_scale != 1.0f) y = ggml_scale(ctx, y, hp.residual_scale);
  y = ggml_add(ctx, x, y);
  if (y != nullptr && last_only && y->ne[1] > 1)
    y = ggml_cont(ctx,
                  ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], static_cast<size_t>(y->ne[1] - 1) * y->nb[1]));
  if (y == nullptr) return nullptr;
  ggml_tensor* f = ggml_rms_norm(ctx, y, hp.rms_eps);
  f = ggml_mul(ctx, f, w.ffn_norm);
  f = mul_opt(ctx, f, w.ffn_scale);
  ggml_tensor* g = linear(ctx, w.gate_up, f);
  g = ggml_swiglu(ctx, g);
  g = linear(ctx, w.down, g);
  if (g != nullptr && hp.residual_scale != 1.0f) g = ggml_scale(ctx, g, hp.residual_scale);
  return ggml_add(ctx, y, g);
}

// Attention of q [hd, H, n_q, S] over cache views k, v [hd, n_kv, Hkv, S]; result [H * hd, n_q, S].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const DecoderHparams& hp, bool flash) {
  if (!all({q, k, v})) return nullptr;
  const float scale =
      hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
  const int64_t n_q = q->ne[2], S = q->ne[3];
  ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, n_q, H, S]
  if (qp == nullptr) return nullptr;
  ggml_tensor* out = nullptr;
  if (flash) {
    out = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, n_q, S]
  } else {
    // Query head j reads key/value head j / (H / Hkv).
    const int64_t n = k->ne[1], hkv = hp.n_head_kv, group = hp.n_head / std::max(1, hp.n_head_kv);
    const auto expand = [&](ggml_tensor* t) -> ggml_tensor* {
      t = ggml_cont(ctx, t);
      t = ggml_reshape_4d(ctx, t, hp.head_dim, n, 1, hkv);
      t = ggml_repeat_4d(ctx, t, hp.head_dim, n, group, hkv);
      return ggml_reshape_3d(ctx, t, hp.head_dim, n, hp.n_head);
    };
    ggml_tensor* K = expand(k);
    ggml_tensor* V = expand(v);
    ggml_tensor* scores = all({K, V}) ? ggml_mul_mat(ctx, K, qp) : nullptr;
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));
    out = ggml_mul_mat(ctx, vt, probs);
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
  }
  return ggml_reshape_3d(ctx, out, static_cast<int64_t>(hp.head_dim) * hp.n_head, n_q, S);
}

struct CacheGeometry {
  size_t es = 0;     // element size
  int64_t row = 0;   // elements per row
  int64_t slot = 0;  // elements per (layer, sequence)
};

CacheGeometry geometry(const KvCache& cache, const DecoderHparams& hp) {
  CacheGeometry g;
  g.es = ggml_element_size(cache.k);
  g.row = static_cast<int64_t>(hp.n_head_kv) * hp.head_dim;
  g.slot = static_cast<int64_t>(cache.capacity) * g.row;
  return g;
}

// Rows 0 .. n-1 of `s` consecutive sequence slots starting at element `first`: [hd, n, Hkv, s].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* t, const CacheGeometry& g, const DecoderHparams& hp,
                        int64_t n, int64_t s, int64_t first) {
  return ggml_view_4d(ctx, t, hp.head_dim, n, hp.n_head_kv, s, static_cast<size_t>(g.row) * g.es,
                      static_cast<size_t>(hp.head_dim) * g.es, static_cast<size_t>(g.slot) * g.es,
                      static_cast<size_t>(first) * g.es);
}

bool cache_ok(const KvCache& cache, const DecoderHparams& hp, int layer, int64_t rows, int64_t seqs) {
  if (cache.k == nullptr || cache.v == nullptr || layer < 0 || rows < 0 || rows > cache.capacity)
    return false;
  const CacheGeometry g = geometry(cache, hp);
  return (static_cast<int64_t>(layer) + 1) * seqs * g.slot <= ggml_nelements(cache.k);
}

// Writes the rows of k and v (each [row, n, s]) at the given row indices of a [row, capacity, s] region.
bool write_rows(ggml_context* ctx, ggml_cgraph* graph, const KvCache& cache, const CacheGeometry& g,
                int64_t first, int64_t s, ggml_tensor* k, ggml_tensor* v, ggml_tensor* rows, int64_t n) {
  ggml_tensor* kr = ggml_reshape_3d(ctx, k, g.row, n, s);
  ggml_tensor* vr = ggml_reshape_3d(ctx, ggml_cont(ctx, v), g.row, n, s);
  ggml_tensor* idx = rows && s > 1 ? ggml_reshape_2d(ctx, rows, n, s) : rows;
  ggml_tensor* kd = ggml_view_3d(ctx, cache.k, g.row, cache.capacity, s, static_cast<size_t>(g.row) * g.es,
                                 static_cast<size_t>(g.slot) * g.es, static_cast<size_t>(first) * g.es);
  ggml_tensor* vd = ggml_view_3d(ctx, cache.v, g.row, cache.capacity, s, static_cast<size_t>(g.row) * g.es,
                                 static_cast<size_t>(g.slot) * g.es, static_cast<size_t>(first) * g.es);
  if (!all({kr, vr, idx, kd, vd})) return false;
  ggml_tensor* wk = ggml_set_rows(ctx, kd, kr, idx);
  ggml_tensor* wv = ggml_set_rows(ctx, vd, vr, idx);
  ggml_build_forward_expand(graph, wk);
  ggml_build_forward_expand(graph, wv);
  return all({wk, wv});
}

// One token or a few at given rows of a single-sequence cache, attention over rows 0 .. n_kv-1.
ggml_tensor* block_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayerWeights& w,
                        const DecoderHparams& hp, const KvCache& cache, int layer, int t, int n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  if (graph == nullptr || t < 1 || !cache_ok(cache, hp, layer, n_kv, 1)) return nullptr;
  const CacheGeometry g = geometry(cache, hp);
  const int64_t first = static_cast<int64_t>(layer) * g.slot;
  Projected p = project(ctx, x, w, hp, positions, t, graph);
  if (!all({p.q, p.k, p.v}) || !write_rows(ctx, graph, cache, g, first, 1, p.k, p.v, rows, t)) return nullptr;
  ggml_tensor* q = ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, t, 1);
  ggml_tensor* out = attend(ctx, q, cache_view(ctx, cache.k, g, hp, n_kv, 1, first),
                            cache_view(ctx, cache.v, g, hp, n_kv, 1, first), mask, hp, flash);
  out = out ? ggml_reshape_2d(ctx, out, out->ne[0], t) : nullptr;
  return finish(ctx, x, out, w, hp, false);
}

}  // namespace

ggml_tensor* name_block_output(ggml_tensor* x, size_t layer) {
  if (x == nullptr) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, "dec.block.%zu.out", layer);
  ggml_set_name(x, name);
  return x;
}

ggml_tensor* last_row_logits(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm, ggml_tensor* head,
                             float eps, int64_t vocab, ggml_tensor** before_head) {
  ggml_tensor* h = ggml_rms_norm(ctx, x, eps);
  h = ggml_mul(ctx, h, norm);
  if (h != nullptr) ggml_set_name(h, "dec.out_before_head");
  if (before_head != nullptr) *before_head = h;
  if (h != nullptr && h->ne[1] > 1)
    h = ggml_cont(ctx,
                  ggml_view_2d(ctx, h, h->ne[0], 1, h->nb[1], static_cast<size_t>(h->ne[1] - 1) * h->nb[1]));
  ggml_tensor* logits = ggml_mul_mat(ctx, head, h);
  return ggml_reshape_1d(ctx, logits, vocab);
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int capacity, int f1, int f2, int f3, int kv_type) {
  return kv_alloc(cache, backend, capacity, f1, f2, f3, 1, kv_type, "kv_init", "kv_self_k", "kv_self_v");
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int capacity, int f1, int f2, int f3, int n_seq,
                     int kv_type) {
  if (n_seq <= 1) return kv_init(cache, backend, capacity, f1, f2, f3, kv_type);
  return kv_alloc(cache, backend, capacity, f1, f2, f3, n_seq, kv_type, "kv_init_batched",
                  "kv_self_k_batched", "kv_self_v_batched");
}

int kv_capacity(int n, int max) {
  if (max < 1) return 0;
  int64_t c = 0;
  if (n <= 4096) {
    c = 1024;
    while (c < n) c *= 2;
  } else {
    c = (static_cast<int64_t>(n) + 4095) / 4096 * 4096;
  }
  return static_cast<int>(std::min<int64_t>(c, max));
}

bool build_prefill_mask(ggml_fp16_t* mask, int max_n_kv, int t_chunk, int n_past) {
  if (mask == nullptr || max_n_kv < 1 || t_chunk < 1 || n_past < 0 ||
      static_cast<int64_t>(max_n_kv) < static_cast<int64_t>(t_chunk) + n_past) {
    block_log(kBlockLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
              max_n_kv, t_chunk, n_past);
    return false;
  }
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-INFINITY);
  for (int i = 0; i < t_chunk; ++i)
    for (int j = 0; j < max_n_kv; ++j)
      mask[static_cast<size_t>(i) * static_cast<size_t>(max_n_kv) + static_cast<size_t>(j)] =
          j <= n_past + i ? zero : neg_inf;
  return true;
}

int prefill_chunk() {
  constexpr int kDefault = 2048;
  constexpr int kMax = 32768;
  const char* text = std::getenv("TRANSCRIBE_PREFILL_CHUNK");
  if (text == nullptr) return kDefault;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > kMax) {
    block_log(kBlockLogWarn, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) \xE2\x80\x94 using %d", text,
              kMax, kDefault);
    return kDefault;
  }
  return static_cast<int>(v);
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const DecoderLayerWeights& w, const DecoderHparams& hp, const KvCache& cache,
                           int layer, int t, ggml_tensor* mask, ggml_tensor* positions, bool flash,
                           bool last_only, int seq, int n_seq) {
  if (graph == nullptr || t < 1 || seq < 0 || n_seq < 1 || seq >= n_seq ||
      !cache_ok(cache, hp, layer, t, n_seq))
    return nullptr;
  const CacheGeometry g = geometry(cache, hp);
  const int64_t first = (static_cast<int64_t>(n_seq) * layer + seq) * g.slot;
  Projected p = project(ctx, x, w, hp, positions, t);
  if (!all({p.q, p.k, p.v})) return nullptr;
  ggml_tensor* kd = ggml_view_1d(ctx, cache.k, t * g.row, static_cast<size_t>(first) * g.es);
  ggml_tensor* vd = ggml_view_1d(ctx, cache.v, t * g.row, static_cast<size_t>(first) * g.es);
  ggml_tensor* wk = ggml_cpy(ctx, p.k, kd);
  ggml_tensor* wv = ggml_cpy(ctx, p.v, vd);
  ggml_build_forward_expand(graph, wk);
  ggml_build_forward_expand(graph, wv);
  if (!all({wk, wv})) return nullptr;
  ggml_tensor* q = ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, t, 1);
  ggml_tensor* out = attend(ctx, q, cache_view(ctx, cache.k, g, hp, t, 1, first),
                            cache_view(ctx, cache.v, g, hp, t, 1, first), mask, hp, flash);
  out = out ? ggml_reshape_2d(ctx, out, out->ne[0], t) : nullptr;
  return finish(ctx, x, out, w, hp, last_only);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayerWeights& w,
                        const DecoderHparams& hp, const KvCache& cache, int layer, int n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row, bool flash) {
  return block_rows(ctx, graph, x, w, hp, cache, layer, 1, n_kv, mask, positions, row, flash);
}

ggml_tensor* block_verify(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayerWeights& w,
                          const DecoderHparams& hp, const KvCache& cache, int layer, int t, int n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  return block_rows(ctx, graph, x, w, hp, cache, layer, t, n_kv, mask, positions, rows, flash);
}

namespace {

ggml_tensor* block_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const DecoderLayerWeights& w, const DecoderHparams& hp, const KvCache& cache,
                           int layer, int t, int n_kv, int s, ggml_tensor* mask, ggml_tensor* positions,
                           ggml_tensor* rows) {
  if (graph == nullptr || t < 1 || s < 1 || !cache_ok(cache, hp, layer, n_kv, cache.n_seq) || s > cache.n_seq)
    return nullptr;
  const CacheGeometry g = geometry(cache, hp);
  const int64_t first = static_cast<int64_t>(layer) * cache.n_seq * g.slot;
  ggml_tensor* x2 = x ? ggml_reshape_2d(ctx, x, x->ne[0], static_cast<int64_t>(t) * s) : nullptr;
  Projected p = project(ctx, x2, w, hp, positions, static_cast<int64_t>(t) * s, t == 1 ? graph : nullptr);
  if (!all({p.q, p.k, p.v}) || !write_rows(ctx, graph, cache, g, first, s, p.k, p.v, rows, t)) return nullptr;
  ggml_tensor* q = ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, t, s);
  ggml_tensor* out = attend(ctx, q, cache_view(ctx, cache.k, g, hp, n_kv, s, first),
                            cache_view(ctx, cache.v, g, hp, n_kv, s, first), mask, hp, true);
  ggml_tensor* xr = ggml_reshape_3d(ctx, x, x->ne[0], t, s);
  return finish(ctx, xr, out, w, hp, false);
}

}  // namespace

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const DecoderLayerWeights& w, const DecoderHparams& hp, const KvCache& cache,
                                int layer, int n_kv, int s, ggml_tensor* mask, ggml_tensor* positions,
                                ggml_tensor* rows, bool flash) {
  if (!flash) {
    block_log(kBlockLogError, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  ggml_tensor* out = block_batched(ctx, graph, x, w, hp, cache, layer, 1, n_kv, s, mask, positions, rows);
  return out ? ggml_reshape_2d(ctx, out, out->ne[0], s) : nullptr;
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const DecoderLayerWeights& w, const DecoderHparams& hp,
                                   const KvCache& cache, int layer, int t, int s, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  if (!flash) {
    block_log(kBlockLogError, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  return block_batched(ctx, graph, x, w, hp, cache, layer, t, t, s, mask, positions, rows);
}

int generate_batched_steps(const std::function<bool()>& should_abort, ggml_backend_sched_t sched,
                           const StepTensors& io, int s, int window, int32_t end_token, int max_new_tokens,
                           const GenerateState& state, std::vector<std::vector<int32_t>>& outputs,
                           GenerateTiming* timing, std::vector<bool>* truncated) {
  const size_t S = s > 0 ? static_cast<size_t>(s) : 0;
  if (S == 0 || window < 1 || state.active.size() < S || state.last_token.size() < S ||
      state.position.size() < S || !all({io.tokens, io.positions, io.rows, io.mask, io.next}) ||
      io.graph == nullptr || ggml_nelements(io.mask) < static_cast<int64_t>(S) * window ||
      ggml_nelements(io.tokens) < s || ggml_nelements(io.next) < s)
    return 1;
  if (outputs.size() < S) outputs.resize(S);

  std::vector<int32_t> tokens(state.last_token.begin(), state.last_token.begin() + s);
  std::vector<int32_t> positions(state.position.begin(), state.position.begin() + s);
  std::vector<bool> done(S);
  for (size_t i = 0; i < S; ++i) done[i] = !state.active[i] || tokens[i] == end_token;
  std::vector<int64_t> rows(S);
  std::vector<int32_t> next(S);
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(S * static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < S; ++i) {
    if (!state.active[i] || positions[i] < 0) continue;
    const int upto = std::min(positions[i], window - 1);
    for (int j = 0; j <= upto; ++j) mask[i * static_cast<size_t>(window) + static_cast<size_t>(j)] = zero;
  }

  const auto start = std::chrono::steady_clock::now();
  int steps = 0;
  for (;;) {
    if (should_abort && should_abort()) return 13;
    for (size_t i = 0; i < S; ++i) rows[i] = positions[i];
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, S * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, positions.data(), 0, S * sizeof(int32_t));
    ggml_backend_tensor_set(io.rows, rows.data(), 0, S * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) return 4;
    ggml_backend_tensor_get(io.next, next.data(), 0, S * sizeof(int32_t));
    ++steps;
    bool any = false;
    for (size_t i = 0; i < S; ++i) {
      if (!state.active[i] || done[i]) continue;
      const int32_t u = next[i];
      tokens[i] = u;
      outputs[i].push_back(u);
      const int32_t p = ++positions[i];
      if (p < window && p >= 0) mask[i * static_cast<size_t>(window) + static_cast<size_t>(p)] = zero;
      const bool go_on = u != end_token && p < window && static_cast<int>(outputs[i].size()) < max_new_tokens;
      if (go_on)
        any = true;
      else
        done[i] = true;
    }
    if (!any) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (timing != nullptr) {
    timing->steps = steps;
    timing->elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  }
  if (truncated != nullptr) {
    truncated->assign(S, false);
    for (size_t i = 0; i < S; ++i) (*truncated)[i] = state.active[i] && tokens[i] != end_token;
  }
  return 0;
}

}  // namespace causal_lm

namespace {

// The packed tensors of `entries` and their buffer in `out`; false with a logged reason (`who`)
// when an entry cannot be packed, or quietly when `who` is null.
bool make_packed(ggml_backend_t backend, int hidden, int intermediate,
                 const std::vector<GateUpEntry>& entries, WeightBuffer& out,
                 std::vector<ggml_tensor*>& packed, const char* who) {
  auto refuse = [who](const char* fmt, auto... args) {
    if (who != nullptr) block_log(kBlockLogError, fmt, who, args...);
    return false;
  };
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty())
    return refuse("%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", hidden, intermediate,
                  entries.size());
  ggml_init_params params{1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
  out.ctx = ggml_init(params);
  if (out.ctx == nullptr) return refuse("%s: pack_gate_up ggml_init failed");
  packed.assign(entries.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.dest == nullptr)
      return refuse("%s: pack_gate_up entry %zu has null member", i);
    if (e.gate->type != e.up->type)
      return refuse("%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
    packed[i] = ggml_new_tensor_2d(out.ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
    if (packed[i] == nullptr) return refuse("%s: pack_gate_up new_tensor_2d failed at %zu", i);
    const size_t gate_bytes = ggml_nbytes(e.gate), up_bytes = ggml_nbytes(e.up);
    if (ggml_nbytes(packed[i]) != gate_bytes + up_bytes)
      return refuse("%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", ggml_nbytes(packed[i]), gate_bytes,
                    up_bytes);
  }
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
  if (out.buffer == nullptr) return refuse("%s: pack_gate_up backend buffer alloc failed");
  ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return true;
}

// Whether entry e's matrices are the two halves of packed tensor p, in order.
bool in_place(const GateUpEntry& e, const ggml_tensor* p) {
  return p != nullptr && e.gate != nullptr && e.up != nullptr && e.gate->type == p->type &&
         e.up->type == p->type && e.gate->data == p->data &&
         e.up->data == static_cast<const char*>(p->data) + ggml_nbytes(e.gate);
}

}  // namespace

void place_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                   const std::vector<GateUpEntry>& entries, WeightBuffer& out) {
  out.release();
  std::vector<ggml_tensor*> packed;
  if (!make_packed(backend, hidden, intermediate, entries, out, packed, nullptr)) {
    out.release();
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    ggml_tensor* gate = entries[i].gate;
    ggml_tensor* up = entries[i].up;
    // Matrices that already have memory (or view another tensor) are read where they are.
    if (gate->data != nullptr || up->data != nullptr || gate->view_src != nullptr || up->view_src != nullptr)
      continue;
    gate->data = packed[i]->data;
    gate->buffer = out.buffer;
    up->data = static_cast<char*>(packed[i]->data) + ggml_nbytes(gate);
    up->buffer = out.buffer;
    out.placed.push_back(gate);
    out.placed.push_back(up);
  }
}

bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                  const std::vector<GateUpEntry>& entries, WeightBuffer& out, const char* caller) {
  const char* who = caller != nullptr ? caller : "pack_gate_up";
  if (out.ctx != nullptr && out.buffer != nullptr) {
    std::vector<ggml_tensor*> placed;
    for (ggml_tensor* t = ggml_get_first_tensor(out.ctx); t != nullptr; t = ggml_get_next_tensor(out.ctx, t))
      placed.push_back(t);
    bool all = placed.size() == entries.size();
    for (size_t i = 0; all && i < entries.size(); ++i)
      all = entries[i].dest != nullptr && in_place(entries[i], placed[i]);
    if (all) {
      for (size_t i = 0; i < entries.size(); ++i) *entries[i].dest = placed[i];
      return true;
    }
  }
  // Copied into a store of their own: some matrices were not placed, or were replaced after the
  // read (a load's rewrite may convert them). The placed store goes only once the copy is made, as
  // the copy may read from it.
  WeightBuffer fresh;
  std::vector<ggml_tensor*> packed;
  if (!make_packed(backend, hidden, intermediate, entries, fresh, packed, who)) {
    fresh.release();
    return false;
  }
  std::vector<uint8_t> staging;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t gate_bytes = ggml_nbytes(entries[i].gate), up_bytes = ggml_nbytes(entries[i].up);
    staging.resize(std::max({staging.size(), gate_bytes, up_bytes}));
    ggml_backend_tensor_get(entries[i].gate, staging.data(), 0, gate_bytes);
    ggml_backend_tensor_set(packed[i], staging.data(), 0, gate_bytes);
    ggml_backend_tensor_get(entries[i].up, staging.data(), 0, up_bytes);
    ggml_backend_tensor_set(packed[i], staging.data(), gate_bytes, up_bytes);
  }
  // The matrices placed in the old store must not point into it once it is freed. Those still the
  // entries' own read their bytes from the copy, where the same bytes now lie; those a rewrite
  // replaced are let go, so that a stray read fails rather than reads freed memory.
  for (size_t i = 0; i < entries.size(); ++i) {
    ggml_tensor* gate = entries[i].gate;
    ggml_tensor* up = entries[i].up;
    if (gate->buffer == out.buffer && out.buffer != nullptr) {
      gate->data = packed[i]->data;
      gate->buffer = fresh.buffer;
    }
    if (up->buffer == out.buffer && out.buffer != nullptr) {
      up->data = static_cast<char*>(packed[i]->data) + ggml_nbytes(entries[i].gate);
      up->buffer = fresh.buffer;
    }
  }
  for (ggml_tensor* t : out.placed) {
    if (t->buffer != out.buffer) continue;
    t->data = nullptr;
    t->buffer = nullptr;
  }
  out.release();
  out = fresh;
  // Destinations are set only once every entry is packed, so a failure leaves no pointer into `out`.
  for (size_t i = 0; i < entries.size(); ++i) *entries[i].dest = packed[i];
  return true;
}

}  // namespace transcribe::blocks
