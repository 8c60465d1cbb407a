// The graphs of the Qwen3-ASR family and the host tables that feed them: the chunking of the log-mel
// matrix, the chunked audio encoder (three stride-2 convolutions, positions restarting in every
// chunk, transformer blocks over all chunks, projection), the decoder prefill that splices the audio
// embeddings into the prompt, the one-token step with its argmax on the device, and their batched
// forms. The decoder layers are the shared causal blocks.
#include <cmath>
#include <cstring>

#include "blocks/audio_lm.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/kv_cache.h"
#include "qwen3_asr.h"

namespace transcribe::qwen3_asr {

using blocks::input;
using blocks::keep;
using blocks::linear;
using blocks::named;
using blocks::detail::all;

namespace {

int32_t half_up(int32_t x) {
  return (x + 1) / 2;
}

// Three stride-2 convolutions with GELU over [frames, mels, 1, chunks], then the flatten of channel
// and frequency into one feature per time step and the output linear: [d_model, W, chunks].
ggml_tensor* conv_stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel, int64_t& width) {
  ggml_tensor* x = mel;
  for (int i = 0; i < 3 && x != nullptr; ++i) {
    ggml_tensor* c = ggml_conv_2d(ctx, w.conv_w[i], x, 2, 2, 1, 1, 1, 1);
    ggml_tensor* b = c ? ggml_reshape_4d(ctx, w.conv_b[i], 1, 1, w.conv_b[i]->ne[0], 1) : nullptr;
    c = ggml_add(ctx, c, b);
    x = ggml_gelu_erf(ctx, c);
  }
  if (x == nullptr) return nullptr;
  width = x->ne[0];
  const int64_t f = x->ne[1], ch = x->ne[2], chunks = x->ne[3];
  ggml_tensor* p = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [f, ch, W, chunks]
  p = ggml_reshape_3d(ctx, p, f * ch, width, chunks);
  return linear(ctx, w.conv_out_w, p);
}

ggml_tensor* encoder_head(ggml_context* ctx, const Weights& w, ggml_tensor* x, ggml_tensor** ln_out) {
  ggml_tensor* h = blocks::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);
  if (ln_out != nullptr) *ln_out = h;
  h = linear(ctx, w.proj1_w, h, w.proj1_b);
  h = ggml_gelu_erf(ctx, h);
  return linear(ctx, w.proj2_w, h, w.proj2_b);
}

// The decoder as the shared builder takes it, its head tied to the token embedding.
family::Decoder decoder(const Weights& w, const Hparams& hp, const blocks::KvCache& kv, bool flash) {
  return family::describe_decoder(
      w.dec, lm_hparams(hp), kv,
      {w.token_embd, w.output_norm, w.token_embd, hp.dec_hidden_size, hp.vocab_size, hp.dec_rms_norm_eps},
      flash);
}

}  // namespace

ChunkGeometry chunk_geometry(int n_frames, int n_window) {
  ChunkGeometry g;
  g.n_frames = n_frames;
  g.chunk_frames = 2 * n_window;
  if (n_frames <= 0 || n_window <= 0) return g;
  g.n_chunks = (n_frames + g.chunk_frames - 1) / g.chunk_frames;
  g.last_chunk_frames = n_frames - (g.n_chunks - 1) * g.chunk_frames;
  g.tokens_per_chunk = ((n_window + 1) / 2 + 1) / 2;
  g.last_chunk_tokens = half_up(half_up(half_up(g.last_chunk_frames)));
  g.padded_tokens = g.n_chunks * g.tokens_per_chunk;
  g.valid_tokens = g.last_chunk_tokens + (g.n_chunks - 1) * g.tokens_per_chunk;
  g.unchunked_tokens = half_up(half_up(half_up(n_frames)));
  return g;
}

