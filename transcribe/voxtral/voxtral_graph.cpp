// The graphs of the Voxtral family: the audio encoder with its projector (one window, and a batch of
// windows), the decoder prefill over a whole prompt or over one chunk of it, the one-token step with
// its argmax on the device, and the batched prefill and step. The decoder layers are the shared causal
// blocks; the head is the model's own output matrix.
#include <cmath>
#include <cstdio>

#include "blocks/audio_lm.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/kv_cache.h"
#include "voxtral.h"

namespace transcribe::voxtral {

using blocks::input;
using blocks::keep;
using blocks::linear;
using blocks::named;
using blocks::detail::add_opt;
using blocks::detail::all;

namespace {

ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids) {
  return family::embed_tokens(ctx, w.token_embd, ids);
}

// The decoder as the shared builder takes it, with its own output head.
family::Decoder decoder(const Weights& w, const Hparams& hp, const blocks::KvCache& kv, bool flash) {
  return family::describe_decoder(
      w.dec_layers, lm_hparams(hp), kv,
      {w.token_embd, w.output_norm, w.output, hp.dec_hidden_size, hp.vocab_size, hp.dec_rms_norm_eps}, flash);
}

// The convolution stem and the transformer layers over x [T_frames, M, B]; [D, P, B] out. Block
// outputs go to `outs` when it is given.
ggml_tensor* encoder_body(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x, bool flash,
                          std::vector<ggml_tensor*>* outs, ggml_cgraph* graph) {
  const int64_t D = hp.enc_d_model, P = hp.enc_max_source_positions, B = x->ne[2];
  const int64_t nh = hp.enc_n_heads, hd = D / nh;
  ggml_tensor* c = blocks::conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);  // [T, D, B]
  c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.conv0_b, 1, D));
  c = ggml_gelu_erf(ctx, c);
  c = blocks::conv1d_im2col(ctx, w.conv1_w, c, 2, 1, 1);  // [P, D, B]
  c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.conv1_b, 1, D));
  c = ggml_gelu_erf(ctx, c);
  c = ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3));  // [D, P, B]
  c = ggml_add(ctx, c, w.pos_emb);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (size_t i = 0; i < w.enc_layers.size() && c != nullptr; ++i) {
    const EncoderLayer& l = w.enc_layers[i];
    ggml_tensor* y = blocks::layer_norm(ctx, c, l.norm_attn_w, l.norm_attn_b, 1e-5f);
    const auto heads = [&](ggml_tensor* wt, ggml_tensor* b) -> ggml_tensor* {
      ggml_tensor* t = linear(ctx, wt, y, b);
      t = ggml_reshape_4d(ctx, t, hd, nh, P, B);
      return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, P, nh, B]
    };
    ggml_tensor* q = heads(l.q_w, l.q_b);
    ggml_tensor* k = heads(l.k_w, nullptr);
    ggml_tensor* v = heads(l.v_w, l.v_b);
    if (!all({q, k, v})) return nullptr;
    ggml_tensor* a = nullptr;
    if (flash) {
      a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, nh, P, B]
    } else {
      ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);
      ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
      a = ggml_mul_mat(ctx, vt, s);
      a = ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3));
    }
    a = ggml_reshape_3d(ctx, a, D, P, B);
    a = linear(ctx, l.out_w, a, l.out_b);
    c = ggml_add(ctx, c, a);
    ggml_tensor* f = blocks::layer_norm(ctx, c, l.norm_ffn_w, l.norm_ffn_b, 1e-5f);
    f = linear(ctx, l.fc1_w, f, l.fc1_b);
    f = ggml_gelu_erf(ctx, f);
    f = linear(ctx, l.fc2_w, f, l.fc2_b);
    c = ggml_add(ctx, c, f);
    if (outs != nullptr && c != nullptr) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      named(c, name);
      dump_keep_tensor(c);
      outs->push_back(c);
      (void)graph;
    }
  }
  return c;
}

