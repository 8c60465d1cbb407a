// Multi-talker transcription: every speaker the diarizer finds active gets a transcription of its
// own with the other speakers suppressed, either through a cache-aware stream of its own fed only
// the chunks near its speech, or through one offline run over the clip; the per-speaker results
// are then merged into one result whose segments carry speaker numbers, plus the speaker turns.
// The embedded diarizer (transcribe/diarizer) gives the per-frame speaker probabilities.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "blocks/audio_lm_run.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "diarizer/diarizer.h"
#include "family/run.h"
#include "parakeet.h"

namespace transcribe::parakeet {

namespace {

constexpr float kActive = 0.5f;
constexpr float kFill = -16.6355f;

float prob_at(const std::vector<float>& probs, int32_t S, int32_t frame, int32_t speaker) {
  return probs[static_cast<size_t>(frame) * static_cast<size_t>(S) + static_cast<size_t>(speaker)];
}

bool any_active(const std::vector<float>& p, int32_t lo, int32_t hi) {
  for (int32_t f = std::max(lo, 0); f < hi && static_cast<size_t>(f) < p.size(); ++f)
    if (p[static_cast<size_t>(f)] > kActive) return true;
  return false;
}

std::vector<float> speaker_column(const std::vector<float>& probs, int32_t frames, int32_t S,
                                  int32_t speaker) {
  std::vector<float> out(static_cast<size_t>(frames));
  for (int32_t f = 0; f < frames; ++f) out[static_cast<size_t>(f)] = prob_at(probs, S, f, speaker);
  return out;
}

// Everything a cache-aware chunk reads and writes of the session's stream, exchanged both ways.
void exchange(ParakeetSession& s, SpeakerStream& t) {
  std::swap(s.cache_ctx, t.cache_ctx);
  std::swap(s.cache_buffer, t.cache_buffer);
  std::swap(s.cache_channel, t.cache_channel);
  std::swap(s.cache_time, t.cache_time);
  std::swap(s.cache_k, t.cache_k);
  std::swap(s.cache_v, t.cache_v);
  std::swap(s.caches_allocated, t.caches_allocated);
  std::swap(s.memo_ctx, t.memo_ctx);
  std::swap(s.memo_buffer, t.memo_buffer);
  std::swap(s.memo, t.memo);
  std::swap(s.memo_rows, t.memo_rows);
  std::swap(s.cache_fill, t.cache_fill);
  std::swap(s.next_mel, t.next_mel);
  std::swap(s.att_left, t.att_left);
  std::swap(s.att_right, t.att_right);
  std::swap(s.chunk_index, t.chunk_index);
  std::swap(s.first_chunk, t.first_chunk);
  std::swap(s.pred_state, t.pred_state);
  std::swap(s.last_token, t.last_token);
  std::swap(s.stream_flag, t.stream_flag);
  std::swap(s.frame_offset, t.frame_offset);
  std::swap(s.stream_run, t.run);
  std::swap(s.decoded, t.hypothesis);
}

void move_result(ParakeetSession& s, int32_t speaker, std::vector<SpeakerTranscript>& out) {
  SpeakerTranscript tr;
  tr.speaker = speaker;
  tr.tokens = std::move(s.tokens);
  tr.words = std::move(s.words);
  tr.segments = std::move(s.segments);
  tr.text = std::move(s.text);
  tr.raw_text = std::move(s.raw_text);
  out.push_back(std::move(tr));
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
}

void append_text(std::string& to, const std::string& text) {
  if (text.empty()) return;
  if (!to.empty()) to += ' ';
  to += text;
}

}  // namespace

SpeakerStream::SpeakerStream(SpeakerStream&& o) noexcept
    : speaker(o.speaker),
      cache_ctx(std::exchange(o.cache_ctx, nullptr)),
      cache_buffer(std::exchange(o.cache_buffer, nullptr)),
      cache_channel(std::move(o.cache_channel)),
      cache_time(std::move(o.cache_time)),
      cache_k(std::move(o.cache_k)),
      cache_v(std::move(o.cache_v)),
      caches_allocated(std::exchange(o.caches_allocated, false)),
      memo_ctx(std::exchange(o.memo_ctx, nullptr)),
      memo_buffer(std::exchange(o.memo_buffer, nullptr)),
      memo(std::move(o.memo)),
      memo_rows(std::exchange(o.memo_rows, -1)),
      cache_fill(o.cache_fill),
      next_mel(o.next_mel),
      att_left(o.att_left),
      att_right(o.att_right),
      chunk_index(o.chunk_index),
      first_chunk(o.first_chunk),
      pred_state(std::move(o.pred_state)),
      last_token(o.last_token),
      stream_flag(o.stream_flag),
      frame_offset(o.frame_offset),
      run(o.run),
      hypothesis(std::move(o.hypothesis)),
      frame_map(std::move(o.frame_map)),
      speaker_probs(std::move(o.speaker_probs)),
      background(std::move(o.background)),
      started(o.started) {}

SpeakerStream::~SpeakerStream() {
  free_buffers();
}

void SpeakerStream::free_buffers() {
  if (memo_buffer != nullptr) ggml_backend_buffer_free(memo_buffer);
  if (memo_ctx != nullptr) ggml_free(memo_ctx);
  if (cache_buffer != nullptr) ggml_backend_buffer_free(cache_buffer);
  if (cache_ctx != nullptr) ggml_free(cache_ctx);
  memo_buffer = nullptr;
  memo_ctx = nullptr;
  cache_buffer = nullptr;
  cache_ctx = nullptr;
  memo.clear();
  memo_rows = -1;
  cache_channel.clear();
  cache_time.clear();
  cache_k.clear();
  cache_v.clear();
  caches_allocated = false;
}

std::vector<int32_t> active_speakers(const std::vector<float>& probs, int32_t frames, int32_t S) {
  std::vector<int32_t> out;
  for (int32_t sp = 0; sp < S; ++sp) {
    for (int32_t f = 0; f < frames; ++f) {
      if (prob_at(probs, S, f, sp) > kActive) {
        out.push_back(sp);
        break;
      }
    }
  }
  return out;
}

std::vector<float> background_probs(const std::vector<float>& probs, int32_t frames, int32_t S,
                                    const std::vector<int32_t>& active, int32_t speaker) {
  std::vector<float> out(static_cast<size_t>(frames), 0.0f);
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t other : active)
      if (other != speaker && prob_at(probs, S, f, other) > kActive) out[static_cast<size_t>(f)] = 1.0f;
  return out;
}

