// The Whisper family's compute graphs and the memory that outlives them: the encoder over one
// 30-second window, the cross key/value projection, the decoder with and without the key/value
// cache, the encoder output holder and the cache itself. Graphs are built in the session's scratch
// context and run through its scheduler; intermediate tensors carry names a dump can compare.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/run.h"
#include "whisper.h"

namespace transcribe::whisper {

using blocks::named;

namespace {

using blocks::layer_norm;
using blocks::linear;

// Multi-head attention of queries q [W, n] over keys and values given as [hd, m, H] views. The fused
// attention reads the queries through a per-head view of q, without a copy.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       int32_t n_heads, bool flash) {
  const int64_t W = q->ne[0], n = q->ne[1], hd = W / n_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* qv = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, n_heads, n), 0, 2, 1, 3);
  if (flash) {
    ggml_tensor* r = ggml_flash_attn_ext(ctx, qv, k, v, mask, scale, 0.0f, 0.0f);
    return ggml_reshape_2d(ctx, r, W, n);
  }
  ggml_tensor* qh = ggml_cont(ctx, qv);
  ggml_tensor* scores = ggml_mul_mat(ctx, k, qh);  // [m, n, H]
  scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [m, hd, H]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                    // [hd, n, H]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [hd, H, n]
  return ggml_reshape_2d(ctx, out, W, n);
}

// [W, T] projection seen as [hd, T, H] per head.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads) {
  const int64_t W = x->ne[0], T = x->ne[1];
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, W / n_heads, n_heads, T), 0, 2, 1, 3);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1,
                 ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  ggml_tensor* h = layer_norm(ctx, x, nw, nb);
  h = ggml_gelu_erf(ctx, linear(ctx, w1, h, b1));
  return ggml_add(ctx, x, linear(ctx, w2, h, b2));
}

// x_te: [T, C]; the convolution gives [T', E], time first as the next convolution reads it.
ggml_tensor* conv_gelu_time_first(ggml_context* ctx, ggml_tensor* x_te, ggml_tensor* kernel,
                                  ggml_tensor* bias, int stride, int64_t E) {
  ggml_tensor* y = blocks::conv1d_im2col(ctx, kernel, x_te, stride, 1, 1);
  if (y == nullptr) return nullptr;
  y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, E, 1, 1));
  y = ggml_gelu_erf(ctx, y);
  return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
}

// The same as [E, T'], straight from a product with the kernel first, so the result needs no
// transpose and the bias [E] is added as the product's tiles finish.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x_te, ggml_tensor* kernel, ggml_tensor* bias,
                       int stride) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x_te, stride, 0, 1, 0, 1, 0, false, kernel->type);
  if (cols == nullptr) return nullptr;
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  ggml_tensor* y = ggml_mul_mat(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]));  // [E, T']
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, bias));
}

// Key/value view of layer l of a 1-D cache: [hd, span, H] with rows of D elements.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int64_t D, int32_t n_heads, int64_t span,
                        int64_t rows_per_layer, int64_t layer) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = D / n_heads;
  return ggml_view_3d(ctx, cache, hd, span, n_heads, D * es, hd * es,
                      static_cast<size_t>(layer * rows_per_layer * D) * es);
}

// Layer l of a cross cache, stored head by head: [hd, capacity, H], so one head's keys or values are
// one dense block (a decoder step reads a block of them per task, never a row's slice of every head).
ggml_tensor* cross_view(ggml_context* ctx, ggml_tensor* cache, int64_t D, int32_t n_heads, int64_t capacity,
                        int64_t span, int64_t layer) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = D / n_heads;
  return ggml_view_3d(ctx, cache, hd, span, n_heads, hd * es, static_cast<size_t>(hd * capacity) * es,
                      static_cast<size_t>(layer * capacity * D) * es);
}

