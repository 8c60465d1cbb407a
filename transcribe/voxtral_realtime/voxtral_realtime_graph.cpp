// The graphs of the realtime Voxtral family: the causal stem, sliding-window encoder and projector
// over a whole clip or a batch of clips; the stem and encoder over one stream chunk, with the
// convolution state carried in two small caches and past keys and values in a ring cache; and the
// decoder over a prompt, one token, several proposed tokens, or several sequences. The decoder
// layers are the shared causal blocks with the delay scale in place of their feed-forward norms;
// the head is the token embedding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

using blocks::input;
using blocks::keep;
using blocks::linear;
using blocks::named;
using blocks::detail::all;

namespace {

ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* c, ggml_tensor* b) {
  // c [T, E, B]: the bias runs along the channel axis.
  c = ggml_add(ctx, c, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
  return ggml_gelu_erf(ctx, c);
}

// One encoder layer's attention input projections, rotated: [h, n, t, B] each.
struct Qkv {
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};

Qkv project(ggml_context* ctx, const EncoderLayer& l, const Hparams& hp, ggml_tensor* a, ggml_tensor* pos) {
  const int64_t h = hp.enc_head_dim, n = hp.enc_n_heads, t = a->ne[1], B = a->ne[2];
  const auto heads = [&](ggml_tensor* w, ggml_tensor* b) -> ggml_tensor* {
    ggml_tensor* x = linear(ctx, w, a, b);
    return ggml_reshape_4d(ctx, x, h, n, t, B);
  };
  const auto rope = [&](ggml_tensor* x) -> ggml_tensor* {
    return x ? ggml_rope_ext(ctx, x, pos, nullptr, static_cast<int>(h), GGML_ROPE_TYPE_NEOX,
                             hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f)
             : nullptr;
  };
  Qkv r;
  r.q = rope(heads(l.q_w, l.q_b));
  r.k = rope(heads(l.k_w, nullptr));
  r.v = heads(l.v_w, l.v_b);
  return r;
}

// Queries the engine attends a few at a time, reading the keys and values in place; and the most
// queries of one node that are split into such groups.
constexpr int64_t kFewQueries = 4;
constexpr int64_t kSplitQueries = 16;

// Attention of q [h, n, t_q, B] over k, v given as [h, t_k, n, B] (views allowed); [n * h, t_q, B].
ggml_tensor* attend(ggml_context* ctx, const Hparams& hp, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                    ggml_tensor* mask, bool flash) {
  const int64_t h = hp.enc_head_dim, n = hp.enc_n_heads, t_q = q->ne[2], B = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(h));
  ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [h, t_q, n, B]
  ggml_tensor* a = nullptr;
  if (flash && t_q > kFewQueries && t_q <= kSplitQueries && B == 1) {
    // A stream step's few queries in groups the engine attends with the keys and values read in
    // place; as one node of more queries it would pack every key of the window for a few rows.
    for (int64_t i0 = 0; i0 < t_q && qp != nullptr; i0 += kFewQueries) {
      const int64_t nq = std::min<int64_t>(kFewQueries, t_q - i0);
      ggml_tensor* qi = ggml_view_4d(ctx, qp, h, nq, n, B, qp->nb[1], qp->nb[2], qp->nb[3],
                                     static_cast<size_t>(i0) * qp->nb[1]);
      ggml_tensor* mi =
          ggml_view_2d(ctx, mask, mask->ne[0], nq, mask->nb[1], static_cast<size_t>(i0) * mask->nb[1]);
      ggml_tensor* ai = ggml_flash_attn_ext(ctx, qi, k, v, mi, scale, 0.0f, 0.0f);  // [h, n, nq, B]
      a = a == nullptr ? ai : ggml_concat(ctx, a, ai, 2);
    }
  } else if (flash) {
    a = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);  // [h, n, t_q, B]
  } else {
    ggml_tensor* kc = ggml_cont(ctx, k);
    ggml_tensor* s =
        ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kc, qp), mask, scale, 0.0f);  // [t_k, t_q, n, B]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));        // [t_k, h, n, B]
    a = ggml_mul_mat(ctx, vt, s);                                              // [h, t_q, n, B]
    a = ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3));                      // [h, n, t_q, B]
  }
  return ggml_reshape_3d(ctx, a, h * n, t_q, B);
}

