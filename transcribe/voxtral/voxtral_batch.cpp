// Several Voxtral utterances at once: features in parallel, every window of every utterance in one
// encoder graph, all prompts in one batched prefill and all sequences in the shared batched greedy
// loop. Without flash attention, with dumps on, for one utterance or for audio longer than a prefill
// chunk, the utterances run one by one through the single run.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "voxtral.h"

namespace transcribe::voxtral {

int run_batch_serially(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                       const transcribe_run_params& params) {
  auto& s = *static_cast<VoxtralSession*>(session);
  for (int u = 0; u < n; ++u) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    reset_result(s);
    s.aborted = false;
    s.truncated = false;
    if (samples[u] == nullptr || n_samples[u] < 1) {
      BatchResult r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    const int st = run(session, samples[u], n_samples[u], params);
    // A transcript cut by the budget keeps its text, as a single run does.
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) {
      s.batch_results.push_back(snapshot_result(s, st));
    } else {
      BatchResult r;
      r.status = st;
      s.batch_results.push_back(std::move(r));
    }
  }
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<VoxtralSession*>(session);
  const auto& m = *static_cast<const VoxtralModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s.flash_decoder || !s.flash_encoder || n == 1 || dump_enabled())
    return run_batch_serially(session, samples, n_samples, n, params);
  dump_init();
  const Hparams& hp = m.hparams;
  const Geometry geo = geometry(hp);
  const int S = geo.samples_per_window, W = geo.frames_per_window, A = geo.tokens_per_window;
  const int chunk = blocks::causal_lm::prefill_chunk();
  const size_t N = static_cast<size_t>(n);
  for (int u = 0; u < n; ++u) {
    if (samples[u] == nullptr || n_samples[u] < 1 || A < 1) continue;
    const long long tokens = (static_cast<long long>(n_samples[u]) + S - 1) / S * A;
    if (tokens > chunk) {
      log_printf(
          LOG_DEBUG,
          "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch "
          "serially so prefill can chunk",
          u, tokens, chunk);
      return run_batch_serially(session, samples, n_samples, n, params);
    }
  }
  const bool translate = params.task == 1;
  const char* lang = translate ? params.target_language : params.language;
  if (lang != nullptr && lang[0] != '\0' && !language_code_ok(lang)) {
    log_printf(LOG_ERROR, "voxtral run_batch: unsupported language code \"%s\"", lang);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const std::string instruction =
      std::string("Translate this to ") + language_name(params.target_language) + ".";

  // Features.
  std::vector<std::vector<float>> mels(N);
  std::vector<int> windows(N, 0), frames(N, 0);
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t t_mel = ggml_time_us();
  parallel_for(n, threads, [&](int u) {
    const size_t k = static_cast<size_t>(u);
    if (samples[u] == nullptr || n_samples[u] < 1) return true;
    const int nw = std::max(1, static_cast<int>((static_cast<int64_t>(n_samples[u]) + S - 1) / S));
    std::vector<float> padded(static_cast<size_t>(nw) * static_cast<size_t>(S), 0.0f);
    std::copy(samples[u], samples[u] + n_samples[u], padded.begin());
    int32_t nm = 0, nf = 0;
    if (m.frontend->compute(padded.data(), static_cast<int64_t>(padded.size()), mels[k], nm, nf, 1) == 0 &&
        nm == hp.enc_num_mel_bins && static_cast<int64_t>(nf) >= static_cast<int64_t>(nw) * W) {
      windows[k] = nw;
      frames[k] = nf;
    }
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;
  std::vector<uint8_t> valid(N, 0), too_long(N, 0);
  int n_chunks = 0;
  for (size_t u = 0; u < N; ++u) {
    if (windows[u] > 0) {
      valid[u] = 1;
      n_chunks += windows[u];
    }
  }
  const auto empty_results = [&]() {
    for (size_t u = 0; u < N; ++u) {
      BatchResult r;
      r.status = too_long[u] ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  };
  if (n_chunks == 0) return empty_results();
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Encoder over every window of every utterance.
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg = build_encoder_graph_batched(s.compute_ctx, m.weights, hp, W, n_chunks, s.flash_encoder);
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
    log_printf(LOG_ERROR, "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t M = static_cast<size_t>(hp.enc_num_mel_bins), Wf = static_cast<size_t>(W);
  const size_t H = static_cast<size_t>(hp.dec_hidden_size), Az = static_cast<size_t>(A);
  {
    std::vector<float> in(M * Wf * static_cast<size_t>(n_chunks));
    size_t k = 0;
    for (size_t u = 0; u < N; ++u) {
      if (!valid[u]) continue;
      const size_t nf = static_cast<size_t>(frames[u]);
      for (int w = 0; w < windows[u]; ++w, ++k)
        for (size_t f = 0; f < Wf; ++f)
          for (size_t b = 0; b < M; ++b)
            in[(k * Wf + f) * M + b] = mels[u][b * nf + static_cast<size_t>(w) * Wf + f];
    }
    ggml_backend_tensor_set(eg.mel_in, in.data(), 0, in.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_enc = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t enc_us = ggml_time_us() - t_enc;
  std::vector<std::vector<float>> audio(N);
  {
    std::vector<float> out(H * Az * static_cast<size_t>(n_chunks));
    ggml_backend_tensor_get(eg.output, out.data(), 0, out.size() * sizeof(float));
    size_t k = 0;
    for (size_t u = 0; u < N; ++u) {
      if (!valid[u]) continue;
      const size_t len = H * Az * static_cast<size_t>(windows[u]);
      audio[u].assign(out.begin() + static_cast<std::ptrdiff_t>(k * H * Az),
                      out.begin() + static_cast<std::ptrdiff_t>(k * H * Az + len));
      k += static_cast<size_t>(windows[u]);
    }
  }

  // Prompts.
  const int c_lim =
      s.n_ctx > 0 && s.n_ctx <= hp.max_position_embeddings ? s.n_ctx : hp.max_position_embeddings;
  std::vector<std::vector<int32_t>> prompts(N);
  std::vector<int> T(N, 0), n_audio(N, 0);
  int t_max = 0, n_max = 0;
  for (size_t u = 0; u < N; ++u) {
    if (!valid[u]) continue;
    n_audio[u] = windows[u] * A;
    int pre = 0, suf = 0;
    const int rc = translate ? build_translate_prompt(m, instruction, n_audio[u], prompts[u], pre, suf)
                             : build_transcribe_prompt(m, params.language, n_audio[u], prompts[u], pre, suf);
    if (rc != TRANSCRIBE_OK) {
      valid[u] = 0;
      continue;
    }
    T[u] = static_cast<int>(prompts[u].size());
    if (static_cast<int64_t>(T[u]) + kGenerationReserve > c_lim) {
      log_printf(LOG_ERROR,
                 "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt "
                 "exceed the "
                 "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it into segments.",
                 static_cast<int>(u), n_audio[u], T[u] - n_audio[u], c_lim, T[u] + kGenerationReserve);
      valid[u] = 0;
      too_long[u] = 1;
      continue;
    }
    t_max = std::max(t_max, T[u]);
    n_max = std::max(n_max, n_audio[u]);
  }
  if (t_max == 0) return empty_results();
  const int G = std::min(std::max(n_max, kGenerationReserve), c_lim - t_max);
  int K = 1024;
  while (K < t_max + G) K *= 2;
  K = std::min(K, c_lim);

  if (s.kv_batched.k != nullptr && s.batch_n_seq == n && s.batch_n_ctx == K) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    s.kv_batched.release();
    s.batch_n_seq = s.batch_n_ctx = 0;
    if (!blocks::causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, K, hp.dec_n_kv_heads,
                                            hp.dec_head_dim, hp.dec_n_layers, n, s.flash_attn == 1 ? 0 : 1)) {
      log_printf(LOG_ERROR,
                 "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                 "transcribe_session_params.n_ctx or shorten the audio.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.batch_n_seq = n;
    s.batch_n_ctx = K;
  }

  // Batched prefill.
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchPrefillGraph pg = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max,
                                                     std::max(1, n_max), n, true);
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
    log_printf(LOG_ERROR, "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t Tm = static_cast<size_t>(t_max);
  {
    std::vector<int32_t> ids(Tm * N, 0), pos(Tm * N), last(N, 0);
    std::vector<float> rows(H * Tm * N, 0.0f), scale(Tm * N, 1.0f);
    std::vector<int64_t> kv_rows(Tm * N);
    for (size_t u = 0; u < N; ++u) {
      for (size_t t = 0; t < Tm; ++t) {
        pos[u * Tm + t] = static_cast<int32_t>(t);
        kv_rows[u * Tm + t] = static_cast<int64_t>(t);
      }
      if (!valid[u]) continue;
      std::copy(prompts[u].begin(), prompts[u].end(), ids.begin() + static_cast<std::ptrdiff_t>(u * Tm));
      for (size_t k = 0; k < static_cast<size_t>(n_audio[u]); ++k) {
        const size_t r = u * Tm + 3 + k;
        scale[r] = 0.0f;
        std::memcpy(rows.data() + r * H, audio[u].data() + k * H, H * sizeof(float));
      }
      last[u] = T[u] - 1;
    }
    std::vector<ggml_fp16_t> mask(Tm * Tm);
    blocks::causal_lm::build_prefill_mask(mask.data(), t_max, t_max, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, rows.data(), 0, rows.size() * sizeof(float));
    ggml_backend_tensor_set(pg.text_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_prefill = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> first(N, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, N * sizeof(int32_t));
  const int64_t prefill_us = ggml_time_us() - t_prefill;

  // Batched decode.
  if (!reset_compute_ctx(s, 32)) {
    log_printf(LOG_ERROR, "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchStepGraph sg = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, K, n, true);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
    log_printf(LOG_ERROR, "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  blocks::causal_lm::GenerateState state;
  state.active.assign(valid.begin(), valid.end());
  state.last_token.assign(N, 0);
  state.position.assign(N, 0);
  std::vector<std::vector<int32_t>> tokens(N);
  for (size_t u = 0; u < N; ++u) {
    if (!valid[u]) continue;
    state.last_token[u] = first[u];
    state.position[u] = T[u];
    tokens[u].push_back(first[u]);
  }
  blocks::causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, n, K, hp.eos_id, G, state, tokens,
                                                     &timing, &truncated);
  if (rc != TRANSCRIBE_OK) return rc == TRANSCRIBE_ERR_ABORTED ? rc : TRANSCRIBE_ERR_GGUF_LOAD;

  int active = 0;
  for (uint8_t v : valid) active += v;
  const int64_t div = std::max(active, 1);
  for (size_t u = 0; u < N; ++u) {
    BatchResult r;
    if (!valid[u]) {
      r.status = too_long[u] ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = tokens[u];
    if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
    r.raw_text = m.tok.decode(t.data(), static_cast<int>(t.size()));
    r.text = trim(r.raw_text);
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
    SegmentResult seg;
    seg.text = r.text;
    seg.t1_ms = static_cast<int64_t>(n_samples[u]) * 1000 / hp.fe_sample_rate;
    r.segments.push_back(std::move(seg));
    r.status = TRANSCRIBE_OK;
    if (u < truncated.size() && truncated[u]) {
      r.status = TRANSCRIBE_ERR_TRUNCATED;
      s.truncated = true;
    }
    r.mel_us = mel_us / div;
    r.encode_us = enc_us / div;
    r.decode_us = (prefill_us + timing.elapsed_us) / div;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
