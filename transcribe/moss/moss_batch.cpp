// Several moss utterances at once. With flash attention in the decoder and prompts that fit one
// prefill chunk, the utterances are encoded one after another, prefilled together in one graph and
// decoded together on a batched cache; otherwise each goes through the single run.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "moss.h"

namespace transcribe::moss {

namespace {

constexpr size_t kPrefillCtxMiB = 32;
constexpr size_t kStepCtxMiB = 16;

BatchResult status_only(int status) {
  BatchResult r;
  r.status = status;
  return r;
}

}  // namespace

void fill_batch_result(BatchResult& out, const MossModel& m, const transcribe_run_params* params,
                       std::vector<int32_t> tokens, int n_samples) {
  out = BatchResult{};
  const Hparams& hp = m.hparams;
  if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
  const std::string text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  out.raw_text = text;
  const int64_t duration_ms = hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.sample_rate : 0;
  if (parse_transcript(text, duration_ms, out.segments, out.speaker_segments, out.text)) {
    apply_result_options(params, out.segments, out.speaker_segments);
    out.timestamp_kind = returned_timestamp_kind(params);
  } else {
    out.text = text;
    out.timestamp_kind = 0;
    SegmentResult seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    out.segments.push_back(std::move(seg));
  }
  out.has_result = true;
  out.status = TRANSCRIBE_OK;
}

int run_batch_serial(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                     const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MossSession*>(session);
  bool any_truncated = false;
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    reset_result(s);
    s.truncated = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
    int st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && n_samples[i] > 0) st = run(&s, samples[i], n_samples[i], params);
    any_truncated = any_truncated || st == TRANSCRIBE_ERR_TRUNCATED;
    // A transcript cut by its budget keeps its text, as a single run does.
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED)
      s.batch_results.push_back(snapshot_result(s, st));
    else
      s.batch_results.push_back(status_only(st));
  }
  s.truncated = any_truncated;
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MossSession*>(session);
  const auto& m = *static_cast<const MossModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!s.decoder_use_flash || n == 1 || dump_enabled())
    return run_batch_serial(session, samples, n_samples, n, params);

  const Hparams& hp = m.hparams;
  const size_t N = static_cast<size_t>(n);
  // A prompt longer than one prefill chunk needs the chunked prefill of the single run.
  const int chunk = blocks::causal_lm::prefill_chunk();
  for (int i = 0; i < n; ++i) {
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    std::vector<int32_t> ids, positions;
    build_prompt(hp, tokens_for_samples(n_samples[i], hp), ids, positions);
    if (ids.size() > static_cast<size_t>(chunk)) {
      log_printf(LOG_DEBUG,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch "
                 "serially "
                 "so prefill can chunk",
                 i, ids.size(), chunk);
      return run_batch_serial(session, samples, n_samples, n, params);
    }
  }

  const int L = context_limit(s, hp);
  std::vector<std::vector<float>> embd(N);
  std::vector<int> t_enc(N, 0), t_prompt(N, 0), status(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  std::vector<std::vector<int32_t>> prompts(N), audio_positions(N);
  std::vector<uint8_t> ok(N, 0);
  int t_max = 0, t_enc_max = 0;
  int64_t mel_us = 0, encoder_us = 0;
  for (size_t i = 0; i < N; ++i) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    const int rc = encode_audio(s, m, samples[i], n_samples[i], false, embd[i], t_enc[i], mel_us, encoder_us);
    if (rc != TRANSCRIBE_OK) {
      status[i] = rc;
      continue;
    }
    build_prompt(hp, t_enc[i], prompts[i], audio_positions[i]);
    t_prompt[i] = static_cast<int>(prompts[i].size());
    if (static_cast<int64_t>(t_prompt[i]) + kGenerationReserve > L) {
      status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    ok[i] = 1;
    status[i] = TRANSCRIBE_OK;
    t_max = std::max(t_max, t_prompt[i]);
    t_enc_max = std::max(t_enc_max, t_enc[i]);
  }
  if (t_max == 0) {
    for (size_t i = 0; i < N; ++i) s.batch_results.push_back(status_only(status[i]));
    return TRANSCRIBE_OK;
  }

  const int max_new = std::min(generation_budget(t_enc_max), L - t_max);
  int capacity = 1024;
  while (capacity < t_max + max_new) capacity *= 2;
  capacity = std::min(capacity, L);
  const int kv_type = s.flash_attn == 1 ? 0 : 1;
  if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_capacity == capacity) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    s.kv_batched.release();
    s.kv_batched_n = s.kv_batched_capacity = 0;
    if (!blocks::causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, capacity, hp.n_kv_heads,
                                            hp.head_dim, hp.dec_n_layers, n, kv_type)) {
      log_printf(LOG_ERROR, "moss run_batch: batched KV allocation failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n = n;
    s.kv_batched_capacity = capacity;
  }

  // One prefill over every prompt, padded to the longest.
  if (new_compute_ctx(s, kPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchPrefillGraph pg =
      build_prefill_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max, n, s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int rc = ensure_scheduler(s, m); rc != TRANSCRIBE_OK) return rc;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const size_t Tm = static_cast<size_t>(t_max), H = static_cast<size_t>(hp.hidden_size);
  std::vector<int32_t> ids(Tm * N, 0), positions(Tm * N), last(N, 0);
  std::vector<float> dense(H * Tm * N, 0.0f), keep(Tm * N, 1.0f);
  std::vector<int64_t> rows(Tm * N);
  for (size_t k = 0; k < N; ++k) {
    for (size_t t = 0; t < Tm; ++t) {
      positions[k * Tm + t] = static_cast<int32_t>(t);
      rows[k * Tm + t] = static_cast<int64_t>(t);
    }
    if (!ok[k]) continue;
    std::copy(prompts[k].begin(), prompts[k].end(), ids.begin() + static_cast<std::ptrdiff_t>(k * Tm));
    for (size_t j = 0; j < audio_positions[k].size(); ++j) {
      const size_t row = k * Tm + static_cast<size_t>(audio_positions[k][j]);
      std::memcpy(dense.data() + row * H, embd[k].data() + j * H, H * sizeof(float));
      keep[row] = 0.0f;
    }
    last[k] = t_prompt[k] - 1;
  }
  std::vector<ggml_fp16_t> mask(Tm * Tm);
  blocks::causal_lm::build_prefill_mask(mask.data(), t_max, t_max, 0);
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
  ggml_backend_tensor_set(pg.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_decode = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> first(N, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, N * sizeof(int32_t));

  blocks::causal_lm::GenerateState state;
  state.active.assign(N, 0);
  state.last_token.assign(N, 0);
  state.position.assign(N, 0);
  std::vector<std::vector<int32_t>> generated(N);
  for (size_t k = 0; k < N; ++k) {
    if (!ok[k]) continue;
    state.active[k] = 1;
    state.last_token[k] = first[k];
    state.position[k] = t_prompt[k];
    generated[k].push_back(first[k]);
  }

  if (new_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchStepGraph sg =
      build_step_batched(s.compute_ctx, m.weights, hp, s.kv_batched, capacity, n, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  blocks::causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, n, capacity, hp.eos_id, max_new, state,
                                                     generated, &timing, &truncated);
  if (rc != TRANSCRIBE_OK)
    return rc == TRANSCRIBE_ERR_ABORTED ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t decode_us = ggml_time_us() - t_decode;

  int valid = 0;
  for (uint8_t v : ok) valid += v;
  for (size_t k = 0; k < N; ++k) {
    if (!ok[k]) {
      s.batch_results.push_back(status_only(status[k]));
      continue;
    }
    BatchResult r;
    fill_batch_result(r, m, &params, generated[k], n_samples[k]);
    if (k < truncated.size() && truncated[k]) {
      s.truncated = true;
      r.status = TRANSCRIBE_ERR_TRUNCATED;
    }
    r.mel_us = mel_us / valid;
    r.encode_us = encoder_us / valid;
    r.decode_us = decode_us / valid;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