// A graph without padding has no cross mask: that is no failed operation, so it is not one's error.
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask_f32) {
  return mask_f32 != nullptr ? ggml_cast(ctx, mask_f32, GGML_TYPE_F16) : nullptr;
}

}  // namespace

bool enc_out_init(WhisperEncOut& h, ggml_backend* backend, int32_t E, int32_t t_enc) {
  enc_out_free(h);
  ggml_init_params p{ggml_tensor_overhead() + 256, nullptr, true};
  h.ctx = ggml_init(p);
  if (h.ctx == nullptr) {
    log_printf(LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  h.tensor = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, E, t_enc);
  ggml_set_name(h.tensor, "enc_out");
  h.buffer = ggml_backend_alloc_ctx_tensors(h.ctx, backend);
  if (h.buffer == nullptr) {
    log_printf(LOG_ERROR, "whisper enc_out: buffer alloc failed");
    ggml_free(h.ctx);
    h.ctx = nullptr;
    h.tensor = nullptr;
    return false;
  }
  h.d_model = E;
  h.t_enc = t_enc;
  return true;
}

void enc_out_free(WhisperEncOut& h) {
  safe_buffer_free(h.buffer);
  if (h.ctx != nullptr) ggml_free(h.ctx);
  h = WhisperEncOut{};
}

void kv_cache_free(WhisperKvCache& kv) {
  safe_buffer_free(kv.buffer);
  if (kv.ctx != nullptr) ggml_free(kv.ctx);
  kv = WhisperKvCache{};
}

bool kv_cache_init(WhisperKvCache& kv, ggml_backend* backend, int32_t n_ctx, int32_t t_enc, int32_t D,
                   int32_t L, int32_t kv_type) {
  kv_cache_free(kv);
  if (kv_type >= 2 || kv_type < 0) {
    log_printf(LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  const int32_t C = (t_enc + 255) / 256 * 256;
  ggml_init_params p{4 * ggml_tensor_overhead() + 256, nullptr, true};
  kv.ctx = ggml_init(p);
  if (kv.ctx == nullptr) {
    log_printf(LOG_ERROR, "whisper kv_cache: ggml_init failed");
    return false;
  }
  const ggml_type t = static_cast<ggml_type>(kv_type);
  const int64_t self_n = static_cast<int64_t>(L) * D * n_ctx, cross_n = static_cast<int64_t>(L) * D * C;
  kv.self_k = named(ggml_new_tensor_1d(kv.ctx, t, self_n), "kv_self_k");
  kv.self_v = named(ggml_new_tensor_1d(kv.ctx, t, self_n), "kv_self_v");
  kv.cross_k = named(ggml_new_tensor_1d(kv.ctx, t, cross_n), "kv_cross_k");
  kv.cross_v = named(ggml_new_tensor_1d(kv.ctx, t, cross_n), "kv_cross_v");
  kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
  if (kv.buffer == nullptr) {
    log_printf(LOG_ERROR, "whisper kv_cache: buffer alloc failed");
    kv_cache_free(kv);
    return false;
  }
  ggml_backend_buffer_clear(kv.buffer, 0);
  kv.n_ctx = n_ctx;
  kv.n_seq = 1;
  kv.n_past = 0;
  kv.n_cross = t_enc;
  kv.cross_capacity = C;
  kv.cross_ready = false;
  return true;
}

bool ensure_compute_ctx(WhisperSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr && s.compute_capacity >= bytes) {
    ggml_reset(s.compute_ctx);
    return true;
  }
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.compute_capacity = 0;
  ggml_init_params p{bytes, nullptr, true};
  s.compute_ctx = ggml_init(p);
  if (s.compute_ctx == nullptr) return false;
  s.compute_capacity = bytes;
  return true;
}

EncoderGraph build_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           int32_t n_frames, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    log_printf(LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_frames);
    return g;
  }
  if (n_frames % 2 != 0) {
    log_printf(
        LOG_ERROR,
        "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
        n_frames);
    return g;
  }
  const int32_t T = n_frames / 2;
  if (T > hp.max_source_positions) {
    log_printf(LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
               hp.max_source_positions);
    return g;
  }
  const int64_t E = hp.enc_d_model;
  g.mel_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_frames), "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [frames, M]
  x = conv_gelu_time_first(ctx, x, w.conv1_w, w.conv1_b, 1, E);    // [frames, E]
  if (x == nullptr) return EncoderGraph{};
  // [E, frames] for dumps only: the second convolution reads the time-first result as it is, so the
  // encoder itself never transposes it there and back.
  g.conv1 = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");
  x = conv_gelu(ctx, x, w.conv2_w, w.conv2_b, 2);
  if (x == nullptr) return EncoderGraph{};
  g.conv2 = named(x, "enc.conv2.out");
  ggml_tensor* pos = w.enc_pos;
  if (T < hp.max_source_positions) pos = ggml_view_2d(ctx, w.enc_pos, E, T, w.enc_pos->nb[1], 0);
  g.pos = named(pos, "enc.pos_emb");
  x = named(ggml_add(ctx, x, pos), "enc.embed.out");
  g.embed = x;
  char name[64];
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const WhisperEncoderBlock& b = w.enc[i];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    ggml_tensor* q = linear(ctx, b.q_w, h, b.q_b);
    ggml_tensor* k = heads(ctx, linear(ctx, b.k_w, h), hp.enc_n_heads);
    ggml_tensor* v = heads(ctx, linear(ctx, b.v_w, h, b.v_b), hp.enc_n_heads);
    ggml_tensor* a = attention(ctx, q, k, v, nullptr, hp.enc_n_heads, flash);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, a, b.out_b));
    x = ffn(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    g.blocks.push_back(named(x, name));
  }
  g.final = named(layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b), "enc.final");
  ggml_set_output(g.final);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.final);
  return g;
}

