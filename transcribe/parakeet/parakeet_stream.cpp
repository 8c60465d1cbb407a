// The stream entries of parakeet. Cache-aware streams (chunked_limited models) recompute the
// features of the retained audio on every feed, encode every complete chunk with the cached chunk
// encoder (parakeet_chunk.cpp) and drop the audio no later chunk reads. Buffered streams (models
// trained with chunked attention that looks ahead) encode every window of up to L frames of left
// context, C new frames and R frames of right context with the offline graph under a chunked mask,
// and decode only its chunk frames. Both decode with the streaming RNN-T decoder, which carries its
// state from chunk to chunk, so a long dictation holds about one chunk or window of samples.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/run.h"
#include "parakeet.h"

namespace transcribe::parakeet {

namespace {

constexpr int64_t kStreamRate = 16000;

int32_t largest(const std::vector<int32_t>& menu) {
  int32_t best = 0;
  for (int32_t v : menu) best = std::max(best, v);
  return best;
}

bool in_menu(const std::vector<int32_t>& menu, int32_t v) {
  return std::find(menu.begin(), menu.end(), v) != menu.end();
}

void fill_update(ParakeetSession& s, transcribe_stream_update* update, bool changed) {
  s.received_us = s.samples_fed * 1000000 / kStreamRate;
  s.processed_us = s.committed_us;
  if (update == nullptr) return;
  update->changed = changed;
  update->revision = s.revision;
  update->received_ms = s.received_us / 1000;
  update->processed_ms = s.committed_us / 1000;
  update->lag_ms = (s.received_us - s.committed_us) / 1000;
}

ParakeetSession* as_session(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &kParakeetOps) return nullptr;
  auto* s = static_cast<ParakeetSession*>(session);
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  return m->backends.backends.empty() ? nullptr : s;
}

}  // namespace

