// Graphs and host steps of the one-pass Granite family: stacked mel frames, the encoder's block
// tables, the conformer encoder with its character CTC feedback and byte-pair CTC head, the greedy
// byte-pair hypothesis over importance-weighted windows, the windowed Q-Former projector, the slot
// sequence, the single bidirectional decoder pass and the collapse of its slot predictions.
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/graph_util.h"
#include "core/log.h"
#include "family/run.h"
#include "granite_nar.h"

namespace transcribe::granite_nar {

using blocks::input;
using blocks::named;

namespace {

using blocks::detail::all;

ggml_tensor* lin(ggml_context* ctx, const Linear& l, ggml_tensor* x) {
  return x != nullptr && l.w != nullptr ? blocks::linear(ctx, l.w, x, l.b) : nullptr;
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t == nullptr || t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

int stack_mel_frames(const blocks::MelFrontend& fe, const float* samples, int n_samples, int threads,
                     std::vector<float>& out, int& n_frames) {
  if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  const int rc = family::mel_features(fe, samples, n_samples, mel, n_mels, frames, {.n_threads = threads});
  if (rc != 0) return rc;
  // compute() lays the bands out one after another, each `frames` long.
  const int stride = frames;
  const int used = frames - (frames % 2);
  if (used <= 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (stride < used) {
    log_printf(LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)", stride, used);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int T = used / 2;
  const size_t M = static_cast<size_t>(n_mels);
  out.assign(static_cast<size_t>(T) * 2 * M, 0.0f);
  for (int i = 0; i < T; ++i)
    for (size_t b = 0; b < M; ++b) {
      const size_t row = b * static_cast<size_t>(stride);
      out[static_cast<size_t>(i) * 2 * M + b] = mel[row + static_cast<size_t>(2 * i)];
      out[static_cast<size_t>(i) * 2 * M + M + b] = mel[row + static_cast<size_t>(2 * i + 1)];
    }
  n_frames = T;
  return TRANSCRIBE_OK;
}

std::vector<int32_t> block_distance_table(int ctx, int max_pos_emb) {
  const size_t c = static_cast<size_t>(std::max(ctx, 0));
  std::vector<int32_t> t(c * c);
  for (int i = 0; i < ctx; ++i)
    for (int j = 0; j < ctx; ++j)
      t[static_cast<size_t>(i) * c + static_cast<size_t>(j)] = max_pos_emb + std::clamp(i - j, -ctx, ctx);
  return t;
}

std::vector<float> last_block_mask(int ctx, int r) {
  const size_t c = static_cast<size_t>(std::max(ctx, 0));
  std::vector<float> m(c * c, 0.0f);
  if (r > 0 && r < ctx)
    for (size_t i = 0; i < c; ++i)
      for (size_t j = static_cast<size_t>(r); j < c; ++j)
        m[i * c + j] = -std::numeric_limits<float>::infinity();
  return m;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t) {
  EncoderGraph r;
  const int n_layers = static_cast<int>(w.enc.size());
  if (ctx == nullptr || t < 1 || hp.context_size < 1 || n_layers < 2) return r;
  const int C = hp.context_size;
  const int nb = (t + C - 1) / C;
  r.n_blocks = nb;
  r.last_len = t - C * (nb - 1);
  const int64_t E = hp.enc_hidden;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, t), "enc.mel_in");
  r.dists = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C), "enc.attention_dists");
  r.block_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, nb), "enc.last_block_mask");
  const int64_t pad = static_cast<int64_t>(nb) * C - t;
  if (pad > 0) r.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, pad), "enc.zero_pad");
  if (!all({r.mel_in, r.dists, r.block_mask}) || (pad > 0 && r.zero_pad == nullptr)) return EncoderGraph{};

  ggml_tensor* x = named(lin(ctx, w.enc_input, r.mel_in), "enc.input_linear.out");
  r.dumps.push_back(x);
  const size_t n_captures = hp.layer_indices.size();
  std::vector<ggml_tensor*> captured(n_captures, nullptr);
  blocks::GraniteConformerDims dims;
  dims.hidden = hp.enc_hidden;
  dims.n_heads = hp.enc_heads;
  dims.head_dim = hp.enc_head_dim;
  dims.conv_expansion = hp.conv_expansion;
  dims.conv_kernel = hp.conv_kernel;
  dims.block_len = C;
  const int mid = n_layers / 2 - 1;  // the self-conditioning layer, whatever the file's key says
  for (int l = 0; l < n_layers && x != nullptr; ++l) {
    blocks::GraniteConformerStages st;
    x = blocks::granite_conformer_layer(ctx, x, w.enc[static_cast<size_t>(l)], dims, r.zero_pad, r.dists,
                                        r.block_mask, nb, t, l == 0 ? &st : nullptr);
    if (x == nullptr) return EncoderGraph{};
    if (l == 0) {
      r.dumps.push_back(named(st.post_ff1, "enc.block.0.post_ff1"));
      r.dumps.push_back(named(st.post_attn, "enc.block.0.post_attn"));
      r.dumps.push_back(named(st.post_conv, "enc.block.0.post_conv"));
      r.dumps.push_back(named(st.post_ff2, "enc.block.0.post_ff2"));
      r.dumps.push_back(named(x, "enc.block.0.out"));
    }
    if (l == mid) {
      r.ctc_logits = named(lin(ctx, w.ctc_proj, x), "enc.ctc_logits");
      ggml_tensor* p = r.ctc_logits ? ggml_soft_max(ctx, r.ctc_logits) : nullptr;
      ggml_tensor* blank = p ? ggml_view_2d(ctx, p, 1, t, p->nb[1], 0) : nullptr;
      r.mid_blank_probs = named(blank ? ggml_cont(ctx, blank) : nullptr, "enc.mid_blank_probs");
      ggml_tensor* back = p ? lin(ctx, w.ctc_bypass, p) : nullptr;
      x = all({back, r.mid_blank_probs}) ? ggml_add(ctx, x, back) : nullptr;
      if (x == nullptr) return EncoderGraph{};
      ggml_set_output(r.ctc_logits);
      ggml_set_output(r.mid_blank_probs);
    }
    if (l == mid || l == mid + 1 || l == n_layers - 1) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", l);
      // The dump names the layer's own output; a view keeps layer 0's name when it is also listed.
      ggml_tensor* d = l == 0 ? ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0) : x;
      r.dumps.push_back(named(d, name));
    }
    for (size_t i = 0; i < n_captures; ++i)
      if (capture_layer(hp.layer_indices[i], n_layers) == l) captured[i] = x;
  }
  if (x == nullptr) return EncoderGraph{};
  if (w.ctc_bpe.w != nullptr && hp.bpe_output_dim > 0) {
    r.ctc_bpe_logits = named(lin(ctx, w.ctc_bpe, x), "enc.ctc_bpe_logits");
    if (r.ctc_bpe_logits == nullptr) return EncoderGraph{};
    ggml_set_output(r.ctc_bpe_logits);
  }
  ggml_tensor* cat = nullptr;
  for (size_t i = 0; i < n_captures; ++i) {
    if (captured[i] == nullptr) {
      log_printf(LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[i]);
      return EncoderGraph{};
    }
    cat = cat == nullptr ? captured[i] : ggml_concat(ctx, cat, captured[i], 0);
  }
  // A lone capture is a view, so "enc.cat_out" does not rename the layer's own tensor.
  if (cat != nullptr && n_captures == 1) cat = ggml_view_2d(ctx, cat, cat->ne[0], cat->ne[1], cat->nb[1], 0);
  r.cat_out = named(cat, "enc.cat_out");
  if (r.cat_out == nullptr || r.ctc_logits == nullptr) return EncoderGraph{};
  ggml_set_output(r.cat_out);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, r.cat_out);
  ggml_build_forward_expand(r.graph, r.ctc_logits);
  if (r.ctc_bpe_logits != nullptr) ggml_build_forward_expand(r.graph, r.ctc_bpe_logits);
  ggml_build_forward_expand(r.graph, r.mid_blank_probs);
  for (ggml_tensor* d : r.dumps)
    if (d != nullptr) ggml_build_forward_expand(r.graph, d);
  return r;
}

