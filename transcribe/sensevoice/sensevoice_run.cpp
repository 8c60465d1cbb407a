// A SenseVoice run: Kaldi features, the four prefix frames (language, event, emotion, text
// normalisation) in front of them, the SAN-M encoder with its CTC head in one graph, and the greedy
// CTC decode with the language read from the first emitted tag. The batched run pads every
// utterance to the longest one and runs one graph for all of them.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/host_decode.h"
#include "family/run.h"
#include "sensevoice.h"

namespace transcribe::sensevoice {

using blocks::input;
using blocks::kept;

namespace {

constexpr size_t kComputeMeta = 8u << 20;
constexpr size_t kGraphSize = 8192;

// The encoder graph's place, in the words of this family's messages.
constexpr family::GraphPlace kPlace{.who = "sensevoice run",
                                    .advice =
                                        " \u2014 out of memory. Split long audio into shorter segments (see "
                                        "transcribe_capabilities.max_audio_ms).",
                                    .context_bytes = kComputeMeta,
                                    .graph_nodes = kGraphSize};

// Runs `layers` one after another, naming layer 0, the middle one (L/2) and the last one.
ggml_tensor* layer_stack(ggml_context* ctx, ggml_tensor* x,
                         const std::vector<blocks::SanmLayerWeights>& layers, const blocks::SanmOptions& opt,
                         const char* pattern, ggml_tensor*& first, ggml_tensor*& mid, ggml_tensor*& last) {
  const size_t L = layers.size();
  char name[64];
  for (size_t i = 0; i < L && x != nullptr; ++i) {
    x = blocks::sanm_layer(ctx, x, layers[i], opt);
    if (x == nullptr) break;
    if (i == 0 || i == L / 2 || i == L - 1) {
      std::snprintf(name, sizeof name, pattern, static_cast<int>(i));
      kept(x, name, dump_keep_tensor);
    }
    if (i == 0) first = x;
    if (i == L / 2) mid = x;
    if (i == L - 1 && i != L / 2) last = x;
  }
  return x;
}

void warn_long(int index, int64_t duration_ms) {
  const double secs = static_cast<double>(duration_ms) / 1000.0;
  const int limit = static_cast<int>(kMaxAudioMs / 1000);
  if (index < 0)
    log_printf(
        LOG_WARN,
        "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
        "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with "
        "VAD). See transcribe_capabilities.max_audio_ms.",
        secs, limit, limit);
  else
    log_printf(
        LOG_WARN,
        "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained "
        "on; accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
        "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
        index, secs, limit, limit);
}

int64_t duration_ms(int64_t n_samples, int32_t sample_rate) {
  return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

// The compute context, graph build, scheduler and graph allocation shared by both runs.
int prepare_graph(SenseVoiceSession& s, const SenseVoiceModel& m, int32_t T, int32_t B, bool padded,
                  EncoderGraph& g) {
  return family::place_graph(s, m.backends.backends, kPlace, [&](ggml_context* ctx) {
    g = build_encoder_graph(ctx, m.weights, m.hparams, T, B, padded);
    return g.log_probs == nullptr || g.features == nullptr ? nullptr : g.graph;
  });
}

// Uploads the prefix rows and the position table; false when the graph has no "pe.in".
bool upload_prefix_and_positions(SenseVoiceSession& s, const SenseVoiceModel& m, const EncoderGraph& g,
                                 int32_t T, const transcribe_run_params& params) {
  const Hparams& hp = m.hparams;
  const int32_t lid = language_prefix_id(hp, params.language);
  const int32_t event_emo[2] = {1, 2};
  const int32_t textnorm = textnorm_prefix_id(hp, &params);
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
  ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
  ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
  ggml_tensor* pe = ggml_graph_get_tensor(g.graph, "pe.in");
  if (pe == nullptr) return false;
  blocks::sinusoid_position_table(s.pos_table, hp.d_input, T + 4);
  ggml_backend_tensor_set(pe, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  return true;
}

void dump_stages(const EncoderGraph& g) {
  if (!dump_enabled()) return;
  dump_tensor("frontend.fbank.lfr.cmvn.out", g.features, "frontend.lfr.cmvn");
  dump_tensor("enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid");
  dump_tensor("enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo");
  dump_tensor("enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm");
  dump_tensor("enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix");
  dump_tensor("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
  dump_tensor("enc.encoders0.0.out", g.first_out, "encoder.encoders0.0");
  dump_tensor("enc.encoders.0.out", g.enc0_out, "encoder.encoders.0");
  if (g.enc_mid_out != nullptr)
    dump_tensor(ggml_get_name(g.enc_mid_out), g.enc_mid_out, "encoder.encoders.mid");
  if (g.enc_last_out != nullptr)
    dump_tensor(ggml_get_name(g.enc_last_out), g.enc_last_out, "encoder.encoders.last");
  dump_tensor("enc.after_norm.out", g.after_norm_out, "encoder.after_norm");
  if (g.tp0_out != nullptr) dump_tensor("enc.tp_encoders.0.out", g.tp0_out, "encoder.tp_encoders.0");
  if (g.tp_mid_out != nullptr)
    dump_tensor(ggml_get_name(g.tp_mid_out), g.tp_mid_out, "encoder.tp_encoders.mid");
  if (g.tp_last_out != nullptr)
    dump_tensor(ggml_get_name(g.tp_last_out), g.tp_last_out, "encoder.tp_encoders.last");
  dump_tensor("enc.tp_norm.out", g.tp_norm_out, "encoder.tp_norm");
  dump_tensor("ctc.logits.raw", g.logits_raw, "ctc.logits.raw");
  dump_tensor("ctc.log_probs", g.log_probs, "ctc.log_probs");
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T, int32_t B,
                                 bool padded) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1 || B < 1) {
    log_printf(LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), T, B);
    return g;
  }
  const int64_t Di = hp.d_input, Tp = static_cast<int64_t>(T) + 4;
  EncoderGraph r;
  r.features = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Di, T, B), "frontend.fbank.lfr.cmvn.out");
  r.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
  r.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
  r.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
  r.pos = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Di, Tp), "pe.in");
  if (B >= 2 && padded) {
    r.attn_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "batch.attn_pad_mask");
    r.conv_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B), "batch.conv_pad_mask");
    if (r.attn_mask == nullptr || r.conv_mask == nullptr) return g;
  }
  if (!blocks::detail::all({r.features, r.lid_idx, r.event_emo_idx, r.textnorm_idx, r.pos})) return g;

  r.lid_emb = kept(ggml_get_rows(ctx, w.embed, r.lid_idx), "enc.prefix.lid_emb", dump_keep_tensor);
  r.event_emo_emb =
      kept(ggml_get_rows(ctx, w.embed, r.event_emo_idx), "enc.prefix.event_emo_emb", dump_keep_tensor);
  r.textnorm_emb =
      kept(ggml_get_rows(ctx, w.embed, r.textnorm_idx), "enc.prefix.textnorm_emb", dump_keep_tensor);
  if (!blocks::detail::all({r.lid_emb, r.event_emo_emb, r.textnorm_emb})) return g;
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, r.lid_emb, r.event_emo_emb, 1), r.textnorm_emb, 1);
  if (prefix != nullptr && B > 1) prefix = ggml_repeat_4d(ctx, prefix, Di, 4, B, 1);
  ggml_tensor* x = ggml_concat(ctx, prefix, r.features, 1);
  r.with_prefix = kept(x, "enc.input.with_prefix", dump_keep_tensor);
  x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  x = ggml_add(ctx, x, r.pos);
  r.embed_out = kept(x, "enc.embed.out", dump_keep_tensor);

  blocks::SanmOptions opt;
  opt.n_head = hp.n_heads;
  opt.n_feat = hp.d_model;
  opt.kernel = hp.kernel_size;
  opt.attn_mask = r.attn_mask;
  opt.fsmn_mask = r.conv_mask;
  // Without masks the fused attention serves; the session's flash setting is not consulted.
  opt.use_flash = r.attn_mask == nullptr ? 1 : 0;

  x = blocks::sanm_layer_first(ctx, x, w.first_layer, opt);
  r.first_out = kept(x, "enc.encoders0.0.out", dump_keep_tensor);
  x = layer_stack(ctx, x, w.encoders, opt, "enc.encoders.%d.out", r.enc0_out, r.enc_mid_out, r.enc_last_out);
  x = blocks::layer_norm_opt(ctx, x, w.after_norm_w, w.after_norm_b);
  r.after_norm_out = kept(x, "enc.after_norm.out", dump_keep_tensor);
  x = layer_stack(ctx, x, w.tp_encoders, opt, "enc.tp_encoders.%d.out", r.tp0_out, r.tp_mid_out,
                  r.tp_last_out);
  x = blocks::layer_norm_opt(ctx, x, w.tp_norm_w, w.tp_norm_b);
  r.tp_norm_out = kept(x, "enc.tp_norm.out", dump_keep_tensor);
  x = blocks::linear(ctx, w.ctc_w, x, w.ctc_b);
  r.logits_raw = kept(x, "ctc.logits.raw", dump_keep_tensor);
  x = ggml_log(ctx, ggml_soft_max(ctx, x));
  r.log_probs = kept(x, "ctc.log_probs", dump_keep_tensor);
  if (r.log_probs == nullptr) return g;
  ggml_set_output(r.log_probs);

  r.graph = ggml_new_graph_custom(ctx, kGraphSize, false);
  if (r.graph == nullptr) {
    log_printf(LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(r.graph, r.log_probs);
  return r;
}

int32_t language_prefix_id(const Hparams& hp, const char* language) {
  if (language == nullptr || language[0] == '\0') return hp.lang_auto;
  const std::string l(language);
  if (l == "zh") return hp.lang_zh;
  if (l == "en") return hp.lang_en;
  if (l == "yue") return hp.lang_yue;
  if (l == "ja") return hp.lang_ja;
  if (l == "ko") return hp.lang_ko;
  if (l == "nospeech") return hp.lang_nospeech;
  return hp.lang_auto;
}

int32_t textnorm_prefix_id(const Hparams& hp, const transcribe_run_params* params) {
  return params != nullptr && params->itn == 2 ? hp.withitn : hp.woitn;
}

void decode_ctc(SenseVoiceSession& s, const SenseVoiceModel& m, const transcribe_run_params* params,
                const float* log_probs, int32_t n_frames, int32_t vocab_size, const char* language,
                int64_t n_samples) {
  const int64_t t0 = ggml_time_us();
  const blocks::Tokenizer& tok = m.tok;
  s.ids.clear();
  int32_t prev = -1;
  for (int32_t f = 0; f < n_frames && log_probs != nullptr; ++f) {
    int32_t best = 0;
    if (vocab_size >= 2) {
      const float* row = log_probs + static_cast<size_t>(f) * static_cast<size_t>(vocab_size);
      for (int32_t v = 1; v < vocab_size; ++v)
        if (row[v] > row[best]) best = v;
    }
    if (best == 0) {
      prev = -1;
      continue;
    }
    if (best != prev) s.ids.push_back(best);
    prev = best;
  }
  if (!s.ids.empty()) {
    const auto drop_space = [](std::string t) {
      if (!t.empty() && t[0] == ' ') t.erase(0, 1);
      return t;
    };
    if (language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0) {
      const int32_t first = s.ids.front();
      if (tok.is_control(first)) {
        const std::string t = drop_space(tok.decode(&first, 1));
        if (t.size() >= 5 && t.compare(0, 2, "<|") == 0 && t.compare(t.size() - 2, 2, "|>") == 0) {
          const std::string code = t.substr(2, t.size() - 4);
          if (code == "zh" || code == "en" || code == "yue" || code == "ja" || code == "ko")
            s.language = code;
        }
      }
    }
    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    std::vector<int32_t> text_ids;
    for (const int32_t id : s.ids) {
      TokenResult t;
      t.id = id;
      t.text = tok.decode(&id, 1);
      t.word = -1;
      s.tokens.push_back(std::move(t));
      if (keep_special || !tok.is_control(id)) text_ids.push_back(id);
    }
    s.text = drop_space(tok.decode(text_ids.data(), static_cast<int>(text_ids.size())));
    s.raw_text = tok.decode(s.ids.data(), static_cast<int>(s.ids.size()));
    SegmentResult seg;
    seg.text = s.text;
    const int32_t rate = m.hparams.fe.sample_rate;
    seg.t1_ms =
        rate > 0 ? static_cast<int64_t>(std::llround(static_cast<double>(n_samples) * 1000.0 / rate)) : 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(seg));
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
  }
  s.decode_us = ggml_time_us() - t0;
}

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  auto* s = static_cast<SenseVoiceSession*>(session);
  if (s == nullptr || samples == nullptr || n_samples < 1 || s->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const SenseVoiceModel*>(s->model);
  if (m.backends.backends.empty() || m.fbank == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->should_abort()) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  reset_result(*s);
  s->mel_us = s->encode_us = s->decode_us = 0;
  const Hparams& hp = m.hparams;

  const int64_t ms = duration_ms(n_samples, hp.fe.sample_rate);
  if (ms > kMaxAudioMs) warn_long(-1, ms);

  const int64_t t_feat = ggml_time_us();
  const int32_t T = m.fbank->compute(samples, n_samples, s->features);
  s->mel_us = ggml_time_us() - t_feat;
  if (T <= 0) {
    log_printf(LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \u2192 T_lfr=0)",
               n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  EncoderGraph g;
  int rc = prepare_graph(*s, m, T, 1, false, g);
  if (rc != TRANSCRIBE_OK) return rc;
  ggml_backend_tensor_set(g.features, s->features.data(), 0, s->features.size() * sizeof(float));
  if (!upload_prefix_and_positions(*s, m, g, T, params)) {
    log_printf(LOG_ERROR, "sensevoice run: pe.in not found in graph");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dump_enabled()) dump_tensor("frontend.in", g.features, "frontend.in");
  int64_t encode_us = 0;
  if (family::timed_compute(s->sched, g.graph, s->n_threads, encode_us, [&](int status) {
        log_printf(LOG_ERROR, "sensevoice run: graph compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s->encode_us = encode_us;
  dump_stages(g);

  const int32_t frames = T + 4;
  s->log_probs.resize(static_cast<size_t>(frames) * static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  decode_ctc(*s, m, &params, s->log_probs.data(), frames, hp.vocab_size, params.language, n_samples);
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  auto* s = static_cast<SenseVoiceSession*>(session);
  if (s == nullptr || samples == nullptr || counts == nullptr || n < 1 || s->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const SenseVoiceModel*>(s->model);
  if (m.backends.backends.empty() || m.fbank == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const Hparams& hp = m.hparams;

  std::vector<std::vector<float>> feats(static_cast<size_t>(n));
  std::vector<int> frames(static_cast<size_t>(n), 0);
  const int64_t t_feat = ggml_time_us();
  const bool all_ok = family::batch_features(n, s->n_threads, samples, counts, [&](int j) {
    const size_t k = static_cast<size_t>(j);
    frames[k] = m.fbank->compute(samples[j], counts[j], feats[k]);
    return frames[k] > 0;
  });
  const int64_t feature_us = ggml_time_us() - t_feat;

  // Some utterance cannot be encoded: each runs alone, the bad ones with an empty result.
  if (!all_ok) return family::run_each_alone(*s, samples, counts, n, params, run);

  int t_max = 0;
  for (const int f : frames) t_max = f > t_max ? f : t_max;
  bool padded = false;
  for (const int f : frames) padded = padded || f < t_max;
  for (int j = 0; j < n; ++j) {
    const int64_t ms = duration_ms(counts[j], hp.fe.sample_rate);
    if (ms > kMaxAudioMs) warn_long(j, ms);
  }
  const size_t Di = static_cast<size_t>(hp.d_input);
  std::vector<float> packed(static_cast<size_t>(n) * static_cast<size_t>(t_max) * Di, 0.0f);
  for (size_t j = 0; j < static_cast<size_t>(n); ++j)
    std::memcpy(packed.data() + j * static_cast<size_t>(t_max) * Di, feats[j].data(),
                feats[j].size() * sizeof(float));

  EncoderGraph g;
  int rc = prepare_graph(*s, m, t_max, n, padded, g);
  if (rc != TRANSCRIBE_OK) return rc;
  ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
  if (!upload_prefix_and_positions(*s, m, g, t_max, params)) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int> lengths(static_cast<size_t>(n));
  for (size_t j = 0; j < lengths.size(); ++j) lengths[j] = frames[j] + 4;
  if (padded) {
    fill_length_mask(g.attn_mask, lengths, t_max + 4, n);
    fill_length_mask_alt(g.conv_mask, lengths, t_max + 4, n);
  }
  int64_t encode_us = 0;
  if (family::timed_compute(s->sched, g.graph, s->n_threads, encode_us, [&](int status) {
        log_printf(LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t stride = static_cast<size_t>(t_max + 4) * static_cast<size_t>(hp.vocab_size);
  s->log_probs.resize(static_cast<size_t>(n) * stride);
  ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));

  return run_batch_serial(s, n, s->log_probs.data(), stride, encode_us, feature_us,
                          [&](int j, const float* lp) {
                            const int32_t nf = frames[static_cast<size_t>(j)] + 4;
                            if (dump_enabled()) {
                              const std::string name = "ctc.log_probs.b" + std::to_string(j);
                              const int64_t shape[2] = {nf, hp.vocab_size};
                              dump_host_f32(name.c_str(), lp, static_cast<int64_t>(nf) * hp.vocab_size, shape,
                                            2, "ctc.log_probs");
                            }
                            decode_ctc(*s, m, &params, lp, nf, hp.vocab_size, params.language, counts[j]);
                            return TRANSCRIBE_OK;
                          });
}

}  // namespace transcribe::sensevoice
