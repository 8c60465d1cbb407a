// Several Fun-ASR-Nano utterances at once. With flash attention in the decoder the front ends run in
// parallel, each utterance goes through the encoder and adaptor, and all prompts share one prefill
// graph and the shared batched greedy loop. Otherwise the utterances run one after another through
// the single run.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "funasr_nano.h"

namespace transcribe::funasr_nano {

namespace {

constexpr size_t kPrefillCtxMiB = 32;
constexpr size_t kStepCtxMiB = 16;

BatchResult status_only(int status) {
  BatchResult r;
  r.status = status;
  return r;
}

int run_serial(FunAsrNanoSession& s, const float* const* samples, const int* n_samples, int n,
               const transcribe_run_params& params) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (samples[i] == nullptr || n_samples[i] <= 0) {
      s.batch_results.push_back(status_only(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    reset_result(s);
    const int st = run(&s, samples[i], n_samples[i], params);
    // A transcript cut by the budget keeps its text, as a single run does.
    s.batch_results.push_back(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED ? snapshot_result(s, st)
                                                                                    : status_only(st));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  const auto& m = *static_cast<const FunAsrNanoModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || m.fbank == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s.decoder_use_flash || n == 1 || dump_enabled()) return run_serial(s, samples, n_samples, n, params);

  const Hparams& hp = m.hparams;
  const size_t N = static_cast<size_t>(n);
  dump_init();
  const int E = context_limit(s, hp);
  if (!language_allowed(m, params.language)) {
    log_printf(LOG_ERROR,
               "funasr_nano run_batch: language \"%s\" is not one of the model's languages or a plain name",
               params.language);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const bool itn_on = params.itn == 2;

  std::vector<uint8_t> ok(N, 0);
  std::vector<int32_t> status(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  std::vector<std::vector<float>> features(N), audio(N);
  std::vector<int32_t> t_lfr(N, 0), n_audio(N, 0), prompt_len(N, 0);
  std::vector<std::vector<int32_t>> prompts(N);

  // Front ends in parallel; each worker writes only its own utterance.
  const int workers = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t t_fe = ggml_time_us();
  parallel_for(n, workers, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    const int frames = m.fbank->compute(samples[i], n_samples[i], features[k]);
    if (frames > 0) t_lfr[k] = frames;
    return true;
  });
  const int64_t fe_us = ggml_time_us() - t_fe;

  int64_t encode_us = 0;
  int prefix_len = 0;
  for (size_t k = 0; k < N; ++k) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (t_lfr[k] < 1) continue;
    s.features = std::move(features[k]);
    const int rc = encode_utterance(s, m, t_lfr[k], false, encode_us);
    if (rc != TRANSCRIBE_OK) continue;
    n_audio[k] = audio_token_count(t_lfr[k], hp.ad_use_low_frame_rate);
    audio[k].assign(s.adaptor_out.begin(),
                    s.adaptor_out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n_audio[k]) *
                                                                        static_cast<size_t>(hp.ad_llm_dim)));
    if (build_prompt(m.tok, m.ids, params.language, itn_on, n_audio[k], prompts[k], prefix_len) !=
        TRANSCRIBE_OK)
      continue;
    prompt_len[k] = static_cast<int32_t>(prompts[k].size());
    if (prompt_len[k] + kMaxNewTokens > E) {
      log_printf(
          LOG_ERROR,
          "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave "
          "no room for output within the %d-token context (need %d). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it.",
          static_cast<int>(k), n_audio[k], prompt_len[k] - n_audio[k], E, prompt_len[k] + kMaxNewTokens);
      status[k] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    ok[k] = 1;
  }

  int t_max = 0, max_audio = 1, valid = 0;
  for (size_t k = 0; k < N; ++k) {
    if (!ok[k]) continue;
    t_max = std::max(t_max, prompt_len[k]);
    max_audio = std::max(max_audio, n_audio[k]);
    ++valid;
  }
  if (valid == 0) {
    for (size_t k = 0; k < N; ++k) s.batch_results.push_back(status_only(status[k]));
    return TRANSCRIBE_OK;
  }

  // The batched cache, reused for the same batch size and capacity.
  const int cap = cache_capacity(t_max + kMaxNewTokens, E);
  if (s.kv_batch.k != nullptr && s.kv_batch_n == n && s.kv_batch_ctx == cap) {
    ggml_backend_buffer_clear(s.kv_batch.buffer, 0);
  } else {
    s.kv_batch.release();
    s.kv_batch_n = s.kv_batch_ctx = 0;
    if (!blocks::causal_lm::kv_init_batched(s.kv_batch, m.backends.primary, cap, hp.dec_n_kv_heads,
                                            hp.dec_head_dim, hp.dec_n_layers, n, s.kv_type)) {
      log_printf(LOG_ERROR,
                 "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) "
                 "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or the batch size.",
                 cap, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batch_n = n;
    s.kv_batch_ctx = cap;
  }

  // One prefill over every prompt, padded to the longest.
  const int64_t t_dec = ggml_time_us();
  if (new_compute_ctx(s, kPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchPrefillGraph pg = build_prefill_batched(s.compute_ctx, m.weights, hp, s.kv_batch, t_max, max_audio, n,
                                               s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr || !ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t Tm = static_cast<size_t>(t_max), H = static_cast<size_t>(hp.dec_hidden_size);
  std::vector<int32_t> ids(Tm * N, 0), positions(Tm * N), last(N, 0);
  std::vector<float> values(H * Tm * N, 0.0f), scale(Tm * N, 1.0f);
  std::vector<int64_t> rows(Tm * N);
  for (size_t k = 0; k < N; ++k) {
    for (size_t r = 0; r < Tm; ++r) {
      positions[k * Tm + r] = static_cast<int32_t>(r);
      rows[k * Tm + r] = static_cast<int64_t>(r);
    }
    if (!ok[k]) continue;
    std::copy(prompts[k].begin(), prompts[k].end(), ids.begin() + static_cast<std::ptrdiff_t>(k * Tm));
    const size_t a = static_cast<size_t>(prefix_len);
    for (size_t t = 0; t < static_cast<size_t>(n_audio[k]); ++t) {
      scale[k * Tm + a + t] = 0.0f;
      std::memcpy(values.data() + (k * Tm + a + t) * H, audio[k].data() + t * H, H * sizeof(float));
    }
    last[k] = prompt_len[k] - 1;
  }
  std::vector<ggml_fp16_t> mask(Tm * Tm);
  blocks::causal_lm::build_prefill_mask(mask.data(), t_max, t_max, 0);
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, values.data(), 0, values.size() * sizeof(float));
  ggml_backend_tensor_set(pg.token_scale, scale.data(), 0, scale.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> first(N, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, N * sizeof(int32_t));

  blocks::causal_lm::GenerateState state;
  state.active.assign(N, 0);
  state.last_token.assign(N, 0);
  state.position.assign(N, 0);
  std::vector<std::vector<int32_t>> tokens(N);
  for (size_t k = 0; k < N; ++k) {
    if (!ok[k]) continue;
    state.active[k] = 1;
    state.last_token[k] = first[k];
    state.position[k] = prompt_len[k];
    tokens[k].push_back(first[k]);
  }

  if (new_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchStepGraph sg =
      build_step_batched(s.compute_ctx, m.weights, hp, s.kv_batch, cap, n, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  blocks::causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, n, cap, hp.eos_id, kMaxNewTokens, state,
                                                     tokens, &timing, &truncated);
  if (rc != TRANSCRIBE_OK)
    return rc == TRANSCRIBE_ERR_ABORTED ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t decode_us = ggml_time_us() - t_dec;

  const int64_t div = std::max(valid, 1);
  for (size_t k = 0; k < N; ++k) {
    if (!ok[k]) {
      s.batch_results.push_back(status_only(status[k]));
      continue;
    }
    std::vector<int32_t>& t = tokens[k];
    if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
    BatchResult r;
    r.text = m.tok.decode(t.data(), static_cast<int>(t.size()));
    r.raw_text = r.text;
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
    r.status = TRANSCRIBE_OK;
    SegmentResult seg;
    seg.text = r.text;
    seg.t1_ms = static_cast<int64_t>(n_samples[k]) * 1000 / hp.fe_sample_rate;
    r.segments.push_back(std::move(seg));
    r.mel_us = fe_us / div;
    r.encode_us = encode_us / div;
    r.decode_us = decode_us / div;
    if (k < truncated.size() && truncated[k]) {
      s.truncated = true;
      r.status = TRANSCRIBE_ERR_TRUNCATED;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(LOG_DEBUG, "funasr_nano run_batch: n=%d valid=%d max_n_kv=%d steps=%d decode %.1f ms", n,
               valid, cap, timing.steps, static_cast<double>(decode_us) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
