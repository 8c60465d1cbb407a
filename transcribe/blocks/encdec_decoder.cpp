// The transformer decoder over encoder states (encdec_decoder.h): its key/value caches, the layer
// graphs (self-attention over the cache, cross-attention over the encoder's keys and values, the
// feed-forward block) and the vocabulary head, for one sequence or a batch.
#include "blocks/encdec_decoder.h"

#include <ggml-alloc.h>

#include <cmath>
#include <cstdio>

#include "blocks/block_log.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks::encdec {

namespace {

constexpr float kEps = 1e-5f;

// Cache views read as dense F32, so both attention forms see plain rows whatever the cache type.
ggml_tensor* dense(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// q [hd, n, H] over k, v [hd, m, H]; the result is [D, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int hd, int D, int64_t n, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  q = dense(ctx, q);
  k = dense(ctx, k);
  v = dense(ctx, v);
  if (flash) {
    ggml_tensor* m16 =
        mask != nullptr && mask->type != GGML_TYPE_F16 ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, m16, scale, 0.0f, 0.0f);  // [hd, H, n]
    if (fa == nullptr) return nullptr;
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, fa, D, n);
  }
  ggml_tensor* m32 =
      mask != nullptr && mask->type != GGML_TYPE_F32 ? ggml_cast(ctx, mask, GGML_TYPE_F32) : mask;
  ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [m, n, H]
  kq = ggml_soft_max_ext(ctx, kq, m32, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [m, hd, H]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);                          // [hd, n, H]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [hd, H, n]
  return ggml_reshape_2d(ctx, o, D, n);
}

ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* q, int hd, int H, int64_t n) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, H, n), 0, 2, 1, 3);  // [hd, n, H]
}

ggml_tensor* feed_forward(ggml_context* ctx, const LayerWeights& l, const Options& opt, ggml_tensor* h) {
  ggml_tensor* g = linear(ctx, l.ffn_up_w, h, l.ffn_up_b);
  g = opt.relu ? ggml_relu(ctx, g) : ggml_silu(ctx, g);
  return linear(ctx, l.ffn_down_w, g, l.ffn_down_b);
}

ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* pos,
                   ggml_tensor** te_out, ggml_tensor** pe_out) {
  ggml_tensor* te = ggml_get_rows(ctx, w.token_embd, ids);
  if (te != nullptr && te->type != GGML_TYPE_F32) te = ggml_cast(ctx, te, GGML_TYPE_F32);
  ggml_tensor* pe = ggml_get_rows(ctx, w.pos_embd, pos);
  if (te_out != nullptr) *te_out = te;
  if (pe_out != nullptr) *pe_out = pe;
  if (te == nullptr || pe == nullptr) return nullptr;
  return layer_norm(ctx, ggml_add(ctx, te, pe), w.embed_norm_w, w.embed_norm_b, kEps);
}

ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* x, ggml_tensor** before) {
  ggml_tensor* h = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b, kEps);
  if (before != nullptr) *before = h;
  return linear(ctx, w.head_w, h, w.head_b);
}

bool geometry_ok(const Options& opt) {
  return opt.d_model >= 1 && opt.n_heads >= 1 && opt.d_model % opt.n_heads == 0;
}

}  // namespace

void KvCache::release() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  self_k = self_v = cross_k = cross_v = nullptr;
  n_past = n_written = 0;
  n_ctx = 0;
  t_enc = 0;
  n_seq = 1;
  cross_ready = false;
}