void pack_mel_chunks(const float* mel, int n_mels, int n_frames, const ChunkGeometry& g,
                     std::vector<float>& out) {
  const size_t cf = static_cast<size_t>(g.chunk_frames);
  out.assign(static_cast<size_t>(g.n_chunks) * static_cast<size_t>(n_mels) * cf, 0.0f);
  if (mel == nullptr) return;
  for (int c = 0; c < g.n_chunks; ++c) {
    const int first = c * g.chunk_frames;
    const int count = c == g.n_chunks - 1 ? g.last_chunk_frames : g.chunk_frames;
    for (int j = 0; j < n_mels; ++j) {
      const float* src =
          mel + static_cast<size_t>(j) * static_cast<size_t>(n_frames) + static_cast<size_t>(first);
      float* dst =
          out.data() + (static_cast<size_t>(c) * static_cast<size_t>(n_mels) + static_cast<size_t>(j)) * cf;
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
    }
  }
}

void sinusoid_table(int d, int rows, std::vector<float>& out) {
  out.assign(d > 0 && rows > 0 ? static_cast<size_t>(d) * static_cast<size_t>(rows) : 0, 0.0f);
  if (d < 1 || rows < 1 || d % 2 != 0) return;
  const int half = d / 2;
  const double step = half > 1 ? std::log(10000.0) / (half - 1) : 0.0;
  for (int p = 0; p < rows; ++p) {
    float* row = out.data() + static_cast<size_t>(p) * static_cast<size_t>(d);
    for (int i = 0; i < half; ++i) {
      const double a = p * std::exp(-step * i);
      row[i] = static_cast<float>(std::sin(a));
      row[half + i] = static_cast<float>(std::cos(a));
    }
  }
}

