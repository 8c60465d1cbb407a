// The graphs of the Fun-ASR-Nano family: the SAN-M encoder (scaled features plus sinusoidal positions,
// the first layer, the main stack, a norm, the "tp" stack and a final norm), the adaptor (two linear
// layers with ReLU and pre-norm transformer blocks), the decoder prefill whose audio positions take the
// adaptor rows, the one-token step with its argmax on the device, and their batched forms. The
// decoder layers are the shared causal blocks, the encoder layers the shared SAN-M blocks.
#include <cmath>
#include <cstdio>

#include "blocks/audio_lm.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/kv_cache.h"
#include "funasr_nano.h"

namespace transcribe::funasr_nano {

using blocks::input;
using blocks::keep;
using blocks::linear;
using blocks::named;
using blocks::detail::all;

namespace {

ggml_tensor* embed_rows(ggml_context* ctx, const Weights& w, ggml_tensor* ids) {
  return family::embed_tokens(ctx, w.token_embd, ids);
}

// The decoder as the shared builder takes it, its head tied to the token embedding.
family::Decoder decoder(const Weights& w, const Hparams& hp, const blocks::KvCache& kv, bool flash) {
  return family::describe_decoder(
      w.layers, lm_hparams(hp), kv,
      {w.token_embd, w.output_norm, w.token_embd, hp.dec_hidden_size, hp.dec_vocab_size, hp.dec_rms_norm_eps},
      flash);
}

// A stack of SAN-M layers, naming the outputs of layer 0, the middle layer n/2 (when at least 1) and
// the last (when it is not the middle one).
ggml_tensor* sanm_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SanmLayer>& layers,
                        const blocks::SanmOptions& opt, const char* prefix, ggml_tensor** first,
                        ggml_tensor** mid, ggml_tensor** last) {
  const int n = static_cast<int>(layers.size());
  const int middle = n / 2;
  for (int i = 0; i < n && x != nullptr; ++i) {
    x = blocks::sanm_layer(ctx, x, layers[static_cast<size_t>(i)], opt);
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
    if (i == 0) {
      *first = named(x, name);
    } else if (i == middle) {
      *mid = named(x, name);
    } else if (i == n - 1) {
      *last = named(x, name);
    }
  }
  return x;
}

}  // namespace

// Neither the encoder nor the adaptor drops frames, so every adaptor row is an audio position: a
// prompt of only the first eighth of them (a count meant for an encoder that subsamples) leaves the
// decoder deaf to the rest of the clip.
int audio_token_count(int t_lfr) {
  return t_lfr < 1 ? 0 : t_lfr;
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int t_lfr) {
  EncoderGraph r;
  if (ctx == nullptr || t_lfr <= 0) {
    log_printf(LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
               static_cast<void*>(ctx), t_lfr);
    return r;
  }
  const int64_t Di = hp.enc_d_input, T = t_lfr;
  r.features = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Di, T), "frontend.fbank.lfr.cmvn.out");
  r.features_dump = r.features;
  r.positions = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Di, T), "pe.in");
  if (!all({r.features, r.positions})) return EncoderGraph{};
  dump_keep_tensor(r.features);

  blocks::SanmOptions opt;
  opt.n_head = hp.enc_n_heads;
  opt.n_feat = hp.enc_d_model;
  opt.kernel = hp.enc_kernel_size;
  opt.use_flash = 1;
  ggml_tensor* x = ggml_scale(ctx, r.features, std::sqrt(static_cast<float>(hp.enc_d_model)));
  x = ggml_add(ctx, x, r.positions);
  r.embed = named(x, "enc.embed.out");
  x = blocks::sanm_layer_first(ctx, x, w.encoders0, opt);
  r.first = named(x, "enc.encoders0.0.out");
  x = sanm_stack(ctx, x, w.encoders, opt, "enc.encoders", &r.enc0, &r.enc_mid, &r.enc_last);
  x = blocks::layer_norm_opt(ctx, x, w.after_norm_w, w.after_norm_b);
  r.after_norm = named(x, "enc.after_norm.out");
  x = sanm_stack(ctx, x, w.tp_encoders, opt, "enc.tp_encoders", &r.tp0, &r.tp_mid, &r.tp_last);
  x = blocks::layer_norm_opt(ctx, x, w.tp_norm_w, w.tp_norm_b);
  r.tp_norm = named(x, "enc.tp_norm.out");
  if (x == nullptr) return EncoderGraph{};
  r.out = x;
  ggml_set_output(x);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.out);
  for (ggml_tensor* t :
       {r.embed, r.first, r.enc0, r.enc_mid, r.enc_last, r.after_norm, r.tp0, r.tp_mid, r.tp_last, r.tp_norm})
    keep(r.graph, t, dump_keep_tensor);
  return r;
}

AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int t_in) {
  AdaptorGraph r;
  if (ctx == nullptr || t_in <= 0) {
    log_printf(LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", t_in);
    return r;
  }
  const int64_t L = hp.ad_llm_dim, nh = hp.ad_n_heads, dh = hp.ad_d_head, T = t_in;
  r.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, T), "adaptor.enc_in");
  if (r.input == nullptr) return AdaptorGraph{};
  ggml_tensor* x = linear(ctx, w.linear1_w, r.input, w.linear1_b);
  r.linear1 = named(x, "adaptor.linear1.out");
  x = ggml_relu(ctx, x);
  x = linear(ctx, w.linear2_w, x, w.linear2_b);
  r.linear2 = named(x, "adaptor.linear2.out");
  const float eps = hp.ad_layer_norm_eps;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (size_t i = 0; i < w.adaptor_blocks.size() && x != nullptr; ++i) {
    const AdaptorBlock& b = w.adaptor_blocks[i];
    ggml_tensor* h = blocks::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
    const auto heads = [&](ggml_tensor* wt, ggml_tensor* bias) -> ggml_tensor* {
      ggml_tensor* t = linear(ctx, wt, h, bias);
      t = ggml_reshape_4d(ctx, t, dh, nh, T, 1);
      return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    ggml_tensor* q = heads(b.q_w, b.q_b);
    ggml_tensor* k = heads(b.k_w, b.k_b);
    ggml_tensor* v = heads(b.v_w, b.v_b);
    ggml_tensor* a = all({q, k, v}) ? ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f) : nullptr;
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), L, T);
    a = linear(ctx, b.out_w, a, b.out_b);
    x = ggml_add(ctx, x, a);
    h = blocks::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
    h = linear(ctx, b.fc1_w, h, b.fc1_b);
    h = ggml_relu(ctx, h);
    h = linear(ctx, b.fc2_w, h, b.fc2_b);
    x = ggml_add(ctx, x, h);
    if (i == 0) r.block0 = named(x, "adaptor.blocks.0.out");
  }
  if (x == nullptr) return AdaptorGraph{};
  // With no blocks the output is the linear2 tensor itself; it keeps its stage name.
  if (!w.adaptor_blocks.empty()) named(x, "adaptor.out");
  r.out = x;
  r.final_out = x;
  ggml_set_output(x);
  r.graph = ggml_new_graph_custom(ctx, 2048, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.out);
  for (ggml_tensor* t : {r.linear1, r.linear2, r.block0, r.out}) keep(r.graph, t, dump_keep_tensor);
  return r;
}

PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int t_prompt, int t_audio, int prefix_len, int suffix_len, PrefillFlags flags) {
  PrefillGraph r;
  if (ctx == nullptr || t_prompt < 1 || t_audio < 0) {
    log_printf(LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return r;
  }
  if (prefix_len < 0 || suffix_len < 0 ||
      static_cast<int64_t>(prefix_len) + t_audio + suffix_len != static_cast<int64_t>(t_prompt)) {
    log_printf(LOG_ERROR,
               "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_audio, suffix_len, t_prompt);
    return r;
  }
  if (!family::kv_holds(kv, t_prompt, "funasr_nano decoder", "T_prompt", "kv_cache.n_ctx")) return r;
  const int64_t H = hp.dec_hidden_size;
  r.t_prompt = t_prompt;
  r.t_audio = t_audio;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  if (t_audio > 0) r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, t_audio), "dec.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  if (!all({r.input_ids, r.positions, r.mask}) || (t_audio > 0 && r.audio_in == nullptr))
    return PrefillGraph{};
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
    return PrefillGraph{};
  }
  ggml_tensor* emb = named(embed_rows(ctx, w, r.input_ids), "dec.token_emb");
  r.token_emb = emb;
  ggml_tensor* x = emb;
  if (t_audio > 0) {
    x = blocks::audio_lm::splice_audio(ctx, emb, r.audio_in, prefix_len, suffix_len);
    x = ggml_cont(ctx, x);
  }
  r.with_audio = named(x, "dec.inputs_embeds.with_audio");
  const family::PromptPass p = family::build_prompt_pass(ctx, graph, decoder(w, hp, kv, flags.flash), x,
                                                         t_prompt, r.mask, r.positions, flags.last_only);
  r.block0 = p.blocks.block0;
  r.block_last = p.blocks.block_last;
  if (p.logits == nullptr) return PrefillGraph{};
  r.out_before_head = p.before_head;
  r.logits_raw = named(p.logits, "dec.logits_raw.prefill");
  r.logits = p.logits;
  for (ggml_tensor* t : {r.token_emb, r.with_audio, r.block0, r.block_last, r.out_before_head, r.logits_raw})
    keep(graph, t, dump_keep_tensor);
  r.graph = graph;
  return r;
}

StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                     int max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0) {
    log_printf(LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", max_n_kv);
    return StepGraph{};
  }
  if (!family::kv_holds(kv, max_n_kv, "funasr_nano step", "max_n_kv", "kv_cache.n_ctx")) return StepGraph{};
  return family::build_decoder_step(ctx, decoder(w, hp, kv, flash), max_n_kv, {"funasr_nano step"},
                                    ggml_set_output);
}

BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        const blocks::KvCache& kv, int t_max, int max_audio, int n,
                                        bool flash) {
  if (ctx == nullptr || t_max < 1 || max_audio < 1 || n < 1 || !flash || kv.k == nullptr || kv.n_seq != n ||
      kv.capacity < t_max) {
    log_printf(LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
    return BatchPrefillGraph{};
  }
  return family::build_decoder_batched_prefill(ctx, decoder(w, hp, kv, true), t_max, n,
                                               {"funasr_nano prefill(batched)"});
}

BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const blocks::KvCache& kv, int max_n_kv, int n, bool flash) {
  if (ctx == nullptr || max_n_kv < 1 || n < 1 || !flash || kv.k == nullptr || kv.n_seq != n ||
      kv.capacity < max_n_kv) {
    log_printf(LOG_ERROR, "funasr_nano step(batched): invalid arg");
    return BatchStepGraph{};
  }
  return family::build_decoder_batched_step(ctx, decoder(w, hp, kv, true), max_n_kv, n,
                                            {"funasr_nano step(batched)"});
}

}  // namespace transcribe::funasr_nano