namespace {

// The decoder stack shared by the cached and uncached graphs: self-attention reads keys and values
// from `self_kv(l, k, v)`, cross-attention from `cross_kv(l)`.
template <class SelfKv, class CrossKv>
ggml_tensor* decoder_stack(ggml_context* ctx, ggml_cgraph* gf, const WhisperWeights& w,
                           const WhisperHParams& hp, ggml_tensor* x, ggml_tensor* self_mask,
                           ggml_tensor* cross_mask, bool flash, std::vector<ggml_tensor*>& blocks,
                           SelfKv self_kv, CrossKv cross_kv) {
  char name[64];
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec[l];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor* k = linear(ctx, b.self_k_w, h);
    ggml_tensor* v = linear(ctx, b.self_v_w, h, b.self_v_b);
    // The three projections of one input, side by side in the graph, run as one job in a step.
    for (ggml_tensor* t : {q, k, v}) ggml_build_forward_expand(gf, t);
    ggml_tensor* kh = nullptr;
    ggml_tensor* vh = nullptr;
    self_kv(static_cast<int64_t>(l), k, v, kh, vh, gf);
    ggml_tensor* a = attention(ctx, q, kh, vh, self_mask, hp.dec_n_heads, flash);
    x = ggml_add(ctx, x, linear(ctx, b.self_out_w, a, b.self_out_b));
    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    q = linear(ctx, b.cross_q_w, h, b.cross_q_b);
    ggml_tensor* ck = nullptr;
    ggml_tensor* cv = nullptr;
    cross_kv(static_cast<int64_t>(l), ck, cv);
    a = attention(ctx, q, ck, cv, cross_mask, hp.dec_n_heads, flash);
    x = ggml_add(ctx, x, linear(ctx, b.cross_out_w, a, b.cross_out_b));
    x = ffn(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    blocks.push_back(named(x, name));
  }
  return x;
}

void decoder_head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, DecoderGraph& g,
                  bool raw_only) {
  g.out_before_head = named(layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), "dec.out_before_head");
  g.logits_raw = named(linear(ctx, w.tok_embd, g.out_before_head), "dec.logits_raw");
  if (raw_only) {
    ggml_set_output(g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits_raw);
  } else {
    ggml_set_output(g.logits_raw);
    g.logits = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  }
}

}  // namespace

