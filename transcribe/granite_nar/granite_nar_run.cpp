// One utterance through the one-pass Granite family, on the encode-then-decode-on-the-host shape:
// stacked mel features, the encoder graph, the byte-pair CTC hypothesis on the host, the projector
// graph, the slot sequence, one decoder pass and the collapse of its slot predictions into the
// transcript on the host. Three graph evaluations whatever the transcript's length; no key/value
// cache and no generation loop.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "family/host_decode.h"
#include "family/run.h"
#include "granite_nar.h"

namespace transcribe::granite_nar {

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr size_t kGraphNodes = 32768;

// Where each of the three graphs is placed, in the words of this family's messages.
constexpr family::GraphPlace kEncoder{
    .who = "granite_nar run", .what = "encoder", .context_bytes = 32 * kMiB, .graph_nodes = kGraphNodes};
constexpr family::GraphPlace kProjector{.who = "granite_nar run",
                                        .what = "projector",
                                        .name_context = true,
                                        .context_bytes = 16 * kMiB,
                                        .graph_nodes = kGraphNodes};
constexpr family::GraphPlace kDecoder{.who = "granite_nar run",
                                      .what = "decoder",
                                      .name_context = true,
                                      .context_bytes = 128 * kMiB,
                                      .graph_nodes = kGraphNodes};

void upload_zeros(ggml_tensor* t) {
  if (t == nullptr) return;
  std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size() * sizeof(float));
}

void read_f32(ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// The transcript as the session's one segment over the whole clip.
int set_result(GraniteNarSession& s, const GraniteNarModel& m, std::string text, int n_samples) {
  const int64_t rate = m.hparams.fe.sample_rate;
  s.raw_text = text;
  s.text = std::move(text);
  s.segments.clear();
  return family::single_segment_result(s, rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0);
}

// The stacked log-mel features into s.features, s.n_frames rows.
int features(GraniteNarSession& s, const GraniteNarModel& m, const float* samples, int n_samples,
             bool dumping) {
  const int64_t t_mel = ggml_time_us();
  int T = 0;
  const int rc = stack_mel_frames(*m.frontend, samples, n_samples, s.n_threads, s.features, T);
  if (rc != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(rc));
    return rc;
  }
  s.n_frames = T;
  s.mel_us = ggml_time_us() - t_mel;
  if (dumping) {
    const int64_t shape[2] = {T, m.hparams.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "encoder");
  }
  return TRANSCRIBE_OK;
}