// Queries a block of the whole-clip attention: twice the tile kernels' 48.
constexpr int64_t kQueryBlock = 96;

// Attention of q [h, n, t, B] over k, v [h, t, n, B] (contiguous) under the causal window of W frames,
// in blocks of queries, each over the keys from the first its first query sees to its last query:
// one node over the whole square would score every key for every query, most of them masked. The
// blocks' results are joined pairwise. [n * h, t, B].
ggml_tensor* attend_window(ggml_context* ctx, const Hparams& hp, ggml_tensor* q, ggml_tensor* k,
                           ggml_tensor* v, ggml_tensor* mask, int64_t W) {
  const int64_t h = hp.enc_head_dim, n = hp.enc_n_heads, t = q->ne[2], B = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(h));
  ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [h, t, n, B]
  std::vector<ggml_tensor*> parts;
  for (int64_t q0 = 0; q0 < t && qp != nullptr; q0 += kQueryBlock) {
    // The first key on a multiple of 64: the keys left out are masked ones, and those kept sit where
    // they sat in the whole row, so the kernels sum the same terms in the same lanes and order.
    const int64_t q1 = std::min(t, q0 + kQueryBlock), k0 = std::max<int64_t>(0, q0 - W + 1) / 64 * 64;
    ggml_tensor* qi = ggml_view_4d(ctx, qp, h, q1 - q0, n, B, qp->nb[1], qp->nb[2], qp->nb[3],
                                   static_cast<size_t>(q0) * qp->nb[1]);
    ggml_tensor* ki = ggml_view_4d(ctx, k, h, q1 - k0, n, B, k->nb[1], k->nb[2], k->nb[3],
                                   static_cast<size_t>(k0) * k->nb[1]);
    ggml_tensor* vi = ggml_view_4d(ctx, v, h, q1 - k0, n, B, v->nb[1], v->nb[2], v->nb[3],
                                   static_cast<size_t>(k0) * v->nb[1]);
    ggml_tensor* mi =
        ggml_view_2d(ctx, mask, q1 - k0, q1 - q0, mask->nb[1],
                     static_cast<size_t>(q0) * mask->nb[1] + static_cast<size_t>(k0) * mask->nb[0]);
    parts.push_back(ggml_flash_attn_ext(ctx, qi, ki, vi, mi, scale, 0.0f, 0.0f));  // [h, n, q1 - q0, B]
  }
  while (parts.size() > 1) {
    std::vector<ggml_tensor*> joined;
    for (size_t i = 0; i + 1 < parts.size(); i += 2)
      joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
    if (parts.size() % 2 != 0) joined.push_back(parts.back());
    parts.swap(joined);
  }
  return parts.empty() || parts[0] == nullptr ? nullptr : ggml_reshape_3d(ctx, parts[0], h * n, t, B);
}

// The rest of a layer after attention: out projection and residual, then the gated feed-forward.
ggml_tensor* finish(ggml_context* ctx, const EncoderLayer& l, const Hparams& hp, ggml_tensor* x,
                    ggml_tensor* att) {
  ggml_tensor* o = linear(ctx, l.out_w, att, l.out_b);
  x = ggml_add(ctx, x, o);
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_ffn);
  ggml_tensor* g = linear(ctx, l.gate, f);
  ggml_tensor* u = linear(ctx, l.up, f);
  ggml_tensor* y = ggml_mul(ctx, ggml_silu(ctx, g), u);
  y = linear(ctx, l.down, y, l.down_b);
  return ggml_add(ctx, x, y);
}

