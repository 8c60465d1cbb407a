// Moonshine compute graphs and the key/value cache: the encoder over raw samples, the cross-attention
// keys and values written into the cache once per utterance, the general decoder graph of the
// serial decode, and the fixed one-token step graphs (single and batched) whose write position and
// mask are inputs, so that one allocation serves every step.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/head_attention.h"
#include "core/dump.h"
#include "core/log.h"
#include "moonshine.h"

namespace transcribe::moonshine {

using blocks::kept;
using blocks::named;

namespace {

constexpr float kNormEps = 1e-5f;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  return blocks::layer_norm(ctx, x, w, nullptr, kNormEps);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const Hparams& hp, int hd) {
  return ggml_rope_ext(ctx, x, pos, nullptr, rotary_dims(hp, hd), 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f,
                       32.0f, 1.0f);
}

using blocks::prep_heads;

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       int hd, bool flash) {
  return blocks::head_attention(ctx, q, k, v, mask, hd, flash);
}

size_t elem(const ggml_tensor* t) {
  return ggml_element_size(t);
}

}  // namespace

int rotary_dims(const Hparams& hp, int head_dim) {
  int r = static_cast<int>(
      std::floor(static_cast<double>(head_dim) * static_cast<double>(hp.partial_rotary_factor)));
  return r - (r % 2);
}

int padded_head_dim(const Hparams& hp, int head_dim) {
  const int m = hp.pad_head_dim_to_multiple_of;
  if (m < 1) return head_dim;
  return (head_dim + m - 1) / m * m;
}

int encoder_frames(const Hparams& hp, int n_samples) {
  if (hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) return 0;
  int t = n_samples;
  for (size_t i = 0; i < 3; ++i) {
    if (t < hp.conv_kernel_sizes[i]) return 0;
    t = (t - hp.conv_kernel_sizes[i]) / hp.conv_strides[i] + 1;
  }
  return t;
}

bool kv_cache_init(KvCache& c, ggml_backend* backend, int n_ctx, int t_enc, int d, int n_layers,
                   int kv_type) {
  return kv_cache_init_batched(c, backend, n_ctx, t_enc, d, n_layers, 1, kv_type);
}

bool kv_cache_init_batched(KvCache& c, ggml_backend* backend, int n_ctx, int t_max, int d, int n_layers,
                           int n_seq, int kv_type) {
  return blocks::encdec_kv_cache_init(c, backend, n_ctx, t_max, d, n_layers, n_seq, kv_type, "moonshine");
}

