// Several Granite utterances at once: their features in parallel, each encoded in turn, then one
// prefill over all prompts and a greedy step loop that advances every sequence together over a cache
// with one slice per utterance. Without flash attention, for one utterance or while tensors are
// dumped, the utterances run one after another through the single path.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "granite.h"

namespace transcribe::granite {

namespace {

constexpr const char* kOom = " \xE2\x80\x94 out of memory.";

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

int run_serial(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
               const transcribe_run_params& params) {
  for (int i = 0; i < n; ++i) {
    if (session->should_abort()) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    reset_result(*session);
    int st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && n_samples[i] > 0) st = run(session, samples[i], n_samples[i], params);
    release_compute(*session);
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED) {
      // A truncated transcript keeps its text, as in the batched path.
      session->batch_results.push_back(snapshot_result(*session, st));
    } else {
      BatchResult r;
      r.status = st;
      session->batch_results.push_back(std::move(r));
      if (st == TRANSCRIBE_ERR_ABORTED) return st;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteSession*>(session);
  const auto& m = *static_cast<const GraniteModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!s.dec_flash || n == 1 || dump_enabled()) return run_serial(session, samples, n_samples, n, params);

  const Hparams& hp = m.hparams;
  std::vector<int32_t> prefix, suffix;
  if (build_prompt(m, &params, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int P = static_cast<int>(prefix.size()), S = static_cast<int>(suffix.size());
  const int cap = s.n_ctx > 0 ? std::min(s.n_ctx, hp.max_positions) : hp.max_positions;
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const size_t N = static_cast<size_t>(n);

  // Features of every utterance in parallel, one front-end thread each.
  std::vector<std::vector<float>> feats(N);
  std::vector<int> frames(N, 0);
  const int64_t t_mel = ggml_time_us();
  parallel_for(n, threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    int t = 0;
    if (samples[i] != nullptr && n_samples[i] > 0 &&
        stack_mel_frames(*m.frontend, samples[i], n_samples[i], 1, feats[k], t) == TRANSCRIBE_OK)
      frames[k] = t;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;

  std::vector<int> status(N, TRANSCRIBE_ERR_INVALID_ARGUMENT), n_audio(N, 0), t_prompt(N, 0);
  std::vector<uint8_t> valid(N, 0);
  std::vector<std::vector<float>> audio(N);
  int64_t enc_us = 0;
  for (size_t i = 0; i < N; ++i) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (frames[i] < 1) continue;
    s.mel = std::move(feats[i]);
    const int rc = encode_stacked(s, m, frames[i], 1, "granite encode_one", false, &enc_us);
    if (rc != TRANSCRIBE_OK) {
      status[i] = rc;
      continue;
    }
    n_audio[i] = s.n_audio;
    audio[i] = s.audio;
    t_prompt[i] = P + n_audio[i] + S;
    if (static_cast<int64_t>(cap) < static_cast<int64_t>(t_prompt[i]) + kMaxNewTokens) {
      log_printf(
          LOG_ERROR,
          "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
          "room for output within the %d-token context (need %d). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it.",
          static_cast<int>(i), n_audio[i], P + S, cap, t_prompt[i] + kMaxNewTokens);
      status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    valid[i] = 1;
  }
  int L = 0, longest_audio = 1;
  for (size_t i = 0; i < N; ++i)
    if (valid[i]) {
      L = std::max(L, t_prompt[i]);
      longest_audio = std::max(longest_audio, n_audio[i]);
    }
  if (L == 0) {
    for (size_t i = 0; i < N; ++i) {
      BatchResult r;
      r.status = status[i];
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  int capacity = 1024;
  while (capacity < L + kMaxNewTokens) capacity *= 2;
  capacity = std::min(capacity, cap);
  if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_capacity == capacity) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    s.kv_batched.release();
    s.kv_batched_n = 0;
    s.kv_batched_capacity = 0;
    if (!blocks::causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, capacity, hp.dec_kv_heads,
                                            hp.dec_head_dim, hp.dec_layers, n, s.flash_attn == 1 ? 0 : 1)) {
      log_printf(LOG_ERROR, "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d)%s",
                 capacity, n, kOom);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n = n;
    s.kv_batched_capacity = capacity;
  }

  const int64_t t_prefill = ggml_time_us();
  if (!reset_compute_context(s, 64)) {
    log_printf(LOG_ERROR, "granite run_batch: prefill compute context allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedPrefillGraph pg =
      build_batched_prefill_graph(s.compute_ctx, m.weights, hp, s.kv_batched, L, longest_audio, n, true);
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
    log_printf(LOG_ERROR, "granite run_batch: batched prefill graph allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  {
    const size_t rows = static_cast<size_t>(L) * N, D = static_cast<size_t>(hp.dec_hidden);
    std::vector<int32_t> ids(rows, 0), pos(rows), last(N, 0);
    std::vector<float> dense(rows * D, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv_rows(rows);
    for (size_t i = 0; i < N; ++i) {
      for (int p = 0; p < L; ++p) {
        pos[i * static_cast<size_t>(L) + static_cast<size_t>(p)] = p;
        kv_rows[i * static_cast<size_t>(L) + static_cast<size_t>(p)] = p;
      }
      if (!valid[i]) continue;
      int32_t* row = ids.data() + i * static_cast<size_t>(L);
      std::copy(prefix.begin(), prefix.end(), row);
      std::copy(suffix.begin(), suffix.end(), row + P + n_audio[i]);
      for (int a = 0; a < n_audio[i]; ++a) {
        const size_t r = i * static_cast<size_t>(L) + static_cast<size_t>(P + a);
        keep[r] = 0.0f;
        std::copy(audio[i].begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(a) * D),
                  audio[i].begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(a + 1) * D),
                  dense.begin() + static_cast<std::ptrdiff_t>(r * D));
      }
      last[i] = t_prompt[i] - 1;
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(L) * static_cast<size_t>(L));
    blocks::causal_lm::build_prefill_mask(mask.data(), L, L, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.rows, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t prefill_us = ggml_time_us() - t_prefill;
  std::vector<int32_t> first(N, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, N * sizeof(int32_t));

  blocks::causal_lm::GenerateState state;
  std::vector<std::vector<int32_t>> outputs(N);
  state.active = valid;
  state.last_token = first;
  state.position.assign(N, 0);
  for (size_t i = 0; i < N; ++i)
    if (valid[i]) {
      state.position[i] = t_prompt[i];
      outputs[i].push_back(first[i]);
    }
  if (!reset_compute_context(s, 32)) {
    log_printf(LOG_ERROR, "granite run_batch: step compute context allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedStepGraph sg =
      build_batched_step_graph(s.compute_ctx, m.weights, hp, s.kv_batched, capacity, n, true);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
    log_printf(LOG_ERROR, "granite run_batch: batched step graph allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  blocks::causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, n, capacity, hp.eos_id, kMaxNewTokens,
                                                     state, outputs, &timing, &truncated);
  if (rc != TRANSCRIBE_OK) return rc;

  int n_valid = 0;
  size_t longest = 0;
  for (size_t i = 0; i < N; ++i)
    if (valid[i]) {
      ++n_valid;
      longest = std::max(longest, outputs[i].size());
    }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    const double per = timing.steps > 0 ? ms(timing.elapsed_us) / timing.steps : 0.0;
    log_printf(
        LOG_DEBUG,
        "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
        "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
        n, capacity, static_cast<int>(longest), L, longest_audio, ms(mel_us), ms(enc_us), n, ms(prefill_us),
        ms(timing.elapsed_us), per);
  }
  for (size_t i = 0; i < N; ++i) {
    BatchResult r;
    if (!valid[i]) {
      r.status = status[i];
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& toks = outputs[i];
    if (!toks.empty() && toks.back() == hp.eos_id) toks.pop_back();
    const std::string text = m.tok.decode(toks.data(), static_cast<int>(toks.size()));
    const int64_t rate = hp.sample_rate;
    const int64_t duration = rate > 0 ? static_cast<int64_t>(n_samples[i]) * 1000 / rate : 0;
    compose_batch_result(m, &params, text, duration, r);
    r.has_result = true;
    r.status = TRANSCRIBE_OK;
    if (i < truncated.size() && truncated[i]) {
      r.status = TRANSCRIBE_ERR_TRUNCATED;
      s.truncated = true;
    }
    r.mel_us = mel_us / n_valid;
    r.encode_us = enc_us / n_valid;
    r.decode_us = timing.elapsed_us / n_valid;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