void bpe_ctc_decode(const std::vector<float>& importance, const float* logits, int vocab, int t, int window,
                    int blank, std::vector<int32_t>& out) {
  out.clear();
  if (vocab <= 0 || t <= 0 || window <= 0 || logits == nullptr) return;
  if (importance.size() < static_cast<size_t>(t)) {
    log_printf(LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(),
               t);
    return;
  }
  const size_t V = static_cast<size_t>(vocab);
  std::vector<double> pooled(V);
  int prev = -1;
  for (int start = 0; start < t; start += window) {
    const int end = std::min(t, start + window);
    double sum = 0.0;
    for (int k = start; k < end; ++k) sum += importance[static_cast<size_t>(k)];
    int e = blank;
    if (sum > 1e-9) {
      std::fill(pooled.begin(), pooled.end(), 0.0);
      for (int k = start; k < end; ++k) {
        const double wk = importance[static_cast<size_t>(k)] / sum;
        const float* row = logits + static_cast<size_t>(k) * V;
        for (size_t c = 0; c < V; ++c) pooled[c] += wk * row[c];
      }
      e = 0;
      for (size_t c = 1; c < V; ++c)
        if (pooled[c] > pooled[static_cast<size_t>(e)]) e = static_cast<int>(c);
    }
    if (vocab >= 2 && e != blank && e != prev) out.push_back(blank == 0 ? e - 1 : e);
    prev = e;
  }
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t) {
  ProjectorGraph r;
  if (ctx == nullptr || t < 1 || hp.prj_block_size < 1 || hp.prj_downsample_rate < 1) return r;
  if (hp.prj_heads < 1 || hp.prj_hidden % hp.prj_heads != 0) {
    log_printf(LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
               hp.prj_heads);
    return r;
  }
  const int64_t P = hp.prj_hidden, Cd = hp.prj_encoder_dim, B = hp.prj_block_size, S = hp.prj_downsample_rate,
                Q = B / S, nc = hp.prj_num_encoder_layers;
  const int n_blk = static_cast<int>((t + B - 1) / B);
  r.n_blocks = n_blk;
  r.n_queries = static_cast<int32_t>(n_blk * Q);
  r.n_pad = static_cast<int32_t>(n_blk * B - t);
  r.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Cd * nc, t), "proj.enc_in");
  if (r.n_pad > 0)
    r.t_pad_zero = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, r.n_pad), "proj.t_pad_zero");
  if (r.enc_in == nullptr || (r.n_pad > 0 && r.t_pad_zero == nullptr)) return ProjectorGraph{};

  // Each captured layer normalised on its own, then side by side again.
  ggml_tensor* joined = nullptr;
  for (int64_t i = 0; i < nc; ++i) {
    ggml_tensor* slice =
        ggml_view_2d(ctx, r.enc_in, Cd, t, r.enc_in->nb[1], static_cast<size_t>(i * Cd) * r.enc_in->nb[0]);
    slice = ggml_cont(ctx, slice);
    slice = blocks::layer_norm(ctx, slice, w.layer_norm_w[static_cast<size_t>(i)],
                               w.layer_norm_b[static_cast<size_t>(i)], hp.prj_layernorm_eps);
    if (slice == nullptr) return ProjectorGraph{};
    joined = joined == nullptr ? slice : ggml_concat(ctx, joined, slice, 0);
  }
  ggml_tensor* h = joined ? ggml_gelu(ctx, lin(ctx, w.layer_projector, joined)) : nullptr;  // [P, T]
  if (h != nullptr && r.t_pad_zero != nullptr) h = ggml_concat(ctx, h, r.t_pad_zero, 1);
  h = ggml_reshape_3d(ctx, h, P, B, n_blk);
  ggml_tensor* pos = as_f32(ctx, w.window_positions);
  pos = ggml_reshape_3d(ctx, pos, P, B, 1);
  ggml_tensor* kv = ggml_add(ctx, h, pos);
  // Initial queries: the mean of each group of S frames, plus the learned query of its place.
  ggml_tensor* g = ggml_reshape_3d(ctx, h, P, S, Q * n_blk);
  g = ggml_cont(ctx, ggml_permute(ctx, g, 1, 0, 2, 3));  // [S, P, groups]
  g = ggml_mean(ctx, g);                                 // [1, P, groups]
  g = ggml_reshape_3d(ctx, g, P, Q, n_blk);
  ggml_tensor* q0 = as_f32(ctx, w.query);
  q0 = ggml_reshape_3d(ctx, q0, P, Q, 1);
  ggml_tensor* x = all({g, q0, kv}) ? ggml_add(ctx, g, q0) : nullptr;
  const float eps = hp.prj_layernorm_eps;
  const int hs = static_cast<int>(P / hp.prj_heads);
  for (const QFormerLayer& l : w.qformer) {
    if (x == nullptr) break;
    ggml_tensor* a = blocks::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b, eps);
    ggml_tensor* o = a ? blocks::window_attention(ctx, lin(ctx, l.q, a), lin(ctx, l.k, kv), lin(ctx, l.v, kv),
                                                  hp.prj_heads, hs)
                       : nullptr;
    o = lin(ctx, l.o, o);
    x = ggml_add(ctx, x, o);
    ggml_tensor* f = blocks::layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b, eps);
    f = lin(ctx, l.fc1, f);
    f = ggml_silu(ctx, f);
    f = lin(ctx, l.fc2, f);
    x = ggml_add(ctx, x, f);
  }
  if (x == nullptr) return ProjectorGraph{};
  r.qformer_out = named(x, "proj.qformer.out");
  ggml_tensor* y = blocks::layer_norm(ctx, x, w.out_norm_w, w.out_norm_b, eps);
  y = lin(ctx, w.out_linear, y);
  y = ggml_reshape_2d(ctx, y, hp.prj_llm_dim, static_cast<int64_t>(n_blk) * Q);
  r.out = named(y, "proj.out");
  if (r.out == nullptr) return ProjectorGraph{};
  ggml_set_output(r.out);
  r.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  ggml_build_forward_expand(r.graph, r.qformer_out);
  return r;
}

