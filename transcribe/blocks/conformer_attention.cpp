// Conformer attention: the Transformer-XL relative shift, relative-position multi-head attention
// (offline, over a cached input, or over cached keys and values), the whole conformer layer, and
// the granite conformer's block attention with Shaw relative positions.
#include <cmath>
#include <cstdio>

#include "blocks/block_log.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks {

using detail::add_opt;
using detail::all;
using detail::mul_opt;

namespace {

ggml_tensor* filled_4d(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, float value) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
  return t ? ggml_fill(ctx, t, value) : nullptr;
}

// The newest L frames of cache ++ fresh (both [d, frames], or [d, frames, B] for a batch of streams)
// into out, added to the graph.
void write_back(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* fresh,
                ggml_tensor* out) {
  if (graph == nullptr || out == nullptr) return;
  ggml_tensor* result = nullptr;
  if (cache != nullptr && fresh != nullptr && cache->ne[2] > 1) {
    const int64_t L = cache->ne[1], T = fresh->ne[1], B = cache->ne[2];
    if (T < L) {
      ggml_tensor* keep = ggml_view_3d(ctx, cache, cache->ne[0], L - T, B, cache->nb[1], cache->nb[2],
                                       static_cast<size_t>(T) * cache->nb[1]);
      result = ggml_concat(ctx, keep, fresh, 1);
    } else {
      result = ggml_view_3d(ctx, fresh, fresh->ne[0], L, B, fresh->nb[1], fresh->nb[2],
                            static_cast<size_t>(T - L) * fresh->nb[1]);
    }
  } else if (cache != nullptr && fresh != nullptr) {
    const int64_t L = cache->ne[1], T = fresh->ne[1];
    if (T < L) {
      ggml_tensor* keep =
          ggml_view_2d(ctx, cache, cache->ne[0], L - T, cache->nb[1], static_cast<size_t>(T) * cache->nb[1]);
      ggml_tensor* f2 = ggml_reshape_2d(ctx, fresh, fresh->ne[0], T);
      result = ggml_concat(ctx, keep, f2, 1);
    } else {
      result =
          ggml_view_2d(ctx, fresh, fresh->ne[0], L, fresh->nb[1], static_cast<size_t>(T - L) * fresh->nb[1]);
    }
  }
  ggml_build_forward_expand(graph, result ? ggml_cpy(ctx, result, out) : nullptr);
}

void report(const StageCallback* stages, const char* stage, ggml_tensor* t) {
  if (stages != nullptr && stages->fn != nullptr) stages->fn(stages->user_data, stage, t);
}

}  // namespace

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s) {
  if (s == nullptr) return nullptr;
  const int64_t P = s->ne[0], Tq = s->ne[1], H = s->ne[2], B = s->ne[3];
  ggml_tensor* z = filled_4d(ctx, 1, Tq, H, B, 0.0f);
  ggml_tensor* c = ggml_concat(ctx, z, s, 0);
  c = ggml_reshape_4d(ctx, c, Tq, P + 1, H, B);
  c = c ? ggml_view_4d(ctx, c, Tq, P, H, B, c->nb[1], c->nb[2], c->nb[3], c->nb[1]) : nullptr;
  c = ggml_cont(ctx, c);
  return ggml_reshape_4d(ctx, c, P, Tq, H, B);
}