bool kv_init(KvCache& c, ggml_backend_t backend, int n_ctx, int t_enc, int d, int n_layers, int kv_type,
             const char* family) {
  c.release();
  if (kv_type != 0 && kv_type != 1) {
    block_log(kBlockLogError, "%s kv_cache: unsupported kv_type=%d", family, kv_type);
    return false;
  }
  if (backend == nullptr || n_ctx < 1 || t_enc < 1 || d < 1 || n_layers < 1) {
    block_log(kBlockLogError, "%s kv_cache: invalid geometry (n_ctx=%d, T_enc=%d, d=%d, layers=%d)", family,
              n_ctx, t_enc, d, n_layers);
    return false;
  }
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    block_log(kBlockLogError, "%s kv_cache: ggml_init failed", family);
    return false;
  }
  const ggml_type t = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t self_n = static_cast<int64_t>(n_ctx) * n_layers * d;
  const int64_t cross_n = static_cast<int64_t>(t_enc) * n_layers * d;
  c.self_k = named(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_k");
  c.self_v = named(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_v");
  c.cross_k = named(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_k");
  c.cross_v = named(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_v");
  c.buffer = c.self_k && c.self_v && c.cross_k && c.cross_v ? ggml_backend_alloc_ctx_tensors(c.ctx, backend)
                                                            : nullptr;
  if (c.buffer == nullptr) {
    block_log(kBlockLogError, "%s kv_cache: buffer alloc failed", family);
    c.release();
    return false;
  }
  ggml_backend_buffer_clear(c.buffer, 0);
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  const double mb = static_cast<double>(ggml_nbytes(c.self_k) + ggml_nbytes(c.self_v) +
                                        ggml_nbytes(c.cross_k) + ggml_nbytes(c.cross_v)) /
                    1048576.0;
  block_log(kBlockLogInfo,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
            family, mb, ggml_type_name(t), n_ctx, n_layers, t_enc, n_layers);
  return true;
}

bool kv_init_batched(KvCache& c, ggml_backend_t backend, int n_ctx, int t_max, int d, int n_layers, int n_seq,
                     int kv_type, const char* family) {
  if (n_seq <= 1) return kv_init(c, backend, n_ctx, t_max, d, n_layers, kv_type, family);
  c.release();
  if (kv_type != 0 && kv_type != 1) {
    block_log(kBlockLogError, "%s kv_cache(batched): unsupported kv_type", family);
    return false;
  }
  if (backend == nullptr || n_ctx < 1 || t_max < 1 || d < 1 || n_layers < 1) return false;
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) return false;
  const ggml_type t = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t self_n = static_cast<int64_t>(n_ctx) * n_layers * d * n_seq;
  const int64_t cross_n = static_cast<int64_t>(t_max) * n_layers * d * n_seq;
  c.self_k = named(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_k");
  c.self_v = named(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_v");
  c.cross_k = named(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_k");
  c.cross_v = named(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_v");
  c.buffer = c.self_k && c.self_v && c.cross_k && c.cross_v ? ggml_backend_alloc_ctx_tensors(c.ctx, backend)
                                                            : nullptr;
  if (c.buffer == nullptr) {
    c.release();
    return false;
  }
  ggml_backend_buffer_clear(c.buffer, 0);
  c.n_ctx = n_ctx;
  c.t_enc = t_max;
  c.n_seq = n_seq;
  return true;
}

void fill_causal_mask(std::vector<float>& out, int n, int n_past) {
  const int n_kv = n_past + n;
  out.assign(static_cast<size_t>(n_kv) * static_cast<size_t>(n > 0 ? n : 0), 0.0f);
  for (int i = 0; i < n; ++i)
    for (int j = n_past + i + 1; j < n_kv; ++j)
      out[static_cast<size_t>(i) * static_cast<size_t>(n_kv) + static_cast<size_t>(j)] = -1e9f;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Options& opt, KvCache& cache,
                                  int t_enc) {
  CrossKvGraph g;
  if (ctx == nullptr || t_enc < 1) {
    block_log(kBlockLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", opt.family,
              static_cast<void*>(ctx), t_enc);
    return g;
  }
  if (cache.cross_k == nullptr || t_enc > cache.t_enc || !geometry_ok(opt)) {
    block_log(kBlockLogError, "%s cross_kv: %d frames do not fit the cache of %d", opt.family, t_enc,
              cache.t_enc);
    return g;
  }
  const int D = opt.d_model;
  g.encoder_out = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
  if (g.encoder_out == nullptr) return CrossKvGraph{};
  ggml_set_input(g.encoder_out);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    block_log(kBlockLogError, "%s cross_kv: ggml_new_graph_custom failed", opt.family);
    return CrossKvGraph{};
  }
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t block = static_cast<int64_t>(D) * t_enc;
  const size_t stride = static_cast<size_t>(D) * static_cast<size_t>(cache.t_enc) * es;
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const LayerWeights& b = w.layers[l];
    ggml_tensor* k = linear(ctx, b.cross_k_w, g.encoder_out, b.cross_k_b);
    ggml_tensor* v = linear(ctx, b.cross_v_w, g.encoder_out, b.cross_v_b);
    if (k == nullptr || v == nullptr) return CrossKvGraph{};
    ggml_tensor* ck = ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, block, l * stride));
    ggml_tensor* cv = ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, block, l * stride));
    if (ck == nullptr || cv == nullptr) return CrossKvGraph{};
    ggml_build_forward_expand(g.graph, ck);
    ggml_build_forward_expand(g.graph, cv);
  }
  return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Options& opt,
                                          KvCache& cache, int t_max, int n_seq) {
  CrossKvGraph g;
  if (ctx == nullptr || t_max < 1 || n_seq < 1 || cache.cross_k == nullptr || t_max != cache.t_enc ||
      n_seq != cache.n_seq || !geometry_ok(opt))
    return g;
  const int D = opt.d_model;
  g.encoder_out = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_max, n_seq), "dec.encoder_out");
  if (g.encoder_out == nullptr) return CrossKvGraph{};
  ggml_set_input(g.encoder_out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return CrossKvGraph{};
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t block = static_cast<int64_t>(D) * t_max * n_seq;
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const LayerWeights& b = w.layers[l];
    ggml_tensor* k = linear(ctx, b.cross_k_w, g.encoder_out, b.cross_k_b);
    ggml_tensor* v = linear(ctx, b.cross_v_w, g.encoder_out, b.cross_v_b);
    if (k == nullptr || v == nullptr) return CrossKvGraph{};
    const size_t off = l * static_cast<size_t>(block) * es;
    ggml_tensor* ck = ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, block, off));
    ggml_tensor* cv = ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, block, off));
    if (ck == nullptr || cv == nullptr) return CrossKvGraph{};
    ggml_build_forward_expand(g.graph, ck);
    ggml_build_forward_expand(g.graph, cv);
  }
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Options& opt,
                                          KvCache& cache, int window, int t_max, int n_seq) {
  BatchedStepGraph g;
  if (ctx == nullptr || window < 1 || t_max < 1 || n_seq < 1 || cache.self_k == nullptr ||
      window > cache.n_ctx || t_max != cache.t_enc || n_seq != cache.n_seq || !geometry_ok(opt))
    return g;
  if (!opt.flash) {
    block_log(kBlockLogError, "%s step(batched): requires flash path", opt.family);
    return g;
  }
  const int D = opt.d_model, H = opt.n_heads, hd = D / H, B = n_seq;
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
  g.kv_idx = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
  g.self_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, window, 1, 1, B), "step.self_mask");
  g.cross_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, B), "step.cross_mask");
  if (!g.token_ids || !g.pos_ids || !g.kv_idx || !g.self_mask || !g.cross_mask) return BatchedStepGraph{};
  for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.cross_mask}) ggml_set_input(t);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr, nullptr);  // [D, B]
  if (x == nullptr) return BatchedStepGraph{};
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = static_cast<size_t>(D) * es;
  const size_t self_seq = row * static_cast<size_t>(cache.n_ctx);
  const size_t cross_seq = row * static_cast<size_t>(t_max);
  // [D, B] to the queries [hd, 1, H, B].
  const auto heads = [&](ggml_tensor* q) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, B), 0, 2, 1, 3);
  };
  const auto fused = [&](ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) -> ggml_tensor* {
    ggml_tensor* fa =
        ggml_flash_attn_ext(ctx, dense(ctx, q), dense(ctx, k), dense(ctx, v), mask, scale, 0.0f, 0.0f);
    if (fa == nullptr) return nullptr;
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, fa, D, B);
  };
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const LayerWeights& b = w.layers[l];
    ggml_tensor* h = layer_norm(ctx, x, b.norm1_w, b.norm1_b, kEps);
    ggml_tensor* q = linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor* k = linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor* v = linear(ctx, b.self_v_w, h, b.self_v_b);
    if (q == nullptr || k == nullptr || v == nullptr) return BatchedStepGraph{};
    const size_t base = l * static_cast<size_t>(B) * self_seq;
    ggml_tensor* dk = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, B, row, self_seq, base);
    ggml_tensor* dv = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, B, row, self_seq, base);
    ggml_tensor* wk = ggml_set_rows(ctx, dk, ggml_reshape_3d(ctx, k, D, 1, B), g.kv_idx);
    ggml_tensor* wv = ggml_set_rows(ctx, dv, ggml_reshape_3d(ctx, v, D, 1, B), g.kv_idx);
    if (wk == nullptr || wv == nullptr) return BatchedStepGraph{};
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    // The window is read through the written tensors, so the reads follow the writes.
    ggml_tensor* kc = ggml_view_4d(ctx, wk, hd, window, H, B, row, static_cast<size_t>(hd) * es, self_seq, 0);
    ggml_tensor* vc = ggml_view_4d(ctx, wv, hd, window, H, B, row, static_cast<size_t>(hd) * es, self_seq, 0);
    ggml_tensor* o = fused(heads(q), kc, vc, g.self_mask);
    if (o == nullptr) return BatchedStepGraph{};
    x = ggml_add(ctx, x, linear(ctx, b.self_o_w, o, b.self_o_b));
    ggml_tensor* cq = linear(ctx, b.cross_q_w, layer_norm(ctx, x, b.norm2_w, b.norm2_b, kEps), b.cross_q_b);
    if (cq == nullptr) return BatchedStepGraph{};
    const size_t cbase = l * static_cast<size_t>(B) * cross_seq;
    ggml_tensor* ck = ggml_view_4d(ctx, cache.cross_k, hd, t_max, H, B, row, static_cast<size_t>(hd) * es,
                                   cross_seq, cbase);
    ggml_tensor* cv = ggml_view_4d(ctx, cache.cross_v, hd, t_max, H, B, row, static_cast<size_t>(hd) * es,
                                   cross_seq, cbase);
    ggml_tensor* co = fused(heads(cq), ck, cv, g.cross_mask);
    if (co == nullptr) return BatchedStepGraph{};
    x = ggml_add(ctx, x, linear(ctx, b.cross_o_w, co, b.cross_o_b));
    x = ggml_add(ctx, x, feed_forward(ctx, b, opt, layer_norm(ctx, x, b.norm3_w, b.norm3_b, kEps)));
  }
  ggml_tensor* logits = head(ctx, w, x, nullptr);  // [V, B]
  g.argmax = named(logits != nullptr ? ggml_argmax(ctx, logits) : nullptr, "step.argmax");
  if (g.argmax == nullptr) return BatchedStepGraph{};
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.window = window;
  g.n_seq = B;
  return g;
}

ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, const LayerWeights& l,
                             const Options& opt, int layer, int t_enc) {
  if (x == nullptr || cache.cross_k == nullptr) return nullptr;
  const int D = opt.d_model, H = opt.n_heads, hd = D / H;
  const int64_t n = x->ne[1];
  ggml_tensor* q = linear(ctx, l.cross_q_w, x, l.cross_q_b);
  if (q == nullptr) return nullptr;
  const size_t es = ggml_element_size(cache.cross_k);
  const size_t off =
      static_cast<size_t>(layer) * static_cast<size_t>(D) * static_cast<size_t>(cache.t_enc) * es;
  const size_t nb1 = static_cast<size_t>(D) * es, nb2 = static_cast<size_t>(hd) * es;
  ggml_tensor* k = ggml_view_3d(ctx, cache.cross_k, hd, t_enc, H, nb1, nb2, off);
  ggml_tensor* v = ggml_view_3d(ctx, cache.cross_v, hd, t_enc, H, nb1, nb2, off);
  ggml_tensor* o = attend(ctx, query_heads(ctx, q, hd, H, n), k, v, nullptr, hd, D, n, opt.flash);
  return linear(ctx, l.cross_o_w, o, l.cross_o_b);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Options& opt, KvCache& cache,
                                    int n, int n_past, int t_enc, bool argmax_only) {
  DecoderGraph g;
  if (ctx == nullptr || n < 1 || t_enc < 1) {
    block_log(kBlockLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", opt.family,
              static_cast<void*>(ctx), n, t_enc);
    return g;
  }
  // Writing past the cache would overwrite the next layer's rows or run off the buffer.
  if (cache.self_k == nullptr || n_past < 0 || n_past + n > cache.n_ctx || t_enc > cache.t_enc ||
      !geometry_ok(opt)) {
    block_log(kBlockLogError, "%s decoder_kv: %d positions from %d do not fit the cache of %d", opt.family, n,
              n_past, cache.n_ctx);
    return g;
  }
  const int D = opt.d_model, H = opt.n_heads, hd = D / H;
  const int L = static_cast<int>(w.layers.size());
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
  if (g.token_ids == nullptr || g.pos_ids == nullptr) return DecoderGraph{};
  ggml_set_input(g.token_ids);
  ggml_set_input(g.pos_ids);
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
  if (x == nullptr) return DecoderGraph{};
  kept(g.token_emb, "dec.token_emb", opt.keep);
  kept(g.pos_emb, "dec.pos_emb", opt.keep);
  g.embed_norm = kept(x, "dec.embed_norm", opt.keep);
  const int n_kv = n_past + n;
  ggml_tensor* mask = nullptr;
  if (n >= 2) {
    g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n), "dec.causal_mask");
    if (g.causal_mask == nullptr) return DecoderGraph{};
    ggml_set_input(g.causal_mask);
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    block_log(kBlockLogError, "%s decoder_kv: ggml_new_graph_custom failed", opt.family);
    return DecoderGraph{};
  }
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = static_cast<size_t>(D) * es;
  for (int l = 0; l < L; ++l) {
    const LayerWeights& b = w.layers[static_cast<size_t>(l)];
    ggml_tensor* h = layer_norm(ctx, x, b.norm1_w, b.norm1_b, kEps);
    ggml_tensor* q = linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor* k = linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor* v = linear(ctx, b.self_v_w, h, b.self_v_b);
    if (q == nullptr || k == nullptr || v == nullptr) return DecoderGraph{};
    const size_t base = static_cast<size_t>(l) * static_cast<size_t>(cache.n_ctx) * row;
    const size_t off = base + static_cast<size_t>(n_past) * row;
    ggml_tensor* wk = ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, static_cast<int64_t>(n) * D, off));
    ggml_tensor* wv = ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, static_cast<int64_t>(n) * D, off));
    if (wk == nullptr || wv == nullptr) return DecoderGraph{};
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    ggml_tensor* kc = ggml_view_3d(ctx, cache.self_k, hd, n_kv, H, row, static_cast<size_t>(hd) * es, base);
    ggml_tensor* vc = ggml_view_3d(ctx, cache.self_v, hd, n_kv, H, row, static_cast<size_t>(hd) * es, base);
    ggml_tensor* o = attend(ctx, query_heads(ctx, q, hd, H, n), kc, vc, mask, hd, D, n, opt.flash);
    if (o == nullptr) return DecoderGraph{};
    x = ggml_add(ctx, x, linear(ctx, b.self_o_w, o, b.self_o_b));
    g.self_out.push_back(x);
    ggml_tensor* c =
        cross_attention(ctx, layer_norm(ctx, x, b.norm2_w, b.norm2_b, kEps), cache, b, opt, l, t_enc);
    if (c == nullptr) return DecoderGraph{};
    x = ggml_add(ctx, x, c);
    g.cross_out.push_back(x);
    x = ggml_add(ctx, x, feed_forward(ctx, b, opt, layer_norm(ctx, x, b.norm3_w, b.norm3_b, kEps)));
    g.ffn_out.push_back(x);
    if ((l == 0 || l == L / 2 || l == L - 1) && l < 64) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
      kept(g.self_out.back(), name, opt.keep);
      std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
      kept(g.cross_out.back(), name, opt.keep);
      std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
      kept(g.ffn_out.back(), name, opt.keep);
    }
  }
  g.logits_raw = head(ctx, w, x, &g.before_head);
  if (g.logits_raw == nullptr) return DecoderGraph{};
  kept(g.before_head, "dec.out_before_head", opt.keep);
  kept(g.logits_raw, "dec.logits_raw", opt.keep);
  if (argmax_only) {
    g.logits = named(g.logits_raw, "dec.logits");
    ggml_tensor* last = g.logits;
    if (n > 1) {
      const int64_t V = g.logits->ne[0];
      last = ggml_cont(ctx, ggml_view_1d(ctx, g.logits, V, static_cast<size_t>(n - 1) * g.logits->nb[1]));
    }
    g.argmax = named(ggml_argmax(ctx, last), "dec.argmax");
    if (g.argmax == nullptr) return DecoderGraph{};
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
  } else {
    g.logits = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    if (g.logits == nullptr) return DecoderGraph{};
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Options& opt, KvCache& cache,
                           int window, int t_enc) {
  StepGraph g;
  if (ctx == nullptr || window < 1 || t_enc < 1) {
    block_log(kBlockLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", opt.family, window, t_enc);
    return g;
  }
  if (window > cache.n_ctx || cache.self_k == nullptr) {
    block_log(kBlockLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", opt.family, window,
              cache.n_ctx);
    return g;
  }
  if (t_enc > cache.t_enc || !geometry_ok(opt)) {
    block_log(kBlockLogError, "%s step: %d frames do not fit the cache of %d", opt.family, t_enc,
              cache.t_enc);
    return g;
  }
  const int D = opt.d_model, H = opt.n_heads, hd = D / H;
  g.token_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, window, 1), "step.mask");
  if (!g.token_id || !g.pos_id || !g.kv_idx || !g.mask) return StepGraph{};
  ggml_set_input(g.token_id);
  ggml_set_input(g.pos_id);
  ggml_set_input(g.kv_idx);
  ggml_set_input(g.mask);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    block_log(kBlockLogError, "%s step: ggml_new_graph_custom failed", opt.family);
    return StepGraph{};
  }
  ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr, nullptr);
  if (x == nullptr) return StepGraph{};
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = static_cast<size_t>(D) * es;
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const LayerWeights& b = w.layers[l];
    ggml_tensor* h = layer_norm(ctx, x, b.norm1_w, b.norm1_b, kEps);
    ggml_tensor* q = linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor* k = linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor* v = linear(ctx, b.self_v_w, h, b.self_v_b);
    if (q == nullptr || k == nullptr || v == nullptr) return StepGraph{};
    const size_t base = l * static_cast<size_t>(cache.n_ctx) * row;
    ggml_tensor* dk = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, row, base);
    ggml_tensor* dv = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, row, base);
    ggml_tensor* wk = ggml_set_rows(ctx, dk, k, g.kv_idx);
    ggml_tensor* wv = ggml_set_rows(ctx, dv, v, g.kv_idx);
    if (wk == nullptr || wv == nullptr) return StepGraph{};
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    // The window is read through the written tensors, so the reads follow the writes.
    ggml_tensor* kc = ggml_view_3d(ctx, wk, hd, window, H, row, static_cast<size_t>(hd) * es, 0);
    ggml_tensor* vc = ggml_view_3d(ctx, wv, hd, window, H, row, static_cast<size_t>(hd) * es, 0);
    ggml_tensor* o = attend(ctx, query_heads(ctx, q, hd, H, 1), kc, vc, g.mask, hd, D, 1, opt.flash);
    if (o == nullptr) return StepGraph{};
    x = ggml_add(ctx, x, linear(ctx, b.self_o_w, o, b.self_o_b));
    ggml_tensor* c = cross_attention(ctx, layer_norm(ctx, x, b.norm2_w, b.norm2_b, kEps), cache, b, opt,
                                     static_cast<int>(l), t_enc);
    if (c == nullptr) return StepGraph{};
    x = ggml_add(ctx, x, c);
    x = ggml_add(ctx, x, feed_forward(ctx, b, opt, layer_norm(ctx, x, b.norm3_w, b.norm3_b, kEps)));
  }
  ggml_tensor* logits = head(ctx, w, x, nullptr);
  g.argmax = named(logits != nullptr ? ggml_argmax(ctx, logits) : nullptr, "step.argmax");
  if (g.argmax == nullptr) return StepGraph{};
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.window = window;
  return g;
}

}  // namespace transcribe::blocks::encdec
