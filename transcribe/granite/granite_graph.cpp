// Graphs of the Granite speech family: the block-attention conformer encoder with its CTC feedback,
// the windowed Q-Former projector, the decoder's prompt and one-token step graphs, and their
// batched twins over several sequences.
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/audio_lm.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "family/kv_cache.h"
#include "granite.h"

namespace transcribe::granite {

using blocks::input;
using blocks::named;

namespace {

using blocks::detail::all;

ggml_tensor* lin(ggml_context* ctx, const Linear& l, ggml_tensor* x) {
  return x != nullptr && l.w != nullptr ? blocks::linear(ctx, l.w, x, l.b) : nullptr;
}

bool selected(const Hparams& hp, int layer) {
  for (int32_t e : hp.cat_hidden_layers)
    if (e == layer) return true;
  return false;
}

// The decoder as the shared builder takes it: the embeddings scaled by the embedding multiplier, the
// head (the token embedding where the file has none) scaled down by the logits scaling.
family::Decoder decoder(const Weights& w, const Hparams& hp, const blocks::KvCache& kv, bool flash) {
  family::Decoder d =
      family::describe_decoder(w.dec, lm_hparams(hp), kv,
                               {w.token_embd, w.output_norm, w.output != nullptr ? w.output : w.token_embd,
                                hp.dec_hidden, hp.vocab_size, hp.rms_norm_eps},
                               flash);
  d.input_scale = hp.embedding_multiplier;
  d.logit_scale = 1.0f / hp.logits_scaling;
  return d;
}

}  // namespace

std::vector<int32_t> block_distance_table(int c, int p) {
  std::vector<int32_t> t(static_cast<size_t>(c) * static_cast<size_t>(c));
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j) {
      int d = i - j;
      d = d < -c ? -c : d > c ? c : d;
      t[static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j)] = p + d;
    }
  return t;
}

