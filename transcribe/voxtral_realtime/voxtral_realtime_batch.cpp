// Several realtime Voxtral clips with one session: padded and featurised one after the other,
// encoded in one batched graph, prefilled in one graph and stepped together one token each per
// computation over a batched cache. Without flash attention in the decoder, with dumps, or for one
// clip, the clips go through the single run one at a time.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/run.h"
#include "voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

void push_empty_results(int n, const std::vector<int32_t>& status, transcribe_session& s) {
  for (int i = 0; i < n; ++i) {
    BatchResult r;
    r.status = status[static_cast<size_t>(i)];
    s.batch_results.push_back(std::move(r));
  }
}

int oom(const char* what) {
  log_printf(LOG_ERROR, "voxtral_realtime run_batch: %s \xE2\x80\x94 out of memory.", what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool compute(Session& s, ggml_cgraph* g) {
  set_backend_threads(s.sched, s.n_threads);
  return family::compute_graph(s.sched, g, [](int) {}) == TRANSCRIBE_OK;
}

}  // namespace

int run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                     const transcribe_run_params& params) {
  // The realtime batch reports a cut transcript by its status alone.
  family::SerialBatch how{&run, [session] { reset_result(*session); }};
  how.keep_truncated = false;
  return family::run_serially(*session, samples, counts, n, params, how);
}

