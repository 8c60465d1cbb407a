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
#include "family/kv_cache.h"
#include "family/run.h"
#include "granite.h"

namespace transcribe::granite {

namespace {

constexpr const char* kOom = " \xE2\x80\x94 out of memory.";

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

int run_serial(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
               const transcribe_run_params& params) {
  family::SerialBatch how{&run, [session] { reset_result(*session); },
                          [session](int) { release_compute(*session); }};
  how.stop_when_aborted = true;
  return family::run_serially(*session, samples, n_samples, n, params, how);
}

// What one batch carries from step to step; utterances refused on the way keep their status.
struct Batch {
  GraniteSession& s;
  const GraniteModel& m;
  const Hparams& hp;
  int n = 0;
  size_t count = 0;  // n as an index bound
  std::vector<int32_t> prefix, suffix;
  int cap = 0;  // the context the session allows
  std::vector<std::vector<float>> feats;
  std::vector<int> frames, status, n_audio, t_prompt;
  std::vector<uint8_t> valid;
  std::vector<std::vector<float>> audio;
  int longest_prompt = 0, longest_audio = 1, capacity = 0;
  std::vector<int32_t> first;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<bool> truncated;
  blocks::causal_lm::GenerateTiming timing;
  int64_t mel_us = 0, enc_us = 0, prefill_us = 0;
};

// Features of every utterance in parallel, one front-end thread each.
void features(Batch& b, const float* const* samples, const int* n_samples) {
  const int threads = b.s.n_threads >= 1 ? b.s.n_threads : resolve_n_threads(8);
  b.feats.assign(b.count, {});
  b.frames.assign(b.count, 0);
  const int64_t t_mel = ggml_time_us();
  parallel_for(b.n, threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    int t = 0;
    if (samples[i] != nullptr && n_samples[i] > 0 &&
        stack_mel_frames(*b.m.frontend, samples[i], n_samples[i], 1, b.feats[k], t) == TRANSCRIBE_OK)
      b.frames[k] = t;
    return true;
  });
  b.mel_us = ggml_time_us() - t_mel;
}

// Each utterance encoded in turn, its prompt checked against the context.
int encode(Batch& b) {
  GraniteSession& s = b.s;
  const int P = static_cast<int>(b.prefix.size()), S = static_cast<int>(b.suffix.size());
  b.status.assign(b.count, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  b.n_audio.assign(b.count, 0);
  b.t_prompt.assign(b.count, 0);
  b.valid.assign(b.count, 0);
  b.audio.assign(b.count, {});
  for (size_t i = 0; i < b.count; ++i) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (b.frames[i] < 1) continue;
    s.mel = std::move(b.feats[i]);
    const int rc = encode_stacked(s, b.m, b.frames[i], 1, "granite encode_one", false, &b.enc_us);
    if (rc != TRANSCRIBE_OK) {
      b.status[i] = rc;
      continue;
    }
    b.n_audio[i] = s.n_audio;
    b.audio[i] = s.audio;
    b.t_prompt[i] = P + b.n_audio[i] + S;
    if (static_cast<int64_t>(b.cap) < static_cast<int64_t>(b.t_prompt[i]) + kMaxNewTokens) {
      log_printf(
          LOG_ERROR,
          "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
          "room for output within the %d-token context (need %d). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it.",
          static_cast<int>(i), b.n_audio[i], P + S, b.cap, b.t_prompt[i] + kMaxNewTokens);
      b.status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    b.valid[i] = 1;
  }
  for (size_t i = 0; i < b.count; ++i)
    if (b.valid[i]) {
      b.longest_prompt = std::max(b.longest_prompt, b.t_prompt[i]);
      b.longest_audio = std::max(b.longest_audio, b.n_audio[i]);
    }
  return TRANSCRIBE_OK;
}

// The batched cache for n sequences, the session's own when it has that shape.
int batched_cache(Batch& b) {
  GraniteSession& s = b.s;
  const Hparams& hp = b.hp;
  b.capacity = 1024;
  while (b.capacity < b.longest_prompt + kMaxNewTokens) b.capacity *= 2;
  b.capacity = std::min(b.capacity, b.cap);
  if (!family::reuse_or_alloc_batched_kv(
          {s.kv_batched, s.kv_batched_n, s.kv_batched_capacity}, b.m.backends.primary, b.capacity, b.n,
          {hp.dec_kv_heads, hp.dec_head_dim, hp.dec_layers, s.flash_attn == 1 ? 0 : 1})) {
    log_printf(LOG_ERROR, "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d)%s",
               b.capacity, b.n, kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// Every prompt in one graph, the audio rows in place of the placeholders; each first token from the
// graph's argmax.
int prefill(Batch& b) {
  GraniteSession& s = b.s;
  const Hparams& hp = b.hp;
  const int64_t t_prefill = ggml_time_us();
  if (!reset_compute_context(s, 64)) {
    log_printf(LOG_ERROR, "granite run_batch: prefill compute context allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedPrefillGraph pg = build_batched_prefill_graph(s.compute_ctx, b.m.weights, hp, s.kv_batched,
                                                       b.longest_prompt, b.longest_audio, b.n, true);
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, b.m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph,
                           std::string("granite run_batch: batched prefill graph allocation failed") + kOom))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int P = static_cast<int>(b.prefix.size());
  std::vector<std::vector<int32_t>> ids(b.count);
  std::vector<family::BatchedSequence> seqs(b.count);
  for (size_t i = 0; i < b.count; ++i) {
    if (!b.valid[i]) continue;
    // The audio rows' ids are never read: their text embedding is dropped.
    ids[i] = b.prefix;
    ids[i].resize(static_cast<size_t>(P + b.n_audio[i]), 0);
    ids[i].insert(ids[i].end(), b.suffix.begin(), b.suffix.end());
    seqs[i] = {&ids[i], P, b.n_audio[i], b.audio[i].data()};
  }
  family::set_batched_prefill_inputs(pg, seqs);
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, pg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.prefill_us = ggml_time_us() - t_prefill;
  b.first.assign(b.count, 0);
  ggml_backend_tensor_get(pg.argmax, b.first.data(), 0, b.count * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// Every sequence through the shared batched greedy loop.
int decode(Batch& b) {
  GraniteSession& s = b.s;
  const blocks::causal_lm::GenerateState state = family::start_batched_decode(
      b.first, b.count, [&](size_t i) { return b.valid[i] ? static_cast<int>(b.t_prompt[i]) : -1; },
      b.outputs);
  if (!reset_compute_context(s, 32)) {
    log_printf(LOG_ERROR, "granite run_batch: step compute context allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchedStepGraph sg =
      build_batched_step_graph(s.compute_ctx, b.m.weights, b.hp, s.kv_batched, b.capacity, b.n, true);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph,
                           std::string("granite run_batch: batched step graph allocation failed") + kOom))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  return blocks::causal_lm::generate_batched(&s, s.sched, sg, b.n, b.capacity, b.hp.eos_id, kMaxNewTokens,
                                             state, b.outputs, &b.timing, &b.truncated);
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b, const int* n_samples, const transcribe_run_params& params) {
  GraniteSession& s = b.s;
  int n_valid = 0;
  size_t longest = 0;
  for (size_t i = 0; i < b.count; ++i)
    if (b.valid[i]) {
      ++n_valid;
      longest = std::max(longest, b.outputs[i].size());
    }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    const double per = b.timing.steps > 0 ? ms(b.timing.elapsed_us) / b.timing.steps : 0.0;
    log_printf(
        LOG_DEBUG,
        "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
        "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
        b.n, b.capacity, static_cast<int>(longest), b.longest_prompt, b.longest_audio, ms(b.mel_us),
        ms(b.enc_us), b.n, ms(b.prefill_us), ms(b.timing.elapsed_us), per);
  }
  for (size_t i = 0; i < b.count; ++i) {
    BatchResult r;
    if (!b.valid[i]) {
      r.status = b.status[i];
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& toks = b.outputs[i];
    if (!toks.empty() && toks.back() == b.hp.eos_id) toks.pop_back();
    const std::string text = b.m.tok.decode(toks.data(), static_cast<int>(toks.size()));
    const int64_t rate = b.hp.fe.sample_rate;
    const int64_t duration = rate > 0 ? static_cast<int64_t>(n_samples[i]) * 1000 / rate : 0;
    compose_batch_result(b.m, &params, text, duration, r);
    r.has_result = true;
    r.status = TRANSCRIBE_OK;
    if (i < b.truncated.size() && b.truncated[i]) {
      r.status = TRANSCRIBE_ERR_TRUNCATED;
      s.truncated = true;
    }
    r.mel_us = b.mel_us / n_valid;
    r.encode_us = b.enc_us / n_valid;
    r.decode_us = b.timing.elapsed_us / n_valid;
    s.batch_results.push_back(std::move(r));
  }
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
  Batch b{s, m, hp, n, static_cast<size_t>(n)};
  if (build_prompt(m, &params, b.prefix, b.suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  b.cap = s.n_ctx > 0 ? std::min(s.n_ctx, hp.max_positions) : hp.max_positions;
  features(b, samples, n_samples);
  int rc = encode(b);
  if (rc != TRANSCRIBE_OK) return rc;
  if (b.longest_prompt == 0) {
    for (size_t i = 0; i < b.count; ++i) {
      BatchResult r;
      r.status = b.status[i];
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK || (rc = prefill(b)) != TRANSCRIBE_OK ||
      (rc = decode(b)) != TRANSCRIBE_OK)
    return rc;
  results(b, n_samples, params);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
