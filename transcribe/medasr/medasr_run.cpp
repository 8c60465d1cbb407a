// A MedASR run: log-mel frames from the shared front end, a dense projection and two valid
// strided convolutions, conformer layers with rotary attention, weighted residuals and the batch
// norm folded at load, the CTC projection, and the greedy CTC decode on the host. The batched run
// pads every utterance to the longest one and encodes them in one graph.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/host_decode.h"
#include "family/run.h"
#include "medasr.h"

namespace transcribe::medasr {

using blocks::kept;

namespace {

constexpr size_t kComputeMeta = 4u << 20;
constexpr size_t kGraphSize = 8192;

#define MEDASR_OOM_ADVICE                                               \
  " \u2014 out of memory. Split long audio into shorter segments (see " \
  "transcribe_capabilities.max_audio_ms)."

// The encoder graph's place, in the words of this family's messages.
constexpr family::GraphPlace kPlace{.who = "medasr run",
                                    .advice = MEDASR_OOM_ADVICE,
                                    .context_bytes = kComputeMeta,
                                    .graph_nodes = kGraphSize};

using blocks::detail::all;

ggml_tensor* as_input(ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return blocks::layer_norm(ctx, x, w, nullptr, eps);
}

ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float w) {
  return x != nullptr && w != 1.0f ? ggml_scale(ctx, x, w) : x;
}

// x * w0 + f * w1.
ggml_tensor* weighted_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* f, float w0, float w1) {
  ggml_tensor* a = scaled(ctx, x, w0);
  ggml_tensor* b = scaled(ctx, f, w1);
  return ggml_add(ctx, a, b);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* up,
                          ggml_tensor* down, const Hparams& hp) {
  ggml_tensor* h = norm(ctx, x, norm_w, hp.layer_norm_eps);
  h = ggml_silu(ctx, blocks::linear(ctx, up, h));
  h = blocks::linear(ctx, down, h);
  return weighted_residual(ctx, x, h, hp.ff_residual_w0, hp.ff_residual_w1);
}

// [d, H, T, B] -> [d, T, H, B]: one time-major matrix per head, as the attention products want them.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x) {
  return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

ggml_tensor* rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int64_t d, int64_t H,
                    const Hparams& hp) {
  if (x == nullptr) return nullptr;
  ggml_tensor* v = ggml_reshape_4d(ctx, x, d, H, x->ne[1], x->ne[2]);
  return v ? ggml_rope_ext(ctx, v, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX,
                           hp.max_pos_emb, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f)
           : nullptr;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* a, const ConformerLayer& L, const Hparams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  const int64_t D = hp.hidden, H = hp.n_heads, d = D / H, T = a->ne[1], B = a->ne[2];
  ggml_tensor* q = heads(ctx, rotary(ctx, blocks::linear(ctx, L.attn_q, a), positions, d, H, hp));
  ggml_tensor* k = heads(ctx, rotary(ctx, blocks::linear(ctx, L.attn_k, a), positions, d, H, hp));
  ggml_tensor* vr = blocks::linear(ctx, L.attn_v, a);
  ggml_tensor* v = heads(ctx, ggml_reshape_4d(ctx, vr, d, H, T, B));
  if (!all({q, k, v})) return nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* o = nullptr;
  if (flash && mask == nullptr) {
    o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [d, H, T, B]
  } else {
    ggml_tensor* s = blocks::detail::add_opt(ctx, ggml_mul_mat(ctx, k, q), mask);
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    o = ggml_mul_mat(ctx, vt, p);
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  }
  o = ggml_reshape_3d(ctx, o, D, T, B);
  return blocks::linear(ctx, L.attn_o, o);
}

ggml_tensor* conv1d_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  x = blocks::conv1d_im2col(ctx, w, x, stride, 0, 1);
  x = ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, ggml_nelements(b), 1));
  return ggml_relu(ctx, x);
}

