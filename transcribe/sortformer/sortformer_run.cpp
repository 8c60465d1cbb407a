// The sortformer session, the hooks of its run extension "SFST" (which the core asks before a run)
// and its one-shot run: log-mel features, the shared chunked diarizer over the whole utterance,
// then speaker turns from the per-frame probabilities. The run produces no text. An optional debug
// pass runs the network once over the whole utterance and only dumps tensors.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstdlib>

#include "blocks/audio_lm_run.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/run.h"
#include "family/session_open.h"
#include "sortformer.h"

namespace transcribe::sortformer {

namespace {

int make_sched(transcribe_session& s, const SortformerModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 8192) ? TRANSCRIBE_OK
                                                                            : TRANSCRIBE_ERR_GGUF_LOAD;
}

// One pass without chunks whose tensors go to the dump directory, for comparisons.
int offline_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames) {
  const diarizer::Model& d = m.diarizer;
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{16u << 20, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_context* ctx = s.compute_ctx;
  fastconformer::Weights w;
  w.pre = d.encoder_weights.pre;
  w.layers = d.encoder_weights.layers;
  fastconformer::EncoderGraph g =
      fastconformer::build_encoder_graph(ctx, w, d.encoder, n_frames, blocks::kFlashKvAuto,
                                         m.backend_name.c_str(), nullptr, 1, fastconformer::EncoderOptions{});
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t E = d.encoder.d_model, T = g.output->ne[1];
  ggml_tensor* x =
      blocks::linear(ctx, d.head.encoder_proj_w, ggml_reshape_2d(ctx, g.output, E, T), d.head.encoder_proj_b);
  ggml_tensor* proj = x;
  for (const diarizer::TransformerBlock& b : d.head.blocks) {
    x = diarizer::build_transformer_block(ctx, b, x, d.hparams.tf_d_model, d.hparams.tf_n_heads,
                                          static_cast<int32_t>(T));
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_tensor* tf = x;
  x = ggml_relu(ctx, blocks::linear(ctx, d.head.fc1_w, ggml_relu(ctx, x), d.head.fc1_b));
  ggml_tensor* probs =
      ggml_sigmoid(ctx, blocks::linear(ctx, d.head.single_spk_head_w, x, d.head.single_spk_head_b));
  for (ggml_tensor* t : {proj, tf, probs}) {
    ggml_set_output(t);
    dump_keep_tensor(t);
    ggml_build_forward_expand(g.graph, t);
  }
  if (make_sched(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  dump_tensor("enc.mel.in", g.mel_in, "frontend");
  if (g.pos_emb_in != nullptr) {
    std::vector<float> table, inv;
    diarizer::fill_rel_pos_table(table, inv, static_cast<int32_t>(g.pos_emb_in->ne[1]),
                                 static_cast<int32_t>(E));
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, g.graph, [](int) {
        log_printf(LOG_ERROR, "sortformer offline forward: graph_compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  dump_tensor("enc.fastconformer.out", g.output, "encoder");
  dump_tensor("enc.encoder_proj.out", proj, "encoder");
  dump_tensor("enc.transformer.out", tf, "encoder");
  dump_tensor("diar.preds_offline", probs, "encoder");
  return TRANSCRIBE_OK;
}

}  // namespace

SortformerSession::SortformerSession(transcribe_model* m) : transcribe_session(m) {}
SortformerSession::~SortformerSession() = default;

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<SortformerSession, SortformerModel>(
      model, params, kSortformerOps, out,
      [](SortformerSession&, const SortformerModel&) { return TRANSCRIBE_OK; });
}

bool ext_supported(const transcribe_model* model, int context, uint32_t kind) {
  return model != nullptr && context == EXT_RUN && kind == kStreamExtKind;
}

int run_check(transcribe_session*, const transcribe_run_params& params) {
  if (params.ext == nullptr) return TRANSCRIBE_OK;
  const int rc = transcribe_ext_check(params.ext, kStreamExtKind, kStreamExtSize);
  if (rc != TRANSCRIBE_OK) return rc;
  const auto* ext = reinterpret_cast<const transcribe_sortformer_stream_ext*>(params.ext);
  return ext->family_fields[0] > 3 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK;
}

int run(transcribe_session* session, const float* samples, int count, const transcribe_run_params& params) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &kSortformerOps)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<SortformerSession&>(*session);
  const auto& m = static_cast<const SortformerModel&>(*session->model);
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  uint32_t preset = 0;
  if (params.ext != nullptr) {
    const int rc = transcribe_ext_check(params.ext, kStreamExtKind, kStreamExtSize);
    if (rc != TRANSCRIBE_OK) return rc;
    preset = reinterpret_cast<const transcribe_sortformer_stream_ext*>(params.ext)->family_fields[0];
  }
  reset_result(s);
  dump_init();
  if (!m.frontend.has_value() || m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t_mel = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  int rc =
      family::mel_features(*m.frontend, samples, count, s.mel, n_mels, n_frames, {.n_threads = s.n_threads});
  s.mel_us = ggml_time_us() - t_mel;
  if (rc != TRANSCRIBE_OK) return rc;
  if (dump_enabled() && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr) {
    if ((rc = offline_forward(s, m, n_frames)) != TRANSCRIBE_OK) return rc;
  }
  const diarizer::Model& d = m.diarizer;
  const diarizer::StreamConfig cfg = diarizer::resolve_stream_config(d, preset);
  if (make_sched(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t t0 = ggml_time_us();
  rc = diarizer::stream_step(s.state, d.hparams, d.encoder, d.encoder_weights, d.head, m.backend_name.c_str(),
                             s.sched, s.n_threads, cfg, s.mel.data(), n_mels, n_frames, &s);
  if (rc != TRANSCRIBE_OK) return rc;
  s.encode_us = ggml_time_us() - t0;
  const int32_t S = d.hparams.max_speakers, sub = d.hparams.subsampling_factor;
  const int32_t T = std::min((n_frames + sub - 1) / sub, s.state.out_frames);
  if (dump_enabled()) {
    const int64_t shape[2] = {T, S};
    dump_host_f32("diar.probs", s.state.out_probs.data(), static_cast<int64_t>(T) * S, shape, 2, "diarize");
  }
  const double ms =
      static_cast<double>(d.hparams.frame_hop) * 1000.0 / static_cast<double>(d.hparams.fe.sample_rate);
  diarizer::probs_to_speaker_segments(s.speaker_segments, s.state.out_probs.data(), T, S, ms, 0.5f);
  s.timestamp_kind = 0;
  s.has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