bool takes_part(const std::vector<float>& speaker_probs, int32_t frames, int32_t k, int32_t chunk) {
  return any_active(speaker_probs, std::max((k - 1) * chunk, 0), std::min((k + 1) * chunk, frames));
}

std::vector<int32_t> kept_speaker_frames(const std::vector<float>& speaker_probs, int32_t frames,
                                         int32_t chunk) {
  std::vector<int32_t> kept;
  if (chunk < 1 || frames < 1) return kept;
  const int32_t n = (frames + chunk - 1) / chunk;
  for (int32_t c = 0; c < n; ++c) {
    if (!takes_part(speaker_probs, frames, c, chunk)) continue;
    // The encoder may have one frame more than the diarizer: the last chunk keeps it too.
    const int32_t end = std::min((c + 1) * chunk, frames) + (c == n - 1 ? 1 : 0);
    for (int32_t f = c * chunk; f < end; ++f) kept.push_back(f);
  }
  return kept;
}

std::vector<float> compat_background(const std::vector<float>& probs, int32_t frames, int32_t S,
                                     const std::vector<int32_t>& active, int32_t speaker, int32_t k,
                                     int32_t chunk, int32_t mask_frames) {
  int32_t n = 0;
  for (int32_t a : active)
    if (takes_part(speaker_column(probs, frames, S, a), frames, k, chunk)) ++n;
  std::vector<float> out(static_cast<size_t>(std::max(mask_frames, 0)), 0.0f);
  // Compatibility only: indices 0..n-1 are read as speaker numbers, not the n speakers counted.
  for (int32_t j = 0; j < mask_frames; ++j) {
    const int32_t f = k * chunk + j;
    if (f >= frames) break;
    for (int32_t i = 0; i < n && i < S; ++i)
      if (i != speaker && prob_at(probs, S, f, i) > kActive) out[static_cast<size_t>(j)] = 1.0f;
  }
  return out;
}