DecoderGraph build_decoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           int32_t seq_len, int32_t t_enc, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || seq_len <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
               static_cast<void*>(ctx), seq_len, t_enc);
    return g;
  }
  if (seq_len > hp.max_target_positions) {
    log_printf(LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
               hp.max_target_positions);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
  ggml_set_input(g.token_ids);
  g.encoder_out = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
  ggml_set_input(g.encoder_out);
  if (seq_len >= 2) {
    g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
    ggml_set_input(g.causal_mask);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  g.token_emb = named(ggml_get_rows(ctx, w.tok_embd, g.token_ids), "dec.token_emb");
  g.pos_emb = named(ggml_view_2d(ctx, w.dec_pos, D, seq_len, w.dec_pos->nb[1], 0), "dec.pos_emb");
  g.embed_sum = named(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
  ggml_tensor* mask = f16_mask(ctx, g.causal_mask);
  const int32_t H = hp.dec_n_heads;
  ggml_tensor* x = decoder_stack(
      ctx, g.graph, w, hp, g.embed_sum, mask, nullptr, flash, g.blocks,
      [&](int64_t, ggml_tensor* k, ggml_tensor* v, ggml_tensor*& kh, ggml_tensor*& vh, ggml_cgraph*) {
        kh = heads(ctx, k, H);
        vh = heads(ctx, v, H);
      },
      [&](int64_t l, ggml_tensor*& ck, ggml_tensor*& cv) {
        const WhisperDecoderBlock& b = w.dec[static_cast<size_t>(l)];
        ck = heads(ctx, linear(ctx, b.cross_k_w, g.encoder_out), H);
        cv = heads(ctx, linear(ctx, b.cross_v_w, g.encoder_out, b.cross_v_b), H);
      });
  decoder_head(ctx, w, x, g, false);
  return g;
}

CrossGraph build_cross_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          WhisperKvCache& kv, ggml_tensor* encoder_out, int32_t t_enc) {
  CrossGraph g;
  if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
    log_printf(LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  const int64_t C = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
  if (t_enc > C || kv.cross_k == nullptr) {
    log_printf(LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
    return g;
  }
  g.encoder_out = named(ggml_view_2d(ctx, encoder_out, D, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
    return CrossGraph{};
  }
  const int32_t H = hp.dec_n_heads;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec[l];
    ggml_tensor* k = heads(ctx, linear(ctx, b.cross_k_w, g.encoder_out), H);
    ggml_tensor* v = heads(ctx, linear(ctx, b.cross_v_w, g.encoder_out, b.cross_v_b), H);
    const int64_t layer = static_cast<int64_t>(l);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, cross_view(ctx, kv.cross_k, D, H, C, t_enc, layer)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, cross_view(ctx, kv.cross_v, D, H, C, t_enc, layer)));
  }
  return g;
}

DecoderGraph build_decoder_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                              WhisperKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                              int32_t pad, int flags) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, t_enc);
    return g;
  }
  const int32_t n_kv = n_past + n_tokens;
  if (n_past < 0 || n_kv > kv.n_ctx) {
    log_printf(LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return g;
  }
  if (n_kv > hp.max_target_positions) {
    log_printf(LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, hp.max_target_positions);
    return g;
  }
  int32_t h = n_kv;
  if (pad >= 2) h = std::min(std::max(pad, (n_kv + pad - 1) / pad * pad), kv.n_ctx);
  g.span = h;
  const int32_t C = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
  const int64_t D = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_set_input(g.token_ids);
  ggml_set_input(g.pos_ids);
  if (n_tokens > 1 || n_kv < h) {
    g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n_tokens), "dec.causal_mask");
    ggml_set_input(g.causal_mask);
  }
  if (t_enc < C) {
    g.cross_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, n_tokens), "dec.cross_mask");
    ggml_set_input(g.cross_mask);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  g.token_emb = named(ggml_get_rows(ctx, w.tok_embd, g.token_ids), "dec.token_emb");
  g.pos_emb = named(ggml_get_rows(ctx, w.dec_pos, g.pos_ids), "dec.pos_emb");
  g.embed_sum = named(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
  const bool flash = (flags & kDecoderFlash) != 0;
  const size_t es = ggml_element_size(kv.self_k);
  ggml_tensor* x = decoder_stack(
      ctx, g.graph, w, hp, g.embed_sum, f16_mask(ctx, g.causal_mask), f16_mask(ctx, g.cross_mask), flash,
      g.blocks,
      [&](int64_t l, ggml_tensor* k, ggml_tensor* v, ggml_tensor*& kh, ggml_tensor*& vh, ggml_cgraph* gf) {
        const size_t off = static_cast<size_t>((l * kv.n_ctx + n_past) * D) * es;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, D * n_tokens, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, D * n_tokens, off)));
        kh = cache_view(ctx, kv.self_k, D, H, h, kv.n_ctx, l);
        vh = cache_view(ctx, kv.self_v, D, H, h, kv.n_ctx, l);
      },
      [&](int64_t l, ggml_tensor*& ck, ggml_tensor*& cv) {
        ck = cross_view(ctx, kv.cross_k, D, H, C, C, l);
        cv = cross_view(ctx, kv.cross_v, D, H, C, C, l);
      });
  decoder_head(ctx, w, x, g, (flags & kDecoderRawLogitsOnly) != 0);
  if (n_past == 0) {
    for (ggml_tensor* t : {g.token_emb, g.pos_emb, g.embed_sum, g.out_before_head}) dump_keep_tensor(t);
    for (ggml_tensor* t : g.blocks) dump_keep_tensor(t);
  }
  return g;
}