// Encoder layers over x [E, t, B] with attention over all t frames under the mask.
ggml_tensor* encoder_layers(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x,
                            ggml_tensor* pos, ggml_tensor* mask, bool flash,
                            std::vector<ggml_tensor*>* outs) {
  for (size_t i = 0; i < w.enc_layers.size() && x != nullptr; ++i) {
    const EncoderLayer& l = w.enc_layers[i];
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_attn);
    Qkv p = a ? project(ctx, l, hp, a, pos) : Qkv{};
    if (!all({p.q, p.k, p.v})) return nullptr;
    ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, p.k, 0, 2, 1, 3));  // [h, t, n, B]
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, p.v, 0, 2, 1, 3));
    const int64_t t = x->ne[1];
    ggml_tensor* att = flash && t > kQueryBlock
                           ? attend_window(ctx, hp, p.q, k, v, mask, std::max(1, hp.enc_sliding_window))
                           : attend(ctx, hp, p.q, k, v, mask, flash);
    x = finish(ctx, l, hp, x, att);
    if (outs != nullptr && x != nullptr) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      named(x, name);
      dump_keep_tensor(x);
      outs->push_back(x);
    }
  }
  return x;
}

// Final norm, then groups of k frames laid end to end and the projector: [D, m, B].
ggml_tensor* project_audio(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* enc, int m) {
  const int64_t E = hp.enc_d_model, k = hp.proj_downsample_factor, B = enc->ne[2];
  ggml_tensor* x = enc;
  if (static_cast<int64_t>(m) * k < x->ne[1]) x = ggml_view_3d(ctx, x, E, m * k, B, x->nb[1], x->nb[2], 0);
  x = ggml_cont(ctx, x);
  x = ggml_reshape_3d(ctx, x, E * k, m, B);
  x = ggml_gelu_erf(ctx, linear(ctx, w.proj1, x));
  return linear(ctx, w.proj2, x);
}

// The causal stem over mel [M, N, B]: [E, t, B].
ggml_tensor* stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [N, M, B]
  x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
  x = x ? bias_gelu(ctx, blocks::conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b)
        : nullptr;  // [N, E, B]
  x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
  x = x ? bias_gelu(ctx, blocks::conv1d_im2col(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b)
        : nullptr;  // [t, E, B]
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

bool kv_ready(const blocks::KvCache& kv, int rows) {
  return kv.k != nullptr && kv.v != nullptr && kv.capacity >= rows;
}

// The decoder as the shared builder takes it: each layer's feed-forward scaled by the time
// conditioning `ada`, an audio row added to every token, the head tied to the token embedding.
family::Decoder decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                        ggml_tensor* ada, bool flash) {
  family::Decoder d = family::describe_decoder(
      std::vector<blocks::DecoderLayerWeights>{}, lm_hparams(hp), kv,
      {w.token_embd, w.output_norm, w.token_embd, hp.dec_hidden_size, hp.vocab_size, hp.dec_rms_norm_eps},
      flash);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    d.layers.push_back(layer_weights(ctx, w.dec_layers[l], ada, static_cast<int>(l)));
  d.audio_per_token = true;
  return d;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 bool flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_mel_frames <= 4) {
    log_printf(LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return r;
  }
  const int t = encoder_frames(n_mel_frames);
  const int m = hp.proj_downsample_factor > 0 ? t / hp.proj_downsample_factor : 0;
  if (m < 1) {
    log_printf(LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", t);
    return r;
  }
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "enc.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t, t), "enc.attn_mask");
  if (!all({r.mel_in, r.positions, r.attn_mask})) return EncoderGraph{};
  ggml_tensor* x = stem(ctx, w, ggml_reshape_3d(ctx, r.mel_in, hp.enc_num_mel_bins, n_mel_frames, 1));
  r.embedder_out = named(x, "enc.embedder.out");
  dump_keep_tensor(x);
  x = x ? encoder_layers(ctx, w, hp, x, r.positions, r.attn_mask, flash, &r.block_outs) : nullptr;
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_final_norm);
  r.enc_out = named(x, "enc.out");
  dump_keep_tensor(x);
  ggml_tensor* out = x ? project_audio(ctx, w, hp, x, m) : nullptr;
  out = ggml_reshape_2d(ctx, out, hp.dec_hidden_size, m);
  if (out == nullptr) return EncoderGraph{};
  r.output = r.proj_out = named(out, "proj.out");
  ggml_set_output(out);
  dump_keep_tensor(out);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, out);
  ggml_build_forward_expand(r.graph, r.embedder_out);
  ggml_build_forward_expand(r.graph, r.enc_out);
  for (ggml_tensor* b : r.block_outs) ggml_build_forward_expand(r.graph, b);
  r.t_enc = t;
  r.n_audio = m;
  return r;
}

BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int n_mel_frames, int n_batch, bool flash) {
  BatchedEncoderGraph r;
  if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
    log_printf(LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
               n_mel_frames, n_batch);
    return r;
  }
  const int t = encoder_frames(n_mel_frames);
  const int m = hp.proj_downsample_factor > 0 ? t / hp.proj_downsample_factor : 0;
  if (m < 1) {
    log_printf(LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", t);
    return r;
  }
  r.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames, n_batch),
                   "enc.mel.in.batched");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "enc.positions.batched");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t, t), "enc.attn_mask.batched");
  if (!all({r.mel_in, r.positions, r.attn_mask})) return BatchedEncoderGraph{};
  ggml_tensor* x = stem(ctx, w, r.mel_in);
  x = x ? encoder_layers(ctx, w, hp, x, r.positions, r.attn_mask, flash, nullptr) : nullptr;
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_final_norm);
  ggml_tensor* out = x ? project_audio(ctx, w, hp, x, m) : nullptr;
  if (out == nullptr) return BatchedEncoderGraph{};
  r.proj_out = named(out, "proj.out.batched");
  ggml_set_output(out);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return BatchedEncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, out);
  r.t_enc = t;
  r.n_audio = m;
  r.n_batch = n_batch;
  return r;
}

EmbedderChunkGraph build_embedder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, int c) {
  EmbedderChunkGraph r;
  if (ctx == nullptr || c < 2 || c % 2 != 0) {
    log_printf(LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", c);
    return r;
  }
  const int64_t M = hp.enc_num_mel_bins, E = hp.enc_d_model;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, c), "enc.mel.chunk.in");
  r.conv0_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 2), "enc.conv0.cache");
  r.conv1_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, 1), "enc.conv1.cache");
  if (!all({r.mel_in, r.conv0_cache, r.conv1_cache})) return EmbedderChunkGraph{};
  ggml_tensor* x = ggml_concat(ctx, r.conv0_cache, r.mel_in, 1);                     // [M, c + 2]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                        // [c + 2, M]
  x = bias_gelu(ctx, blocks::conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b);  // [c, E]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                        // [E, c]
  ggml_tensor* next =
      x ? ggml_cont(ctx, ggml_view_2d(ctx, x, E, 1, x->nb[1], static_cast<size_t>(c - 1) * x->nb[1]))
        : nullptr;
  x = ggml_concat(ctx, r.conv1_cache, x, 1);                                         // [E, c + 1]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                        // [c + 1, E]
  x = bias_gelu(ctx, blocks::conv1d_im2col(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b);  // [c/2, E]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                        // [E, c/2]
  if (!all({x, next})) return EmbedderChunkGraph{};
  r.conv1_next = named(next, "enc.conv1.cache.next");
  r.output = named(x, "enc.embedder.chunk.out");
  ggml_set_output(next);
  ggml_set_output(x);
  r.graph = ggml_new_graph_custom(ctx, 2048, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
    return EmbedderChunkGraph{};
  }
  ggml_build_forward_expand(r.graph, x);
  ggml_build_forward_expand(r.graph, next);
  r.n_out = c / 2;
  return r;
}