// One speaker's part of a chunk: its features (masked in feature-masking mode) and its masks.
struct ChunkPart {
  SpeakerStream* stream = nullptr;
  std::vector<float> mel;
  const float* spk = nullptr;
  const float* bg = nullptr;
  int32_t mask_frames = 0;
  std::vector<float> bg_compat;
};

// The chunk of every taking part speaker through the encoder at once (one read of the weights for
// all of them), then each speaker's caches, memo and decoder as its own stream would leave them.
int run_speakers_together(ParakeetSession& s, const ParakeetModel& m, std::vector<ChunkPart>& parts,
                          int input, int drop, int fresh, int32_t base) {
  std::vector<StreamBatchItem> items(parts.size());
  for (size_t b = 0; b < parts.size(); ++b) {
    const SpeakerStream& st = *parts[b].stream;
    StreamBatchItem& it = items[b];
    it.mel = parts[b].mel.data();
    it.spk_mask = parts[b].spk;
    it.bg_mask = parts[b].bg;
    it.mask_frames = parts[b].mask_frames;
    it.io.channel_in = st.cache_channel;
    it.io.time_in = st.cache_time;
    it.io.k_in = st.cache_k;
    it.io.v_in = st.cache_v;
    it.io.pos_proj = st.memo;
    it.io.memo_rows = st.memo_rows;
    it.cache_fill = st.cache_fill;
    it.att_left = st.att_left;
    it.att_right = st.att_right;
  }
  int32_t T = 0;
  bool table_used = false;
  int rc = run_cache_aware_stream_batch(s, m, items, input, drop, T, table_used);
  if (rc != TRANSCRIBE_OK) return rc;
  const int32_t t_cache = items[0].io.k_in.empty() ? 0 : static_cast<int32_t>(items[0].io.k_in[0]->ne[1]);
  for (size_t b = 0; b < parts.size(); ++b) {
    SpeakerStream& st = *parts[b].stream;
    exchange(s, st);
    s.cache_fill = std::min(s.cache_fill + T, t_cache);
    // The first speaker keeps the projections of the table just used, for the chunks that follow.
    if (b == 0 && table_used) {
      const int memo_rc = fill_pos_proj_cache(s, m);
      if (memo_rc != TRANSCRIBE_OK)
        log_printf(LOG_ERROR,
                   "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                   transcribe_status_string(memo_rc));
    }
    s.chunk_index += 1;
    const int64_t t2 = ggml_time_us();
    rc = decode_rnnt_stream(m.decoder, items[b].enc_out.data(), T, m.hparams.d_model, s.pred_state,
                            s.last_token, static_cast<int32_t>(s.frame_offset), s.n_threads, s.decoded,
                            &s.decoder_threads);
    s.decode_us += ggml_time_us() - t2;
    if (rc == TRANSCRIBE_OK) {
      s.frame_offset += T;
      s.next_mel += fresh;
    }
    exchange(s, st);
    if (rc != TRANSCRIBE_OK) return rc;
    for (int32_t f = 0; f < T; ++f) st.frame_map.push_back(base + f);
  }
  return TRANSCRIBE_OK;
}

// A speaker's first chunk starts its stream: its caches made and cleared, its decoder reset.
int start_streams(ParakeetSession& s, const ParakeetModel& m, std::vector<ChunkPart>& parts) {
  const Hparams& hp = m.hparams;
  for (ChunkPart& part : parts) {
    SpeakerStream& st = *part.stream;
    if (st.started) continue;
    exchange(s, st);
    const int rc = init_stream_caches(s, m);
    if (rc == TRANSCRIBE_OK) {
      ggml_backend_buffer_clear(s.cache_buffer, 0);
      s.cache_fill = 0;
      s.next_mel = 0;
      s.chunk_index = 0;
      s.first_chunk = true;
      reset_stream_decoder(s, m);
      s.att_left = hp.att_context_left;
      s.att_right = hp.att_context_right;
    }
    exchange(s, st);
    st.started = true;
    if (rc != TRANSCRIBE_OK) return rc;
  }
  return TRANSCRIBE_OK;
}

// The chunk of each taking part speaker through its own stream, one after another.
int run_speakers_one_by_one(ParakeetSession& s, const ParakeetModel& m, std::vector<ChunkPart>& parts,
                            int input, int drop, int fresh, int32_t base) {
  for (ChunkPart& part : parts) {
    SpeakerStream& st = *part.stream;
    exchange(s, st);
    const int64_t before = s.frame_offset;
    char stage[32];
    std::snprintf(stage, sizeof stage, "mt.spk%d", st.speaker);
    dump_push_stage(stage);
    const int rc = run_cache_aware_stream_chunk(s, m, part.mel.data(), input, drop, fresh, part.spk, part.bg,
                                                part.mask_frames);
    dump_pop_stage();
    const int64_t decoded_frames = rc == TRANSCRIBE_OK ? s.frame_offset - before : 0;
    exchange(s, st);
    if (rc != TRANSCRIBE_OK) return rc;
    for (int64_t f = 0; f < decoded_frames; ++f) st.frame_map.push_back(base + static_cast<int32_t>(f));
  }
  return TRANSCRIBE_OK;
}

int run_multitalker_streaming(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                              const transcribe_run_params& params, const std::vector<float>& probs,
                              int32_t frames, int32_t S, const std::vector<int32_t>& active, bool supervision,
                              std::vector<SpeakerTranscript>& out, int64_t& feature_us, int64_t& encoder_us,
                              int64_t& decoder_us) {
  const Hparams& hp = m.hparams;
  if (!m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t R = hp.att_context_right, sub = hp.subsampling_factor;
  if (R < 0 || sub < 1) {
    // Without a right context the chunks have no size.
    log_printf(LOG_ERROR, "parakeet multitalker: streaming needs att_context_right >= 0 (got %d)", R);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  int64_t t0 = ggml_time_us();
  std::vector<float> mel;
  int32_t n_mels = 0, T = 0;
  int rc = family::mel_features(*m.frontend, samples, count, mel, n_mels, T);
  if (rc != TRANSCRIBE_OK) return rc;
  feature_us += ggml_time_us() - t0;

  const bool compat = multitalker_ref_bg_compat();
  const int32_t cf = R + 1;
  std::vector<SpeakerStream> streams;
  for (int32_t sp : active) {
    SpeakerStream st;
    st.speaker = sp;
    st.run = params;
    st.speaker_probs = speaker_column(probs, frames, S, sp);
    st.background = background_probs(probs, frames, S, active, sp);
    streams.push_back(std::move(st));
  }

  t0 = ggml_time_us();
  const int32_t F0 = hp.sampling_frames_first + sub * R;
  std::vector<float> chunk;
  for (int32_t k = 0;; ++k) {
    const int64_t start = k == 0 ? 0 : F0 + static_cast<int64_t>(k - 1) * sub * cf;
    const int64_t end = std::min<int64_t>(k == 0 ? F0 : start + static_cast<int64_t>(sub) * cf, T);
    if (end <= start) break;
    const int32_t fresh = static_cast<int32_t>(end - start);
    const int32_t pre = k == 0 ? 0 : std::max(hp.pre_encode_cache_size, 0);
    const int32_t drop = k == 0 ? 0 : hp.drop_extra_pre_encoded;
    const int32_t input = pre + fresh;
    chunk.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(input), 0.0f);
    for (int32_t r = 0; r < n_mels; ++r)
      for (int32_t c = 0; c < input; ++c) {
        const int64_t a = start - pre + c;
        if (a >= 0)
          chunk[static_cast<size_t>(r) * static_cast<size_t>(input) + static_cast<size_t>(c)] =
              mel[static_cast<size_t>(r) * static_cast<size_t>(T) + static_cast<size_t>(a)];
      }
    const int32_t base = k * cf;
    // Each taking part speaker's features and masks for this chunk.
    std::vector<ChunkPart> parts;
    for (SpeakerStream& st : streams) {
      if (!takes_part(st.speaker_probs, frames, k, cf)) continue;
      ChunkPart part;
      part.stream = &st;
      part.mel = chunk;
      if (!supervision) {
        for (int32_t c = 0; c < input; ++c) {
          const int32_t f = base + (c - pre) / sub;
          const bool on = c >= pre && f < frames && st.speaker_probs[static_cast<size_t>(f)] > kActive;
          for (int32_t r = 0; r < n_mels; ++r) {
            float& v = part.mel[static_cast<size_t>(r) * static_cast<size_t>(input) + static_cast<size_t>(c)];
            if (v == 0.0f)
              v = kFill;
            else if (!on)
              v = 0.0f;
          }
        }
      } else {
        part.mask_frames = std::min(cf, frames - base);
        if (part.mask_frames >= 1) {
          part.spk = st.speaker_probs.data() + base;
          if (compat) {
            part.bg_compat = compat_background(probs, frames, S, active, st.speaker, k, cf, part.mask_frames);
            part.bg = part.bg_compat.data();
          } else {
            part.bg = st.background.data() + base;
          }
        } else {
          part.mask_frames = 0;
        }
      }
      parts.push_back(std::move(part));
    }
    rc = start_streams(s, m, parts);
    if (rc == TRANSCRIBE_OK)
      rc = parts.size() >= 2 && stream_batch_supported(m)
               ? run_speakers_together(s, m, parts, input, drop, fresh, base)
               : run_speakers_one_by_one(s, m, parts, input, drop, fresh, base);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  encoder_us += ggml_time_us() - t0;

  t0 = ggml_time_us();
  // The session's own stream hypothesis survives the run.
  std::vector<DecodedToken> own = std::move(s.decoded);
  for (SpeakerStream& st : streams) {
    if (!st.hypothesis.empty() && !st.frame_map.empty()) {
      const int32_t last = static_cast<int32_t>(st.frame_map.size()) - 1;
      for (DecodedToken& d : st.hypothesis)
        d.frame = st.frame_map[static_cast<size_t>(std::clamp(d.frame, 0, last))];
      transcribe_run_params p = params;
      p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
      reset_result(s);
      s.decoded = std::move(st.hypothesis);
      assemble_result(s, m, p);
      move_result(s, st.speaker, out);
    }
    st.free_buffers();
  }
  s.decoded = std::move(own);
  decoder_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

int run_multitalker_offline(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                            const transcribe_run_params& params, const std::vector<float>& probs,
                            int32_t frames, int32_t S, const std::vector<int32_t>& active, bool supervision,
                            double frame_ms, std::vector<SpeakerTranscript>& out, int64_t& feature_us,
                            int64_t& encoder_us, int64_t& decoder_us) {
  // A model without a right context still keeps whole frames: one frame per chunk.
  const int32_t chunk = std::max(m.hparams.att_context_right + 1, 1);
  // A frame length below one millisecond would map every time to frame 0 by a division by zero.
  const int64_t F = std::max<int64_t>(static_cast<int64_t>(frame_ms), 1);
  for (int32_t sp : active) {
    SpeakerSupervision sup;
    sup.mode = supervision ? 1 : 0;
    sup.threshold = kActive;
    sup.fill = kFill;
    sup.speaker = speaker_column(probs, frames, S, sp);
    sup.background = background_probs(probs, frames, S, active, sp);
    if (supervision) {
      sup.kept = kept_speaker_frames(sup.speaker, frames, chunk);
      if (sup.kept.empty()) continue;
    }
    transcribe_run_params p = params;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    reset_result(s);
    char stage[32];
    std::snprintf(stage, sizeof stage, "mt.spk%d", sp);
    dump_push_stage(stage);
    const int rc = run_one(s, m, samples, count, p, &sup);
    dump_pop_stage();
    if (rc != TRANSCRIBE_OK) return rc;
    if (!sup.kept.empty()) {
      const std::vector<int32_t>& K = sup.kept;
      const int64_t last = static_cast<int64_t>(K.size()) - 1;
      const auto t0_of = [&](int64_t t) {
        return K[static_cast<size_t>(std::min(std::max<int64_t>(t, 0) / F, last))] * F;
      };
      const auto t1_of = [&](int64_t t) {
        return F + F * K[static_cast<size_t>(std::min((std::max<int64_t>(t, 1) - 1) / F, last))];
      };
      for (TokenResult& t : s.tokens) {
        const int64_t a = t.t0_ms, b = t.t1_ms;
        t.t0_ms = t0_of(a);
        t.t1_ms = t1_of(b);
      }
      for (WordResult& w : s.words) {
        const int64_t a = w.t0_ms, b = w.t1_ms;
        w.t0_ms = t0_of(a);
        w.t1_ms = t1_of(b);
      }
      for (SegmentResult& g : s.segments) {
        const int64_t a = g.t0_ms, b = g.t1_ms;
        g.t0_ms = t0_of(a);
        g.t1_ms = t1_of(b);
      }
    }
    move_result(s, sp, out);
    feature_us += s.mel_us;
    encoder_us += s.encode_us;
    decoder_us += s.decode_us;
  }
  return TRANSCRIBE_OK;
}

void merge_speaker_transcripts(ParakeetSession& s, const ParakeetModel& m,
                               const transcribe_run_params& params,
                               const std::vector<SpeakerTranscript>& transcripts) {
  (void)m;
  reset_result(s);
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t t = 0; t < transcripts.size(); ++t)
    for (size_t g = 0; g < transcripts[t].segments.size(); ++g) order.emplace_back(t, g);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return transcripts[a.first].segments[a.second].t0_ms < transcripts[b.first].segments[b.second].t0_ms;
  });
  std::vector<bool> seen(transcripts.size(), false);
  for (const auto& [ti, gi] : order) {
    const SpeakerTranscript& tr = transcripts[ti];
    const SegmentResult& seg = tr.segments[gi];
    const int32_t seg_index = static_cast<int32_t>(s.segments.size());
    const int32_t word_base = static_cast<int32_t>(s.words.size());
    const int32_t tok_base = static_cast<int32_t>(s.tokens.size());
    // Ranges are clipped to the transcript: a trimmed transcript holds fewer records than counted.
    const size_t t_lo = std::min(static_cast<size_t>(std::max(seg.first_token, 0)), tr.tokens.size());
    const size_t t_hi = std::min(t_lo + static_cast<size_t>(std::max(seg.n_tokens, 0)), tr.tokens.size());
    for (size_t i = t_lo; i < t_hi; ++i) {
      TokenResult t = tr.tokens[i];
      t.segment = seg_index;
      t.word = t.word - seg.first_word + word_base;
      s.tokens.push_back(std::move(t));
    }
    const size_t w_lo = std::min(static_cast<size_t>(std::max(seg.first_word, 0)), tr.words.size());
    const size_t w_hi = std::min(w_lo + static_cast<size_t>(std::max(seg.n_words, 0)), tr.words.size());
    for (size_t i = w_lo; i < w_hi; ++i) {
      WordResult w = tr.words[i];
      w.segment = seg_index;
      w.first_token = w.first_token - seg.first_token + tok_base;
      s.words.push_back(std::move(w));
    }
    SegmentResult out = seg;
    out.first_word = word_base;
    out.first_token = tok_base;
    out.n_words = static_cast<int32_t>(w_hi - w_lo);
    out.n_tokens = static_cast<int32_t>(t_hi - t_lo);
    out.speaker = tr.speaker + 1;
    append_text(s.text, seg.text);
    if (!seen[ti]) {
      seen[ti] = true;
      append_text(s.raw_text, tr.raw_text);
    }
    s.segments.push_back(std::move(out));
  }
  int32_t kind = static_cast<int32_t>(params.timestamps);
  if (kind == TRANSCRIBE_TIMESTAMPS_AUTO) kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (WordResult& w : s.words) w.first_token = w.n_tokens = 0;
    for (SegmentResult& g : s.segments) g.first_token = g.n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT || kind == TRANSCRIBE_TIMESTAMPS_NONE) {
    s.tokens.clear();
    s.words.clear();
    for (SegmentResult& g : s.segments) {
      g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
      if (kind == TRANSCRIBE_TIMESTAMPS_NONE) g.t0_ms = g.t1_ms = 0;
    }
  }
  s.timestamp_kind = kind;
  s.has_result = true;
}