int32_t step_span(int32_t n_kv, int32_t pad, int32_t n_ctx) {
  const int32_t unit = pad >= 2 ? (kStepSpanUnit + pad - 1) / pad * pad : kStepSpanUnit;
  return std::min((std::max(n_kv, 1) + unit - 1) / unit * unit, n_ctx);
}

StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           WhisperKvCache& kv, int32_t max_n_kv, int32_t t_enc, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0 || kv.self_k == nullptr) {
    log_printf(LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
    return g;
  }
  if (max_n_kv > kv.n_ctx || max_n_kv > hp.max_target_positions) {
    log_printf(LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  const int32_t C = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
  const int64_t D = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  g.token_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  for (ggml_tensor* t : {g.token_id, g.pos_id, g.kv_idx, g.mask}) ggml_set_input(t);
  if (t_enc < C) {
    g.cross_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, 1), "step.cross_mask");
    ggml_set_input(g.cross_mask);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, w.tok_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos, g.pos_id));
  const size_t es = ggml_element_size(kv.self_k);
  std::vector<ggml_tensor*> blocks;
  x = decoder_stack(
      ctx, g.graph, w, hp, x, g.mask, f16_mask(ctx, g.cross_mask), flash, blocks,
      [&](int64_t l, ggml_tensor* k, ggml_tensor* v, ggml_tensor*& kh, ggml_tensor*& vh, ggml_cgraph* gf) {
        // The row to write is an input, so no view offset changes from step to step.
        const size_t layer = static_cast<size_t>(l * kv.n_ctx * D) * es;
        ggml_tensor* kl = ggml_view_2d(ctx, kv.self_k, D, kv.n_ctx, D * es, layer);
        ggml_tensor* vl = ggml_view_2d(ctx, kv.self_v, D, kv.n_ctx, D * es, layer);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, ggml_reshape_2d(ctx, k, D, 1), g.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, ggml_reshape_2d(ctx, v, D, 1), g.kv_idx));
        kh = cache_view(ctx, kv.self_k, D, H, max_n_kv, kv.n_ctx, l);
        vh = cache_view(ctx, kv.self_v, D, H, max_n_kv, kv.n_ctx, l);
      },
      [&](int64_t l, ggml_tensor*& ck, ggml_tensor*& cv) {
        ck = cross_view(ctx, kv.cross_k, D, H, C, C, l);
        cv = cross_view(ctx, kv.cross_v, D, H, C, C, l);
      });
  ggml_tensor* out = layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b);
  g.logits_raw = named(linear(ctx, w.tok_embd, out), "step.logits_raw");
  ggml_set_output(g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits_raw);
  return g;
}

