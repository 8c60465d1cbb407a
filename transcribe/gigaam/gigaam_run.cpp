// A GigaAM run: log-mel features, the encoder graph on the model's backends, a host copy of the
// encoder frames and the head's greedy decoder, then text and timed tokens. The batched run
// extracts features in parallel, encodes every utterance in one padded graph and decodes each;
// when any utterance yields no features it runs them one at a time instead.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/host_decode.h"
#include "family/run.h"
#include "gigaam.h"

namespace transcribe::gigaam {

namespace {

constexpr size_t kComputeMeta = 4u << 20;
constexpr size_t kGraphSize = 8192;

#define GIGAAM_OOM_ADVICE                                               \
  " \u2014 out of memory. Split long audio into shorter segments (see " \
  "transcribe_capabilities.max_audio_ms)."

// The encoder graph's place, in the words of this family's messages.
constexpr family::GraphPlace kPlace{.who = "gigaam run",
                                    .advice = GIGAAM_OOM_ADVICE,
                                    .context_bytes = kComputeMeta,
                                    .graph_nodes = kGraphSize};

void warn_long(const Hparams& hp, int64_t n_samples) {
  if (hp.fe.sample_rate < 1) return;
  const int64_t ms = n_samples * 1000 / hp.fe.sample_rate;
  if (ms <= kMaxAudioMs) return;
  const int limit = static_cast<int>(kMaxAudioMs / 1000);
  log_printf(
      LOG_WARN,
      "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription "
      "may be degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
      static_cast<double>(ms) / 1000.0, limit, limit);
}

// The compute context, the graph, the scheduler and its allocation, and the feature upload.
int set_up_graph(GigaamSession& s, const GigaamModel& m, int32_t T, int32_t B, bool masked, EncoderGraph& g) {
  s.last_output = nullptr;
  const int rc = family::place_graph(s, m.backends.backends, kPlace, [&](ggml_context* ctx) {
    g = build_encoder_graph(ctx, m.weights, m.hparams, T, m.backend_name.c_str(), B, masked);
    return g.mel_in == nullptr || g.output == nullptr ? nullptr : g.graph;
  });
  if (rc != TRANSCRIBE_OK) return rc;
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

void upload_positions(const EncoderGraph& g) {
  if (g.positions == nullptr) return;
  std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

int compute(GigaamSession& s, const EncoderGraph& g, const char* failure) {
  return family::timed_compute(s.sched, g.graph, s.n_threads, s.encode_us,
                               [&](int) { log_printf(LOG_ERROR, "%s", failure); });
}

void dump_single(const EncoderGraph& g) {
  if (!dump_enabled()) return;
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
  dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
  dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
  if (g.block0_out != nullptr && g.block0_out != g.encoded)
    dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
  char name[64];
  if (g.mid_out != nullptr && g.mid_index > 0) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
    dump_tensor(name, g.mid_out, "encoder.block.mid");
  }
  if (g.last_out != nullptr && g.last_out != g.encoded) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
    dump_tensor(name, g.last_out, "encoder.block.last");
  }
  dump_tensor("enc.out", g.output, "encoder.out");
}

}  // namespace

double frame_ms(const Hparams& hp) {
  return hp.fe.sample_rate > 0
             ? static_cast<double>(kSubsampling) * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate
             : 0.0;
}

void fill_stage_mask(int n, const std::vector<int>& lengths, ggml_tensor* mask, int stage) {
  if (mask == nullptr || n < 1) return;
  const int64_t L = mask->ne[0];
  std::vector<float> rows(static_cast<size_t>(L) * static_cast<size_t>(n), 0.0f);
  for (int i = 0; i < n; ++i) {
    int64_t valid = lengths[static_cast<size_t>(i)];
    if (stage > 0) valid = subsampled_length(static_cast<int32_t>(valid), stage);
    valid = std::min(valid, L);
    std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(i) * L, std::max<int64_t>(0, valid), 1.0f);
  }
  ggml_backend_tensor_set(mask, rows.data(), 0, rows.size() * sizeof(float));
}

int decode_and_assemble(GigaamSession& s, const GigaamModel& m, const float* enc, int32_t t_enc,
                        int32_t d_model, int index) {
  const int64_t t0 = ggml_time_us();
  if (dump_enabled()) {
    const std::string name = index < 0 ? std::string("dec.enc_out") : "dec.enc_out.b" + std::to_string(index);
    const int64_t shape[2] = {t_enc, d_model};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(t_enc) * d_model, shape, 2, "decoder.enc_out");
  }
  const Hparams& hp = m.hparams;
  std::vector<int32_t> ids, frames;
  const int rc = hp.head_kind == HEAD_CTC
                     ? decode_ctc(m.host_head, hp, enc, t_enc, ids, frames)
                     : decode_rnnt(m.host_head, hp, enc, t_enc, kMaxSymbols, ids, frames);
  if (rc != TRANSCRIBE_OK) return rc;
  s.decode_us = ggml_time_us() - t0;

  const double fm = frame_ms(hp);
  family::host_decode_result(s, m.tok, ids, frames, [fm](int32_t f) {
    const int64_t start = std::llround(f * fm);
    return std::pair<int64_t, int64_t>(start, start + std::llround(fm));
  });
  return TRANSCRIBE_OK;
}