namespace conformer {

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const ConformerLayerWeights& w,
                          const ConformerOptions& opt, ggml_tensor* query_source, ggml_tensor* k_in,
                          ggml_tensor* v_in) {
  if (!all({x, w.wq, w.wout}) || (pos == nullptr && opt.pos_proj == nullptr) || opt.n_head <= 0)
    return nullptr;
  const bool given_kv = k_in != nullptr && v_in != nullptr;
  ggml_tensor* a = given_kv ? x : query_source;
  bool square = false;
  int64_t t_kv = 0, t_q = 0;
  if (given_kv) {
    t_kv = k_in->ne[1];
    t_q = x->ne[1];
  } else {
    t_kv = x->ne[1];
    square = a == nullptr || a == x;
    if (square) a = x;
    t_q = a->ne[1];
  }
  const int64_t P = opt.pos_proj != nullptr ? opt.pos_proj->ne[1] : pos->ne[1];
  if (!square && P != t_q + t_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(P), static_cast<long long>(t_q + t_kv - 1));
    return nullptr;
  }
  const int64_t d = opt.n_embd, H = opt.n_head, dh = d / H;
  const int64_t B = a->ne[2];

  ggml_tensor* q = add_opt(ctx, linear(ctx, w.wq, a), w.bq);
  ggml_tensor* k = given_kv ? k_in : (w.wk ? add_opt(ctx, linear(ctx, w.wk, x), w.bk) : nullptr);
  ggml_tensor* v = given_kv ? v_in : (w.wv ? add_opt(ctx, linear(ctx, w.wv, x), w.bv) : nullptr);
  ggml_tensor* pp = opt.pos_proj != nullptr ? opt.pos_proj : (w.wpos ? linear(ctx, w.wpos, pos) : nullptr);
  if (!all({q, k, v, pp})) return nullptr;

  q = ggml_permute(ctx, ggml_reshape_4d(ctx, q, dh, H, t_q, B), 0, 2, 1, 3);  // [dh, t_q, H, B]
  // Each bias is added to the heads as they lie after the permute, so the sum is already the dense
  // [dh, t_q, H, B] the products read: no copy after it.
  const auto heads_bias = [&](ggml_tensor* b) {
    return b != nullptr && q != nullptr ? ggml_add(ctx, q, ggml_reshape_4d(ctx, b, dh, 1, H, 1)) : q;
  };
  ggml_tensor* q_u = heads_bias(w.pos_bias_u);
  ggml_tensor* q_v = heads_bias(w.pos_bias_v);
  if (q_v == q) q_v = ggml_cont(ctx, q);
  k = ggml_reshape_4d(ctx, k, dh, H, t_kv, B);
  v = ggml_reshape_4d(ctx, v, dh, H, t_kv, B);
  k = ggml_permute(ctx, k, 0, 2, 1, 3);
  v = ggml_permute(ctx, v, 0, 2, 1, 3);
  pp = ggml_reshape_4d(ctx, pp, dh, H, P, 1);
  pp = ggml_cont(ctx, ggml_permute(ctx, pp, 0, 2, 1, 3));
  if (!all({q_u, q_v, k, v, pp})) return nullptr;

  ggml_tensor* bd = ggml_mul_mat(ctx, pp, q_v);  // [P, t_q, H, B]
  if (bd == nullptr) return nullptr;

  const int lc = opt.att_context_left, rc = opt.att_context_right;
  if (opt.mask_mode != 1 && lc >= 0 && rc >= 0) {
    // Widen the position scores so that after the shift every key outside i - lc .. i + rc is -inf.
    const int64_t pre = t_q - 1 - lc;
    if (pre > 0) {
      ggml_tensor* inf = filled_4d(ctx, pre, t_q, H, B, -INFINITY);
      bd = ggml_concat(ctx, inf, bd, 0);
    } else if (pre < 0) {
      bd = ggml_view_4d(ctx, bd, bd->ne[0] + pre, t_q, H, B, bd->nb[1], bd->nb[2], bd->nb[3],
                        static_cast<size_t>(-pre) * bd->nb[0]);
      bd = ggml_cont(ctx, bd);
    }
    const int64_t post = t_q - 1 - rc;
    if (bd != nullptr && post > 0) {
      ggml_tensor* inf = filled_4d(ctx, post, t_q, H, B, -INFINITY);
      bd = ggml_concat(ctx, bd, inf, 0);
    } else if (bd != nullptr && post < 0) {
      bd = ggml_view_4d(ctx, bd, bd->ne[0] + post, t_q, H, B, bd->nb[1], bd->nb[2], bd->nb[3], 0);
      bd = ggml_cont(ctx, bd);
    }
  }
  if (bd != nullptr && bd->ne[0] >= t_q + t_kv - 1 && ggml_is_contiguous(bd)) {
    // The shift as a view: shifted row i is bd's row i from t_q - 1 - i on, so rows one value
    // shorter than bd's, starting t_q - 1 in, read it in place. The pad-and-reshape form gives these
    // values for the t_kv keys read, through two copies and a concatenation of every score.
    bd = ggml_view_4d(ctx, bd, t_kv, t_q, H, B, bd->nb[1] - bd->nb[0], bd->nb[2], bd->nb[3],
                      static_cast<size_t>(t_q - 1) * bd->nb[0]);
  } else {
    bd = rel_shift(ctx, bd);
    bd = bd ? ggml_view_4d(ctx, bd, t_kv, t_q, H, B, bd->nb[1], bd->nb[2], bd->nb[3], 0) : nullptr;
    bd = ggml_cont(ctx, bd);
  }
  if (bd != nullptr && opt.mask_mode == 1 && opt.attn_mask != nullptr) bd = ggml_add(ctx, bd, opt.attn_mask);
  bd = add_opt(ctx, bd, opt.attn_bias);
  if (bd == nullptr) return nullptr;

  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  ggml_tensor* out = nullptr;
  if (square && opt.use_flash) {
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
    int kv_type = opt.flash_kv_type;
    if (kv_type == kFlashKvAuto) kv_type = w.wk != nullptr && w.wk->type == GGML_TYPE_F32 ? 0 : GGML_TYPE_F16;
    ggml_tensor* kk = kv_type != 0 ? ggml_cast(ctx, k, static_cast<ggml_type>(kv_type)) : k;
    ggml_tensor* vv = kv_type != 0 ? ggml_cast(ctx, v, static_cast<ggml_type>(kv_type)) : v;
    out = all({mask, kk, vv}) ? ggml_flash_attn_ext(ctx, q_u, kk, vv, mask, scale, 0.0f, 0.0f) : nullptr;
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q_u);
    scores = ggml_add(ctx, scores, bd);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    out = ggml_mul_mat(ctx, vt, probs);
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
  }
  out = ggml_reshape_3d(ctx, out, d, t_q, B);
  return add_opt(ctx, linear(ctx, w.wout, out), w.bout);
}

}  // namespace conformer