void encoder_attention_mask(const ChunkGeometry& g, std::vector<float>& out) {
  const size_t v = g.valid_tokens > 0 ? static_cast<size_t>(g.valid_tokens) : 0;
  out.assign(v * v, 0.0f);
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlock& b,
                           int d_model, int n_heads, bool flash) {
  if (x == nullptr) return nullptr;
  const int64_t T = x->ne[1], B = x->ne[2];
  const int64_t hd = d_model / n_heads;
  ggml_tensor* h = blocks::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, 1e-5f);
  const auto heads = [&](ggml_tensor* w, ggml_tensor* bias) -> ggml_tensor* {
    ggml_tensor* t = linear(ctx, w, h, bias);
    t = ggml_reshape_4d(ctx, t, hd, n_heads, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, H, B]
  };
  ggml_tensor* q = heads(b.q_w, b.q_b);
  ggml_tensor* k = heads(b.k_w, b.k_b);
  ggml_tensor* v = heads(b.v_w, b.v_b);
  if (!all({q, k, v})) return nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* a = nullptr;
  if (flash) {
    a = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, T, B]
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    s = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, hd, H, B]
    a = ggml_mul_mat(ctx, vt, s);                                        // [hd, T_q, H, B]
    a = ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3));                // [hd, H, T, B]
  }
  a = (B == 1 ? ggml_reshape_2d(ctx, a, d_model, T) : ggml_reshape_3d(ctx, a, d_model, T, B));
  ggml_tensor* o = linear(ctx, b.out_w, a, b.out_b);
  ggml_tensor* x1 = ggml_add(ctx, x, o);
  ggml_tensor* f = blocks::layer_norm(ctx, x1, b.norm_ffn_w, b.norm_ffn_b, 1e-5f);
  f = linear(ctx, b.fc1_w, f, b.fc1_b);
  f = ggml_gelu_erf(ctx, f);
  f = linear(ctx, b.fc2_w, f, b.fc2_b);
  return ggml_add(ctx, x1, f);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const ChunkGeometry& g, ggml_type mask_type) {
  EncoderGraph r;
  r.geometry = g;
  if (ctx == nullptr || g.n_chunks < 1) {
    log_printf(LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
               g.n_chunks);
    return r;
  }
  const bool flash = mask_type == GGML_TYPE_F16;
  const int64_t E = hp.enc_d_model;
  r.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, g.chunk_frames, hp.enc_num_mel_bins, 1, g.n_chunks),
                   "enc.mel_in");
  r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, g.tokens_per_chunk), "enc.pos_emb.in");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, mask_type, g.valid_tokens, g.valid_tokens), "enc.attn_mask.in");
  if (!all({r.mel_in, r.pos_emb, r.attn_mask})) return EncoderGraph{};
  int64_t width = 0;
  ggml_tensor* x = conv_stem(ctx, w, r.mel_in, width);
  if (x == nullptr) return EncoderGraph{};
  if (width != g.tokens_per_chunk) {
    log_printf(LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
               static_cast<long long>(width), static_cast<long long>(g.tokens_per_chunk));
    return EncoderGraph{};
  }
  r.subsample = named(x, "enc.subsample.out");
  x = ggml_add(ctx, x, r.pos_emb);
  x = ggml_cont(ctx, x);
  x = ggml_reshape_2d(ctx, x, E, g.padded_tokens);
  if (x != nullptr && g.valid_tokens < g.padded_tokens)
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, E, g.valid_tokens, x->nb[1], 0));
  r.pos_add = named(x, "enc.pos_add.out");
  for (size_t i = 0; i < w.enc.size() && x != nullptr; ++i) {
    x = encoder_block(ctx, x, r.attn_mask, w.enc[i], hp.enc_d_model, hp.enc_n_heads, flash);
    if (i == 0) r.block0 = named(x, "enc.block.0.out");
    if (i + 1 == w.enc.size()) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      r.block_last = named(x, name);
    }
  }
  ggml_tensor* ln = nullptr;
  x = x ? encoder_head(ctx, w, x, &ln) : nullptr;
  r.ln_post = named(ln, "enc.ln_post.out");
  r.proj = named(x, "enc.proj.out");
  if (x == nullptr) return EncoderGraph{};
  ggml_set_output(x);
  r.out = x;
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  for (ggml_tensor* t : {r.subsample, r.pos_add, r.block0, r.block_last, r.ln_post, r.proj})
    keep(r.graph, t, dump_keep_tensor);
  return r;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, int t_prompt, int t_enc, int prefix_len,
                                 int suffix_len, uint32_t flags) {
  PrefillGraph r;
  if (ctx == nullptr || t_prompt < 1 || t_enc < 1) {
    log_printf(LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_enc);
    return r;
  }
  if (prefix_len < 0 || suffix_len < 0 ||
      static_cast<int64_t>(t_prompt) != static_cast<int64_t>(t_enc) + prefix_len + suffix_len) {
    log_printf(LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix_len, t_enc, suffix_len, t_prompt);
    return r;
  }
  if (!family::kv_holds(kv, t_prompt, "qwen3_asr decoder", "T_prompt", "kv_cache.n_ctx")) return r;
  r.t_prompt = t_prompt;
  r.t_enc = t_enc;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  r.enc_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_output_dim, t_enc), "dec.enc_out");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
    return PrefillGraph{};
  }
  if (!all({r.input_ids, r.enc_out, r.positions, r.attn_mask})) return PrefillGraph{};
  ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, r.input_ids), "dec.token_emb");
  if (emb != nullptr && emb->type != GGML_TYPE_F32) emb = ggml_cast(ctx, emb, GGML_TYPE_F32);
  r.token_emb = emb;
  ggml_tensor* x = blocks::audio_lm::splice_audio(ctx, emb, r.enc_out, prefix_len, suffix_len);
  r.audio_injected = named(x, "dec.audio_injected");
  const family::PromptPass p =
      family::build_prompt_pass(ctx, graph, decoder(w, hp, kv, (flags & kPrefillFlash) != 0), x, t_prompt,
                                r.attn_mask, r.positions, (flags & kPrefillLastOnly) != 0);
  r.block0 = p.blocks.block0;
  // A one-block decoder dumps its only block as the last one too.
  r.block_last = p.blocks.block_last != nullptr ? p.blocks.block_last : p.blocks.block0;
  if (p.logits == nullptr) return PrefillGraph{};
  r.out_before_head = p.before_head;
  r.logits_raw = named(p.logits, "dec.logits_raw");
  r.logits = p.logits;
  for (ggml_tensor* t :
       {r.token_emb, r.audio_injected, r.block0, r.block_last, r.out_before_head, r.logits_raw})
    keep(graph, t, dump_keep_tensor);
  r.graph = graph;
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int n_kv, bool flash) {
  if (ctx == nullptr || n_kv < 1) {
    log_printf(LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
    return StepGraph{};
  }
  if (!family::kv_holds(kv, n_kv, "qwen3_asr step", "max_n_kv", "kv_cache.n_ctx")) return StepGraph{};
  return family::build_decoder_step(ctx, decoder(w, hp, kv, flash), n_kv, {"qwen3_asr step"});
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int chunks_max, int n_batch, ggml_type mask_type) {
  EncoderGraphBatched r;
  if (ctx == nullptr || chunks_max < 1 || n_batch < 1) {
    log_printf(LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max,
               n_batch);
    return r;
  }
  const bool flash = mask_type == GGML_TYPE_F16;
  const int64_t E = hp.enc_d_model;
  const int32_t tpc = half_up(half_up(half_up(2 * hp.enc_n_window)));
  const int64_t T = static_cast<int64_t>(tpc) * chunks_max;
  r.tokens_per_chunk = tpc;
  r.chunks_max = chunks_max;
  r.n_batch = n_batch;
  r.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2 * hp.enc_n_window, hp.enc_num_mel_bins, 1,
                                      static_cast<int64_t>(n_batch) * chunks_max),
                   "enc.mel_in");
  r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, tpc), "enc.pos_emb.in");
  r.attn_mask = input(ggml_new_tensor_4d(ctx, mask_type, T, T, 1, n_batch), "enc.attn_mask.in");
  if (!all({r.mel_in, r.pos_emb, r.attn_mask})) return EncoderGraphBatched{};
  int64_t width = 0;
  ggml_tensor* x = conv_stem(ctx, w, r.mel_in, width);
  if (x == nullptr) return EncoderGraphBatched{};
  if (width != tpc) {
    log_printf(LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
               static_cast<long long>(width), static_cast<long long>(tpc));
    return EncoderGraphBatched{};
  }
  x = ggml_add(ctx, x, r.pos_emb);
  x = ggml_cont(ctx, x);
  x = ggml_reshape_3d(ctx, x, E, T, n_batch);
  for (size_t i = 0; i < w.enc.size() && x != nullptr; ++i)
    x = encoder_block(ctx, x, r.attn_mask, w.enc[i], hp.enc_d_model, hp.enc_n_heads, flash);
  x = x ? encoder_head(ctx, w, x, nullptr) : nullptr;
  if (x == nullptr) return EncoderGraphBatched{};
  r.out = named(x, "enc.proj.out");
  ggml_set_output(x);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    return EncoderGraphBatched{};
  }
  ggml_build_forward_expand(r.graph, r.out);
  return r;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const blocks::KvCache& kv, int t_max, int t_enc_max,
                                                int n_batch, bool flash) {
  if (ctx == nullptr || t_max < 1 || t_enc_max < 1 || n_batch < 1) {
    log_printf(LOG_ERROR,
               "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", t_max,
               t_enc_max, n_batch);
    return PrefillGraphBatched{};
  }
  if (kv.k == nullptr || kv.v == nullptr || kv.n_seq != n_batch) {
    log_printf(LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
    return PrefillGraphBatched{};
  }
  if (!flash) {
    log_printf(LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
    return PrefillGraphBatched{};
  }
  if (kv.capacity < t_max) {
    log_printf(LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", t_max, kv.capacity);
    return PrefillGraphBatched{};
  }
  return family::build_decoder_batched_prefill(ctx, decoder(w, hp, kv, true), t_max, n_batch,
                                               {"qwen3_asr prefill(batched)", true});
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const blocks::KvCache& kv, int n_kv, int n_batch, bool flash) {
  if (ctx == nullptr || n_kv < 1 || n_batch < 1) {
    log_printf(LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n_batch);
    return StepGraphBatched{};
  }
  if (!family::kv_ready(kv, "qwen3_asr step(batched)")) return StepGraphBatched{};
  if (kv.n_seq != n_batch) {
    log_printf(LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, n_batch);
    return StepGraphBatched{};
  }
  if (!family::kv_fits(kv, n_kv, "qwen3_asr step(batched)", "max_n_kv", "n_ctx")) return StepGraphBatched{};
  if (!flash) {
    log_printf(LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
    return StepGraphBatched{};
  }
  return family::build_decoder_batched_step(ctx, decoder(w, hp, kv, true), n_kv, n_batch,
                                            {"qwen3_asr step(batched)", true});
}

}  // namespace transcribe::qwen3_asr