void kv_cache_free(KvCache& c) {
  blocks::encdec_kv_cache_free(c);
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples,
                           bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_samples <= 0) {
    log_printf(LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
               n_samples);
    return g;
  }
  const int T = encoder_frames(hp, n_samples);
  if (T <= 0) {
    log_printf(LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return g;
  }
  const int E = hp.enc_d_model, H = hp.enc_n_heads, hd = E / H, hd_p = padded_head_dim(hp, hd);
  const int s0 = hp.conv_strides[0], s1 = hp.conv_strides[1], s2 = hp.conv_strides[2];
  g.audio = named(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
  g.pos = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.pos_ids");
  if (g.audio == nullptr || g.pos == nullptr) return EncoderGraph{};
  ggml_set_input(g.audio);
  ggml_set_input(g.pos);
  dump_keep_tensor(g.audio);

  // The stem runs time-first ([T, C]): the convolution's product puts time in the first extent.
  ggml_tensor* a = ggml_reshape_2d(ctx, g.audio, n_samples, 1);
  ggml_tensor* y = blocks::conv1d_im2col(ctx, w.conv0_w, a, s0, 0, 1);
  if (y == nullptr) return EncoderGraph{};
  y = ggml_tanh(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]));
  g.conv1 = kept(ggml_cont(ctx, ggml_transpose(ctx, y)), "enc.conv1.out", dump_keep_tensor);  // [c0, T1]
  ggml_tensor* gn = ggml_group_norm(ctx, g.conv1, 1, hp.groupnorm_eps);
  gn = ggml_add(ctx, ggml_mul(ctx, gn, w.conv_norm_w), w.conv_norm_b);
  g.groupnorm = kept(gn, "enc.groupnorm.out", dump_keep_tensor);
  y = ggml_cont(ctx, ggml_transpose(ctx, gn));  // [T1, c0]
  y = blocks::conv1d_im2col(ctx, w.conv1_w, y, s1, 0, 1);
  if (y == nullptr) return EncoderGraph{};
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  y = ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, w.conv1_b, 1, w.conv1_b->ne[0])));  // [T2, c1]
  g.conv2 = kept(ggml_cont(ctx, ggml_transpose(ctx, y)), "enc.conv2.out", dump_keep_tensor);
  y = blocks::conv1d_im2col(ctx, w.conv2_w, y, s2, 0, 1);
  if (y == nullptr) return EncoderGraph{};
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  y = ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, w.conv2_b, 1, w.conv2_b->ne[0])));    // [T, E]
  ggml_tensor* x = kept(ggml_cont(ctx, ggml_transpose(ctx, y)), "enc.conv3.out", dump_keep_tensor);  // [E, T]
  g.conv3 = x;

  for (size_t l = 0; l < w.enc.size(); ++l) {
    const EncoderBlock& b = w.enc[l];
    ggml_tensor* h = norm(ctx, x, b.norm_attn_w);
    ggml_tensor* q = ggml_reshape_3d(ctx, blocks::linear(ctx, b.q_w, h), hd, H, T);
    ggml_tensor* k = ggml_reshape_3d(ctx, blocks::linear(ctx, b.k_w, h), hd, H, T);
    ggml_tensor* v = ggml_reshape_3d(ctx, blocks::linear(ctx, b.v_w, h), hd, H, T);
    q = rope(ctx, q, g.pos, hp, hd);
    k = rope(ctx, k, g.pos, hp, hd);
    q = prep_heads(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), hd, hd_p);
    k = prep_heads(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), hd, hd_p);
    v = prep_heads(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), hd, hd_p);
    ggml_tensor* o = attention(ctx, q, k, v, nullptr, hd, flash);
    if (o == nullptr) return EncoderGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.out_w, ggml_reshape_2d(ctx, o, E, T)));
    h = norm(ctx, x, b.norm_ffn_w);
    h = ggml_gelu_erf(ctx, blocks::linear(ctx, b.fc1_w, h, b.fc1_b));
    x = ggml_add(ctx, x, blocks::linear(ctx, b.fc2_w, h, b.fc2_b));
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    g.layers.push_back(kept(x, name, dump_keep_tensor));
  }
  g.out = named(norm(ctx, x, w.enc_final_norm_w), "enc.final");
  if (g.out == nullptr) return EncoderGraph{};
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // The second convolution's channel-major copy feeds nothing but the dump.
  if (dump_enabled()) ggml_build_forward_expand(g.graph, g.conv2);
  ggml_build_forward_expand(g.graph, g.out);
  g.t_enc = T;
  return g;
}

CrossKvGraph build_cross_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                            int t_enc) {
  CrossKvGraph g;
  if (ctx == nullptr || t_enc <= 0) {
    log_printf(LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
               t_enc);
    return g;
  }
  return build_cross_kv_batched(ctx, w, hp, cache, t_enc, 1);
}

CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                    int t_max, int n) {
  CrossKvGraph g;
  if (ctx == nullptr || t_max <= 0 || n <= 0 || cache.cross_k == nullptr) return g;
  const int D = hp.dec_d_model;
  g.enc_in = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_max, n), "dec.encoder_out");
  if (g.enc_in == nullptr) return CrossKvGraph{};
  ggml_set_input(g.enc_in);
  g.graph = ggml_new_graph_custom(ctx, n > 1 ? 8192 : 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
    return CrossKvGraph{};
  }
  const size_t es = elem(cache.cross_k);
  const int64_t block = static_cast<int64_t>(D) * t_max * n;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderBlock& b = w.dec[l];
    ggml_tensor* k = blocks::linear(ctx, b.cross_k_w, g.enc_in);
    ggml_tensor* v = blocks::linear(ctx, b.cross_v_w, g.enc_in);
    const size_t off = static_cast<size_t>(l) * static_cast<size_t>(block) * es;
    ggml_tensor* dk = ggml_view_1d(ctx, cache.cross_k, block, off);
    ggml_tensor* dv = ggml_view_1d(ctx, cache.cross_v, block, off);
    ggml_tensor* ck = ggml_cpy(ctx, k, dk);
    ggml_tensor* cv = ggml_cpy(ctx, v, dv);
    if (ck == nullptr || cv == nullptr) return CrossKvGraph{};
    ggml_build_forward_expand(g.graph, ck);
    ggml_build_forward_expand(g.graph, cv);
  }
  return g;
}

