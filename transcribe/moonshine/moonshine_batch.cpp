// Several utterances in one call. The CPU (and a single utterance, or a run with tensor dumps) takes
// one single run per utterance; other backends encode the utterances one by one and then decode all
// of them together through the cross-attention loop's lockstep form, one step graph per position,
// each utterance seeing only its own frames through the cross-attention mask.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "blocks/audio_lm_run.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"
#include "family/crossattn_decode.h"
#include "family/run.h"
#include "moonshine.h"

namespace transcribe::moonshine {

namespace {

constexpr size_t kEncoderCtxBytes = 8u << 20;
constexpr size_t kCrossCtxBytes = 8u << 20;
constexpr size_t kStepCtxBytes = 16u << 20;

int64_t now_us() {
  return ggml_time_us();
}

struct Utterance {
  bool valid = false;
  int32_t t_enc = 0;
  std::vector<float> enc;
};

// The encoder of one utterance, for the lockstep path; false leaves it invalid.
bool encode_one(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n_samples,
                Utterance& u, int64_t& total_us) {
  if (!new_compute_ctx(s, kEncoderCtxBytes)) {
    log_printf(LOG_ERROR, "moonshine encode: compute context allocation failed — out of memory.");
    return false;
  }
  EncoderGraph g = build_encoder(s.compute_ctx, m.weights, m.hparams, n_samples, s.encoder_use_flash);
  if (g.graph == nullptr) return false;
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backend.backends)) return false;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine encode: encoder graph allocation failed — out of memory."))
    return false;
  ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
  for (int i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = now_us();
  if (family::compute_graph(s.sched, g.graph, [](int) {}) != TRANSCRIBE_OK) return false;
  total_us += now_us() - t0;
  u.enc.resize(static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(g.t_enc));
  ggml_backend_tensor_get(g.out, u.enc.data(), 0, u.enc.size() * sizeof(float));
  u.t_enc = g.t_enc;
  u.valid = g.t_enc > 0;
  return u.valid;
}

// The batched cache, kept when it has this batch's shape.
int batched_cache(MoonshineSession& s, const MoonshineModel& m, int n, int t_max, int n_kv) {
  const Hparams& hp = m.hparams;
  if (s.kv.buffer != nullptr && s.kv.n_seq == n && s.kv.t_enc == t_max && s.kv.n_ctx == n_kv) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_past_alt = 0;
    s.kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  kv_cache_free(s.kv);
  if (!kv_cache_init_batched(s.kv, m.backend.primary, n_kv, t_max, hp.dec_d_model, hp.dec_n_layers, n,
                             s.kv_type_request == 2 ? 1 : 0)) {
    log_printf(LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// Cross keys and values of every valid utterance, zero-padded to the longest, and the cross mask
// whose rows hide the padding.
int cross_kv(MoonshineSession& s, const MoonshineModel& m, const std::vector<Utterance>& utt, int t_max,
             std::vector<ggml_fp16_t>& cross_mask) {
  const Hparams& hp = m.hparams;
  const int D = hp.dec_d_model, n = static_cast<int>(utt.size());
  if (!new_compute_ctx(s, kCrossCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph cg = build_cross_kv_batched(s.compute_ctx, m.weights, hp, s.kv, t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, cg.graph,
                           "moonshine run_batch: cross_kv graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<family::CrossRows> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance& u = utt[static_cast<size_t>(i)];
    if (u.valid) rows[static_cast<size_t>(i)] = {&u.enc, u.t_enc};
  }
  if (const int rc = family::compute_cross_rows(s.sched, cg.graph, cg.enc_in, rows, D, t_max, cross_mask);
      rc != TRANSCRIBE_OK)
    return rc;
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

}  // namespace

int run_batch_lockstep(MoonshineSession& s, const float* const* samples, const int* counts, int n) {
  const MoonshineModel& m = *static_cast<const MoonshineModel*>(s.model);
  const Hparams& hp = m.hparams;
  const int max_pos = hp.max_position_embeddings;
  dump_init();

  std::vector<Utterance> utt(static_cast<size_t>(n));
  int64_t enc_total = 0;
  for (int i = 0; i < n; ++i) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || counts[i] <= 0) continue;
    encode_one(s, m, samples[i], counts[i], utt[static_cast<size_t>(i)], enc_total);
  }
  int t_max = 0;
  for (const Utterance& u : utt)
    if (u.valid) t_max = std::max(t_max, u.t_enc);
  if (t_max < 1) {
    for (int i = 0; i < n; ++i) {
      BatchResult r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  int n_kv = 64;
  while (n_kv < max_pos) n_kv *= 2;

  int rc = batched_cache(s, m, n, t_max, n_kv);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t t_batched = now_us();
  std::vector<ggml_fp16_t> cross_mask;
  if ((rc = cross_kv(s, m, utt, t_max, cross_mask)) != TRANSCRIBE_OK) return rc;

  family::LockstepStep step = [&](int window, family::LockstepIO& io) {
    if (!new_compute_ctx(s, kStepCtxBytes)) {
      log_printf(LOG_ERROR, "moonshine run_batch: compute context allocation failed (step) — out of memory.");
      return false;
    }
    StepGraph g = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv, window, t_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    if (!family::alloc_graph(s.sched, g.graph,
                             "moonshine run_batch: step graph allocation failed — out of memory."))
      return false;
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = g.token_id;
    io.positions = g.pos_id;
    io.rows = g.kv_idx;
    io.mask = g.mask;
    io.next = g.argmax;
    io.graph = g.graph;
    return true;
  };
  std::vector<bool> valid(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) valid[static_cast<size_t>(i)] = utt[static_cast<size_t>(i)].valid;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  const int32_t prompt[1] = {hp.decoder_start_token_id};
  const family::Lockstep d{.sched = s.sched,
                           .step = step,
                           .prompt = prompt,
                           .prompt_len = 1,
                           .window = n_kv,
                           .max_new = max_pos,
                           .cap = n_kv,
                           .eos = hp.eos_token_id,
                           .sequences = n,
                           .active = valid};
  rc = family::decode_lockstep(s, d, tokens, truncated);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t batched_us = now_us() - t_batched;

  family::lockstep_results(s, m.tok, valid, tokens, truncated, enc_total, batched_us, max_pos,
                           "moonshine run_batch");
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(LOG_DEBUG,
               "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
               "(batched)",
               n, t_max, n_kv, static_cast<double>(enc_total) / 1000.0, n,
               static_cast<double>(batched_us) / 1000.0);
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineSession*>(session);
  const MoonshineModel& m = *static_cast<const MoonshineModel*>(s.model);
  if (m.backend.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!(family::serial_kind(m.backend.kind) || n == 1 || dump_enabled()))
    return run_batch_lockstep(s, samples, counts, n);
  family::SerialBatch how;
  how.run = run;
  return family::run_serially(s, samples, counts, n, params, how);
}

}  // namespace transcribe::moonshine