int run_multitalker_with_probs(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                               const transcribe_run_params& params, const std::vector<float>& probs,
                               int32_t frames, int32_t S, double frame_ms, int64_t diarize_us) {
  if (frames < 0 || S < 1 || probs.size() < static_cast<size_t>(frames) * static_cast<size_t>(S))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::vector<int32_t> active = active_speakers(probs, frames, S);
  if (active.empty()) {
    reset_result(s);
    s.timestamp_kind = 0;
    s.has_result = true;
    s.mel_us = 0;
    s.decode_us = 0;
    s.encode_us = diarize_us;
    return TRANSCRIBE_OK;
  }
  const char* mode = std::getenv("TRANSCRIBE_MULTITALKER_MODE");
  const bool supervision = mode == nullptr || std::strcmp(mode, "masked") != 0;
  const bool offline = std::getenv("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr;
  std::vector<SpeakerTranscript> transcripts;
  int64_t fe = 0, enc = 0, dec = 0;
  const int rc = offline ? run_multitalker_offline(s, m, samples, count, params, probs, frames, S, active,
                                                   supervision, frame_ms, transcripts, fe, enc, dec)
                         : run_multitalker_streaming(s, m, samples, count, params, probs, frames, S, active,
                                                     supervision, transcripts, fe, enc, dec);
  if (rc != TRANSCRIBE_OK) {
    reset_result(s);
    return rc;
  }
  merge_speaker_transcripts(s, m, params, transcripts);
  s.mel_us = fe;
  s.encode_us = enc + diarize_us;
  s.decode_us = dec;
  return TRANSCRIBE_OK;
}

int run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                    const transcribe_run_params& params) {
  if (m.diarizer == nullptr || !m.diarizer_frontend.has_value() || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const Hparams& hp = m.hparams;
  const diarizer::Model& d = *m.diarizer;
  if (hp.att_context_right < 0) {
    // The diarizer advances in the model's chunks of att_context_right + 1 frames: none would never end.
    log_printf(LOG_ERROR, "parakeet multitalker: needs att_context_right >= 0 (got %d)",
               hp.att_context_right);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> mel;
  int32_t n_mels = 0, n_frames = 0;
  int rc = family::mel_features(*m.diarizer_frontend, samples, count, mel, n_mels, n_frames);
  if (rc != TRANSCRIBE_OK) return rc;
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 8192)) {
    log_printf(LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  diarizer::StreamConfig cfg = diarizer::resolve_stream_config(d, 0);
  cfg.chunk_len = hp.att_context_right + 1;
  cfg.lc = 0;
  cfg.rc = 0;
  cfg.fifo_len = 188;
  cfg.spkcache_len = 188;
  cfg.spkcache_update_period = 188;
  cfg.first_chunk_frames = hp.sampling_frames_first + hp.subsampling_factor * hp.att_context_right;
  cfg.chunk_cache_frames = hp.pre_encode_cache_size;
  cfg.drop_pre_encoded = hp.drop_extra_pre_encoded;
  if (s.diarizer_state == nullptr) s.diarizer_state = std::make_unique<diarizer::StreamState>();
  diarizer::StreamState& st = *s.diarizer_state;
  const int64_t t0 = ggml_time_us();
  dump_push_stage("mt.diar");
  rc = diarizer::stream_step(st, d.hparams, d.encoder, d.encoder_weights, d.head, m.backend_name.c_str(),
                             s.sched, s.n_threads, cfg, mel.data(), n_mels, n_frames, &s);
  dump_pop_stage();
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t diarize_us = ggml_time_us() - t0;
  const int32_t S = d.hparams.max_speakers;
  const int32_t D = d.encoder.subsampling_factor < 1 ? 8 : d.encoder.subsampling_factor;
  int32_t frames = std::min((n_frames + D - 1) / D, st.out_frames);
  // The probabilities the diarizer holds bound the frames read from them.
  if (S < 1 || st.out_probs.size() < static_cast<size_t>(std::max(frames, 0)) * static_cast<size_t>(S))
    frames = S < 1 ? 0 : static_cast<int32_t>(st.out_probs.size() / static_cast<size_t>(S));
  std::vector<float> probs(st.out_probs.begin(),
                           st.out_probs.begin() + static_cast<std::ptrdiff_t>(frames) * std::max(S, 0));
  if (dump_enabled()) {
    const int64_t shape[2] = {S, frames};
    dump_host_f32("mt.diar.probs", probs.data(), static_cast<int64_t>(probs.size()), shape, 2, "diarize");
  }
  const double frame_ms = static_cast<double>(d.hparams.frame_hop) * 1000.0 / d.hparams.fe.sample_rate;
  rc = run_multitalker_with_probs(s, m, samples, count, params, probs, frames, std::max(S, 1), frame_ms,
                                  diarize_us);
  if (rc != TRANSCRIBE_OK) return rc;
  diarizer::probs_to_speaker_segments(s.speaker_segments, probs.data(), frames, S, frame_ms, 0.5f);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