void step_graph_free(WhisperStepGraph& sg) {
  safe_sched_free(sg.sched);
  if (sg.ctx != nullptr) ggml_free(sg.ctx);
  sg = WhisperStepGraph{};
}

int ensure_sched(WhisperSession& s, const WhisperModel& m) {
  return family::open_scheduler(s.sched, m.backend.backends, s.n_threads,
                                "whisper run: ggml_backend_sched_new failed")
             ? TRANSCRIBE_OK
             : TRANSCRIBE_ERR_BACKEND;
}

int encode(WhisperSession& s, const WhisperModel& m, const float* mel, int32_t n_mels, int32_t n_frames,
           bool dump, int32_t& out_t_enc) {
  const int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s, 8u << 20)) {
    log_printf(LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (n_mels != m.hparams.num_mel_bins) {
    log_printf(LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, m.hparams.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  EncoderGraph g = build_encoder(s.compute_ctx, m.weights, m.hparams, n_frames, s.flash_attn_encoder);
  if (g.graph == nullptr || g.mel_in == nullptr || g.final == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int32_t E = static_cast<int32_t>(g.final->ne[0]), T = static_cast<int32_t>(g.final->ne[1]);
  if (s.enc_out.tensor == nullptr || s.enc_out.d_model != E || s.enc_out.t_enc != T) {
    if (!enc_out_init(s.enc_out, m.backend.primary, E, T)) {
      log_printf(LOG_ERROR, "whisper run: enc_out_init failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.final, s.enc_out.tensor));
  if (dump && dump_enabled()) {
    ggml_build_forward_expand(g.graph, g.conv1);  // not on the encoder's own path
    // Keep the stages alive past their last use so they can be read after the compute.
    for (ggml_tensor* t : {g.mel_in, g.conv1, g.conv2, g.pos, g.embed, g.final}) dump_keep_tensor(t);
    for (ggml_tensor* t : g.blocks) dump_keep_tensor(t);
  }
  const int64_t t1 = ggml_time_us();
  int rc = ensure_sched(s, m);
  if (rc != TRANSCRIBE_OK) return rc;
  if (!family::alloc_graph(s.sched, g.graph, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.mel_in, mel, 0, sizeof(float) * static_cast<size_t>(n_mels) * n_frames);
  const int64_t t2 = ggml_time_us();
  if (family::compute_graph(s.sched, g.graph, [&](int status) {
        log_printf(LOG_ERROR, "whisper run: encoder graph compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_BACKEND;
  const int64_t t3 = ggml_time_us();
  s.perf.enc_build.add(t1 - t0);
  s.perf.enc_alloc.add(t2 - t1);
  s.perf.enc_compute.add(t3 - t2);
  if (dump && dump_enabled()) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed, "encoder.embed");
    char a[64], b[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
      std::snprintf(a, sizeof a, "enc.block.%zu.out", i);
      std::snprintf(b, sizeof b, "encoder.block%zu.out", i);
      dump_tensor(a, g.blocks[i], b);
    }
    dump_tensor("enc.final", g.final, "encoder.final");
  }
  s.last_t_enc = T;
  out_t_enc = T;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