EncoderChunkGraph build_encoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                      const blocks::KvCache& ring, int c, int ws, int rs, int rl,
                                      bool flash) {
  EncoderChunkGraph r;
  const int k = hp.proj_downsample_factor;
  const int64_t C = ring.capacity;
  const int64_t L = static_cast<int64_t>(w.enc_layers.size());
  const int64_t row = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const bool fits = ring.k != nullptr && ring.v != nullptr && ggml_nelements(ring.k) >= L * C * row;
  if (ctx == nullptr || c <= 0 || rl <= 0 || ws < 0 || rs < 0 || k <= 0 || c % k != 0 ||
      C < static_cast<int64_t>(rs) + rl || C < static_cast<int64_t>(c) + ws || !fits) {
    log_printf(
        LOG_ERROR,
        "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
        c, ws, rs, rl, ring.capacity);
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
    return r;
  }
  const int64_t E = hp.enc_d_model, h = hp.enc_head_dim, n = hp.enc_n_heads;
  r.embed_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, c), "enc.chunk.embed_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c), "enc.chunk.positions");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, rl, c), "enc.chunk.mask");
  if (!all({r.embed_in, r.positions, r.mask})) return EncoderChunkGraph{};
  const size_t es = ggml_element_size(ring.k);
  ggml_tensor* x = ggml_reshape_3d(ctx, r.embed_in, E, c, 1);
  for (int64_t i = 0; i < L && x != nullptr; ++i) {
    const EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_attn);
    Qkv p = a ? project(ctx, l, hp, a, r.positions) : Qkv{};
    if (!all({p.q, p.k, p.v})) return EncoderChunkGraph{};
    // A layer's ring holds each head's slots together, [n][C][h]: the attention over the window
    // then reads a head's keys and values as one run; with a slot's heads side by side, each head's
    // row of a slot sat on a page of its own, and the attention ran at half the speed.
    const size_t layer0 = static_cast<size_t>(i * C) * static_cast<size_t>(row) * es;
    const size_t hs = static_cast<size_t>(h) * es, head = static_cast<size_t>(C) * hs;
    ggml_tensor* kd = ggml_view_3d(ctx, ring.k, h, c, n, hs, head, layer0 + static_cast<size_t>(ws) * hs);
    ggml_tensor* vd = ggml_view_3d(ctx, ring.v, h, c, n, hs, head, layer0 + static_cast<size_t>(ws) * hs);
    ggml_tensor* ck = ggml_cpy(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p.k, h, n, c), 0, 2, 1, 3), kd);
    ggml_tensor* cv = ggml_cpy(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p.v, h, n, c), 0, 2, 1, 3), vd);
    if (!all({ck, cv})) return EncoderChunkGraph{};
    ggml_build_forward_expand(graph, ck);
    ggml_build_forward_expand(graph, cv);
    const size_t rd = layer0 + static_cast<size_t>(rs) * hs;
    // Keys and values of slots [rs, rs + rl) as [h, rl, n]; the views read after the copies above.
    ggml_tensor* kv = ggml_view_4d(ctx, ring.k, h, rl, n, 1, hs, head, head * static_cast<size_t>(n), rd);
    ggml_tensor* vv = ggml_view_4d(ctx, ring.v, h, rl, n, 1, hs, head, head * static_cast<size_t>(n), rd);
    x = finish(ctx, l, hp, x, attend(ctx, hp, p.q, kv, vv, r.mask, flash));
  }
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_final_norm);
  r.enc_out = named(x, "enc.chunk.enc_out");
  ggml_tensor* out = x ? project_audio(ctx, w, hp, x, c / k) : nullptr;
  out = ggml_reshape_2d(ctx, out, hp.dec_hidden_size, c / k);
  if (out == nullptr) return EncoderChunkGraph{};
  r.proj_out = named(out, "enc.chunk.proj_out");
  ggml_set_output(out);
  ggml_build_forward_expand(graph, r.enc_out);
  ggml_build_forward_expand(graph, out);
  r.graph = graph;
  r.n_new = c;
  r.read_len = rl;
  r.n_audio = c / k;
  return r;
}