void warn_rope_range(const Hparams& hp, int index, int32_t t2) {
  if (t2 <= hp.max_pos_emb) return;
  const double secs = static_cast<double>(t2) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
  if (index < 0)
    log_printf(
        LOG_WARN,
        "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
        "trained on; transcription may be degraded past this point. See "
        "transcribe_capabilities.max_audio_ms.",
        secs, t2, hp.max_pos_emb);
  else
    log_printf(
        LOG_WARN,
        "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range "
        "this model was trained on; transcription may be degraded past this point. See "
        "transcribe_capabilities.max_audio_ms.",
        index, secs, t2, hp.max_pos_emb);
}

// Mel-major front-end output into frame-major rows.
void to_frame_major(const std::vector<float>& mel, int32_t mels, int32_t frames, std::vector<float>& out) {
  out.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
  for (int32_t m = 0; m < mels; ++m)
    for (int32_t t = 0; t < frames; ++t)
      out[static_cast<size_t>(t) * static_cast<size_t>(mels) + static_cast<size_t>(m)] =
          mel[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(t)];
}

int set_up_graph(MedAsrSession& s, const MedAsrModel& m, int32_t T, int32_t B, bool padded, EncoderGraph& g) {
  s.cached_output = nullptr;
  const int rc = family::place_graph(s, m.backends.backends, kPlace, [&](ggml_context* ctx) {
    g = build_encoder_graph(ctx, m.weights, m.hparams, T, m.backend_name.c_str(), B, padded);
    return g.mel == nullptr || g.logits == nullptr ? nullptr : g.graph;
  });
  if (rc != TRANSCRIBE_OK) return rc;
  ggml_backend_tensor_set(g.mel, s.features.data(), 0, s.features.size() * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(g.t2));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const Weights& w = m.weights;
  for (size_t l = 0; l < g.bn_scale.size(); ++l) {
    ggml_backend_tensor_set(g.bn_scale[l], w.bn_scale[l].data(), 0, w.bn_scale[l].size() * sizeof(float));
    ggml_backend_tensor_set(g.bn_shift[l], w.bn_shift[l].data(), 0, w.bn_shift[l].size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

int compute(MedAsrSession& s, const EncoderGraph& g, const char* failure) {
  return family::timed_compute(s.sched, g.graph, s.n_threads, s.encode_us,
                               [&](int) { log_printf(LOG_ERROR, "%s", failure); });
}

void fill_result(MedAsrSession& s, const MedAsrModel& m, const std::vector<int32_t>& ids,
                 const std::vector<int32_t>& frames) {
  const int64_t ms = ms_per_encoder_frame(m.hparams);
  family::host_decode_result(s, m.tok, ids, frames,
                             [ms](int32_t f) { return std::pair<int64_t, int64_t>(f * ms, f * ms + ms); });
}

void decode_into(MedAsrSession& s, const MedAsrModel& m, const float* logits, int32_t n_frames) {
  const int64_t t0 = ggml_time_us();
  std::vector<int32_t> ids, frames;
  decode_ctc(logits, m.hparams.vocab_size, n_frames, m.hparams.blank_id, ids, frames);
  s.decode_us = ggml_time_us() - t0;
  fill_result(s, m, ids, frames);
}

}  // namespace

int32_t encoder_frames(const Hparams& hp, int32_t T) {
  const int32_t k = hp.sub_kernel, st = hp.sub_stride;
  if (k < 1 || st < 1 || T < k) return 0;
  const int32_t t1 = (T - k) / st + 1;
  return t1 < k ? 0 : (t1 - k) / st + 1;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool padded) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               T);
    return g;
  }
  const int32_t nb = std::max(B, 1);
  const int32_t t2 = encoder_frames(hp, T);
  if (t2 < 1) {
    log_printf(LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               T);
    return g;
  }
  g.t2 = t2;
  g.mel = as_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.fe.num_mels, T, 1, nb), "mel.in");
  dump_keep_tensor(g.mel);
  const bool direct_pw = blocks::use_direct_pw_conv(backend_name);

  // Subsampling: dense projection, two valid strided convolutions over time, dense projection.
  ggml_tensor* x = g.mel ? ggml_reshape_3d(ctx, g.mel, hp.fe.num_mels, T, nb) : nullptr;
  x = ggml_relu(ctx, blocks::linear(ctx, w.dense0_w, x, w.dense0_b));
  x = x ? kept(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsampling.dense_0.out",
               dump_keep_tensor)
        : nullptr;
  x = x ? kept(conv1d_relu(ctx, x, w.conv0_w, w.conv0_b, hp.sub_stride), "enc.subsampling.conv_0.out",
               dump_keep_tensor)
        : nullptr;
  x = x ? kept(conv1d_relu(ctx, x, w.conv1_w, w.conv1_b, hp.sub_stride), "enc.subsampling.conv_1.out",
               dump_keep_tensor)
        : nullptr;
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
  ggml_tensor* dense1 = w.dense1_w;
  if (dense1 != nullptr && dense1->type != GGML_TYPE_F32 && dense1->type != GGML_TYPE_F16)
    dense1 = ggml_cast(ctx, dense1, GGML_TYPE_F32);
  x = blocks::linear(ctx, dense1, x, w.dense1_b);
  g.subsampling_out = kept(x, "enc.subsampling.out", dump_keep_tensor);
  if (x == nullptr) return EncoderGraph{};

  g.positions = as_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t2), "enc.positions");
  if (B > 1 && padded) {
    g.attn_mask = as_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, 1, nb), "enc.attn_pad_mask");
    g.conv_mask = as_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t2, 1, nb), "enc.conv_pad_mask");
  }
  char name[64];
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", i);
    g.bn_scale.push_back(as_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden), name));
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", i);
    g.bn_shift.push_back(as_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden), name));
  }
  bool flash = true, flash_too = true;
  apply_flash_attn_env(flash, flash_too);

  blocks::ConformerOptions conv_opt;
  conv_opt.n_embd = hp.hidden;
  conv_opt.conv_kernel = hp.conv_kernel;
  conv_opt.direct_pw = direct_pw ? 1 : 0;
  conv_opt.direct_dw = 1;
  conv_opt.conv_pad_left = (hp.conv_kernel - 1) / 2;
  conv_opt.conv_pad_right = hp.conv_kernel - 1 - conv_opt.conv_pad_left;
  conv_opt.conv_time_mask = g.conv_mask;
  conv_opt.conv_norm_kind = 0;

  for (int32_t i = 0; i < hp.n_layers && x != nullptr; ++i) {
    const ConformerLayer& L = w.layers[static_cast<size_t>(i)];
    ggml_tensor* x1 = feed_forward(ctx, x, L.norm_ff1, L.ff1_up, L.ff1_down, hp);
    ggml_tensor* a = norm(ctx, x1, L.norm_attn, hp.layer_norm_eps);
    ggml_tensor* att = a ? attention(ctx, a, L, hp, g.positions, g.attn_mask, flash) : nullptr;
    ggml_tensor* x2 = ggml_add(ctx, x1, att);
    ggml_tensor* c = norm(ctx, x2, L.norm_conv, hp.layer_norm_eps);
    blocks::ConformerLayerWeights cw;
    cw.pw1_w = L.conv_pw1;
    cw.dw_w = L.conv_dw;
    cw.pw2_w = L.conv_pw2;
    cw.bn_scale = g.bn_scale[static_cast<size_t>(i)];
    cw.bn_shift = g.bn_shift[static_cast<size_t>(i)];
    c = blocks::conformer_conv_module(ctx, c, cw, conv_opt);
    ggml_tensor* x3 = c ? weighted_residual(ctx, x2, c, hp.conv_residual_w0, hp.conv_residual_w1) : nullptr;
    ggml_tensor* x4 = x3 ? feed_forward(ctx, x3, L.norm_ff2, L.ff2_up, L.ff2_down, hp) : nullptr;
    if (i == 0) {
      g.post_ff1 = kept(x1, "enc.block.0.post_ff1", dump_keep_tensor);
      g.post_attn = kept(x2, "enc.block.0.post_attn", dump_keep_tensor);
      g.post_conv = kept(x3, "enc.block.0.post_conv", dump_keep_tensor);
      g.post_ff2 = kept(x4, "enc.block.0.post_ff2", dump_keep_tensor);
    }
    x = norm(ctx, x4, L.norm_post, hp.layer_norm_eps);
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    g.block_outs.push_back(kept(x, name, dump_keep_tensor));
  }
  x = norm(ctx, x, w.out_norm_w, hp.layer_norm_eps);
  g.out_norm = kept(x, "enc.out_norm.out", dump_keep_tensor);
  if (x == nullptr) return EncoderGraph{};
  if (dump_enabled()) ggml_set_output(g.out_norm);
  ggml_tensor* ctc = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
  g.logits =
      ctc ? kept(blocks::linear(ctx, ctc, x, w.ctc_b), "enc.ctc_logits.raw", dump_keep_tensor) : nullptr;
  if (g.logits == nullptr) return EncoderGraph{};
  ggml_set_output(g.logits);
  g.logits_t =
      kept(ggml_cont(ctx, ggml_permute(ctx, g.logits, 1, 0, 2, 3)), "enc.ctc_logits", dump_keep_tensor);
  if (g.logits_t != nullptr) ggml_set_output(g.logits_t);
  g.graph = ggml_new_graph_custom(ctx, kGraphSize, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.logits);
  if (g.logits_t != nullptr) ggml_build_forward_expand(g.graph, g.logits_t);
  return g;
}

