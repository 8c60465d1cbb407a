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
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

}  // namespace

int run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                     const transcribe_run_params& params) {
  for (int i = 0; i < n; ++i) {
    if (session->should_abort()) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (samples[i] == nullptr || counts[i] < 1) {
      BatchResult r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      session->batch_results.push_back(std::move(r));
      continue;
    }
    reset_result(*session);
    const int rc = run(session, samples[i], counts[i], params);
    if (rc != TRANSCRIBE_OK) {
      BatchResult r;
      r.status = rc;
      session->batch_results.push_back(std::move(r));
    } else {
      session->batch_results.push_back(snapshot_result(*session, 0));
    }
  }
  return TRANSCRIBE_OK;
}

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
  const int d = hp.default_num_delay_tokens;
  const int64_t spt = samples_per_token(hp);
  const size_t N = static_cast<size_t>(n), M = static_cast<size_t>(hp.enc_num_mel_bins);
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  std::vector<uint8_t> valid(N, 1);
  std::vector<int32_t> status(N, TRANSCRIBE_ERR_INVALID_ARGUMENT), frames(N, 0), n_audio(N, 0);
  std::vector<std::vector<float>> mel(N), embd(N);
  std::vector<std::vector<int32_t>> tokens(N);

  int64_t t = ggml_time_us();
  int maxF = 0;
  for (size_t i = 0; i < N; ++i) {
    if (samples[i] == nullptr || counts[i] < 1) {
      valid[i] = 0;
      continue;
    }
    const int64_t n_tok = (static_cast<int64_t>(counts[i]) + spt - 1) / spt;
    std::vector<float> padded(static_cast<size_t>((n_tok + kLeftPadTokens + d + kRightPadTokens) * spt),
                              0.0f);
    std::copy(samples[i], samples[i] + counts[i], padded.begin() + kLeftPadTokens * spt);
    int32_t nm = 0, nf = 0;
    if (m.frontend->compute(padded.data(), static_cast<int64_t>(padded.size()), mel[i], nm, nf,
                            s.n_threads) != 0 ||
        nm != hp.enc_num_mel_bins) {
      valid[i] = 0;
      continue;
    }
    frames[i] = nf;
    maxF = std::max(maxF, nf);
  }
  const int64_t mel_us = ggml_time_us() - t;
  if (maxF < 5) {
    push_empty_results(n, status, s);
    return TRANSCRIBE_OK;
  }
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  t = ggml_time_us();
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedEncoderGraph eg =
      build_encoder_graph_batched(s.compute_ctx, m.weights, hp, maxF, n, s.flash_encoder);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) return oom("encoder graph allocation failed");
  {
    std::vector<float> batch(M * static_cast<size_t>(maxF) * N, 0.0f);
    for (size_t i = 0; i < N; ++i) {
      if (!valid[i]) continue;
      const size_t nf = static_cast<size_t>(frames[i]);
      float* dst = batch.data() + i * M * static_cast<size_t>(maxF);
      for (size_t f = 0; f < nf; ++f)
        for (size_t b = 0; b < M; ++b) dst[f * M + b] = mel[i][b * nf + f];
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
  {
    std::vector<float> all(D * static_cast<size_t>(T_tok) * N);
    ggml_backend_tensor_get(eg.proj_out, all.data(), 0, all.size() * sizeof(float));
    for (size_t i = 0; i < N; ++i) {
      if (!valid[i]) continue;
      n_audio[i] = std::min(encoder_frames(frames[i]) / hp.proj_downsample_factor, T_tok);
      if (n_audio[i] < 1) {
        valid[i] = 0;
        continue;
      }
      const float* src = all.data() + i * D * static_cast<size_t>(T_tok);
      embd[i].assign(src, src + D * static_cast<size_t>(n_audio[i]));
    }
  }
  const int64_t enc_us = ggml_time_us() - t;
  int rc = compute_ada_scale(s, m, d);
  if (rc != TRANSCRIBE_OK) return rc;
  std::vector<int32_t> prompt;
  prompt_ids(m, d, prompt);
  const int P = static_cast<int>(prompt.size());
  const int cap_pos = hp.dec_max_position_embeddings;
  int max_len = 0;
  for (size_t i = 0; i < N; ++i) {
    if (!valid[i]) continue;
    if (n_audio[i] <= P) {
      valid[i] = 0;
      continue;
    }
    if (cap_pos >= 1 && n_audio[i] >= cap_pos) {
      log_printf(
          LOG_ERROR,
          "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the "
          "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
          "transcribe_capabilities.max_audio_ms.",
          static_cast<int>(i), n_audio[i], cap_pos);
      valid[i] = 0;
      status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    max_len = std::max(max_len, n_audio[i]);
  }
  if (max_len <= P) {
    push_empty_results(n, status, s);
    return TRANSCRIBE_OK;
  }
  int64_t c = 1024;
  while (c <= max_len) c *= 2;
  if (cap_pos >= 1) c = std::min<int64_t>(c, cap_pos);
  const int horizon = static_cast<int>(std::min<int64_t>(c, max_len));
  if (s.kv_batched.k == nullptr || s.batch_n_seq != n || s.batch_n_ctx < c) {
    s.kv_batched.release();
    if (!blocks::causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, static_cast<int>(c),
                                            hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, n,
                                            s.flash_attn == 1 ? 0 : 1))
      return oom("batched KV cache allocation failed");
    s.batch_n_seq = n;
    s.batch_n_ctx = static_cast<int32_t>(c);
  }
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);

  t = ggml_time_us();
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedPrefillGraph pg = build_decoder_prefill_batched(s.compute_ctx, m.weights, hp, s.kv_batched,
                                                         s.ada_scale, P, n, s.flash_decoder);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return oom("prefill graph allocation failed");
  std::vector<int32_t> last(N, 0), pos(N, P);
  {
    std::vector<int32_t> ids;
    std::vector<float> audio(D * static_cast<size_t>(P) * N, 0.0f);
    std::vector<int64_t> rows;
    std::vector<int32_t> lastidx(N, P - 1), ppos;
    for (size_t i = 0; i < N; ++i) {
      ids.insert(ids.end(), prompt.begin(), prompt.end());
      for (int j = 0; j < P; ++j) rows.push_back(j);
      if (valid[i])
        std::copy(embd[i].begin(), embd[i].begin() + static_cast<std::ptrdiff_t>(D) * P,
                  audio.begin() + static_cast<std::ptrdiff_t>(i * D * static_cast<size_t>(P)));
    }
    for (size_t i = 0; i < N; ++i)
      for (int j = 0; j < P; ++j) ppos.push_back(j);
    const auto mask = make_mask(P, P, [](int q, int k) { return k <= q; });
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, ppos.data(), 0, ppos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, lastidx.data(), 0, lastidx.size() * sizeof(int32_t));
  }
  if (!compute(s, pg.graph)) {
    log_printf(LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_get(pg.argmax, last.data(), 0, last.size() * sizeof(int32_t));
  for (size_t i = 0; i < N; ++i)
    if (valid[i]) tokens[i].push_back(last[i]);

  if (!reset_compute_ctx(s, 32)) {
    log_printf(LOG_ERROR, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedStepGraph sg = build_decoder_step_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scale,
                                                   horizon, n, s.flash_decoder);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return oom("step graph allocation failed");
  // The batched greedy loop: finished clips ride along until every clip has ended.
  const int32_t eos = m.control.eos;
  std::vector<uint8_t> done(N);
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(horizon) * N, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < N; ++i) {
    done[i] = !valid[i] || last[i] == eos || pos[i] >= n_audio[i];
    if (valid[i])
      for (int j = 0; j <= std::min(pos[i], horizon - 1); ++j)
        mask[i * static_cast<size_t>(horizon) + static_cast<size_t>(j)] = zero;
  }
  std::vector<int64_t> rows(N);
  std::vector<float> audio(D * N);
  std::vector<int32_t> next(N);
  while (std::find(done.begin(), done.end(), 0) != done.end()) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    std::fill(audio.begin(), audio.end(), 0.0f);
    for (size_t i = 0; i < N; ++i) {
      rows[i] = std::min(pos[i], horizon - 1);
      if (valid[i]) {
        const size_t r = static_cast<size_t>(std::min(pos[i], n_audio[i] - 1));
        std::copy(embd[i].begin() + static_cast<std::ptrdiff_t>(r * D),
                  embd[i].begin() + static_cast<std::ptrdiff_t>((r + 1) * D),
                  audio.begin() + static_cast<std::ptrdiff_t>(i * D));
      }
    }
    ggml_backend_tensor_set(sg.input_ids, last.data(), 0, last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(sg.position, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, sg.graph)) {
      log_printf(LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_get(sg.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (size_t i = 0; i < N; ++i) {
      if (done[i]) continue;
      const int32_t tk = next[i];
      last[i] = tk;
      pos[i] += 1;
      if (tk == eos) {
        done[i] = 1;
        continue;
      }
      tokens[i].push_back(tk);
      if (pos[i] < n_audio[i] && pos[i] < horizon) {
        mask[i * static_cast<size_t>(horizon) + static_cast<size_t>(pos[i])] = zero;
      } else {
        done[i] = 1;
      }
    }
  }
  const int64_t dec_us = ggml_time_us() - t;
  int n_valid = 0;
  for (size_t i = 0; i < N; ++i) n_valid += valid[i] ? 1 : 0;
  const int64_t div = std::max(1, n_valid);
  for (size_t i = 0; i < N; ++i) {
    BatchResult r;
    if (!valid[i]) {
      r.status = status[i];
    } else {
      r.text = decode_text(m, tokens[i]);
      r.raw_text = m.tok.decode(tokens[i].data(), static_cast<int>(tokens[i].size()));
      r.has_result = true;
      r.status = 0;
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
      SegmentResult seg;
      seg.text = r.text;
      seg.t1_ms = static_cast<int64_t>(counts[i]) * 1000 / std::max(1, hp.fe_sample_rate);
      r.segments.push_back(std::move(seg));
      r.mel_us = mel_us / div;
      r.encode_us = enc_us / div;
      r.decode_us = dec_us / div;
    }
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
