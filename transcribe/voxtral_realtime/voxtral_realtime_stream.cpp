// Streaming with the realtime Voxtral family. Each feed recomputes mel frames from four frames
// before the consumed point, runs the stem over the new frames with two cached mel frames and one
// cached stem frame, runs the encoder over them in chunks against a ring of past keys and values,
// and decodes every audio token that arrived, so a feed costs only the audio it brings. The whole
// transcript so far is republished once a step interval of audio has come (a second by default);
// the core splits it into committed and pending text.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/audio_lm.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/run.h"
#include "voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

Session* as_session(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &kOps) return nullptr;
  const auto* m = static_cast<const Model*>(session->model);
  return m->backends.backends.empty() ? nullptr : static_cast<Session*>(session);
}

int64_t rate(const Model& m) {
  return m.hparams.fe.sample_rate < 2 ? 1 : m.hparams.fe.sample_rate;
}

bool aborted(Session& s) {
  if (!s.should_abort()) return false;
  s.aborted = true;
  return true;
}

int validate(Session* s, const transcribe_stream_params& stream, int32_t& delay, int32_t& interval) {
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int rc = transcribe_ext_check(stream.ext, kStreamExtKind, sizeof(StreamExt));
  if (rc != TRANSCRIBE_OK) return rc;
  delay = -1;
  interval = -1;
  if (stream.ext != nullptr) {
    const auto* e = reinterpret_cast<const StreamExt*>(stream.ext);
    delay = e->delay_tokens;
    interval = e->step_interval_ms;
  }
  if (delay != -1 && !(delay >= 1 && delay <= 15) && delay != 30) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (interval < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return TRANSCRIBE_OK;
}

// The retained samples at every update: how much audio was received and how much the transcript
// covers, so a caller can tell lag.
void fill_update(Session& s, const Model& m, transcribe_stream_update* update, bool changed) {
  const int64_t sr = rate(m);
  const int64_t received = s.pcm_dropped + static_cast<int64_t>(s.pcm.size());
  const int64_t spt = samples_per_token(m.hparams);
  // Text for audio token i is out once position i + delay is decoded and published.
  const int64_t delay = s.delay_tokens < 0 ? 0 : s.delay_tokens;
  int64_t covered = (static_cast<int64_t>(s.published_pos) - kLeftPadTokens - delay) * spt;
  covered = std::clamp<int64_t>(covered, 0, received);
  s.received_us = received * 1000000 / sr;
  s.processed_us = covered * 1000000 / sr;
  if (update == nullptr) return;
  update->changed = changed;
  update->revision = s.revision;
  update->received_ms = received * 1000 / sr;
  update->processed_ms = covered * 1000 / sr;
  update->lag_ms = update->received_ms - update->processed_ms;
}

// Rows [0, n) of every run of `capacity` rows (a layer, or a head of a layer) of a stream cache's
// keys or values, into or out of `host`.
void copy_cache_rows(ggml_tensor* t, size_t runs, size_t capacity, size_t row_bytes, int n,
                     std::vector<uint8_t>& host, bool save) {
  const size_t bytes = static_cast<size_t>(n) * row_bytes;
  if (save) host.resize(runs * bytes);
  for (size_t i = 0; i < runs; ++i) {
    if (save)
      ggml_backend_tensor_get(t, host.data() + i * bytes, i * capacity * row_bytes, bytes);
    else
      ggml_backend_tensor_set(t, host.data() + i * bytes, i * capacity * row_bytes, bytes);
  }
}

// The kept start's cache rows of both caches, into the lead (save) or back into the caches.
void copy_lead_rows(Session& s, const Model& m, bool save) {
  const Hparams& hp = m.hparams;
  Session::Lead& l = s.lead;
  // The encoder's ring holds each head of each layer's slots together; the decoder's cache, each
  // layer's rows.
  const size_t el = m.weights.enc_layers.size() * static_cast<size_t>(hp.enc_n_heads),
               dl = m.weights.dec_layers.size();
  const size_t er = static_cast<size_t>(hp.enc_head_dim) * ggml_element_size(s.enc_kv.k);
  const size_t dr = static_cast<size_t>(hp.dec_n_kv_heads) * static_cast<size_t>(hp.dec_head_dim) *
                    ggml_element_size(s.kv.k);
  const size_t ec = static_cast<size_t>(s.enc_kv.capacity), dc = static_cast<size_t>(s.kv.capacity);
  copy_cache_rows(s.enc_kv.k, el, ec, er, l.enc_rows, l.enc_k, save);
  copy_cache_rows(s.enc_kv.v, el, ec, er, l.enc_rows, l.enc_v, save);
  copy_cache_rows(s.kv.k, dl, dc, dr, l.dec_rows, l.dec_k, save);
  copy_cache_rows(s.kv.v, dl, dc, dr, l.dec_rows, l.dec_v, save);
}

// The stream as the start's work over the silence left it, kept for the next stream of its delay
// (a copy of some tens of megabytes of cache rows, against seconds of the released model's work).
void keep_lead(Session& s, const Model& m) {
  Session::Lead& l = s.lead;
  l.delay = s.delay_tokens;
  l.enc_rows = s.enc_kv_fill;
  l.dec_rows = s.prefix_rows;
  l.tokens = s.tokens_produced;
  l.mel_frames = s.mel_frames_consumed;
  l.conv0 = s.conv0_cache;
  l.conv1 = s.conv1_cache;
  l.embd = s.stream_embd;
  copy_lead_rows(s, m, true);
}

// A fresh stream begun from the kept start of its delay; false when there is none.
bool restore_lead(Session& s, const Model& m) {
  Session::Lead& l = s.lead;
  if (l.delay != s.delay_tokens || l.dec_rows < 1) return false;
  copy_lead_rows(s, m, false);
  s.enc_kv_fill = s.enc_frames_done = l.enc_rows;
  s.tokens_produced = l.tokens;
  s.mel_frames_consumed = l.mel_frames;
  s.conv0_cache = l.conv0;
  s.conv1_cache = l.conv1;
  s.stream_embd = l.embd;
  s.prefix_rows = l.dec_rows;
  s.kv.n_past = s.kv.n_kv_used = l.dec_rows;
  return true;
}

}  // namespace

