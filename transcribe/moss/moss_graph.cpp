// The graphs of the moss family: the audio encoder over one chunk of log-mel frames (two
// convolutions, learned positions, pre-norm transformer layers), the adaptor that merges groups of
// encoder frames into decoder-width embeddings, and the decoder graphs: the whole-prompt prefill, one
// chunk of a long prompt, the one-token step with its argmax on the device, and their batched forms.
// The decoder layers are the shared causal blocks; the head is tied to the token embedding.
#include <cmath>
#include <cstdio>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/kv_cache.h"
#include "moss.h"

namespace transcribe::moss {

using blocks::input;
using blocks::keep;
using blocks::linear;
using blocks::named;
using blocks::detail::all;

namespace {

constexpr float kEncoderNormEps = 1e-5f;

ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids) {
  return family::embed_tokens(ctx, w.token_embd, ids);
}

// The decoder as the shared builder takes it, its head tied to the token embedding.
family::Decoder decoder(const Weights& w, const Hparams& hp, const blocks::KvCache& kv, bool flash) {
  return family::describe_decoder(
      w.dec, lm_hparams(hp), kv,
      {w.token_embd, w.output_norm, w.token_embd, hp.hidden_size, hp.vocab_size, hp.rms_norm_eps}, flash);
}

// One pre-norm transformer layer of the audio encoder over x [d_model, T], attending to all frames.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const Hparams& hp,
                           bool flash) {
  const int64_t D = hp.enc_d_model, nh = hp.enc_n_heads, e = D / nh, T = x->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(e));
  ggml_tensor* a = blocks::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b, kEncoderNormEps);
  const auto heads = [&](ggml_tensor* wt, ggml_tensor* b) -> ggml_tensor* {
    ggml_tensor* t = linear(ctx, wt, a, b);
    t = ggml_reshape_3d(ctx, t, e, nh, T);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [e, T, nh]
  };
  ggml_tensor* q = heads(l.q_w, l.q_b);
  ggml_tensor* k = heads(l.k_w, nullptr);
  ggml_tensor* v = heads(l.v_w, l.v_b);
  if (!all({q, k, v})) return nullptr;
  ggml_tensor* att = nullptr;
  if (flash) {
    att = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [e, nh, T]
  } else {
    ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [T_k, T_q, nh]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                      // [T, e, nh]
    att = ggml_mul_mat(ctx, vt, s);                                                          // [e, T, nh]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));                                // [e, nh, T]
  }
  att = ggml_reshape_2d(ctx, att, D, T);
  att = linear(ctx, l.out_w, att, l.out_b);
  x = ggml_add(ctx, x, att);
  ggml_tensor* f = blocks::layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b, kEncoderNormEps);
  f = linear(ctx, l.fc1_w, f, l.fc1_b);
  f = ggml_gelu_erf(ctx, f);
  f = linear(ctx, l.fc2_w, f, l.fc2_b);
  return ggml_add(ctx, x, f);
}

}  // namespace

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                           bool use_flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log_printf(LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
    return r;
  }
  const int T = n_mel_frames / 2;
  if (T > hp.max_source_positions) {
    log_printf(LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T,
               hp.max_source_positions);
    return r;
  }
  const int64_t D = hp.enc_d_model;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mel_bins), "enc.mel.in");
  if (r.mel_in == nullptr) return EncoderGraph{};
  ggml_tensor* x = blocks::conv1d_im2col(ctx, w.conv0_w, r.mel_in, 1, 1, 1);  // [frames, D]
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, D));
  x = ggml_gelu_erf(ctx, x);
  x = blocks::conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);  // [T, D]
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, D));
  x = ggml_gelu_erf(ctx, x);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]
  if (x == nullptr || x->ne[1] != T) return EncoderGraph{};
  ggml_tensor* pos =
      T < hp.max_source_positions ? ggml_view_2d(ctx, w.pos_emb, D, T, w.pos_emb->nb[1], 0) : w.pos_emb;
  x = named(ggml_add(ctx, x, pos), "enc.pos_add.out");
  r.pos_add = x;
  for (size_t l = 0; l < w.enc.size() && x != nullptr; ++l) {
    x = encoder_layer(ctx, x, w.enc[l], hp, use_flash);
    if (l == 0) r.block0 = named(x, "enc.block.0.out");
    if (l + 1 == w.enc.size()) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
      r.block_last = named(x, name);
    }
  }
  x = blocks::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b, kEncoderNormEps);
  if (x == nullptr) return EncoderGraph{};
  r.ln_post = named(x, "enc.ln_post.out");
  r.out = x;
  ggml_set_output(x);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  for (ggml_tensor* t : {r.pos_add, r.block0, r.block_last}) keep(r.graph, t, dump_keep_tensor);
  dump_keep_tensor(r.out);
  return r;
}

AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int t_trim) {
  AdaptorGraph r;
  const int merge = hp.audio_merge_size;
  if (ctx == nullptr || t_trim < 1 || merge < 1 || t_trim % merge != 0) {
    log_printf(LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", t_trim, merge);
    return r;
  }
  const int64_t D = hp.enc_d_model, rows = t_trim / merge;
  r.merge_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_trim), "enc.merge.in");
  if (r.merge_in == nullptr) return AdaptorGraph{};
  // Frames are stored one after another, so a row of merge * D values is merge consecutive frames.
  ggml_tensor* m = ggml_cont(ctx, ggml_reshape_2d(ctx, r.merge_in, D * merge, rows));
  r.merged = named(m, "enc.merge.out");
  ggml_tensor* y = linear(ctx, w.adaptor_fc1_w, m, w.adaptor_fc1_b);
  y = ggml_silu(ctx, y);
  y = linear(ctx, w.adaptor_fc2_w, y, w.adaptor_fc2_b);
  y = blocks::layer_norm(ctx, y, w.adaptor_norm_w, w.adaptor_norm_b, hp.rms_norm_eps);
  if (y == nullptr) return AdaptorGraph{};
  r.adaptor_out = named(y, "enc.adaptor.out");
  r.out = y;
  r.n_rows = static_cast<int32_t>(rows);
  ggml_set_output(y);
  r.graph = ggml_new_graph_custom(ctx, 2048, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
    return AdaptorGraph{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  keep(r.graph, r.merged, dump_keep_tensor);
  return r;
}

PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int t_prompt, bool use_flash, bool last_only) {
  PrefillGraph r;
  if (ctx == nullptr || t_prompt < 1) {
    log_printf(LOG_ERROR, "moss decoder: invalid T_prompt=%d", t_prompt);
    return r;
  }
  if (!family::kv_holds(kv, t_prompt, "moss decoder", "T_prompt", "n_ctx")) return r;
  const int64_t H = hp.hidden_size;
  r.t_prompt = t_prompt;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  r.audio_dense = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, t_prompt), "dec.audio_dense");
  r.keep_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t_prompt), "dec.keep_mask");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  if (!all({r.input_ids, r.audio_dense, r.keep_mask, r.positions, r.attn_mask})) return PrefillGraph{};
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
    return PrefillGraph{};
  }
  r.token_emb = named(embed(ctx, w, r.input_ids), "dec.token_emb");
  ggml_tensor* x = r.token_emb ? ggml_mul(ctx, r.token_emb, r.keep_mask) : nullptr;
  x = ggml_add(ctx, x, r.audio_dense);
  r.audio_injected = named(x, "dec.audio_injected");
  const family::PromptPass p = family::build_prompt_pass(ctx, graph, decoder(w, hp, kv, use_flash), x,
                                                         t_prompt, r.attn_mask, r.positions, last_only);
  r.block0 = p.blocks.block0;
  // A one-block decoder dumps its only block as the last one too.
  r.block_last = p.blocks.block_last != nullptr ? p.blocks.block_last : p.blocks.block0;
  r.out_before_head = p.before_head;
  if (p.logits == nullptr) return PrefillGraph{};
  r.logits_raw = named(p.logits, "dec.logits_raw");
  r.logits = p.logits;
  for (ggml_tensor* t :
       {r.token_emb, r.audio_injected, r.block0, r.block_last, r.out_before_head, r.logits_raw})
    keep(graph, t, dump_keep_tensor);
  r.graph = graph;
  return r;
}

ChunkGraph build_prefill_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                               const blocks::KvCache& kv, int t_chunk, int max_n_kv, bool use_flash,
                               bool is_last) {
  ChunkGraph r;
  if (ctx == nullptr || t_chunk < 1 || max_n_kv < t_chunk) {
    log_printf(LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
    return r;
  }
  if (!family::kv_holds(kv, max_n_kv, "moss decoder", "max_n_kv", "n_ctx")) return r;
  const int64_t H = hp.hidden_size;
  r.t_chunk = t_chunk;
  r.max_n_kv = max_n_kv;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_chunk), "dec.chunk.input_ids");
  r.audio_dense = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, t_chunk), "dec.chunk.audio_dense");
  r.keep_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t_chunk), "dec.chunk.keep_mask");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_chunk), "dec.chunk.positions");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, t_chunk), "dec.chunk.kv_idx");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, t_chunk), "dec.chunk.attn_mask");
  if (!all({r.input_ids, r.audio_dense, r.keep_mask, r.positions, r.kv_idx, r.attn_mask}))
    return ChunkGraph{};
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
    return ChunkGraph{};
  }
  ggml_tensor* x = embed(ctx, w, r.input_ids);
  x = ggml_mul(ctx, x, r.keep_mask);
  x = ggml_add(ctx, x, r.audio_dense);
  ggml_tensor* out = family::build_chunk_pass(ctx, graph, decoder(w, hp, kv, use_flash), x, t_chunk, max_n_kv,
                                              r.attn_mask, r.positions, r.kv_idx, is_last);
  if (out == nullptr) return ChunkGraph{};
  if (is_last) r.logits = out;
  r.graph = graph;
  return r;
}

StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                     int max_n_kv, bool use_flash) {
  if (ctx == nullptr || max_n_kv < 1 || kv.k == nullptr || kv.capacity < max_n_kv) {
    log_printf(LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", max_n_kv);
    return StepGraph{};
  }
  return family::build_decoder_step(ctx, decoder(w, hp, kv, use_flash), max_n_kv, {}, dump_keep_tensor);
}

BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        const blocks::KvCache& kv, int t_max, int n, bool use_flash) {
  if (ctx == nullptr || !use_flash || t_max < 1 || n < 1) {
    log_printf(LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
    return BatchPrefillGraph{};
  }
  if (kv.k == nullptr || kv.v == nullptr || kv.n_seq != n || kv.capacity < t_max) {
    log_printf(LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
    return BatchPrefillGraph{};
  }
  return family::build_decoder_batched_prefill(ctx, decoder(w, hp, kv, true), t_max, n, {});
}

BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const blocks::KvCache& kv, int max_n_kv, int n, bool use_flash) {
  if (ctx == nullptr || !use_flash || max_n_kv < 1 || n < 1 || kv.k == nullptr || kv.n_seq != n ||
      kv.capacity < max_n_kv) {
    log_printf(LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
    return BatchStepGraph{};
  }
  return family::build_decoder_batched_step(ctx, decoder(w, hp, kv, true), max_n_kv, n, {});
}

}  // namespace transcribe::moss