void make_slot_sequence(const std::vector<int32_t>& hypothesis, int32_t slot, std::vector<int32_t>& out) {
  const size_t n = hypothesis.size();
  out.assign(std::max<size_t>(2 * n + 1, 8), slot);
  for (size_t i = 0; i < n; ++i) out[2 * i + 1] = hypothesis[i];
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_audio,
                                 int n_text) {
  DecoderGraph r;
  if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
    log_printf(LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return r;
  }
  const int64_t H = hp.dec_hidden, hd = hp.dec_head_dim, nh = hp.dec_heads, nkv = hp.dec_kv_heads;
  const int64_t N = static_cast<int64_t>(n_audio) + n_text;
  r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n_audio), "dec.audio_in");
  r.text_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N), "dec.positions");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  if (!all({r.audio_in, r.text_ids, r.positions})) return DecoderGraph{};
  ggml_tensor* text = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, r.text_ids));
  ggml_tensor* x = ggml_concat(ctx, r.audio_in, text, 1);
  r.flat_embeds = named(x, "dec.flat_embeds");
  x = ggml_scale(ctx, x, hp.embedding_multiplier);
  const int rep = static_cast<int>(nh / nkv);
  for (const DecoderLayer& l : w.dec) {
    if (x == nullptr) break;
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), l.norm_attn);
    ggml_tensor* q = ggml_reshape_3d(ctx, blocks::linear(ctx, l.q, a), hd, nh, N);
    ggml_tensor* k = ggml_reshape_3d(ctx, blocks::linear(ctx, l.k, a), hd, nkv, N);
    ggml_tensor* v = ggml_reshape_3d(ctx, blocks::linear(ctx, l.v, a), hd, nkv, N);
    if (!all({q, k, v})) return DecoderGraph{};
    q = ggml_rope_ext(ctx, q, r.positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                      hp.max_positions, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    k = ggml_rope_ext(ctx, k, r.positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                      hp.max_positions, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    if (!all({q, k})) return DecoderGraph{};
    ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, N, nh]
    ggml_tensor* kh = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
    ggml_tensor* vh = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [N, hd, nkv]
    if (rep > 1) {
      // Query head h reads key/value head h / rep: each kv head repeated rep times in a row.
      kh = ggml_reshape_4d(ctx, kh, hd, N, 1, nkv);
      kh = ggml_cont(ctx, ggml_repeat_4d(ctx, kh, hd, N, rep, nkv));
      kh = ggml_reshape_3d(ctx, kh, hd, N, nh);
      vh = ggml_reshape_4d(ctx, vh, N, hd, 1, nkv);
      vh = ggml_cont(ctx, ggml_repeat_4d(ctx, vh, N, hd, rep, nkv));
      vh = ggml_reshape_3d(ctx, vh, N, hd, nh);
    }
    ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [N(k), N(q), nh]
    ggml_tensor* probs =
        scores ? ggml_soft_max_ext(ctx, scores, nullptr, hp.attention_multiplier, 0.0f) : nullptr;
    ggml_tensor* att = ggml_mul_mat(ctx, vh, probs);           // [hd, N, nh]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));  // [hd, nh, N]
    att = ggml_reshape_2d(ctx, att, hd * nh, N);
    att = blocks::linear(ctx, l.o, att);
    x = ggml_add(ctx, x, ggml_scale(ctx, att, hp.residual_multiplier));
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), l.norm_ffn);
    ggml_tensor* gate = blocks::linear(ctx, l.gate, f);
    ggml_tensor* up = blocks::linear(ctx, l.up, f);
    f = blocks::linear(ctx, l.down, ggml_mul(ctx, ggml_silu(ctx, gate), up));
    x = ggml_add(ctx, x, ggml_scale(ctx, f, hp.residual_multiplier));
  }
  if (x == nullptr) return DecoderGraph{};
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  y = y ? ggml_view_2d(ctx, y, H, n_text, y->nb[1], static_cast<size_t>(n_audio) * y->nb[1]) : nullptr;
  y = ggml_cont(ctx, y);
  ggml_tensor* logits = blocks::linear(ctx, w.token_embd, y);
  if (logits != nullptr && hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f)
    logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
  r.text_logits = named(logits, "dec.text_logits");
  if (r.text_logits == nullptr) return DecoderGraph{};
  ggml_set_output(r.text_logits);
  ggml_build_forward_expand(graph, r.text_logits);
  ggml_build_forward_expand(graph, r.flat_embeds);
  r.graph = graph;
  return r;
}

void collapse_slots(const float* logits, int vocab, int n_text, int32_t slot, std::vector<int32_t>& out) {
  out.clear();
  if (logits == nullptr || n_text <= 0 || vocab <= 0) return;
  int32_t prev = -1;
  const size_t V = static_cast<size_t>(vocab);
  for (int i = 0; i < n_text; ++i) {
    const float* row = logits + static_cast<size_t>(i) * V;
    int32_t d = 0;
    if (vocab >= 2)
      for (size_t c = 1; c < V; ++c)
        if (row[c] > row[static_cast<size_t>(d)]) d = static_cast<int32_t>(c);
    if (d != slot && d != prev) out.push_back(d);
    prev = d;
  }
}

}  // namespace transcribe::granite_nar