std::vector<float> last_block_mask(int c, int valid) {
  std::vector<float> m(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
  if (valid > 0 && valid < c)
    for (int i = 0; i < c; ++i)
      for (int j = valid; j < c; ++j)
        m[static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j)] =
            -std::numeric_limits<float>::infinity();
  return m;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t) {
  EncoderGraph r;
  if (ctx == nullptr || t < 1) return r;
  const int C = hp.context_size;
  const int blocks_n = (t + C - 1) / C;
  r.n_blocks = blocks_n;
  r.last_len = t - C * (blocks_n - 1);
  const int64_t H = hp.enc_hidden;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, t), "enc.mel_in");
  r.dists = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C), "enc.attention_dists");
  r.block_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, blocks_n), "enc.last_block_mask");
  const int64_t pad = static_cast<int64_t>(blocks_n) * C - t;
  if (pad > 0) r.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, pad), "enc.zero_pad");
  if (!all({r.mel_in, r.dists, r.block_mask}) || (pad > 0 && r.zero_pad == nullptr)) return EncoderGraph{};
  ggml_tensor* x = named(lin(ctx, w.enc_input, r.mel_in), "enc.input_linear.out");
  r.dumps.push_back(x);
  std::vector<ggml_tensor*> kept;
  const int n_layers = static_cast<int>(w.enc.size());
  blocks::GraniteConformerDims dims;
  dims.hidden = hp.enc_hidden;
  dims.n_heads = hp.enc_heads;
  dims.head_dim = hp.enc_head_dim;
  dims.conv_expansion = hp.conv_expansion;
  dims.conv_kernel = hp.conv_kernel;
  dims.block_len = C;
  for (int li = 1; li <= n_layers && x != nullptr; ++li) {
    const EncoderLayer& l = w.enc[static_cast<size_t>(li - 1)];
    x = blocks::granite_conformer_layer(ctx, x, l, dims, r.zero_pad, r.dists, r.block_mask, blocks_n, t);
    if (x == nullptr) return EncoderGraph{};
    if (selected(hp, li)) kept.push_back(x);
    if (li == n_layers / 2) {
      ggml_tensor* p = ggml_soft_max(ctx, lin(ctx, w.ctc_proj, x));
      ggml_tensor* back = p ? lin(ctx, w.ctc_bypass, p) : nullptr;
      x = ggml_add(ctx, x, back);
    }
    const int index = li - 1;
    if (x != nullptr && (index == 0 || index == n_layers / 2 || li == n_layers)) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", index);
      r.dumps.push_back(named(x, name));
    }
  }
  if (x == nullptr) return EncoderGraph{};
  ggml_tensor* out = nullptr;
  for (ggml_tensor* k : kept) out = out == nullptr ? k : ggml_concat(ctx, out, k, 0);
  out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
  if (out == nullptr) return EncoderGraph{};
  r.out = named(out, "enc.out");
  ggml_set_output(r.out);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  for (ggml_tensor* d : r.dumps) ggml_build_forward_expand(r.graph, d);
  r.dumps.push_back(r.out);
  return r;
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t) {
  ProjectorGraph r;
  if (ctx == nullptr || t < 1 || hp.window_size < 1) return r;
  if (hp.prj_heads < 1 || hp.prj_hidden % hp.prj_heads != 0) {
    log_printf(LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
               hp.prj_heads);
    return r;
  }
  const int hs = hp.prj_hidden / hp.prj_heads;
  const int W = hp.window_size;
  const int windows = (t + W - 1) / W;
  r.n_windows = windows;
  r.n_audio = windows * kQueriesPerWindow;
  r.n_pad = W * windows - t;
  const int64_t E = hp.prj_encoder_hidden, Q = hp.prj_hidden;
  r.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, t), "proj.enc_in");
  if (r.n_pad > 0) r.enc_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, r.n_pad), "proj.enc_pad");
  if (r.enc_in == nullptr || (r.n_pad > 0 && r.enc_pad == nullptr)) return ProjectorGraph{};
  ggml_tensor* enc = r.enc_pad != nullptr ? ggml_concat(ctx, r.enc_in, r.enc_pad, 1) : r.enc_in;
  enc = ggml_reshape_3d(ctx, enc, E, W, windows);
  ggml_tensor* q0 = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
  q0 = ggml_reshape_3d(ctx, q0, Q, kQueriesPerWindow, 1);
  q0 = blocks::layer_norm(ctx, q0, w.qformer_norm_w, w.qformer_norm_b, hp.prj_norm_eps);
  ggml_tensor* x = q0 && enc ? ggml_repeat_4d(ctx, q0, Q, kQueriesPerWindow, windows, 1) : nullptr;
  x = ggml_reshape_3d(ctx, x, Q, kQueriesPerWindow, windows);
  const float eps = hp.prj_norm_eps;
  for (const QFormerLayer& l : w.qformer) {
    if (x == nullptr) break;
    ggml_tensor* a = blocks::window_attention(ctx, lin(ctx, l.sa_q, x), lin(ctx, l.sa_k, x),
                                              lin(ctx, l.sa_v, x), hp.prj_heads, hs);
    a = lin(ctx, l.sa_out, a);
    x = blocks::layer_norm(ctx, ggml_add(ctx, a, x), l.norm_sa_w, l.norm_sa_b, eps);
    ggml_tensor* c = x ? blocks::window_attention(ctx, lin(ctx, l.ca_q, x), lin(ctx, l.ca_k, enc),
                                                  lin(ctx, l.ca_v, enc), hp.prj_heads, hs)
                       : nullptr;
    c = lin(ctx, l.ca_out, c);
    x = blocks::layer_norm(ctx, ggml_add(ctx, c, x), l.norm_ca_w, l.norm_ca_b, eps);
    ggml_tensor* f = x ? lin(ctx, l.ffn_up, x) : nullptr;
    f = ggml_gelu_erf(ctx, f);
    f = lin(ctx, l.ffn_down, f);
    x = blocks::layer_norm(ctx, ggml_add(ctx, f, x), l.norm_ffn_w, l.norm_ffn_b, eps);
  }
  if (x == nullptr) return ProjectorGraph{};
  r.qformer_out = named(ggml_reshape_2d(ctx, x, Q, static_cast<int64_t>(r.n_audio)), "proj.qformer.out");
  r.out = named(lin(ctx, w.proj_linear, r.qformer_out), "proj.out");
  if (r.out == nullptr) return ProjectorGraph{};
  ggml_set_output(r.out);
  r.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  ggml_build_forward_expand(r.graph, r.qformer_out);
  return r;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, int t_prompt, int n_audio, int prefix_len,
                                 int suffix_len, bool flash) {
  PrefillGraph r;
  if (ctx == nullptr || t_prompt <= 0 || n_audio <= 0) {
    log_printf(LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", t_prompt, n_audio);
    return r;
  }
  if (prefix_len < 0 || suffix_len < 0 ||
      static_cast<int64_t>(prefix_len) + n_audio + suffix_len != static_cast<int64_t>(t_prompt)) {
    log_printf(LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix_len,
               n_audio, suffix_len, t_prompt);
    return r;
  }
  if (!family::kv_holds(kv, t_prompt, "granite decoder", "T_prompt", "kv_cache.n_ctx")) return r;
  r.t_prompt = t_prompt;
  r.n_audio = n_audio;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  r.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, n_audio), "dec.audio_features");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
    return PrefillGraph{};
  }
  if (!all({r.input_ids, r.audio, r.positions, r.mask})) return PrefillGraph{};
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, r.input_ids);
  if (emb != nullptr && emb->type != GGML_TYPE_F32) emb = ggml_cast(ctx, emb, GGML_TYPE_F32);
  r.dumps.push_back(named(emb, "dec.token_emb"));
  ggml_tensor* x =
      named(blocks::audio_lm::splice_audio(ctx, emb, r.audio, prefix_len, suffix_len), "dec.audio_injected");
  r.dumps.push_back(x);
  x = ggml_scale(ctx, x, hp.embedding_multiplier);
  const family::PromptPass p = family::build_prompt_pass(ctx, graph, decoder(w, hp, kv, flash), x, t_prompt,
                                                         r.mask, r.positions, false);
  if (p.logits == nullptr) return PrefillGraph{};
  // Blocks 0, L/2 and L-1 for dumps, each once (with two blocks the middle one is the last).
  const blocks::causal_lm::PrefillStack& st = p.blocks;
  if (st.block0 != nullptr) r.dumps.push_back(st.block0);
  if (st.block_mid != nullptr) r.dumps.push_back(st.block_mid);
  if (st.block_last != nullptr && st.block_last != st.block_mid) r.dumps.push_back(st.block_last);
  ggml_tensor* logits = r.logits = named(p.logits, "dec.logits_raw");
  for (ggml_tensor* d : r.dumps)
    if (d != nullptr) ggml_build_forward_expand(graph, d);
  r.dumps.push_back(logits);
  r.graph = graph;
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int n_kv, bool flash) {
  if (ctx == nullptr || n_kv < 1) {
    log_printf(LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
    return StepGraph{};
  }
  if (!family::kv_holds(kv, n_kv, "granite step", "max_n_kv", "kv_cache.n_ctx")) return StepGraph{};
  return family::build_decoder_step(ctx, decoder(w, hp, kv, flash), n_kv, {"granite step"});
}

BatchedPrefillGraph build_batched_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const blocks::KvCache& kv, int l, int longest_audio, int n,
                                                bool flash) {
  if (ctx == nullptr || l < 1 || longest_audio < 1 || n < 1 || !flash || kv.k == nullptr || kv.v == nullptr ||
      kv.n_seq != n || kv.capacity < l) {
    log_printf(LOG_ERROR, "granite prefill(batched): invalid arg");
    return BatchedPrefillGraph{};
  }
  return family::build_decoder_batched_prefill(ctx, decoder(w, hp, kv, true), l, n,
                                               {"granite prefill(batched)"});
}

BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const blocks::KvCache& kv, int n_kv, int n, bool flash) {
  if (ctx == nullptr || n_kv < 1 || n < 1 || !flash || kv.k == nullptr || kv.v == nullptr || kv.n_seq != n ||
      kv.capacity < n_kv) {
    log_printf(LOG_ERROR, "granite step(batched): invalid arg");
    return BatchedStepGraph{};
  }
  return family::build_decoder_batched_step(ctx, decoder(w, hp, kv, true), n_kv, n,
                                            {"granite step(batched)"});
}

}  // namespace transcribe::granite