ggml_tensor* cross_attention(ggml_context* ctx, const DecoderBlock& b, const Hparams& hp, ggml_tensor* x,
                             ggml_tensor* cross_k, ggml_tensor* cross_v, ggml_tensor* mask, bool flash) {
  const int D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, hd_p = padded_head_dim(hp, hd);
  const int64_t n = x->ne[1], S = x->ne[2];
  ggml_tensor* h = norm(ctx, x, b.norm_cross_w);
  ggml_tensor* q = ggml_reshape_4d(ctx, blocks::linear(ctx, b.cross_q_w, h), hd, H, n, S);
  q = prep_heads(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), hd, hd_p);
  ggml_tensor* k = prep_heads(ctx, cross_k, hd, hd_p);
  ggml_tensor* v = prep_heads(ctx, cross_v, hd, hd_p);
  ggml_tensor* o = attention(ctx, q, k, v, mask, hd, flash);
  if (o == nullptr) return nullptr;
  o = ggml_reshape_3d(ctx, o, D, n, S);
  return ggml_add(ctx, x, blocks::linear(ctx, b.cross_out_w, o));
}

ggml_tensor* decoder_ffn(ggml_context* ctx, const DecoderBlock& b, const Hparams& hp, ggml_tensor* x) {
  const int G = hp.dec_ffn_dim;
  ggml_tensor* h = norm(ctx, x, b.norm_ffn_w);
  ggml_tensor* u = blocks::linear(ctx, b.fc1_w, h, b.fc1_b);  // [2G, n, S]
  if (u == nullptr) return nullptr;
  const size_t es = elem(u);
  ggml_tensor* value = ggml_view_3d(ctx, u, G, u->ne[1], u->ne[2], u->nb[1], u->nb[2], 0);
  ggml_tensor* gate =
      ggml_view_3d(ctx, u, G, u->ne[1], u->ne[2], u->nb[1], u->nb[2], static_cast<size_t>(G) * es);
  ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, gate)), ggml_cont(ctx, value));
  return ggml_add(ctx, x, blocks::linear(ctx, b.fc2_w, f, b.fc2_b));
}

namespace {

// Views of one layer's cross entries for S utterances: [hd, t, H, S].
void cross_views(ggml_context* ctx, const KvCache& c, const Hparams& hp, size_t l, int t, int S,
                 ggml_tensor*& k, ggml_tensor*& v) {
  const int D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H;
  const size_t es = elem(c.cross_k);
  const size_t nb1 = static_cast<size_t>(D) * es, nb2 = static_cast<size_t>(hd) * es;
  const size_t nb3 = static_cast<size_t>(t) * nb1;
  const size_t off = l * static_cast<size_t>(S) * nb3;
  // The layout puts frames before heads; the attention wants heads before frames.
  k = ggml_permute(ctx, ggml_view_4d(ctx, c.cross_k, hd, H, t, S, nb2, nb1, nb3, off), 0, 2, 1, 3);
  v = ggml_permute(ctx, ggml_view_4d(ctx, c.cross_v, hd, H, t, S, nb2, nb1, nb3, off), 0, 2, 1, 3);
}

}  // namespace

