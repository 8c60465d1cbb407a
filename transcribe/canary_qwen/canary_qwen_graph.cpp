// The graphs of the canary_qwen family: the FastConformer encoder with its projection into the
// language model's embedding width, the relative-position table it reads, the decoder prefill that
// splices the projected audio into the embedded prompt, the one-token step with its argmax on the
// device, and the batched prefill and step. Builders only build; the runs allocate and compute.
#include <ggml.h>

#include <cmath>
#include <cstdio>

#include "blocks/audio_lm.h"
#include "blocks/graph_util.h"
#include "blocks/rel_pos.h"
#include "canary_qwen.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/kv_cache.h"

namespace transcribe::canary_qwen {

using blocks::input;
using blocks::kept;
using blocks::named;
using blocks::detail::all;

namespace {

ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids) {
  return family::embed_tokens(ctx, w.token_embd, ids);
}

// The decoder as the shared builder takes it, its head tied to the token embedding.
family::Decoder decoder(const Weights& w, const Hparams& hp, const blocks::KvCache& kv, bool flash) {
  return family::describe_decoder(
      w.dec, lm_hparams(hp), kv,
      {w.token_embd, w.output_norm, w.token_embd, hp.dec_hidden, hp.vocab_size, hp.rms_eps}, flash);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T, int kv_cast,
                                 bool flash, const char* backend_name) {
  EncoderGraph g;
  const bool direct_pw = blocks::use_direct_pw_conv(backend_name);
  const int direct_dw = blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", 1);
  if (ctx == nullptr || T < 1) {
    log_printf(LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.fe.num_mels != 128) {
    log_printf(LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
               hp.subsampling_factor, hp.fe.num_mels);
    return g;
  }
  ggml_tensor* mel = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, 128), "mel.in");
  if (mel == nullptr) return g;

  blocks::FastConformerStackOptions so;
  so.family = kFamily;
  so.pre.flags[2] = static_cast<uint8_t>(direct_dw);
  so.layer.n_embd = static_cast<int32_t>(hp.enc_d_model);
  so.layer.n_head = hp.enc_n_heads;
  so.layer.conv_kernel = hp.conv_kernel;
  so.layer.flash_kv_type = kv_cast;
  so.layer.use_flash = flash ? 1 : 0;
  so.layer.direct_pw = direct_pw ? 1 : 0;
  so.layer.direct_dw = static_cast<uint8_t>(direct_dw);
  so.mid = static_cast<int>(w.enc.size()) / 2;
  so.keep_table = false;
  so.keeper = dump_keep_tensor;
  const blocks::FastConformerStack st = blocks::fastconformer_stack(ctx, mel, w.pre, w.enc, so);
  if (st.out == nullptr) return EncoderGraph{};
  g.pre_encode = st.pre_encode;
  g.pos_in = st.pos_in;
  g.block0 = st.block0;
  g.block_mid = st.block_mid;
  g.block_last = st.block_last;
  const int64_t D = hp.enc_d_model;
  const int64_t t_enc = st.pre_encode->ne[1];
  ggml_tensor* x = st.out;
  x = ggml_reshape_2d(ctx, x, D, t_enc);
  g.final_t = kept(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final", dump_keep_tensor);
  ggml_tensor* proj = ggml_mul_mat(ctx, w.proj_w, x);
  proj = ggml_add(ctx, proj, w.proj_b);
  if (proj == nullptr || g.final_t == nullptr) return EncoderGraph{};
  g.proj = kept(proj, "perception.proj.out", dump_keep_tensor);
  ggml_set_output(g.proj);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.proj);
  ggml_build_forward_expand(g.graph, g.final_t);
  g.mel_in = mel;
  return g;
}

void rel_pos_table(std::vector<float>& table, std::vector<float>& freq, int32_t d_model, int32_t L) {
  if (d_model <= 1 || L <= 0) return;
  blocks::relative_position_table(table, freq, d_model, 2 * L - 1, L - 1);
}