int resolve_buffered_context(const ParakeetModel& m, const transcribe_stream_params* params, int32_t& L,
                             int32_t& C, int32_t& R) {
  const Hparams& hp = m.hparams;
  L = largest(hp.att_chunk_left_choices);
  C = largest(hp.att_chunk_chunk_choices);
  R = largest(hp.att_chunk_right_choices);
  const transcribe_ext_header* ext = params != nullptr ? params->ext : nullptr;
  if (ext != nullptr) {
    const int rc = transcribe_ext_check(ext, kBufferedExtKind, 32);
    if (rc != TRANSCRIBE_OK) return rc;
    const auto* e = reinterpret_cast<const BufferedExt*>(ext);
    int32_t F = hp.subsampling_factor * hp.fe.hop_length * 1000 / std::max(hp.fe.sample_rate, 2);
    if (F < 2) F = 1;
    const int32_t ms[3] = {e->left_ms, e->chunk_ms, e->right_ms};
    int32_t* out[3] = {&L, &C, &R};
    for (int i = 0; i < 3; ++i) {
      if (ms[i] == -1) continue;
      if (ms[i] < 0 || ms[i] % F != 0) {
        log_printf(LOG_ERROR,
                   "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field "
                   "to select "
                   "the model default; otherwise the value must be 0 or a positive exact multiple of the %d "
                   "ms encoder "
                   "frame.",
                   ms[0], ms[1], ms[2], F);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      *out[i] = ms[i] / F;
    }
  }
  if (in_menu(hp.att_chunk_left_choices, L) && in_menu(hp.att_chunk_chunk_choices, C) &&
      in_menu(hp.att_chunk_right_choices, R))
    return C >= 1 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::string allowed = "L=";
  for (int32_t v : hp.att_chunk_left_choices) allowed += std::to_string(v) + ",";
  allowed += " C=";
  for (int32_t v : hp.att_chunk_chunk_choices) allowed += std::to_string(v) + ",";
  allowed += " R=";
  for (int32_t v : hp.att_chunk_right_choices) allowed += std::to_string(v) + ",";
  log_printf(
      LOG_ERROR,
      "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", L,
      C, R, allowed.c_str());
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m) {
  const Hparams& hp = m.hparams;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  if (s.decoded.empty()) {
    s.has_result = false;
    s.timestamp_kind = 0;
    return;
  }
  const double frame_ms =
      static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.fe.hop_length / hp.fe.sample_rate;
  const int64_t audio_ms = s.samples_fed * 1000 / kStreamRate;
  std::vector<int32_t> kept, all;
  for (const DecodedToken& d : s.decoded) {
    all.push_back(d.id);
    if (!s.stream_run.keep_special_tokens && is_special_token(m.tok, d.id)) continue;
    TokenResult t;
    t.id = d.id;
    t.text = m.tok.decode(&d.id, 1);
    t.p = d.confidence;
    t.t0_ms = static_cast<int64_t>(std::llround(frame_ms * d.frame));
    t.t1_ms = static_cast<int64_t>(std::llround(frame_ms * (d.frame + d.duration)));
    if (s.buffered) {
      t.t1_ms = std::min(t.t1_ms, audio_ms);
      t.t0_ms = std::min(t.t0_ms, t.t1_ms);
    }
    t.segment = 0;
    t.word = -1;
    s.tokens.push_back(std::move(t));
    kept.push_back(d.id);
  }
  s.text = collapse_spaces(m.tok.decode(kept.data(), static_cast<int>(kept.size())));
  s.raw_text = m.tok.decode(all.data(), static_cast<int>(all.size()));
  s.has_result = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

int run_buffered_stream(ParakeetSession& s, const ParakeetModel& m, int64_t n, bool final, int64_t x) {
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  const Hparams& hp = m.hparams;
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t S = static_cast<int64_t>(hp.fe.hop_length) * hp.subsampling_factor;
  if (S < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  // Window bookkeeping in samples: the chunk, the right context carried to the next window, and
  // the left context that grows by one chunk per window up to L.
  const int64_t total = s.carried + n;
  int64_t chunk = 0;
  if (!final) {
    chunk = s.chunk_samples;
    s.carried = total - s.chunk_samples;
  } else {
    chunk = total;
    s.carried = 0;
  }
  const int64_t excess = std::max<int64_t>(
      0, s.left_part + s.chunk_part + total - (s.chunk_samples + s.left_samples + s.right_samples));
  s.left_part = s.left_part + s.chunk_part - excess;
  s.chunk_part = chunk + x;
  const int64_t length = s.left_part + chunk + s.carried + x;
  const int64_t end = s.consumed + n + x;
  std::vector<float> window(static_cast<size_t>(std::max<int64_t>(length, 0)), 0.0f);
  for (int64_t i = 0; i < length; ++i) {
    const int64_t pos = end - length + i - s.stream_base;
    if (pos >= 0 && pos < static_cast<int64_t>(s.stream_audio.size()))
      window[static_cast<size_t>(i)] = s.stream_audio[static_cast<size_t>(pos)];
  }
  char stage[48];
  std::snprintf(stage, sizeof stage, "stream.chunk.%d.", s.window_index);
  dump_push_stage(stage);
  struct PopStage {
    ~PopStage() { dump_pop_stage(); }
  } pop;
  if (dump_enabled()) {
    const int64_t shape[1] = {length};
    dump_host_f32("audio_in", window.data(), length, shape, 1, "buffered_streaming.audio_in");
  }
  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, T = 0;
  const int frc = family::mel_features(*m.frontend, window.data(), length, s.mel, n_mels, T,
                                       {.who = "parakeet buffered"});
  if (frc != TRANSCRIBE_OK) return frc;
  s.mel_us += ggml_time_us() - t0;

  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.enc_out_tensor = nullptr;
  ggml_init_params ip{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) {
    log_printf(LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  StreamInfo info{s.left_frames, s.chunk_frames, s.right_frames, static_cast<int32_t>(length / S)};
  const int kv_type = s.flash_mode == 1 ? 0 : s.flash_mode == 2 ? GGML_TYPE_F16 : blocks::kFlashKvAuto;
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, T, kv_type, m.backend_name.c_str(),
                                       &info, 1, EncoderOptions{});
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::open_scheduler(s.sched, m.backends.backends, s.n_threads,
                              "parakeet buffered: ggml_backend_sched_new failed", 8192))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  const int32_t Tp = static_cast<int32_t>(g.output->ne[1]);
  if (g.pos_emb_in != nullptr) {
    const int32_t P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    build_pos_table(s.pos_emb, s.inv_freq, hp.d_model, P, (P - 1) / 2);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
  }
  if (g.conv_pad_mask_in != nullptr) {
    std::vector<float> mask(static_cast<size_t>(Tp), 0.0f);
    for (int32_t i = 0; i < std::min(info.valid, Tp); ++i) mask[static_cast<size_t>(i)] = 1.0f;
    ggml_backend_tensor_set(g.conv_pad_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    dump_tensor("enc.conv.pad_mask", g.conv_pad_mask_in, "encoder.conv.pad_mask");
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    build_chunked_mask(mask, Tp, s.left_frames, s.chunk_frames, s.right_frames, info.valid);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t1 = ggml_time_us();
  if (family::compute_graph(s.sched, g.graph, [&](int status) {
        log_printf(LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.encode_us += ggml_time_us() - t1;
  if (Tp < 1) {
    log_printf(LOG_ERROR, "parakeet buffered: encoder produced %d frames", Tp);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t d = g.output->ne[0];
  s.enc_out.resize(static_cast<size_t>(d * Tp));
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  const int64_t skip = s.left_part / S;
  const int64_t available = Tp - skip;
  if (available > 0) {
    const int64_t count = final ? available : std::min(s.chunk_part / S, available);
    if (count > 0) {
      const float* frames = s.enc_out.data() + static_cast<size_t>(skip * d);
      if (dump_enabled()) {
        const int64_t shape[2] = {d, count};
        dump_host_f32("enc_out", frames, d * count, shape, 2, "buffered_streaming.enc_out");
      }
      const int64_t t2 = ggml_time_us();
      const int rc =
          decode_rnnt_stream(m.decoder, frames, static_cast<int>(count), static_cast<int>(d), s.pred_state,
                             s.last_token, s.frame_offset, s.n_threads, s.decoded, &s.decoder_threads);
      s.decode_us += ggml_time_us() - t2;
      if (rc != TRANSCRIBE_OK) return rc;
      s.frame_offset += count;
    }
  }
  s.consumed += n;
  s.window_index += 1;
  s.first_window_done = true;
  // A later window starts no earlier than the carried right context and this window's left context
  // and chunk before the consumed audio; what lies before that is never read again.
  const int64_t keep = s.consumed - s.carried - s.left_part - s.chunk_part;
  if (keep > s.stream_base) {
    const int64_t drop = std::min<int64_t>(keep - s.stream_base, static_cast<int64_t>(s.stream_audio.size()));
    s.stream_audio.erase(s.stream_audio.begin(), s.stream_audio.begin() + drop);
    s.stream_base += drop;
  }
  return TRANSCRIBE_OK;
}

int resolve_att_context_right(const ParakeetModel& m, const transcribe_stream_params* params, int32_t& left,
                              int32_t& right) {
  const Hparams& hp = m.hparams;
  left = hp.att_context_left;
  right = hp.att_context_right;
  const transcribe_ext_header* ext = params != nullptr ? params->ext : nullptr;
  if (ext == nullptr) return TRANSCRIBE_OK;
  const int rc = transcribe_ext_check(ext, kCacheAwareExtKind, 24);
  if (rc != TRANSCRIBE_OK) return rc;
  const int32_t want = reinterpret_cast<const CacheAwareExt*>(ext)->att_context_right;
  if (want == -1) return TRANSCRIBE_OK;
  if (want < -1) {
    log_printf(LOG_ERROR,
               "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an "
               "entry from the model's training menu",
               want);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  for (const auto& [l, r] : hp.att_context_size_choices) {
    if (r == want) {
      left = l;
      right = r;
      return TRANSCRIBE_OK;
    }
  }
  std::string available;
  for (const auto& choice : hp.att_context_size_choices) available += std::to_string(choice.second) + " ";
  log_printf(LOG_ERROR,
             "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
             available.c_str());
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

namespace {

int32_t look_ahead_frames(const Hparams& hp) {
  return hp.fe.hop_length > 0 ? (hp.fe.hop_length + hp.fe.n_fft / 2 - 1) / hp.fe.hop_length : 0;
}

// Features of the retained stream audio into s.mel; 1 means not enough audio yet.
int compute_stream_features(ParakeetSession& s, const ParakeetModel& m, int32_t& n_frames) {
  int32_t n_mels = 0;
  n_frames = 0;
  const int64_t t0 = ggml_time_us();
  const int rc =
      family::mel_features(*m.frontend, s.stream_audio.data(), static_cast<int64_t>(s.stream_audio.size()),
                           s.mel, n_mels, n_frames, {.n_threads = s.n_threads});
  s.mel_us += ggml_time_us() - t0;
  if (rc != TRANSCRIBE_OK) n_frames = 0;
  return rc;
}

// One chunk of `fresh` new mel frames from next_mel on, after `pre` frames before them (zeros before
// the stream's start), cut from the retained features.
int run_chunk(ParakeetSession& s, const ParakeetModel& m, int32_t n_frames, int32_t fresh, int32_t pre,
              int32_t drop) {
  const int32_t n_mels = m.hparams.fe.num_mels;
  const int32_t input = pre + fresh;
  const int64_t base = s.samples_trimmed / m.hparams.fe.hop_length;
  std::vector<float> chunk(static_cast<size_t>(n_mels) * static_cast<size_t>(input), 0.0f);
  for (int32_t c = 0; c < input; ++c) {
    const int64_t j = s.next_mel - pre + c - base;
    if (s.next_mel - pre + c < 0 || j < 0 || j >= n_frames) continue;
    for (int32_t r = 0; r < n_mels; ++r)
      chunk[static_cast<size_t>(r) * static_cast<size_t>(input) + static_cast<size_t>(c)] =
          s.mel[static_cast<size_t>(r) * static_cast<size_t>(n_frames) + static_cast<size_t>(j)];
  }
  s.first_chunk = false;
  const int64_t t0 = ggml_time_us(), decode_before = s.decode_us;
  const int rc = run_cache_aware_stream_chunk(s, m, chunk.data(), input, drop, fresh, nullptr, nullptr, 0);
  // The chunk step counts its decoding apart; the rest is the encoder's.
  s.encode_us += ggml_time_us() - t0 - (s.decode_us - decode_before);
  return rc;
}

int begin_cache_aware(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& run,
                      const transcribe_stream_params& stream) {
  const Hparams& hp = m.hparams;
  s.buffered = false;
  int rc = resolve_att_context_right(m, &stream, s.att_left, s.att_right);
  if (rc != TRANSCRIBE_OK) return rc;
  // A right context below 0 leaves the chunks without a length.
  if (s.att_right < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.stream_audio.clear();
  s.stream_base = 0;
  s.decoded.clear();
  s.stream_run = run;
  if (run.diarize == 2 && m.diarizer != nullptr)
    log_printf(LOG_WARN,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
               "single-speaker (use transcribe_run for multitalker)");
  if ((rc = init_stream_caches(s, m)) != TRANSCRIBE_OK) return rc;
  ggml_backend_buffer_clear(s.cache_buffer, 0);
  s.cache_fill = 0;
  s.next_mel = 0;
  s.samples_trimmed = 0;
  reset_stream_decoder(s, m);
  const int32_t sub = hp.subsampling_factor, R = s.att_right;
  const int32_t pre = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
  const int32_t first = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub;
  s.first_new = s.first_input = first + R * sub;
  s.new_frames = sub * (R + 1);
  s.input_frames = pre + s.new_frames;
  s.first_drop = 0;
  s.drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (pre - 1) / std::max(sub, 1) + 1;
  s.first_chunk = true;
  s.chunk_index = 0;
  s.committed_us = 0;
  return TRANSCRIBE_OK;
}

int feed_cache_aware(ParakeetSession& s, const ParakeetModel& m, transcribe_stream_update* update) {
  const Hparams& hp = m.hparams;
  const size_t before = s.decoded.size();
  int32_t n_frames = 0;
  const int frc = compute_stream_features(s, m, n_frames);
  if (frc == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
    fill_update(s, update, false);
    return TRANSCRIBE_OK;
  }
  if (frc != TRANSCRIBE_OK) return frc;
  const int64_t base = s.samples_trimmed / hp.fe.hop_length;
  const int32_t look = look_ahead_frames(hp);
  for (;;) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    const int32_t fresh = s.first_chunk ? s.first_new : s.new_frames;
    const int32_t input = s.first_chunk ? s.first_input : s.input_frames;
    const int32_t drop = s.first_chunk ? s.first_drop : s.drop;
    if (base + n_frames - s.next_mel < static_cast<int64_t>(fresh) + look) break;
    const int rc = run_chunk(s, m, n_frames, fresh, input - fresh, drop);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  const bool grew = s.decoded.size() > before;
  if (grew) {
    rebuild_stream_result(s, m);
    s.final_tokens = static_cast<int32_t>(s.tokens.size());
    s.final_words = s.final_segments = 0;
    s.revision += 1;
  }
  // Keep what the next chunk's pre-encode frames and their analysis windows still read.
  const int64_t pre = s.input_frames - s.new_frames;
  const int64_t keep_from = (s.next_mel - pre) * hp.fe.hop_length - hp.fe.n_fft / 2;
  if (keep_from > s.samples_trimmed) {
    const int64_t excess = (keep_from - s.samples_trimmed) / hp.fe.hop_length * hp.fe.hop_length;
    if (excess > 0 && excess <= static_cast<int64_t>(s.stream_audio.size())) {
      s.stream_audio.erase(s.stream_audio.begin(), s.stream_audio.begin() + excess);
      s.samples_trimmed += excess;
    }
  }
  s.committed_us = hp.fe.sample_rate > 0 ? s.next_mel * 1000000 * hp.fe.hop_length / hp.fe.sample_rate : 0;
  fill_update(s, update, grew);
  return TRANSCRIBE_OK;
}

int finalize_cache_aware(ParakeetSession& s, const ParakeetModel& m, transcribe_stream_update* update) {
  const Hparams& hp = m.hparams;
  const size_t before = s.decoded.size();
  if (!s.stream_audio.empty()) {
    int32_t n_frames = 0;
    const int frc = compute_stream_features(s, m, n_frames);
    if (frc != TRANSCRIBE_OK && frc != TRANSCRIBE_ERR_INVALID_ARGUMENT) return frc;
    const int64_t remaining = s.samples_trimmed / hp.fe.hop_length + n_frames - s.next_mel;
    if (frc == TRANSCRIBE_OK && remaining > 0) {
      if (s.should_abort()) {
        s.aborted = true;
        return TRANSCRIBE_ERR_ABORTED;
      }
      const int32_t pre = s.first_chunk ? 0 : s.input_frames - s.new_frames;
      const int32_t drop = s.first_chunk ? 0 : s.drop;
      const int rc = run_chunk(s, m, n_frames, static_cast<int32_t>(remaining), pre, drop);
      if (rc != TRANSCRIBE_OK) return rc;
    }
  }
  if (s.decoded.size() > before || !s.has_result) rebuild_stream_result(s, m);
  s.committed_us = s.samples_fed * 1000000 / kStreamRate;
  s.final_tokens = static_cast<int32_t>(s.tokens.size());
  s.final_words = static_cast<int32_t>(s.words.size());
  s.final_segments = static_cast<int32_t>(s.segments.size());
  s.revision += 1;
  fill_update(s, update, s.has_result);
  if (update != nullptr) update->lag_ms = 0;
  return TRANSCRIBE_OK;
}

}  // namespace

int stream_check(transcribe_session* session, const transcribe_run_params&,
                 const transcribe_stream_params& stream) {
  ParakeetSession* s = as_session(session);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  if (m.hparams.att_context_style == ATT_CHUNKED_LIMITED) {
    int32_t left = 0, right = 0;
    const int rc = resolve_att_context_right(m, &stream, left, right);
    return rc == TRANSCRIBE_OK && right < 0 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : rc;
  }
  if (m.hparams.att_context_style != ATT_CHUNKED_LIMITED_WITH_RC) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  int32_t L = 0, C = 0, R = 0;
  return resolve_buffered_context(m, &stream, L, C, R);
}

int stream_begin(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream) {
  ParakeetSession* s = as_session(session);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  dump_init();
  const int32_t style = m.hparams.att_context_style;
  if (style != ATT_CHUNKED_LIMITED && style != ATT_CHUNKED_LIMITED_WITH_RC)
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  s->samples_fed = 0;
  if (style == ATT_CHUNKED_LIMITED) return begin_cache_aware(*s, m, run, stream);
  int rc = resolve_buffered_context(m, &stream, s->left_frames, s->chunk_frames, s->right_frames);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t S = static_cast<int64_t>(m.hparams.fe.hop_length) * m.hparams.subsampling_factor;
  s->left_samples = s->left_frames * S;
  s->chunk_samples = s->chunk_frames * S;
  s->right_samples = s->right_frames * S;
  s->consumed = s->left_part = s->chunk_part = s->carried = 0;
  s->window_index = 0;
  s->first_window_done = false;
  s->buffered = true;
  s->stream_audio.clear();
  s->stream_base = 0;
  s->decoded.clear();
  s->committed_us = 0;
  s->stream_run = run;
  reset_stream_decoder(*s, m);
  return TRANSCRIBE_OK;
}

int stream_feed(transcribe_session* session, const float* samples, int count,
                transcribe_stream_update* update) {
  ParakeetSession* s = as_session(session);
  if (s == nullptr || samples == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->should_abort()) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  if (!m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s->stream_audio.insert(s->stream_audio.end(), samples, samples + count);
  s->samples_fed += count;
  if (!s->buffered) return feed_cache_aware(*s, m, update);
  const size_t before = s->decoded.size();
  bool ran = false;
  int64_t advance = s->chunk_samples + (s->first_window_done ? 0 : s->right_samples);
  while (s->consumed + advance <= s->stream_base + static_cast<int64_t>(s->stream_audio.size())) {
    const int rc = run_buffered_stream(*s, m, advance, false, 0);
    if (rc != TRANSCRIBE_OK) return rc;
    ran = true;
    if (s->should_abort()) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    advance = s->chunk_samples + (s->first_window_done ? 0 : s->right_samples);
  }
  const bool grew = s->decoded.size() > before;
  if (grew) {
    rebuild_stream_result(*s, m);
    s->final_tokens = static_cast<int32_t>(s->tokens.size());
    s->final_words = s->final_segments = 0;
    s->revision += 1;
  }
  if (ran) s->committed_us = (s->consumed - s->carried) * 1000000 / kStreamRate;
  fill_update(*s, update, grew);
  return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  ParakeetSession* s = as_session(session);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  if (!m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s->buffered) return finalize_cache_aware(*s, m, update);
  const size_t before = s->decoded.size();
  const int64_t length = s->stream_base + static_cast<int64_t>(s->stream_audio.size());
  if (s->consumed < length || s->carried > 0) {
    if (s->should_abort()) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    const int rc = run_buffered_stream(*s, m, length - s->consumed, true, s->right_samples);
    if (rc != TRANSCRIBE_OK) return rc;
    if (s->decoded.size() > before) rebuild_stream_result(*s, m);
  } else if (!s->has_result) {
    rebuild_stream_result(*s, m);
  }
  s->committed_us = s->samples_fed * 1000000 / kStreamRate;
  s->final_tokens = static_cast<int32_t>(s->tokens.size());
  s->final_words = static_cast<int32_t>(s->words.size());
  s->final_segments = static_cast<int32_t>(s->segments.size());
  s->revision += 1;
  fill_update(*s, update, s->has_result);
  if (update != nullptr) update->lag_ms = 0;
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &kParakeetOps) return;
  auto* s = static_cast<ParakeetSession*>(session);
  s->stream_audio.clear();
  s->stream_base = 0;
  s->samples_fed = 0;
}

}  // namespace transcribe::parakeet