PrefillGraph build_decoder_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const blocks::KvCache& kv, ggml_tensor* ada, int t, bool flash,
                                   bool all_logits) {
  PrefillGraph r;
  if (ctx == nullptr || t <= 0 || !kv_ready(kv, t)) {
    log_printf(LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", t);
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
    return r;
  }
  const int64_t D = hp.dec_hidden_size;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "dec.input_ids");
  r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t), "dec.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t, t), "dec.attn_mask");
  if (!all({r.input_ids, r.audio_in, r.positions, r.attn_mask})) return PrefillGraph{};
  r.token_emb = named(family::embed_tokens(ctx, w.token_embd, r.input_ids), "dec.token_emb");
  ggml_tensor* x =
      r.token_emb ? named(ggml_add(ctx, r.token_emb, r.audio_in), "dec.audio_injected") : nullptr;
  r.audio_injected = x;
  if (x == nullptr) return PrefillGraph{};
  const family::PromptPass p = family::build_prompt_pass(ctx, graph, decoder(ctx, w, hp, kv, ada, flash), x,
                                                         t, r.attn_mask, r.positions, false, all_logits);
  r.block0 = p.blocks.block0;
  r.block_mid = p.blocks.block_mid;
  // With two blocks the middle one is the last: it is dumped once, as the middle.
  r.block_last = p.blocks.block_last != p.blocks.block_mid ? p.blocks.block_last : nullptr;
  r.out_before_head = p.before_head;
  if (p.logits == nullptr) return PrefillGraph{};
  r.logits = named(p.logits, all_logits ? "dec.logits_all" : "dec.logits_raw");
  if (all_logits) r.logits_all = r.logits;
  for (ggml_tensor* k :
       {r.token_emb, r.audio_injected, r.block0, r.block_mid, r.block_last, r.out_before_head})
    keep(graph, k, dump_keep_tensor);
  dump_keep_tensor(r.logits);
  r.graph = graph;
  r.t = t;
  return r;
}

StepGraph build_decoder_step(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const blocks::KvCache& kv, ggml_tensor* ada, int n_kv, bool flash) {
  if (ctx == nullptr || n_kv <= 0 || !kv_ready(kv, n_kv)) {
    log_printf(LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
    return StepGraph{};
  }
  return family::build_decoder_step(ctx, decoder(ctx, w, hp, kv, ada, flash), n_kv,
                                    {"voxtral_realtime step", false, "graph alloc failed"}, ggml_set_output);
}

VerifyGraph build_decoder_verify(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, ggml_tensor* ada, int tv, int n_kv, bool flash) {
  if (ctx == nullptr || tv <= 0 || n_kv <= 0 || !kv_ready(kv, n_kv)) {
    log_printf(LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", tv, n_kv);
    return VerifyGraph{};
  }
  return family::build_decoder_verify(ctx, decoder(ctx, w, hp, kv, ada, flash), tv, n_kv,
                                      {"voxtral_realtime verify", false, "graph alloc failed"},
                                      ggml_set_output);
}

BatchedPrefillGraph build_decoder_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                  const blocks::KvCache& kv, ggml_tensor* ada, int t, int b,
                                                  bool flash) {
  if (ctx == nullptr || t <= 0 || b <= 0 || !flash || !kv_ready(kv, t) || kv.n_seq != b) {
    log_printf(LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", t, b);
    return BatchedPrefillGraph{};
  }
  return family::build_decoder_batched_prefill(
      ctx, decoder(ctx, w, hp, kv, ada, true), t, b,
      {"voxtral_realtime prefill(batched)", false, "graph alloc failed"});
}

BatchedStepGraph build_decoder_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            const blocks::KvCache& kv, ggml_tensor* ada, int n_kv, int b,
                                            bool flash) {
  if (ctx == nullptr || n_kv <= 0 || b <= 0 || !flash || !kv_ready(kv, n_kv) || kv.n_seq != b) {
    log_printf(LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, b);
    return BatchedStepGraph{};
  }
  return family::build_decoder_batched_step(ctx, decoder(ctx, w, hp, kv, ada, true), n_kv, b,
                                            {"voxtral_realtime step(batched)", false, "graph alloc failed"});
}

}  // namespace transcribe::voxtral_realtime