bool compute_stream_graph(Session& s, const Model& m, ggml_cgraph* graph,
                          const std::function<void()>& set_inputs, int64_t* elapsed_us) {
  if (!ensure_sched(s, m)) return false;
  if (!family::alloc_graph(s.sched, graph,
                           "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory."))
    return false;
  set_inputs();
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const bool ok = family::compute_graph(s.sched, graph, [](int) {}) == TRANSCRIBE_OK;
  if (elapsed_us != nullptr) *elapsed_us = ggml_time_us() - t0;
  return ok;
}

void slide_encoder_kv(Session& s, const Model& m, int keep, int fill) {
  if (keep <= 0 || fill <= keep) return;
  // Each head of each layer holds its slots together.
  const size_t hs = static_cast<size_t>(m.hparams.enc_head_dim) * ggml_element_size(s.enc_kv.k);
  const size_t runs = m.weights.enc_layers.size() * static_cast<size_t>(m.hparams.enc_n_heads);
  const size_t C = static_cast<size_t>(s.enc_kv.capacity);
  std::vector<uint8_t> tmp(static_cast<size_t>(keep) * hs);
  for (ggml_tensor* t : {s.enc_kv.k, s.enc_kv.v}) {
    for (size_t i = 0; i < runs; ++i) {
      const size_t base = i * C * hs;
      ggml_backend_tensor_get(t, tmp.data(), base + static_cast<size_t>(fill - keep) * hs, tmp.size());
      ggml_backend_tensor_set(t, tmp.data(), base, tmp.size());
    }
  }
}

int stream_check(transcribe_session* session, const transcribe_run_params& /*run*/,
                 const transcribe_stream_params& stream) {
  int32_t d = 0, iv = 0;
  return validate(as_session(session), stream, d, iv);
}