namespace {

// What one batch carries from step to step; utterances refused on the way are marked invalid.
struct Batch {
  Session& s;
  const Model& m;
  const Hparams& hp;
  int n = 0;
  size_t count = 0;  // n as an index bound
  int delay = 0;
  std::vector<uint8_t> valid;
  std::vector<int32_t> status, frames, n_audio;
  std::vector<std::vector<float>> mel, embd;
  std::vector<std::vector<int32_t>> tokens;
  int max_frames = 0;
  std::vector<int32_t> prompt;
  int max_len = 0, horizon = 0;
  std::vector<int32_t> last, pos;
  int64_t mel_us = 0, enc_us = 0, dec_us = 0;
};

int context_oom() {
  log_printf(LOG_ERROR, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Mel frames of every utterance, each padded as the stream pads it.
void features(Batch& b, const float* const* samples, const int* counts) {
  const Hparams& hp = b.hp;
  const int64_t spt = samples_per_token(hp);
  const int64_t t = ggml_time_us();
  for (size_t i = 0; i < b.count; ++i) {
    if (samples[i] == nullptr || counts[i] < 1) {
      b.valid[i] = 0;
      continue;
    }
    const int64_t n_tok = (static_cast<int64_t>(counts[i]) + spt - 1) / spt;
    std::vector<float> padded(static_cast<size_t>((n_tok + kLeftPadTokens + b.delay + kRightPadTokens) * spt),
                              0.0f);
    std::copy(samples[i], samples[i] + counts[i], padded.begin() + kLeftPadTokens * spt);
    int32_t nm = 0, nf = 0;
    if (family::mel_features(*b.m.frontend, padded.data(), static_cast<int64_t>(padded.size()), b.mel[i], nm,
                             nf, {.n_threads = b.s.n_threads}) != 0 ||
        nm != hp.enc_num_mel_bins) {
      b.valid[i] = 0;
      continue;
    }
    b.frames[i] = nf;
    b.max_frames = std::max(b.max_frames, nf);
  }
  b.mel_us = ggml_time_us() - t;
}

// One encoder graph over every utterance's frames; each utterance's audio tokens kept.
int encode(Batch& b) {
  Session& s = b.s;
  const Hparams& hp = b.hp;
  const size_t M = static_cast<size_t>(hp.enc_num_mel_bins), D = static_cast<size_t>(hp.dec_hidden_size);
  const int64_t t = ggml_time_us();
  if (!reset_compute_ctx(s, 64)) return context_oom();
  BatchedEncoderGraph eg =
      build_encoder_graph_batched(s.compute_ctx, b.m.weights, hp, b.max_frames, b.n, s.flash_encoder);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, eg.graph, [] {})) return oom("encoder graph allocation failed");
  {
    std::vector<float> batch(M * static_cast<size_t>(b.max_frames) * b.count, 0.0f);
    for (size_t i = 0; i < b.count; ++i) {
      if (!b.valid[i]) continue;
      const size_t nf = static_cast<size_t>(b.frames[i]);
      float* dst = batch.data() + i * M * static_cast<size_t>(b.max_frames);
      for (size_t f = 0; f < nf; ++f)
        for (size_t k = 0; k < M; ++k) dst[f * M + k] = b.mel[i][k * nf + f];
    }
    ggml_backend_tensor_set(eg.mel_in, batch.data(), 0, batch.size() * sizeof(float));
    const int T = eg.t_enc, W = hp.enc_sliding_window;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const auto mask = make_mask(T, T, [W](int q, int k) { return q - k >= 0 && q - k < W; });
    ggml_backend_tensor_set(eg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  if (!compute(s, eg.graph)) {
    log_printf(LOG_ERROR, "voxtral_realtime run_batch: encoder compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int T_tok = eg.n_audio;
  std::vector<float> all(D * static_cast<size_t>(T_tok) * b.count);
  ggml_backend_tensor_get(eg.proj_out, all.data(), 0, all.size() * sizeof(float));
  for (size_t i = 0; i < b.count; ++i) {
    if (!b.valid[i]) continue;
    b.n_audio[i] = std::min(encoder_frames(b.frames[i]) / hp.proj_downsample_factor, T_tok);
    if (b.n_audio[i] < 1) {
      b.valid[i] = 0;
      continue;
    }
    const float* src = all.data() + i * D * static_cast<size_t>(T_tok);
    b.embd[i].assign(src, src + D * static_cast<size_t>(b.n_audio[i]));
  }
  b.enc_us = ggml_time_us() - t;
  return TRANSCRIBE_OK;
}

// The utterances that outlast the prompt and fit the position cap; the longest of them.
void check_lengths(Batch& b) {
  const int P = static_cast<int>(b.prompt.size());
  const int cap_pos = b.hp.dec_max_position_embeddings;
  for (size_t i = 0; i < b.count; ++i) {
    if (!b.valid[i]) continue;
    if (b.n_audio[i] <= P) {
      b.valid[i] = 0;
      continue;
    }
    if (cap_pos >= 1 && b.n_audio[i] >= cap_pos) {
      log_printf(
          LOG_ERROR,
          "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the "
          "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
          "transcribe_capabilities.max_audio_ms.",
          static_cast<int>(i), b.n_audio[i], cap_pos);
      b.valid[i] = 0;
      b.status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    b.max_len = std::max(b.max_len, b.n_audio[i]);
  }
}

// The batched cache, grown when it is smaller than the longest utterance needs, and cleared.
int batched_cache(Batch& b) {
  Session& s = b.s;
  const Hparams& hp = b.hp;
  const int cap_pos = hp.dec_max_position_embeddings;
  int64_t c = 1024;
  while (c <= b.max_len) c *= 2;
  if (cap_pos >= 1) c = std::min<int64_t>(c, cap_pos);
  b.horizon = static_cast<int>(std::min<int64_t>(c, b.max_len));
  if (s.kv_batched.k == nullptr || s.batch_n_seq != b.n || s.batch_n_ctx < c) {
    s.kv_batched.release();
    if (!blocks::causal_lm::kv_init_batched(s.kv_batched, b.m.backends.primary, static_cast<int>(c),
                                            hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, b.n,
                                            s.flash_attn == 1 ? 0 : 1))
      return oom("batched KV cache allocation failed");
    s.batch_n_seq = b.n;
    s.batch_n_ctx = static_cast<int32_t>(c);
  }
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  return TRANSCRIBE_OK;
}

// The prompt's P positions of every utterance with its first audio tokens; each first token.
int prefill(Batch& b) {
  Session& s = b.s;
  const Hparams& hp = b.hp;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  const int P = static_cast<int>(b.prompt.size());
  if (!reset_compute_ctx(s, 64)) return context_oom();
  BatchedPrefillGraph pg = build_decoder_prefill_batched(s.compute_ctx, b.m.weights, hp, s.kv_batched,
                                                         s.ada_scale, P, b.n, s.flash_decoder);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [] {})) return oom("prefill graph allocation failed");
  b.last.assign(b.count, 0);
  b.pos.assign(b.count, P);
  {
    std::vector<int32_t> ids;
    std::vector<float> audio(D * static_cast<size_t>(P) * b.count, 0.0f);
    std::vector<int64_t> rows;
    std::vector<int32_t> lastidx(b.count, P - 1), ppos;
    for (size_t i = 0; i < b.count; ++i) {
      ids.insert(ids.end(), b.prompt.begin(), b.prompt.end());
      for (int j = 0; j < P; ++j) rows.push_back(j);
      if (b.valid[i])
        std::copy(b.embd[i].begin(), b.embd[i].begin() + static_cast<std::ptrdiff_t>(D) * P,
                  audio.begin() + static_cast<std::ptrdiff_t>(i * D * static_cast<size_t>(P)));
    }
    for (size_t i = 0; i < b.count; ++i)
      for (int j = 0; j < P; ++j) ppos.push_back(j);
    const auto mask = make_mask(P, P, [](int q, int k) { return k <= q; });
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, ppos.data(), 0, ppos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, lastidx.data(), 0, lastidx.size() * sizeof(int32_t));
  }
  if (!compute(s, pg.graph)) {
    log_printf(LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_get(pg.argmax, b.last.data(), 0, b.last.size() * sizeof(int32_t));
  for (size_t i = 0; i < b.count; ++i)
    if (b.valid[i]) b.tokens[i].push_back(b.last[i]);
  return TRANSCRIBE_OK;
}

// The batched greedy loop, one audio token a step for each clip: finished clips ride along until
// every clip has ended.
int decode(Batch& b) {
  Session& s = b.s;
  const size_t D = static_cast<size_t>(b.hp.dec_hidden_size), N = b.count;
  const int horizon = b.horizon;
  if (!reset_compute_ctx(s, 32)) return context_oom();
  BatchedStepGraph sg = build_decoder_step_batched(s.compute_ctx, b.m.weights, b.hp, s.kv_batched,
                                                   s.ada_scale, horizon, b.n, s.flash_decoder);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph, [] {})) return oom("step graph allocation failed");
  const int32_t eos = b.m.control.eos;
  std::vector<uint8_t> done(N);
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(horizon) * N, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < N; ++i) {
    done[i] = !b.valid[i] || b.last[i] == eos || b.pos[i] >= b.n_audio[i];
    if (b.valid[i])
      for (int j = 0; j <= std::min(b.pos[i], horizon - 1); ++j)
        mask[i * static_cast<size_t>(horizon) + static_cast<size_t>(j)] = zero;
  }
  std::vector<int64_t> rows(N);
  std::vector<float> audio(D * N);
  std::vector<int32_t> next(N);
  while (std::find(done.begin(), done.end(), 0) != done.end()) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    std::fill(audio.begin(), audio.end(), 0.0f);
    for (size_t i = 0; i < N; ++i) {
      rows[i] = std::min(b.pos[i], horizon - 1);
      if (b.valid[i]) {
        const size_t r = static_cast<size_t>(std::min(b.pos[i], b.n_audio[i] - 1));
        std::copy(b.embd[i].begin() + static_cast<std::ptrdiff_t>(r * D),
                  b.embd[i].begin() + static_cast<std::ptrdiff_t>((r + 1) * D),
                  audio.begin() + static_cast<std::ptrdiff_t>(i * D));
      }
    }
    ggml_backend_tensor_set(sg.tokens, b.last.data(), 0, b.last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(sg.positions, b.pos.data(), 0, b.pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, sg.graph)) {
      log_printf(LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_get(sg.next, next.data(), 0, next.size() * sizeof(int32_t));
    for (size_t i = 0; i < N; ++i) {
      if (done[i]) continue;
      const int32_t tk = next[i];
      b.last[i] = tk;
      b.pos[i] += 1;
      if (tk == eos) {
        done[i] = 1;
        continue;
      }
      b.tokens[i].push_back(tk);
      if (b.pos[i] < b.n_audio[i] && b.pos[i] < horizon) {
        mask[i * static_cast<size_t>(horizon) + static_cast<size_t>(b.pos[i])] = zero;
      } else {
        done[i] = 1;
      }
    }
  }
  return TRANSCRIBE_OK;
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b, const int* counts) {
  int n_valid = 0;
  for (size_t i = 0; i < b.count; ++i) n_valid += b.valid[i] ? 1 : 0;
  const int64_t div = std::max(1, n_valid);
  for (size_t i = 0; i < b.count; ++i) {
    BatchResult r;
    if (!b.valid[i]) {
      r.status = b.status[i];
    } else {
      r = family::batch_text_result(
          b.s, b.m.tok.decode(b.tokens[i].data(), static_cast<int>(b.tokens[i].size())),
          decode_text(b.m, b.tokens[i]),
          static_cast<int64_t>(counts[i]) * 1000 / std::max(1, b.hp.fe.sample_rate), false);
      r.mel_us = b.mel_us / div;
      r.encode_us = b.enc_us / div;
      r.decode_us = b.dec_us / div;
    }
    b.s.batch_results.push_back(std::move(r));
  }
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || session->model == nullptr || samples == nullptr || counts == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (m.backends.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s.flash_decoder || dump_enabled() || n == 1)
    return run_batch_serial(session, samples, counts, n, params);
  dump_init();
  const Hparams& hp = m.hparams;
  const size_t N = static_cast<size_t>(n);
  Batch b{s, m, hp, n, N, hp.default_num_delay_tokens};
  b.valid.assign(N, 1);
  b.status.assign(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  b.frames.assign(N, 0);
  b.n_audio.assign(N, 0);
  b.mel.assign(N, {});
  b.embd.assign(N, {});
  b.tokens.assign(N, {});
  features(b, samples, counts);
  if (b.max_frames < 5) {
    push_empty_results(n, b.status, s);
    return TRANSCRIBE_OK;
  }
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  int rc = encode(b);
  if (rc != TRANSCRIBE_OK || (rc = compute_ada_scale(s, m, b.delay)) != TRANSCRIBE_OK) return rc;
  prompt_ids(m, b.delay, b.prompt);
  check_lengths(b);
  if (b.max_len <= static_cast<int>(b.prompt.size())) {
    push_empty_results(n, b.status, s);
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK) return rc;
  const int64_t t = ggml_time_us();
  if ((rc = prefill(b)) != TRANSCRIBE_OK || (rc = decode(b)) != TRANSCRIBE_OK) return rc;
  b.dec_us = ggml_time_us() - t;
  results(b, counts);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