// The block attention's inputs: relative distances, the mask of the last, partial block, zeros.
void set_encoder_inputs(const GraniteNarSession& s, const Hparams& hp, const EncoderGraph& eg) {
  ggml_backend_tensor_set(eg.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
  const std::vector<int32_t> dists = block_distance_table(hp.context_size, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
  const size_t cc = static_cast<size_t>(hp.context_size) * static_cast<size_t>(hp.context_size);
  std::vector<float> mask(cc * static_cast<size_t>(eg.n_blocks), 0.0f);
  if (eg.last_len > 0 && eg.last_len < hp.context_size) {
    const std::vector<float> last = last_block_mask(hp.context_size, eg.last_len);
    std::copy(last.begin(), last.end(), mask.begin() + static_cast<std::ptrdiff_t>(cc * (eg.n_blocks - 1)));
  }
  ggml_backend_tensor_set(eg.block_mask, mask.data(), 0, mask.size() * sizeof(float));
  upload_zeros(eg.zero_pad);
}

// The encoder with its CTC heads, then the CTC hypothesis the decoder refines.
int encode(GraniteNarSession& s, const GraniteNarModel& m, bool dumping, std::vector<int32_t>& hypothesis) {
  const Hparams& hp = m.hparams;
  const int T = s.n_frames;
  EncoderGraph eg;
  int rc = family::place_graph(s, m.backends.backends, kEncoder, [&](ggml_context* ctx) {
    eg = build_encoder_graph(ctx, m.weights, hp, T);
    return eg.cat_out == nullptr ? nullptr : eg.graph;
  });
  if (rc != TRANSCRIBE_OK) return rc;
  set_encoder_inputs(s, hp, eg);
  rc = family::timed_compute(s.sched, eg.graph, s.n_threads, s.encode_us, [](int status) {
    log_printf(LOG_ERROR, "granite_nar run: encoder compute failed (%d)", status);
  });
  if (rc != TRANSCRIBE_OK) return rc;
  if (dumping) {
    for (ggml_tensor* d : eg.dumps)
      if (d != nullptr) dump_tensor(ggml_get_name(d), d, "encoder");
    dump_tensor("enc.ctc_logits", eg.ctc_logits, "encoder");
  }
  read_f32(eg.cat_out, s.cat_out);
  read_f32(eg.ctc_logits, s.ctc_logits);
  s.ctc_bpe_logits.clear();
  if (eg.ctc_bpe_logits != nullptr) read_f32(eg.ctc_bpe_logits, s.ctc_bpe_logits);
  std::vector<float> importance;
  read_f32(eg.mid_blank_probs, importance);
  for (float& p : importance) p = 1.0f - p;
  hypothesis.clear();
  if (eg.ctc_bpe_logits != nullptr && !importance.empty())
    bpe_ctc_decode(importance, s.ctc_bpe_logits.data(), hp.bpe_output_dim, T, hp.bpe_pool_window,
                   hp.bpe_blank_id, hypothesis);
  return TRANSCRIBE_OK;
}

// The projector's audio rows into s.audio (s.n_audio of them); queries made only from padding past
// the last real group of frames are dropped.
int project(GraniteNarSession& s, const GraniteNarModel& m, bool dumping) {
  const Hparams& hp = m.hparams;
  const int T = s.n_frames;
  ProjectorGraph pg;
  int rc = family::place_graph(s, m.backends.backends, kProjector, [&](ggml_context* ctx) {
    pg = build_projector_graph(ctx, m.weights, hp, T);
    return pg.out == nullptr ? nullptr : pg.graph;
  });
  if (rc != TRANSCRIBE_OK) return rc;
  ggml_backend_tensor_set(pg.enc_in, s.cat_out.data(), 0, s.cat_out.size() * sizeof(float));
  upload_zeros(pg.t_pad_zero);
  int64_t us = 0;
  rc = family::timed_compute(s.sched, pg.graph, s.n_threads, us, [](int status) {
    log_printf(LOG_ERROR, "granite_nar run: projector compute failed (%d)", status);
  });
  if (rc != TRANSCRIBE_OK) return rc;
  s.encode_us += us;
  if (dumping) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  const int n_audio = std::min(pg.n_queries, T / hp.prj_downsample_rate);
  s.n_audio = n_audio;
  s.audio.resize(static_cast<size_t>(hp.dec_hidden) * static_cast<size_t>(n_audio));
  ggml_backend_tensor_get(pg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
  family::release_graphs(s.sched);
  return TRANSCRIBE_OK;
}

// One decoder pass over the audio rows and the hypothesis's slots; the text logits of each slot.
int decode_pass(GraniteNarSession& s, const GraniteNarModel& m, const std::vector<int32_t>& slots,
                bool dumping, std::vector<float>& logits) {
  const Hparams& hp = m.hparams;
  const int n_audio = s.n_audio, n_text = static_cast<int>(slots.size());
  DecoderGraph dg;
  int rc = family::place_graph(s, m.backends.backends, kDecoder, [&](ggml_context* ctx) {
    dg = build_decoder_graph(ctx, m.weights, hp, n_audio, n_text);
    return dg.text_logits == nullptr ? nullptr : dg.graph;
  });
  if (rc != TRANSCRIBE_OK) return rc;
  ggml_backend_tensor_set(dg.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
  ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(n_audio + n_text));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(dg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  rc = family::timed_compute(s.sched, dg.graph, s.n_threads, s.decode_us, [](int status) {
    log_printf(LOG_ERROR, "granite_nar run: decoder compute failed (%d)", status);
  });
  if (rc != TRANSCRIBE_OK) return rc;
  if (dumping) {
    dump_tensor("dec.flat_embeds", dg.flat_embeds, "decoder");
    dump_tensor("dec.text_logits", dg.text_logits, "decoder");
  }
  read_f32(dg.text_logits, logits);
  family::release_graphs(s.sched);
  // The decoder's context is the largest of the three; the run does not keep it.
  ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  return TRANSCRIBE_OK;
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  (void)params;  // task, language and the other run options do not change this family's pass
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteNarSession*>(session);
  const auto& m = *static_cast<const GraniteNarModel*>(session->model);
  dump_init();
  const bool dumping = dump_enabled();
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const Hparams& hp = m.hparams;
  std::vector<int32_t> hypothesis;
  int rc = features(s, m, samples, n_samples, dumping);
  if (rc == TRANSCRIBE_OK) rc = encode(s, m, dumping, hypothesis);
  if (rc != TRANSCRIBE_OK) return rc;
  if (hypothesis.empty()) {
    s.n_audio = 0;
    return set_result(s, m, std::string(), n_samples);
  }
  if ((rc = project(s, m, dumping)) != TRANSCRIBE_OK) return rc;
  std::vector<int32_t> slots;
  make_slot_sequence(hypothesis, hp.eos_id, slots);
  const int n_text = static_cast<int>(slots.size());
  const int limit = s.n_ctx >= 1 ? std::min(s.n_ctx, hp.max_positions) : hp.max_positions;
  if (static_cast<int64_t>(s.n_audio) + n_text > limit) {
    log_printf(
        LOG_ERROR,
        "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
        "Shorten audio or see transcribe_capabilities.max_audio_ms.",
        s.n_audio, n_text, limit);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // The decoder scales every embedding by embedding_multiplier; the audio rows enter unscaled.
  if (hp.embedding_multiplier > 0.0f) {
    const float inv = 1.0f / hp.embedding_multiplier;
    for (float& v : s.audio) v *= inv;
  }
  std::vector<float> logits;
  if ((rc = decode_pass(s, m, slots, dumping, logits)) != TRANSCRIBE_OK) return rc;
  std::vector<int32_t> tokens;
  collapse_slots(logits.data(), hp.vocab_size, n_text, hp.eos_id, tokens);
  return set_result(s, m, m.tok.decode(tokens.data(), static_cast<int>(tokens.size())), n_samples);
}

}  // namespace transcribe::granite_nar