ggml_tensor* projector(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* enc, int64_t B) {
  const int64_t A = hp.enc_max_source_positions / hp.proj_downsample_factor;
  ggml_tensor* r = ggml_cont(ctx, enc);
  r = ggml_reshape_3d(ctx, r, hp.proj_input_dim, A, B);
  r = linear(ctx, w.proj1, r);
  r = ggml_gelu_erf(ctx, r);
  r = linear(ctx, w.proj2, r);
  return r && B == 1 ? ggml_reshape_2d(ctx, r, r->ne[0], A) : r;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 bool use_flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log_printf(LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return r;
  }
  const int P = hp.enc_max_source_positions;
  if (n_mel_frames / 2 != P) {
    log_printf(LOG_ERROR,
               "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               n_mel_frames / 2, P, 2 * P);
    return r;
  }
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
  if (r.mel_in == nullptr) return EncoderGraph{};
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [frames, M]
  x = ggml_reshape_3d(ctx, x, n_mel_frames, hp.enc_num_mel_bins, 1);
  x = x ? encoder_body(ctx, w, hp, x, use_flash, &r.block_outs, nullptr) : nullptr;
  x = ggml_reshape_2d(ctx, x, hp.enc_d_model, P);
  x = blocks::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);
  r.enc_out = named(x, "enc.out");
  ggml_tensor* out = x ? projector(ctx, w, hp, x, 1) : nullptr;
  if (out == nullptr) return EncoderGraph{};
  r.output = named(out, "proj.out");
  ggml_set_output(out);
  dump_keep_tensor(out);
  dump_keep_tensor(r.enc_out);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, r.output);
  ggml_build_forward_expand(r.graph, r.enc_out);
  for (ggml_tensor* t : r.block_outs) ggml_build_forward_expand(r.graph, t);
  return r;
}

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         int n_mel_frames, int n_chunks, bool use_flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
    log_printf(LOG_ERROR,
               "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
               n_mel_frames, n_chunks, use_flash ? 1 : 0);
    return r;
  }
  const int P = hp.enc_max_source_positions;
  if (n_mel_frames / 2 != P) {
    log_printf(LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
               P);
    return r;
  }
  r.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames, n_chunks),
                   "enc.mel.in.batched");
  if (r.mel_in == nullptr) return EncoderGraph{};
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, r.mel_in, 1, 0, 2, 3));  // [frames, M, chunks]
  x = x ? encoder_body(ctx, w, hp, x, true, nullptr, nullptr) : nullptr;
  x = blocks::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);
  ggml_tensor* out = x ? projector(ctx, w, hp, x, n_chunks) : nullptr;
  if (out == nullptr) return EncoderGraph{};
  r.output = named(out, "proj.out.batched");
  ggml_set_output(out);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, r.output);
  return r;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, int t_prompt, int t_enc, int n_prefix,
                                 int n_suffix, bool use_flash, bool last_row_only) {
  PrefillGraph r;
  if (ctx == nullptr || t_prompt <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_enc);
    return r;
  }
  if (n_prefix < 0 || n_suffix < 0 || static_cast<int64_t>(n_prefix) + t_enc + n_suffix != t_prompt) {
    log_printf(LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", n_prefix, t_enc,
               n_suffix, t_prompt);
    return r;
  }
  if (!family::kv_holds(kv, t_prompt, "voxtral decoder", "T_prompt", "kv_cache.n_ctx")) return r;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    return r;
  }
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  r.enc_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden_size, t_enc), "dec.enc_out");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  if (!all({r.input_ids, r.enc_out, r.positions, r.attn_mask})) return PrefillGraph{};
  r.token_emb = named(embed(ctx, w, r.input_ids), "dec.token_emb");
  ggml_tensor* x = named(blocks::audio_lm::splice_audio(ctx, r.token_emb, r.enc_out, n_prefix, n_suffix),
                         "dec.audio_injected");
  r.audio_injected = x;
  const family::PromptPass p = family::build_prompt_pass(ctx, graph, decoder(w, hp, kv, use_flash), x,
                                                         t_prompt, r.attn_mask, r.positions, last_row_only);
  r.block0 = p.blocks.block0;
  r.block_mid = p.blocks.block_mid;
  r.block_last = p.blocks.block_last;
  if (p.logits == nullptr) return PrefillGraph{};
  r.out_before_head = p.before_head;
  r.logits = named(p.logits, "dec.logits_raw");
  for (ggml_tensor* t :
       {r.token_emb, r.audio_injected, r.block0, r.block_mid, r.block_last, r.out_before_head})
    keep(graph, t, dump_keep_tensor);
  dump_keep_tensor(r.logits);
  r.graph = graph;
  return r;
}

ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const blocks::KvCache& kv, int t_chunk, int max_n_kv, int n_prefix, int n_audio,
                             int n_suffix, bool use_flash, bool is_last) {
  ChunkGraph r;
  if (ctx == nullptr || t_chunk <= 0 || max_n_kv < t_chunk) {
    log_printf(LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
    return r;
  }
  if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 ||
      static_cast<int64_t>(n_prefix) + n_audio + n_suffix != t_chunk) {
    log_printf(LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix, n_audio,
               n_suffix, t_chunk);
    return r;
  }
  if (!family::kv_holds(kv, max_n_kv, "voxtral decoder", "max_n_kv", "kv_cache.n_ctx")) return r;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    return r;
  }
  const int64_t H = hp.dec_hidden_size;
  const int n_text = n_prefix + n_suffix;
  if (n_text > 0) r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_chunk), "dec.chunk.input_ids");
  if (n_audio > 0) r.enc_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n_audio), "dec.chunk.enc_out");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_chunk), "dec.chunk.positions");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, t_chunk), "dec.chunk.kv_idx");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, t_chunk), "dec.chunk.attn_mask");
  if (!all({r.positions, r.kv_idx, r.attn_mask})) return ChunkGraph{};
  ggml_tensor* x = nullptr;
  if (n_audio == 0) {
    x = embed(ctx, w, r.input_ids);
  } else if (n_text == 0) {
    x = r.enc_out;
  } else {
    x = blocks::audio_lm::splice_audio(ctx, embed(ctx, w, r.input_ids), r.enc_out, n_prefix, n_suffix);
  }
  ggml_tensor* out = family::build_chunk_pass(ctx, graph, decoder(w, hp, kv, use_flash), x, t_chunk, max_n_kv,
                                              r.attn_mask, r.positions, r.kv_idx, is_last);
  if (out == nullptr) return ChunkGraph{};
  if (is_last) r.logits = out;
  r.graph = graph;
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int max_n_kv, bool use_flash) {
  if (ctx == nullptr || max_n_kv <= 0) {
    log_printf(LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
    return StepGraph{};
  }
  if (!family::kv_holds(kv, max_n_kv, "voxtral step", "max_n_kv", "kv_cache.n_ctx")) return StepGraph{};
  return family::build_decoder_step(ctx, decoder(w, hp, kv, use_flash), max_n_kv, {"voxtral step"},
                                    ggml_set_output);
}

BatchPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                              const blocks::KvCache& kv, int t, int max_audio, int n_seq,
                                              bool use_flash) {
  if (ctx == nullptr || t <= 0 || max_audio <= 0 || n_seq <= 0 || !use_flash || kv.k == nullptr ||
      kv.v == nullptr || kv.n_seq != n_seq || kv.capacity < t) {
    log_printf(LOG_ERROR, "voxtral prefill(batched): invalid arg");
    return BatchPrefillGraph{};
  }
  return family::build_decoder_batched_prefill(ctx, decoder(w, hp, kv, true), t, n_seq,
                                               {"voxtral prefill(batched)"});
}

BatchStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        const blocks::KvCache& kv, int max_n_kv, int n_seq, bool use_flash) {
  if (ctx == nullptr || max_n_kv <= 0 || n_seq <= 0 || !use_flash || kv.k == nullptr || kv.v == nullptr ||
      kv.n_seq != n_seq || kv.capacity < max_n_kv) {
    log_printf(LOG_ERROR, "voxtral step(batched): invalid arg");
    return BatchStepGraph{};
  }
  return family::build_decoder_batched_step(ctx, decoder(w, hp, kv, true), max_n_kv, n_seq,
                                            {"voxtral step(batched)"});
}

}  // namespace transcribe::voxtral