int stream_begin(transcribe_session* session, const transcribe_run_params& /*run*/,
                 const transcribe_stream_params& stream) {
  Session* sp = as_session(session);
  int32_t d = 0, iv = 0;
  int rc = validate(sp, stream, d, iv);
  if (rc != TRANSCRIBE_OK) return rc;
  Session& s = *sp;
  const Model& m = *static_cast<const Model*>(s.model);
  const Hparams& hp = m.hparams;
  s.delay_tokens = d == -1 ? hp.default_num_delay_tokens : d;
  s.step_interval_ms = iv == -1 ? 1000 : iv;
  s.pcm.clear();
  s.samples_at_last_step = 0;
  s.published_pos = 0;
  s.enc_frames_done = s.enc_kv_fill = s.enc_kv_base = s.mel_frames_consumed = 0;
  s.pcm_dropped = 0;
  s.embd_base = s.tokens_produced = s.dec_pos = s.last_token = 0;
  s.prefilled = s.finished = s.cap_warned = false;
  s.stream_embd.clear();
  s.generated.clear();
  s.expected_tokens = -1;
  s.t_mel_us = s.t_conv_us = s.t_enc_us = s.t_enc_compute_us = s.t_dec_us = 0;
  s.conv0_cache.assign(2 * static_cast<size_t>(hp.enc_num_mel_bins), 0.0f);
  s.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  s.enc_kv.release();
  if (!blocks::causal_lm::kv_init(s.enc_kv, m.backends.primary, kEncoderCacheRows, hp.enc_n_heads,
                                  hp.enc_head_dim, hp.enc_n_layers, 0)) {
    log_printf(
        LOG_ERROR,
        "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Not cleared: a chunk reads only rows written before it or by it, so the ring's pages come into
  // memory as the stream fills them (a short stream of the released model touches a fraction of
  // its 800 MB).
  if (s.kv.k == nullptr || s.kv.capacity < hp.dec_sliding_window) {
    s.kv.release();
    if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, std::max(1, hp.dec_sliding_window),
                                    hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                    s.flash_attn == 1 ? 0 : 1)) {
      s.kv.capacity = 0;
      log_printf(
          LOG_ERROR,
          "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // The attention of the fused steps leaves out the rows past those a query sees, so with it the
  // cache is not cleared either; scored as a whole row, rows never written would be read.
  if (!s.flash_decoder) ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_kv_used = 0;
  rc = compute_ada_scale(s, m, s.delay_tokens);
  if (rc != TRANSCRIBE_OK) return rc;
  dump_init();
  // The silence before the audio is known before any audio comes: its frames and the positions that
  // see only it are computed now (or copied from the session's last stream of this delay), so the
  // first feeds cost only the audio they bring. A dumped stream keeps the one prefill of the whole
  // prompt, whose logits it writes.
  s.prefix_rows = 0;
  if (dump_enabled()) return TRANSCRIBE_OK;
  return restore_lead(s, m) ? TRANSCRIBE_OK : stream_lead(s, m);
}

int stream_feed(transcribe_session* session, const float* samples, int count,
                transcribe_stream_update* update) {
  Session* sp = as_session(session);
  if (sp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Session& s = *sp;
  const Model& m = *static_cast<const Model*>(s.model);
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  if (samples != nullptr && count >= 1) s.pcm.insert(s.pcm.end(), samples, samples + count);
  const int64_t sr = rate(m);
  bool changed = false;
  // Every feed works on the audio it brings, so no feed carries a whole interval's decoding (a
  // second of the released model's is several times a 160 ms piece); the text, the same as one step
  // over all of it would write, goes out at the interval.
  const int64_t received = s.pcm_dropped + static_cast<int64_t>(s.pcm.size());
  const bool due = received - s.samples_at_last_step >= s.step_interval_ms * sr / 1000;
  const int rc = stream_process(s, m, false, &changed, due);
  if (rc != TRANSCRIBE_OK) return rc;
  if (due) s.samples_at_last_step = received;
  fill_update(s, m, update, changed);
  return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  Session* sp = as_session(session);
  if (sp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Session& s = *sp;
  const Model& m = *static_cast<const Model*>(s.model);
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  bool changed = false;
  const int rc = stream_process(s, m, true, &changed);
  if (rc != TRANSCRIBE_OK) return rc;
  fill_update(s, m, update, true);
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &kOps) return;
  auto& s = *static_cast<Session*>(session);
  s.pcm.clear();
  s.samples_at_last_step = 0;
  s.published_pos = 0;
  s.delay_tokens = -1;
  s.enc_kv.release();
  s.enc_frames_done = s.enc_kv_fill = s.enc_kv_base = s.mel_frames_consumed = 0;
  s.pcm_dropped = 0;
  s.embd_base = s.tokens_produced = s.dec_pos = s.last_token = 0;
  s.prefilled = s.finished = s.cap_warned = false;
  s.prefix_rows = 0;
  s.conv0_cache.clear();
  s.conv1_cache.clear();
  s.stream_embd.clear();
  s.generated.clear();
  s.expected_tokens = -1;
}

namespace {

// What encode_new_audio answers when the window is still too short for the framing: the step ends
// with success and publishes nothing, as more audio will come.
constexpr int kWaitForAudio = -1;

// The decoder steps' attention length grows in blocks of this many cache rows.
constexpr int kStepRowBlock = 256;
// The guess of a pair pass with no earlier occurrence to go by.
constexpr int32_t kProposalFallback = 32;

int context_oom() {
  log_printf(LOG_ERROR, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The stem over t new mel frames (whole audio tokens) with its two cached mel frames and one cached
// stem frame; the stem frames into `stem`.
int stem_frames(Session& s, const Model& m, int64_t t, int64_t r, int32_t n_frames,
                std::vector<float>& stem) {
  const Hparams& hp = m.hparams;
  const size_t M = static_cast<size_t>(hp.enc_num_mel_bins), E = static_cast<size_t>(hp.enc_d_model);
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  const int64_t t0 = ggml_time_us();
  if (!reset_compute_ctx(s, 64)) return context_oom();
  EmbedderChunkGraph eg = build_embedder_chunk(s.compute_ctx, m.weights, hp, static_cast<int>(t));
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<float> chunk(M * static_cast<size_t>(t));
  const size_t nf = static_cast<size_t>(n_frames);
  const size_t first = static_cast<size_t>(s.mel_frames_consumed - r);
  for (size_t f = 0; f < static_cast<size_t>(t); ++f)
    for (size_t b = 0; b < M; ++b) chunk[f * M + b] = s.mel[b * nf + first + f];
  const bool ok = compute_stream_graph(
      s, m, eg.graph,
      [&] {
        ggml_backend_tensor_set(eg.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
        ggml_backend_tensor_set(eg.conv0_cache, s.conv0_cache.data(), 0,
                                s.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(eg.conv1_cache, s.conv1_cache.data(), 0,
                                s.conv1_cache.size() * sizeof(float));
      },
      nullptr);
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  stem.resize(E * static_cast<size_t>(eg.n_out));
  ggml_backend_tensor_get(eg.output, stem.data(), 0, stem.size() * sizeof(float));
  std::copy(chunk.end() - static_cast<std::ptrdiff_t>(2 * M), chunk.end(), s.conv0_cache.begin());
  ggml_backend_tensor_get(eg.conv1_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
  s.mel_frames_consumed += static_cast<int32_t>(t);
  s.t_conv_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

// The encoder over the stem frames in chunks against the ring of past keys and values; the audio
// tokens onto s.stream_embd.
int encode_chunks(Session& s, const Model& m, const std::vector<float>& stem) {
  const Hparams& hp = m.hparams;
  const size_t E = static_cast<size_t>(hp.enc_d_model), D = static_cast<size_t>(hp.dec_hidden_size);
  const int n_stem = static_cast<int>(stem.size() / E);
  const int64_t t0 = ggml_time_us();
  const int W = hp.enc_sliding_window;
  for (int done = 0; done < n_stem;) {
    const int n = std::min(n_stem - done, kEncoderChunkFrames);
    if (s.enc_kv_fill + n > kEncoderCacheRows) {
      const int keep = std::min(W, s.enc_kv_fill);
      slide_encoder_kv(s, m, keep, s.enc_kv_fill);
      s.enc_kv_base += s.enc_kv_fill - keep;
      s.enc_kv_fill = keep;
    }
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!reset_compute_ctx(s, 256)) return context_oom();
    const int rs = std::max(s.enc_kv_fill - W + 1, 0);
    const int rl = s.enc_kv_fill + n - rs;
    EncoderChunkGraph cg = build_encoder_chunk(s.compute_ctx, m.weights, hp, s.enc_kv, n, s.enc_kv_fill, rs,
                                               rl, s.flash_encoder);
    if (cg.graph == nullptr || cg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = s.enc_frames_done + i;
    const int base = s.enc_kv_base + rs, qbase = s.enc_frames_done;
    const auto mask = make_mask(rl, n, [&](int i, int j) {
      const int kp = base + j, qp = qbase + i;
      return kp <= qp && qp - kp < W;
    });
    int64_t us = 0;
    const bool ok = compute_stream_graph(
        s, m, cg.graph,
        [&] {
          ggml_backend_tensor_set(cg.embed_in, stem.data() + static_cast<size_t>(done) * E, 0,
                                  static_cast<size_t>(n) * E * sizeof(float));
          ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
          ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        },
        &us);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.t_enc_compute_us += us;
    const size_t old = s.stream_embd.size();
    s.stream_embd.resize(old + static_cast<size_t>(cg.n_audio) * D);
    ggml_backend_tensor_get(cg.proj_out, s.stream_embd.data() + old, 0,
                            static_cast<size_t>(cg.n_audio) * D * sizeof(float));
    s.enc_kv_fill += n;
    s.enc_frames_done += n;
    s.tokens_produced += cg.n_audio;
    done += n;
  }
  s.t_enc_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

// The new audio through mel, stem and encoder: mel frames recomputed over the window of the padded
// stream from four frames before the consumed point, the received samples before it dropped.
// TRANSCRIBE_OK, kWaitForAudio, or a failure.
int encode_new_audio(Session& s, const Model& m, bool final, int64_t c) {
  const Hparams& hp = m.hparams;
  const int64_t spt = samples_per_token(hp);
  const int64_t hop = hp.fe.hop_length;
  const int d = s.delay_tokens;
  const int k = hp.proj_downsample_factor;
  const int64_t lead = kLeftPadTokens * spt;
  const int64_t padded_len = ((c + spt - 1) / spt + kLeftPadTokens + d + kRightPadTokens) * spt;
  const int64_t r = std::max(s.mel_frames_consumed, 4) - 4;
  const int64_t s0 = r * hop;
  const int64_t g = final ? padded_len : c + lead;
  if (g <= s0) return TRANSCRIBE_OK;
  std::vector<float> window(static_cast<size_t>(g - s0), 0.0f);
  for (int64_t i = s0; i < g; ++i) {
    const int64_t a = i - lead;  // index into the received samples
    if (a >= s.pcm_dropped && a < c)
      window[static_cast<size_t>(i - s0)] = s.pcm[static_cast<size_t>(a - s.pcm_dropped)];
  }
  const int64_t drop = std::clamp<int64_t>(s0 - lead - s.pcm_dropped, 0, static_cast<int64_t>(s.pcm.size()));
  s.pcm.erase(s.pcm.begin(), s.pcm.begin() + drop);
  s.pcm_dropped += drop;

  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  const int mrc = family::mel_features(*m.frontend, window.data(), static_cast<int64_t>(window.size()), s.mel,
                                       n_mels, n_frames, {.n_threads = s.n_threads});
  s.t_mel_us += ggml_time_us() - t0;
  // A window too short for the framing is not an error yet: more audio will come.
  if (mrc != 0 && !final) return kWaitForAudio;
  if (mrc != 0) return mrc;
  if (n_mels != hp.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;
  int64_t o = r + n_frames;
  if (!final) o = std::min<int64_t>(o, (g - hp.fe.win_length) / hop + 1);
  if (o <= 4) return TRANSCRIBE_OK;
  if (final) s.expected_tokens = static_cast<int32_t>(encoder_frames(static_cast<int>(o)) / k);
  const int64_t step = 2 * static_cast<int64_t>(k);
  const int64_t t = (o - s.mel_frames_consumed) / step * step;
  if (t < 1) return TRANSCRIBE_OK;
  std::vector<float> stem;
  const int rc = stem_frames(s, m, t, r, n_frames, stem);
  return rc != TRANSCRIBE_OK ? rc : encode_chunks(s, m, stem);
}

// The prompt's first P positions have their first token: decoding can start.
void start_decoding(Session& s, const Model& m, int P, int32_t t0) {
  s.generated.push_back(t0);
  s.last_token = t0;
  s.dec_pos = P;
  s.prefilled = true;
  if (t0 == m.control.eos) s.finished = true;
}

// The prompt's positions after those already run, up to the audio tokens that have arrived, in one
// pass over the cache rows written so far; once the prompt's last position has run, its choice is the
// first token. Run as the tokens come, so no feed carries more positions than its audio brings.
int advance_prompt(Session& s, const Model& m, int P) {
  const Hparams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  // Exactly the rows written: a pass of this many queries scores every row it is given.
  const int q = s.prefix_rows, rows = std::min(s.tokens_produced, P), tv = rows - q;
  if (tv <= 0) return TRANSCRIBE_OK;
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> prompt;
  prompt_ids(m, s.delay_tokens, prompt);
  if (!reset_compute_ctx(s, 64)) return context_oom();
  VerifyGraph vg =
      build_decoder_verify(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, tv, rows, s.flash_decoder);
  if (vg.graph == nullptr || vg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> pos(static_cast<size_t>(tv));
  std::vector<int64_t> idx(static_cast<size_t>(tv));
  for (int i = 0; i < tv; ++i) pos[static_cast<size_t>(i)] = q + i, idx[static_cast<size_t>(i)] = q + i;
  const int SW = std::max(1, hp.dec_sliding_window);
  const auto mask = make_mask(rows, tv, [&](int i, int j) { return j <= q + i && j > q + i - SW; });
  const bool ok = compute_stream_graph(
      s, m, vg.graph,
      [&] {
        ggml_backend_tensor_set(vg.input_ids, prompt.data() + q, 0,
                                static_cast<size_t>(tv) * sizeof(int32_t));
        ggml_backend_tensor_set(vg.audio, s.stream_embd.data() + static_cast<size_t>(q - s.embd_base) * D, 0,
                                static_cast<size_t>(tv) * D * sizeof(float));
        ggml_backend_tensor_set(vg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(vg.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
        ggml_backend_tensor_set(vg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      },
      nullptr);
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.n_past = s.kv.n_kv_used = rows;
  s.prefix_rows = rows;
  if (rows < P) return TRANSCRIBE_OK;
  std::vector<int32_t> pred(static_cast<size_t>(tv));
  ggml_backend_tensor_get(vg.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
  start_decoding(s, m, P, pred.back());
  return TRANSCRIBE_OK;
}

// The prompt's P positions with the first audio tokens, once enough have arrived; the first token.
int prefill_stream(Session& s, const Model& m, int P, bool dumping) {
  const Hparams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> prompt;
  prompt_ids(m, s.delay_tokens, prompt);
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_kv_used = 0;
  if (!reset_compute_ctx(s, 64)) return context_oom();
  PrefillGraph pg =
      build_decoder_prefill(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, P, s.flash_decoder, false);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t skip = static_cast<size_t>(0 - s.embd_base);
  const bool ok = compute_stream_graph(
      s, m, pg.graph,
      [&] {
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_in, s.stream_embd.data() + skip * D, 0,
                                static_cast<size_t>(P) * D * sizeof(float));
        family::set_prefill_positions(pg.positions, pg.attn_mask, P);
      },
      nullptr);
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.n_past = s.kv.n_kv_used = P;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dumping) s.dump_logits_first = logits;
  start_decoding(s, m, P, blocks::audio_lm::argmax_first(logits.data(), hp.vocab_size));
  return TRANSCRIBE_OK;
}

// The guess at the token after `last`: the one that followed its latest earlier occurrence among the
// generated tokens, or the fallback (the realtime decoder's usual padding token).
int32_t guess_next(const std::vector<int32_t>& generated, int32_t last, int32_t fallback) {
  for (size_t i = generated.size(); i-- > 1;)
    if (generated[i - 1] == last) return generated[i];
  return fallback;
}

// While two arrived audio tokens are left, the last token and a guess at the next go through the
// decoder together: one read of the weights decides one token, or two when the decoder's choice for
// the first position is the guess. The second position's choice is used only then, so the tokens are
// those of one step at a time; a wrong guess's cache row is written again by the next pass.
int decode_pairs(Session& s, const Model& m, int limit, int rows) {
  const Hparams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  const int cap = s.kv.capacity;
  // Once the ring wraps, the second position's row may be one the first still attends to; single
  // steps take over there.
  const int end = std::min(limit, cap);
  if (s.finished || s.dec_pos + 1 >= end) return TRANSCRIBE_OK;
  if (!reset_compute_ctx(s, 64)) return context_oom();
  VerifyGraph vg =
      build_decoder_verify(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, 2, rows, s.flash_decoder);
  if (vg.graph == nullptr || vg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, vg.graph,
          "voxtral_realtime: stream verify graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  const int SW = std::max(1, hp.dec_sliding_window);
  const int32_t eos = m.control.eos;
  const int32_t fallback = kProposalFallback < hp.vocab_size ? kProposalFallback : m.control.streaming_pad;
  while (!s.finished && s.dec_pos + 1 < end) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t cur = s.dec_pos;
    const int32_t ids[2] = {s.last_token, guess_next(s.generated, s.last_token, fallback)};
    const int32_t pos[2] = {cur, cur + 1};
    const int64_t idx[2] = {cur, cur + 1};
    // Before the ring wraps, row j holds position j: query i sees the rows of its sliding window.
    const auto mask = make_mask(rows, 2, [&](int i, int j) { return j <= cur + i && j > cur + i - SW; });
    ggml_backend_tensor_set(vg.input_ids, ids, 0, sizeof ids);
    ggml_backend_tensor_set(vg.audio, s.stream_embd.data() + static_cast<size_t>(cur - s.embd_base) * D, 0,
                            2 * D * sizeof(float));
    ggml_backend_tensor_set(vg.positions, pos, 0, sizeof pos);
    ggml_backend_tensor_set(vg.kv_idx, idx, 0, sizeof idx);
    ggml_backend_tensor_set(vg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (family::compute_graph(s.sched, vg.graph, [](int) {}) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    int32_t pred[2] = {-1, -1};
    ggml_backend_tensor_get(vg.argmax, pred, 0, sizeof pred);
    const int decided = pred[0] == ids[1] ? 2 : 1;
    for (int j = 0; j < decided && !s.finished; ++j) {
      s.last_token = pred[j];
      s.dec_pos += 1;
      if (pred[j] == eos)
        s.finished = true;
      else
        s.generated.push_back(pred[j]);
    }
    s.kv.n_past = std::min(s.dec_pos + 1, cap);
    s.kv.n_kv_used = s.dec_pos % cap;
  }
  return TRANSCRIBE_OK;
}

// One decoder step for each audio token that arrived, up to `limit`, over the sliding window of the
// ring cache; pairs of positions go through decode_pairs first (not while dumping, whose logits are
// those of single steps).
int decode_available(Session& s, const Model& m, int P, int limit, bool dumping) {
  const Hparams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  const int cap = s.kv.capacity;
  // Until the ring wraps, no position this call decodes reaches past `limit`: the steps attend over
  // the rows written so far (in whole blocks of rows, so most calls give one length) rather than
  // over the whole ring, whose masked rows would be read and scored for nothing.
  const int rows =
      limit < cap ? std::min(cap, (limit + kStepRowBlock - 1) / kStepRowBlock * kStepRowBlock) : cap;
  if (!dumping) {
    const int rc = decode_pairs(s, m, limit, rows);
    if (rc != TRANSCRIBE_OK || s.finished || s.dec_pos >= limit) return rc;
  }
  if (!reset_compute_ctx(s, 64)) return context_oom();
  StepGraph sg = build_decoder_step(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, rows, s.flash_decoder);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, sg.graph,
          "voxtral_realtime: stream step graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  family::GreedyDecode d;
  d.first = s.dec_pos;
  d.n_kv = rows;
  d.stop = limit;
  d.max_tokens = std::numeric_limits<int>::max();
  d.eos = m.control.eos;
  d.append_end = false;
  d.window = std::max(1, hp.dec_sliding_window);
  d.ring = cap;
  d.failure_status = false;
  d.set_inputs = [&](int p) {
    ggml_backend_tensor_set(sg.audio_in, s.stream_embd.data() + static_cast<size_t>(p - s.embd_base) * D, 0,
                            D * sizeof(float));
  };
  if (dumping)
    d.after_step = [&](int p) {
      if (p != P + 7) return;
      s.dump_logits_gen8.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(sg.logits, s.dump_logits_gen8.data(), 0,
                              s.dump_logits_gen8.size() * sizeof(float));
    };
  d.on_token = [&](int p, int32_t t) {
    s.last_token = t;
    s.dec_pos = p + 1;
    s.kv.n_past = std::min(p + 2, cap);
    s.kv.n_kv_used = s.dec_pos % cap;
    if (t == m.control.eos) s.finished = true;
  };
  return family::greedy_decode(s, sg, d, s.generated);
}

// The last step's timing and memory lines, and the dumps of the whole stream.
void report_stream_end(const Session& s, const Model& m, bool dumping) {
  const Hparams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  if (blocks::detail::env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
    const double mel = static_cast<double>(s.t_mel_us) / 1000.0,
                 conv = static_cast<double>(s.t_conv_us) / 1000.0;
    const double enc = static_cast<double>(s.t_enc_us) / 1000.0,
                 dec = static_cast<double>(s.t_dec_us) / 1000.0;
    const double comp = static_cast<double>(s.t_enc_compute_us) / 1000.0;
    const double sum = mel + conv + enc + dec;
    const auto pct = [sum](double v) { return sum > 0.0 ? 100.0 * v / sum : 0.0; };
    log_printf(LOG_DEBUG,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, pct(mel), conv, pct(conv), enc, pct(enc), comp, enc - comp, dec, pct(dec), sum);
    log_printf(LOG_DEBUG,
               "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               s.pcm.size(), static_cast<double>(s.pcm.size()) / static_cast<double>(rate(m)),
               s.stream_embd.size() / D, s.tokens_produced);
  }
  if (!dumping) return;
  const int64_t shape[2] = {hp.dec_hidden_size, s.tokens_produced};
  if (!s.stream_embd.empty())
    dump_host_f32("proj.out", s.stream_embd.data(), static_cast<int64_t>(s.stream_embd.size()), shape, 2,
                  "proj");
  const int64_t vshape[1] = {hp.vocab_size};
  if (!s.dump_logits_first.empty())
    dump_host_f32("stream.logits_raw", s.dump_logits_first.data(), hp.vocab_size, vshape, 1, "stream");
  if (!s.dump_logits_gen8.empty())
    dump_host_f32("stream.logits_raw.gen8", s.dump_logits_gen8.data(), hp.vocab_size, vshape, 1, "stream");
}

}  // namespace

int stream_lead(Session& s, const Model& m) {
  const int P = 1 + kLeftPadTokens + s.delay_tokens;
  const int rc = encode_new_audio(s, m, false, 0);
  if (rc == kWaitForAudio) return TRANSCRIBE_OK;
  if (rc != TRANSCRIBE_OK) return rc;
  // Positions before the prompt's last: the last one's audio token is the first that hears speech.
  const int q = std::min(s.tokens_produced, P - 1);
  if (q < 1) return TRANSCRIBE_OK;
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> prompt;
  prompt_ids(m, s.delay_tokens, prompt);
  const size_t D = static_cast<size_t>(m.hparams.dec_hidden_size);
  if (!reset_compute_ctx(s, 64)) return context_oom();
  PrefillGraph pg = build_decoder_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, s.ada_scale, q,
                                          s.flash_decoder, false);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const bool ok = compute_stream_graph(
      s, m, pg.graph,
      [&] {
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, static_cast<size_t>(q) * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_in, s.stream_embd.data(), 0,
                                static_cast<size_t>(q) * D * sizeof(float));
        family::set_prefill_positions(pg.positions, pg.attn_mask, q);
      },
      nullptr);
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.n_past = s.kv.n_kv_used = q;
  s.prefix_rows = q;
  keep_lead(s, m);
  return TRANSCRIBE_OK;
}

int stream_process(Session& s, const Model& m, bool final, bool* changed, bool publish) {
  if (changed != nullptr) *changed = false;
  const std::string before = s.text;
  if (!m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.pcm.empty() && !final) return TRANSCRIBE_OK;
  const Hparams& hp = m.hparams;
  const bool dumping = dump_enabled();
  const int P = 1 + kLeftPadTokens + s.delay_tokens;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  const int64_t c = s.pcm_dropped + static_cast<int64_t>(s.pcm.size());
  // The text so far, published: the same whether this step decoded anything or not, since the
  // feeds before it may have.
  const auto publish_text_so_far = [&] {
    s.published_pos = s.dec_pos;
    const std::string text = decode_text(m, s.generated);
    publish_text(s, text, c * 1000 / rate(m));
    if (changed != nullptr) *changed = text != before || final;
  };
  int rc = encode_new_audio(s, m, final, c);
  if (rc == kWaitForAudio) {
    if (publish) publish_text_so_far();
    return TRANSCRIBE_OK;
  }
  if (rc != TRANSCRIBE_OK) return rc;

  const int64_t t_dec = ggml_time_us();
  // Once the start has run the positions that see only silence, the rest go as their audio comes;
  // otherwise (nothing ran at the start, or a dumped stream) the whole prompt at once.
  if (!s.prefilled && s.prefix_rows > 0 && !dumping)
    rc = advance_prompt(s, m, P);
  else if (!s.prefilled && s.tokens_produced >= P)
    rc = prefill_stream(s, m, P, dumping);
  if (rc != TRANSCRIBE_OK) return rc;
  int end = s.tokens_produced;
  if (final && s.expected_tokens >= 0) end = std::min(s.expected_tokens, s.tokens_produced);
  const int limit = hp.dec_max_position_embeddings > 0 ? std::min(end, hp.dec_max_position_embeddings) : end;
  if (s.prefilled && !s.finished && s.dec_pos < limit &&
      (rc = decode_available(s, m, P, limit, dumping)) != TRANSCRIBE_OK)
    return rc;
  // Decoding stopped at the position cap before the end token: the text so far is published below
  // and the step answers "truncated" rather than success.
  const bool capped = hp.dec_max_position_embeddings > 0 && hp.dec_max_position_embeddings < end &&
                      !s.finished && s.dec_pos >= hp.dec_max_position_embeddings;
  if (capped && !s.cap_warned) {
    s.cap_warned = true;
    log_printf(
        LOG_WARN,
        "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
        "may be incomplete.",
        hp.dec_max_position_embeddings);
  }
  if (capped) s.truncated = true;
  s.t_dec_us += ggml_time_us() - t_dec;

  // Audio tokens the decoder has consumed are dropped (all kept while dumping).
  if (!dumping && s.dec_pos > s.embd_base) {
    const size_t n = std::min(static_cast<size_t>(s.dec_pos - s.embd_base) * D, s.stream_embd.size());
    s.stream_embd.erase(s.stream_embd.begin(), s.stream_embd.begin() + static_cast<std::ptrdiff_t>(n));
    s.embd_base = s.dec_pos;
  }
  if (final) report_stream_end(s, m, dumping);
  if (!publish && !final) return TRANSCRIBE_OK;
  publish_text_so_far();
  return capped ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