void decode_ctc(const float* logits, int32_t vocab_size, int32_t n_frames, int32_t blank_id,
                std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  if (logits == nullptr) return;
  int32_t prev = -1;
  for (int32_t t = 0; t < n_frames; ++t) {
    const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(vocab_size);
    int32_t d = 0;
    for (int32_t v = 1; v < vocab_size; ++v)
      if (row[v] > row[d]) d = v;
    if (d == blank_id) {
      prev = -1;
      continue;
    }
    // Ids 1 to 3 are the tokenizer's specials: never text, but they still break a repeat.
    if (d != prev && (d < 1 || d > 3)) {
      ids.push_back(d);
      frames.push_back(t);
    }
    prev = d;
  }
}

int run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params&) {
  auto* s = static_cast<MedAsrSession*>(session);
  if (s == nullptr || samples == nullptr || n_samples < 1 || s->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const MedAsrModel*>(s->model);
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->should_abort()) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const Hparams& hp = m.hparams;

  const int64_t t_feat = ggml_time_us();
  std::vector<float> mel;
  int32_t mels = 0, T = 0;
  int rc = family::mel_features(*m.frontend, samples, n_samples, mel, mels, T, {.n_threads = s->n_threads});
  if (rc != 0) return rc;
  to_frame_major(mel, mels, T, s->features);
  s->mel_us = ggml_time_us() - t_feat;
  if (T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;

  const int32_t t2 = encoder_frames(hp, T);
  warn_rope_range(hp, -1, t2);
  if (t2 < 1) {
    log_printf(LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size, 0);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  EncoderGraph g;
  if ((rc = set_up_graph(*s, m, T, 1, false, g)) != TRANSCRIBE_OK) return rc;
  if (dump_enabled()) dump_tensor("mel.in", g.mel, "encoder.mel");
  if ((rc = compute(*s, g, "medasr: graph_compute failed")) != TRANSCRIBE_OK) return rc;
  if (dump_enabled()) {
    dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    dump_tensor("enc.block.0.post_ff1", g.post_ff1, "encoder.block.0");
    dump_tensor("enc.block.0.post_attn", g.post_attn, "encoder.block.0");
    dump_tensor("enc.block.0.post_conv", g.post_conv, "encoder.block.0");
    dump_tensor("enc.block.0.post_ff2", g.post_ff2, "encoder.block.0");
    for (ggml_tensor* b : g.block_outs) dump_tensor(ggml_get_name(b), b, "encoder.block");
    dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    dump_tensor("enc.ctc_logits", g.logits_t, "encoder.ctc_logits");
    s->enc_out.resize(static_cast<size_t>(hp.hidden) * static_cast<size_t>(t2));
    ggml_backend_tensor_get(g.out_norm, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    const int64_t shape[2] = {t2, hp.hidden};
    dump_host_f32("dec.enc_out", s->enc_out.data(), static_cast<int64_t>(s->enc_out.size()), shape, 2,
                  "decoder.enc_out");
  }
  s->cached_output = g.logits;
  if (g.logits->ne[0] != hp.vocab_size || g.logits->ne[1] < 1) {
    log_printf(LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
               static_cast<int>(g.logits->ne[0]), static_cast<int>(g.logits->ne[1]));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->logits.resize(static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(t2));
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  decode_into(*s, m, s->logits.data(), t2);
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  auto* s = static_cast<MedAsrSession*>(session);
  if (s == nullptr || samples == nullptr || counts == nullptr || n < 1 || s->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const MedAsrModel*>(s->model);
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const Hparams& hp = m.hparams;

  std::vector<std::vector<float>> feats(static_cast<size_t>(n));
  std::vector<int> frames(static_cast<size_t>(n), 0);
  const int64_t t_feat = ggml_time_us();
  const bool all_ok = family::batch_features(n, s->n_threads, samples, counts, [&](int j) {
    const size_t k = static_cast<size_t>(j);
    std::vector<float> mel;
    int32_t mels = 0, T = 0;
    if (family::mel_features(*m.frontend, samples[j], counts[j], mel, mels, T, {.n_threads = 1}) != 0 ||
        T < 1)
      return false;
    to_frame_major(mel, mels, T, feats[k]);
    frames[k] = T;
    return true;
  });
  const int64_t feature_us = ggml_time_us() - t_feat;

  if (!all_ok) return family::run_each_alone(*s, samples, counts, n, params, run);

  const int T = *std::max_element(frames.begin(), frames.end());
  const bool padded = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != T; });
  if (encoder_frames(hp, T) < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t row = static_cast<size_t>(T) * static_cast<size_t>(hp.fe.num_mels);
  s->features.assign(row * static_cast<size_t>(n), 0.0f);
  for (size_t j = 0; j < feats.size(); ++j)
    std::copy(feats[j].begin(), feats[j].end(), s->features.begin() + static_cast<std::ptrdiff_t>(j * row));
  EncoderGraph g;
  int rc = set_up_graph(*s, m, T, n, padded, g);
  if (rc != TRANSCRIBE_OK) return rc;
  std::vector<int> t2(static_cast<size_t>(n));
  for (size_t j = 0; j < t2.size(); ++j) {
    t2[j] = encoder_frames(hp, frames[j]);
    warn_rope_range(hp, static_cast<int>(j), t2[j]);
  }
  if (padded) {
    fill_length_mask(g.attn_mask, t2, g.t2, n);
    fill_length_mask_alt(g.conv_mask, t2, g.t2, n);
  }
  if ((rc = compute(*s, g, "medasr run_batch: graph_compute failed")) != TRANSCRIBE_OK) return rc;
  const int64_t encode_us = s->encode_us;
  if (dump_enabled()) {
    const size_t block = static_cast<size_t>(g.t2) * static_cast<size_t>(hp.hidden);
    s->enc_out.resize(block * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.out_norm, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
    const int64_t shape[2] = {g.t2, hp.hidden};
    for (int j = 0; j < n; ++j) {
      const std::string name = "dec.enc_out.b" + std::to_string(j);
      dump_host_f32(name.c_str(), s->enc_out.data() + static_cast<size_t>(j) * block,
                    static_cast<int64_t>(block), shape, 2, "decoder.enc_out");
    }
  }
  if (g.logits->ne[0] != hp.vocab_size || g.t2 < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t stride = static_cast<size_t>(g.t2) * static_cast<size_t>(hp.vocab_size);
  s->logits.resize(stride * static_cast<size_t>(n));
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  return run_batch_serial(s, n, s->logits.data(), stride, encode_us, feature_us, [&](int j, const float* lp) {
    decode_into(*s, m, lp, t2[static_cast<size_t>(j)]);
    return TRANSCRIBE_OK;
  });
}

}  // namespace transcribe::medasr