ggml_tensor* conformer_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos,
                             const ConformerLayerWeights& w, const ConformerOptions& opt,
                             const StageCallback* stages) {
  ggml_tensor* h =
      conformer_ff_half(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
  if (h == nullptr) return nullptr;
  report(stages, "after_ff1", h);

  ggml_tensor* n = layer_norm(ctx, h, w.attn_norm_w, w.attn_norm_b);
  if (n == nullptr) return nullptr;
  ggml_tensor* att_in = n;
  ggml_tensor* query = nullptr;
  ggml_tensor* K = nullptr;
  ggml_tensor* V = nullptr;
  if (opt.input_cache != nullptr && (opt.k_cache == nullptr || opt.v_cache == nullptr)) {
    write_back(ctx, opt.input_cache_out ? opt.graph : nullptr, opt.input_cache, n, opt.input_cache_out);
    query = n;
    att_in = ggml_concat(ctx, opt.input_cache, n, 1);
  } else if (opt.input_cache != nullptr) {
    if (!all({w.wk, w.wv})) return nullptr;
    ggml_tensor* k = add_opt(ctx, linear(ctx, w.wk, n), w.bk);
    ggml_tensor* v = add_opt(ctx, linear(ctx, w.wv, n), w.bv);
    K = ggml_concat(ctx, opt.k_cache, k, 1);
    V = ggml_concat(ctx, opt.v_cache, v, 1);
    if (opt.k_cache_out != nullptr && opt.v_cache_out != nullptr && opt.graph != nullptr) {
      write_back(ctx, opt.graph, opt.k_cache, k, opt.k_cache_out);
      write_back(ctx, opt.graph, opt.v_cache, v, opt.v_cache_out);
    }
    if (!all({K, V})) return nullptr;
  }
  // A null attention (a position table of the wrong length) abandons the layer.
  ggml_tensor* att = conformer::rel_pos_mhsa(ctx, att_in, pos, w, opt, query, K, V);
  if (att == nullptr) return nullptr;
  h = ggml_add(ctx, h, att);
  if (h == nullptr) return nullptr;
  report(stages, "after_attn", h);

  ggml_tensor* conv = conformer_conv_module(ctx, layer_norm(ctx, h, w.conv_norm_w, w.conv_norm_b), w, opt);
  h = ggml_add(ctx, h, conv);
  if (h == nullptr) return nullptr;
  report(stages, "after_conv", h);

  h = conformer_ff_half(ctx, h, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
  if (h == nullptr) return nullptr;
  report(stages, "after_ff2", h);

  ggml_tensor* out = layer_norm(ctx, h, w.out_norm_w, w.out_norm_b);
  if (out != nullptr) report(stages, "out", out);
  return out;
}

namespace granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int n_head, int head_dim,
                             float norm_eps, int block_len, int n_blocks, int64_t t_enc) {
  if (!all({x, rel_idx, w.wq, w.wkv, w.rel_table, w.wout}) || n_head <= 0 || head_dim <= 0 ||
      block_len <= 0 || n_blocks <= 0)
    return nullptr;
  const int64_t c = block_len, nb = n_blocks, H = n_head, dh = head_dim;
  const int64_t t_pad = c * nb;
  const int64_t B = x->ne[2];
  ggml_tensor* n = layer_norm(ctx, x, w.norm_w, w.norm_b, norm_eps);
  if (n == nullptr) return nullptr;
  if (t_pad > t_enc) {
    if (zero_pad == nullptr) {
      block_log(kBlockLogError, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    n = ggml_concat(ctx, n, zero_pad, 1);
  }
  ggml_tensor* q = linear(ctx, w.wq, n);
  ggml_tensor* kv = linear(ctx, w.wkv, n);
  if (!all({q, kv})) return nullptr;
  const size_t half = static_cast<size_t>(H * dh) * kv->nb[0];
  ggml_tensor* k =
      ggml_cont(ctx, ggml_view_3d(ctx, kv, H * dh, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
  ggml_tensor* v =
      ggml_cont(ctx, ggml_view_3d(ctx, kv, H * dh, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], half));

  ggml_tensor* q4 = ggml_reshape_4d(ctx, q, dh, H, c, nb * B);  // [dh, H, c, blocks]
  const auto heads_first = [&](ggml_tensor* t) -> ggml_tensor* {
    t = ggml_reshape_4d(ctx, t, dh, H, c, nb * B);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [dh, c, H, blocks]
  };
  ggml_tensor* qh = heads_first(q);
  k = heads_first(k);
  v = heads_first(v);
  if (!all({q4, qh, k, v})) return nullptr;

  ggml_tensor* idx = ggml_reshape_1d(ctx, rel_idx, c * c);
  ggml_tensor* R = ggml_get_rows(ctx, w.rel_table, idx);
  R = ggml_reshape_3d(ctx, R, dh, c, c);
  ggml_tensor* pos = ggml_mul_mat(ctx, R, q4);               // [c, H, c, blocks]
  pos = ggml_cont(ctx, ggml_permute(ctx, pos, 0, 2, 1, 3));  // [c, c, H, blocks]

  ggml_tensor* scores = pos ? ggml_mul_mat(ctx, k, qh) : nullptr;
  scores = scores ? ggml_scale(ctx, ggml_add(ctx, scores, pos), 1.0f / std::sqrt(static_cast<float>(dh)))
                  : nullptr;
  if (scores != nullptr && block_mask != nullptr)
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, block_mask, c, c, 1, nb * B));
  ggml_tensor* probs = ggml_soft_max(ctx, scores);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);  // [dh, c, H, blocks]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
  out = ggml_reshape_3d(ctx, out, H * dh, t_pad, B);
  if (out != nullptr && t_pad > t_enc)
    out = ggml_cont(ctx, ggml_view_3d(ctx, out, H * dh, t_enc, B, out->nb[1], out->nb[2], 0));
  return add_opt(ctx, linear(ctx, w.wout, out), w.bout);
}

}  // namespace granite_conformer

}  // namespace transcribe::blocks
