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
#include "family/kv_cache.h"
#include "family/run.h"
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
  const int64_t duration_ms = hp.fe.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.fe.sample_rate : 0;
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
  const family::SerialBatch how{
      &run,
      [&s] {
        reset_result(s);
        s.truncated = false;
        s.mel_us = s.encode_us = s.decode_us = 0;
      },
      [&any_truncated](int st) { any_truncated = any_truncated || st == TRANSCRIBE_ERR_TRUNCATED; }};
  const int rc = family::run_serially(s, samples, n_samples, n, params, how);
  if (rc == TRANSCRIBE_OK) s.truncated = any_truncated;
  return rc;
}

namespace {

// What one batch carries from step to step; utterances refused on the way keep their status.
struct Batch {
  MossSession& s;
  const MossModel& m;
  const Hparams& hp;
  int n = 0;
  size_t count = 0;  // n as an index bound
  int context = 0;   // the context the session allows
  std::vector<std::vector<float>> embd;
  std::vector<int> t_enc, t_prompt, status;
  std::vector<std::vector<int32_t>> prompts, audio_positions;
  std::vector<uint8_t> ok;
  int t_max = 0, t_enc_max = 0, max_new = 0, capacity = 0;
  std::vector<int32_t> first;
  std::vector<std::vector<int32_t>> generated;
  std::vector<bool> truncated;
  int64_t mel_us = 0, encoder_us = 0, t_decode = 0, decode_us = 0;
};

// True when some utterance's prompt would outgrow one prefill chunk, which only the single run cuts.
bool needs_chunked_prefill(const Hparams& hp, const float* const* samples, const int* n_samples, int n) {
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
      return true;
    }
  }
  return false;
}