int run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params&) {
  auto* s = static_cast<GigaamSession*>(session);
  if (s == nullptr || samples == nullptr || n_samples <= 0 || s->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const GigaamModel*>(s->model);
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->should_abort()) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const Hparams& hp = m.hparams;
  warn_long(hp, n_samples);

  int32_t T = 0;
  const int64_t t_feat = ggml_time_us();
  int rc = m.log_mel.compute(samples, n_samples, s->features, T, s->n_threads);
  s->mel_us = ggml_time_us() - t_feat;
  if (rc != 0) return rc;
  if (dump_enabled()) {
    const int64_t shape[2] = {hp.fe.num_mels, T};
    dump_host_f32("frontend.mel.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                  "frontend.mel");
  }
  if (T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;

  EncoderGraph g;
  if ((rc = set_up_graph(*s, m, T, 1, false, g)) != TRANSCRIBE_OK) return rc;
  upload_positions(g);
  if ((rc = compute(*s, g, "gigaam: graph_compute failed")) != TRANSCRIBE_OK) return rc;
  dump_single(g);
  s->last_output = g.output;
  if (g.encoded == nullptr) {
    log_printf(LOG_ERROR, "gigaam: rnnt.encoded missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->encoder_out.resize(static_cast<size_t>(hp.d_model) * static_cast<size_t>(g.t_enc));
  ggml_backend_tensor_get(g.encoded, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  if (dump_enabled() && hp.head_kind == HEAD_RNNT) {
    const int64_t shape[2] = {g.t_enc, hp.d_model};
    dump_host_f32("rnnt.encoded", s->encoder_out.data(), static_cast<int64_t>(s->encoder_out.size()), shape,
                  2, "decoder.rnnt.encoded");
  }
  return decode_and_assemble(*s, m, s->encoder_out.data(), g.t_enc, hp.d_model, -1);
}

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  auto* s = static_cast<GigaamSession*>(session);
  if (s == nullptr || samples == nullptr || counts == nullptr || n <= 0 || s->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const GigaamModel*>(s->model);
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const Hparams& hp = m.hparams;

  const int total = s->n_threads > 0 ? s->n_threads : resolve_n_threads(8);
  const int workers = std::max(1, std::min(total, n));
  const int per_utterance = std::max(1, total / workers);
  std::vector<std::vector<float>> feats(static_cast<size_t>(n));
  std::vector<int> frames(static_cast<size_t>(n), 0);
  const int64_t t_feat = ggml_time_us();
  const bool all_ok = family::batch_features(n, workers, samples, counts, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    int32_t T = 0;
    if (m.log_mel.compute(samples[i], counts[i], feats[k], T, per_utterance) != 0 || T < 1) return false;
    frames[k] = T;
    return true;
  });
  const int64_t feature_us = ggml_time_us() - t_feat;

  if (!all_ok) return family::run_each_alone(*s, samples, counts, n, params, run);

  for (int i = 0; i < n; ++i) warn_long(hp, counts[i]);
  const int T = *std::max_element(frames.begin(), frames.end());
  const bool masked = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != T; });
  pack_padded_features(s->features, feats, frames, hp.fe.num_mels, T);
  EncoderGraph g;
  int rc = set_up_graph(*s, m, T, n, masked, g);
  if (rc != TRANSCRIBE_OK) return rc;
  if (g.encoded == nullptr || hp.d_model < 1 || g.t_enc < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t t_enc = g.t_enc;
  std::vector<int> enc_len(static_cast<size_t>(n), t_enc);
  if (masked) {
    for (size_t i = 0; i < enc_len.size(); ++i) enc_len[i] = std::min(t_enc, subsampled_length(frames[i], 2));
    fill_length_mask(g.attn_mask, enc_len, t_enc, n);
    fill_length_mask_alt(g.conv_mask, enc_len, t_enc, n);
    fill_stage_mask(n, frames, g.mask_s1, 1);
    fill_stage_mask(n, frames, g.mask_s2, 2);
  }
  upload_positions(g);
  if ((rc = compute(*s, g, "gigaam run_batch: graph_compute failed")) != TRANSCRIBE_OK) return rc;
  const int64_t encode_us = s->encode_us;
  const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(hp.d_model);
  s->encoder_out.resize(stride * static_cast<size_t>(n));
  ggml_backend_tensor_get(g.encoded, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  return run_batch_serial(
      s, n, s->encoder_out.data(), stride, encode_us, feature_us, [&](int i, const float* enc) {
        return decode_and_assemble(*s, m, enc, enc_len[static_cast<size_t>(i)], hp.d_model, i);
      });
}

}  // namespace transcribe::gigaam