PrefillGraph build_decoder_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const blocks::KvCache& kv, int t_prompt, int t_audio, int prefix_len,
                                   int suffix_len, uint32_t flags) {
  PrefillGraph r;
  if (ctx == nullptr || t_prompt < 1 || t_audio < 0) {
    log_printf(LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return r;
  }
  if (prefix_len < 0 || suffix_len < 0 ||
      static_cast<int64_t>(t_prompt) != static_cast<int64_t>(prefix_len) + t_audio + suffix_len) {
    log_printf(LOG_ERROR,
               "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_audio, suffix_len, t_prompt);
    return r;
  }
  if (!family::kv_holds(kv, t_prompt, "canary_qwen decoder", "T_prompt", "kv_cache.n_ctx")) return r;
  r.t_prompt = t_prompt;
  r.t_audio = t_audio;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  if (t_audio > 0)
    r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, t_audio), "dec.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
    return PrefillGraph{};
  }
  if (!all({r.input_ids, r.positions, r.mask}) || (t_audio > 0 && r.audio_in == nullptr))
    return PrefillGraph{};
  ggml_tensor* x = embed(ctx, w, r.input_ids);
  // The locator rows are dropped: the audio takes their place.
  if (x != nullptr && t_audio > 0)
    x = blocks::audio_lm::splice_audio(ctx, x, r.audio_in, prefix_len, suffix_len);
  r.audio_injected = kept(x, "dec.audio_injected", dump_keep_tensor);
  const family::PromptPass p =
      family::build_prompt_pass(ctx, graph, decoder(w, hp, kv, (flags & kPrefillFlash) != 0), x, t_prompt,
                                r.mask, r.positions, (flags & kPrefillLastOnly) != 0);
  // A one-block decoder dumps its only block as the middle and the last one too.
  r.block0 = p.blocks.block0;
  r.block_mid = p.blocks.block_mid != nullptr ? p.blocks.block_mid : p.blocks.block0;
  r.block_last = p.blocks.block_last != nullptr ? p.blocks.block_last : p.blocks.block0;
  if (p.logits == nullptr) return PrefillGraph{};
  r.out_before_head = p.before_head;
  for (ggml_tensor* t : {r.block0, r.block_mid, r.block_last, r.out_before_head})
    if (t != nullptr) dump_keep_tensor(t);
  r.logits = named(p.logits, "dec.logits_raw.gen0");
  for (ggml_tensor* t : {r.audio_injected, r.block0, r.block_mid, r.block_last, r.out_before_head})
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  r.graph = graph;
  return r;
}

StepGraph build_decoder_step(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const blocks::KvCache& kv, int max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv < 1) {
    log_printf(LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
    return StepGraph{};
  }
  if (!family::kv_holds(kv, max_n_kv, "canary_qwen step", "max_n_kv", "kv_cache.n_ctx")) return StepGraph{};
  return family::build_decoder_step(ctx, decoder(w, hp, kv, flash), max_n_kv, {"canary_qwen step"},
                                    ggml_set_output);
}

BatchedPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const blocks::KvCache& kv, int t, int t_audio, int n, bool flash) {
  if (ctx == nullptr || t < 1 || t_audio < 1 || n < 1 || !flash || kv.k == nullptr || kv.v == nullptr ||
      kv.n_seq != n || kv.capacity < t) {
    log_printf(LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
    return BatchedPrefillGraph{};
  }
  return family::build_decoder_batched_prefill(ctx, decoder(w, hp, kv, true), t, n, {});
}

BatchedStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const blocks::KvCache& kv, int max_n_kv, int n, bool flash) {
  if (ctx == nullptr || max_n_kv < 1 || n < 1 || !flash || kv.k == nullptr || kv.v == nullptr ||
      kv.n_seq != n || kv.capacity < max_n_kv) {
    log_printf(LOG_ERROR, "canary_qwen step(batched): invalid arg");
    return BatchedStepGraph{};
  }
  return family::build_decoder_batched_step(ctx, decoder(w, hp, kv, true), max_n_kv, n, {});
}

}  // namespace transcribe::canary_qwen