// Each utterance encoded in turn, its prompt built and checked against the context.
int encode_and_prompt(Batch& b, const float* const* samples, const int* n_samples) {
  MossSession& s = b.s;
  b.embd.assign(b.count, {});
  b.t_enc.assign(b.count, 0);
  b.t_prompt.assign(b.count, 0);
  b.status.assign(b.count, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  b.prompts.assign(b.count, {});
  b.audio_positions.assign(b.count, {});
  b.ok.assign(b.count, 0);
  for (size_t i = 0; i < b.count; ++i) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    const int rc =
        encode_audio(s, b.m, samples[i], n_samples[i], false, b.embd[i], b.t_enc[i], b.mel_us, b.encoder_us);
    if (rc != TRANSCRIBE_OK) {
      b.status[i] = rc;
      continue;
    }
    build_prompt(b.hp, b.t_enc[i], b.prompts[i], b.audio_positions[i]);
    b.t_prompt[i] = static_cast<int>(b.prompts[i].size());
    if (static_cast<int64_t>(b.t_prompt[i]) + kGenerationReserve > b.context) {
      b.status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    b.ok[i] = 1;
    b.status[i] = TRANSCRIBE_OK;
    b.t_max = std::max(b.t_max, b.t_prompt[i]);
    b.t_enc_max = std::max(b.t_enc_max, b.t_enc[i]);
  }
  return TRANSCRIBE_OK;
}

// The batched cache, reused for the same batch size and capacity.
int batched_cache(Batch& b) {
  MossSession& s = b.s;
  const Hparams& hp = b.hp;
  b.max_new = std::min(generation_budget(b.t_enc_max), b.context - b.t_max);
  b.capacity = 1024;
  while (b.capacity < b.t_max + b.max_new) b.capacity *= 2;
  b.capacity = std::min(b.capacity, b.context);
  if (!family::reuse_or_alloc_batched_kv(
          {s.kv_batched, s.kv_batched_n, s.kv_batched_capacity}, b.m.backends.primary, b.capacity, b.n,
          {hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1})) {
    log_printf(LOG_ERROR, "moss run_batch: batched KV allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// The prefill's inputs: every prompt padded to the longest, each audio row at its placeholder.
void set_prefill_inputs(const Batch& b, const BatchPrefillGraph& pg) {
  const size_t N = b.count, Tm = static_cast<size_t>(b.t_max), H = static_cast<size_t>(b.hp.hidden_size);
  std::vector<int32_t> ids(Tm * N, 0), positions(Tm * N), last(N, 0);
  std::vector<float> dense(H * Tm * N, 0.0f), keep(Tm * N, 1.0f);
  std::vector<int64_t> rows(Tm * N);
  for (size_t k = 0; k < N; ++k) {
    for (size_t t = 0; t < Tm; ++t) {
      positions[k * Tm + t] = static_cast<int32_t>(t);
      rows[k * Tm + t] = static_cast<int64_t>(t);
    }
    if (!b.ok[k]) continue;
    std::copy(b.prompts[k].begin(), b.prompts[k].end(), ids.begin() + static_cast<std::ptrdiff_t>(k * Tm));
    for (size_t j = 0; j < b.audio_positions[k].size(); ++j) {
      const size_t row = k * Tm + static_cast<size_t>(b.audio_positions[k][j]);
      std::memcpy(dense.data() + row * H, b.embd[k].data() + j * H, H * sizeof(float));
      keep[row] = 0.0f;
    }
    last[k] = b.t_prompt[k] - 1;
  }
  std::vector<ggml_fp16_t> mask(Tm * Tm);
  blocks::causal_lm::build_prefill_mask(mask.data(), b.t_max, b.t_max, 0);
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, dense.data(), 0, dense.size() * sizeof(float));
  ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

// One prefill over every prompt; each first token from its argmax.
int prefill(Batch& b) {
  MossSession& s = b.s;
  if (new_compute_ctx(s, kPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchPrefillGraph pg = build_prefill_batched(s.compute_ctx, b.m.weights, b.hp, s.kv_batched, b.t_max, b.n,
                                               s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int rc = ensure_scheduler(s, b.m); rc != TRANSCRIBE_OK) return rc;
  if (!family::alloc_graph(s.sched, pg.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_prefill_inputs(b, pg);
  set_backend_threads(s.sched, s.n_threads);
  b.t_decode = ggml_time_us();
  if (family::compute_graph(s.sched, pg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.first.assign(b.count, 0);
  ggml_backend_tensor_get(pg.argmax, b.first.data(), 0, b.count * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// Every sequence through the shared batched greedy loop.
int decode(Batch& b) {
  MossSession& s = b.s;
  const blocks::causal_lm::GenerateState state = family::start_batched_decode(
      b.first, b.count, [&](size_t k) { return b.ok[k] ? static_cast<int>(b.t_prompt[k]) : -1; },
      b.generated);
  if (new_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchStepGraph sg = build_step_batched(s.compute_ctx, b.m.weights, b.hp, s.kv_batched, b.capacity, b.n,
                                         s.decoder_use_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  blocks::causal_lm::GenerateTiming timing;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, b.n, b.capacity, b.hp.eos_id, b.max_new,
                                                     state, b.generated, &timing, &b.truncated);
  if (rc != TRANSCRIBE_OK)
    return rc == TRANSCRIBE_ERR_ABORTED ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;
  b.decode_us = ggml_time_us() - b.t_decode;
  return TRANSCRIBE_OK;
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b, const int* n_samples, const transcribe_run_params& params) {
  MossSession& s = b.s;
  int valid = 0;
  for (uint8_t v : b.ok) valid += v;
  for (size_t k = 0; k < b.count; ++k) {
    if (!b.ok[k]) {
      s.batch_results.push_back(status_only(b.status[k]));
      continue;
    }
    BatchResult r;
    fill_batch_result(r, b.m, &params, b.generated[k], n_samples[k]);
    if (k < b.truncated.size() && b.truncated[k]) {
      s.truncated = true;
      r.status = TRANSCRIBE_ERR_TRUNCATED;
    }
    r.mel_us = b.mel_us / valid;
    r.encode_us = b.encoder_us / valid;
    r.decode_us = b.decode_us / valid;
    s.batch_results.push_back(std::move(r));
  }
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MossSession*>(session);
  const auto& m = *static_cast<const MossModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!s.decoder_use_flash || n == 1 || dump_enabled() ||
      needs_chunked_prefill(m.hparams, samples, n_samples, n))
    return run_batch_serial(session, samples, n_samples, n, params);
  Batch b{s, m, m.hparams, n, static_cast<size_t>(n), context_limit(s, m.hparams)};
  int rc = encode_and_prompt(b, samples, n_samples);
  if (rc != TRANSCRIBE_OK) return rc;
  if (b.t_max == 0) {
    for (size_t i = 0; i < b.count; ++i) s.batch_results.push_back(status_only(b.status[i]));
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK || (rc = prefill(b)) != TRANSCRIBE_OK ||
      (rc = decode(b)) != TRANSCRIBE_OK)
    return rc;
  results(b, n_samples, params);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