DecoderGraph build_decoder_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                              int n_tokens, int n_past, int t_enc, bool argmax, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, t_enc);
    return g;
  }
  const int n_kv = n_past + n_tokens;
  if (n_kv > cache.n_ctx || cache.self_k == nullptr) {
    log_printf(LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, hd_p = padded_head_dim(hp, hd);
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  if (g.token_ids == nullptr || g.pos_ids == nullptr) return DecoderGraph{};
  ggml_set_input(g.token_ids);
  ggml_set_input(g.pos_ids);
  ggml_tensor* mask16 = nullptr;
  if (n_tokens >= 2) {
    g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    ggml_set_input(g.causal_mask);
    mask16 = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine decoder_kv: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  const bool first = n_past == 0;
  ggml_tensor* x = ggml_get_rows(ctx, w.tok_embd, g.token_ids);
  if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  g.token_emb = named(x, "dec.token_emb");
  x = g.embed_sum = named(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
  if (first) {
    dump_keep_tensor(g.token_emb);
    dump_keep_tensor(g.embed_sum);
  }
  const size_t es = elem(cache.self_k);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderBlock& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w);
    ggml_tensor* q = ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_q_w, h), hd, H, n_tokens);
    ggml_tensor* k = ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_k_w, h), hd, H, n_tokens);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h);
    q = rope(ctx, q, g.pos_ids, hp, hd);
    k = rope(ctx, k, g.pos_ids, hp, hd);
    const size_t off = (l * static_cast<size_t>(cache.n_ctx) + static_cast<size_t>(n_past)) * D * es;
    ggml_tensor* wk =
        ggml_cpy(ctx, ggml_reshape_2d(ctx, k, D, n_tokens),
                 ggml_view_2d(ctx, cache.self_k, D, n_tokens, static_cast<size_t>(D) * es, off));
    ggml_tensor* wv =
        ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.self_v, D, n_tokens, static_cast<size_t>(D) * es, off));
    if (wk == nullptr || wv == nullptr) return DecoderGraph{};
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    // The writes are in the graph before the reads of rows 0 .. n_kv-1, and nodes run in order.
    const size_t base = l * static_cast<size_t>(cache.n_ctx) * D * es;
    const size_t nb_row = static_cast<size_t>(D) * es;
    ggml_tensor* kc =
        ggml_view_3d(ctx, cache.self_k, hd, H, n_kv, static_cast<size_t>(hd) * es, nb_row, base);
    ggml_tensor* vc =
        ggml_view_3d(ctx, cache.self_v, hd, H, n_kv, static_cast<size_t>(hd) * es, nb_row, base);
    ggml_tensor* qh = prep_heads(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), hd, hd_p);
    ggml_tensor* kh = prep_heads(ctx, ggml_permute(ctx, kc, 0, 2, 1, 3), hd, hd_p);
    ggml_tensor* vh = prep_heads(ctx, ggml_permute(ctx, vc, 0, 2, 1, 3), hd, hd_p);
    ggml_tensor* o = attention(ctx, qh, kh, vh, flash ? mask16 : g.causal_mask, hd, flash);
    if (o == nullptr) return DecoderGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, ggml_reshape_2d(ctx, o, D, n_tokens)));
    ggml_tensor* ck = nullptr;
    ggml_tensor* cv = nullptr;
    cross_views(ctx, cache, hp, l, t_enc, 1, ck, cv);
    x = cross_attention(ctx, b, hp, x, ck, cv, nullptr, flash);
    if (x == nullptr) return DecoderGraph{};
    x = decoder_ffn(ctx, b, hp, x);
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    named(x, name);
    if (first) dump_keep_tensor(x);
    g.layers.push_back(x);
  }
  g.before_head = named(norm(ctx, x, w.dec_final_norm_w), "dec.out_before_head");
  g.logits_raw = named(ggml_mul_mat(ctx, w.tok_embd, g.before_head), "dec.logits_raw");
  if (g.logits_raw == nullptr) return DecoderGraph{};
  if (first) {
    dump_keep_tensor(g.before_head);
    dump_keep_tensor(g.logits_raw);
  }
  if (!argmax) {
    g.out = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    if (first) dump_keep_tensor(g.out);
  } else {
    ggml_tensor* last = g.logits_raw;
    if (n_tokens >= 2)
      last = ggml_view_1d(ctx, g.logits_raw, g.logits_raw->ne[0],
                          static_cast<size_t>(n_tokens - 1) * g.logits_raw->nb[1]);
    g.out = named(ggml_argmax(ctx, last), "dec.argmax");
  }
  if (g.out == nullptr) return DecoderGraph{};
  // The raw logits stay readable for a dump of a later step.
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                           int max_n_kv, int t_enc, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx || cache.self_k == nullptr) {
    log_printf(LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  StepGraph b = build_step_graph_batched(ctx, w, hp, cache, max_n_kv, t_enc, 1, flash);
  if (b.graph == nullptr) return g;
  named(b.token_id, "step.token_id");
  named(b.pos_id, "step.pos_id");
  named(b.mask, "step.mask");
  return b;
}

StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                   int window, int t_max, int n, bool flash) {
  StepGraph g;
  if (ctx == nullptr || window <= 0 || t_max <= 0 || n <= 0 || cache.self_k == nullptr) return g;
  const bool batched = n > 1;
  if (batched && !flash) {
    log_printf(LOG_ERROR, "moonshine step(batched): requires flash path");
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, hd_p = padded_head_dim(hp, hd);
  g.token_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  g.pos_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  g.kv_idx = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  g.mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, window, 1, 1, n), "step.self_mask");
  if (batched)
    g.cross_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, n), "step.cross_mask");
  if (!g.token_id || !g.pos_id || !g.kv_idx || !g.mask || (batched && !g.cross_mask)) return StepGraph{};
  ggml_set_input(g.token_id);
  ggml_set_input(g.pos_id);
  ggml_set_input(g.kv_idx);
  ggml_set_input(g.mask);
  if (g.cross_mask) ggml_set_input(g.cross_mask);
  g.graph = ggml_new_graph_custom(ctx, batched ? 16384 : 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  // The plain path wants the masks in F32 beside F32 scores.
  ggml_tensor* self_mask = flash ? g.mask : ggml_cast(ctx, g.mask, GGML_TYPE_F32);
  ggml_tensor* x = ggml_get_rows(ctx, w.tok_embd, g.token_id);  // [D, n]
  if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  x = ggml_reshape_3d(ctx, x, D, 1, n);
  const size_t es = elem(cache.self_k);
  const size_t nb_row = static_cast<size_t>(D) * es, nb_seq = static_cast<size_t>(cache.n_ctx) * nb_row;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderBlock& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w);
    ggml_tensor* q = ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_q_w, h), hd, H, n);
    ggml_tensor* k = ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_k_w, h), hd, H, n);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h);  // [D, 1, n]
    q = rope(ctx, q, g.pos_id, hp, hd);                   // one position per utterance
    k = rope(ctx, k, g.pos_id, hp, hd);
    const size_t off = l * static_cast<size_t>(n) * nb_seq;
    ggml_tensor* dk = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, n, nb_row, nb_seq, off);
    ggml_tensor* dv = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, n, nb_row, nb_seq, off);
    ggml_tensor* wk = ggml_set_rows(ctx, dk, ggml_reshape_3d(ctx, k, D, 1, n), g.kv_idx);
    ggml_tensor* wv = ggml_set_rows(ctx, dv, ggml_reshape_3d(ctx, v, D, 1, n), g.kv_idx);
    if (wk == nullptr || wv == nullptr) return StepGraph{};
    // Read the window from the written tensors, so the reads follow the writes.
    ggml_tensor* kc = ggml_permute(
        ctx, ggml_view_4d(ctx, wk, hd, H, window, n, static_cast<size_t>(hd) * es, nb_row, nb_seq, 0), 0, 2,
        1, 3);
    ggml_tensor* vc = ggml_permute(
        ctx, ggml_view_4d(ctx, wv, hd, H, window, n, static_cast<size_t>(hd) * es, nb_row, nb_seq, 0), 0, 2,
        1, 3);
    ggml_tensor* qh =
        prep_heads(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, n), 0, 2, 1, 3), hd, hd_p);
    ggml_tensor* kh = prep_heads(ctx, kc, hd, hd_p);
    ggml_tensor* vh = prep_heads(ctx, vc, hd, hd_p);
    ggml_tensor* o = attention(ctx, qh, kh, vh, self_mask, hd, flash);  // [hd, H, 1, n]
    if (o == nullptr) return StepGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, ggml_reshape_3d(ctx, o, D, 1, n)));
    ggml_tensor* ck = nullptr;
    ggml_tensor* cv = nullptr;
    cross_views(ctx, cache, hp, l, t_max, n, ck, cv);
    x = cross_attention(ctx, b, hp, x, ck, cv, g.cross_mask, flash);
    if (x == nullptr) return StepGraph{};
    x = decoder_ffn(ctx, b, hp, x);
  }
  ggml_tensor* hn = norm(ctx, ggml_reshape_2d(ctx, x, D, n), w.dec_final_norm_w);
  g.argmax = named(ggml_argmax(ctx, ggml_mul_mat(ctx, w.tok_embd, hn)), "step.argmax");
  if (g.argmax == nullptr) return StepGraph{};
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::moonshine
