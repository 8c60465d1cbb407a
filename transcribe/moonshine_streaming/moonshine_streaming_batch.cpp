// Several utterances in one call. The CPU (and a single utterance, or a run with tensor dumps) takes
// one single run per utterance; other backends encode and adapt the utterances one by one and then
// decode all of them together through the cross-attention loop's lockstep form, each utterance
// seeing only its own frames through the cross-attention mask.
#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "core/dump.h"
#include "core/log.h"
#include "family/crossattn_decode.h"
#include "family/run.h"
#include "moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr size_t kBatchCrossCtxBytes = 8u << 20;
constexpr size_t kBatchStepCtxBytes = 16u << 20;
constexpr int kBatchCap = 2048;
constexpr int kBatchWindow = 64;

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  const auto& m = *static_cast<const MoonshineStreamingModel*>(session->model);
  if (m.backend.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!(family::serial_kind(m.backend.kind) || n == 1 || dump_enabled()))
    return run_batch_lockstep(s, samples, counts, n);
  family::SerialBatch how;
  how.run = run;
  return family::run_serially(s, samples, counts, n, params, how);
}

namespace {

struct LockstepUtterance {
  bool encoded = false;
  int t_enc = 0;
  std::vector<float> adapted;
};

// What the lockstep batch carries from step to step.
struct Lockstep {
  MoonshineStreamingSession& s;
  const MoonshineStreamingModel& m;
  const Hparams& hp;
  int n = 0;
  std::vector<LockstepUtterance> u;
  int t_max = 0, n_encoded = 0, cap = 0;
  std::vector<ggml_fp16_t> cross_mask;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> encoded, truncated;
};

// Each utterance through the encoder and adapter in turn.
int encode_all(Lockstep& b, const float* const* samples, const int* counts) {
  for (int i = 0; i < b.n; ++i) {
    if (family::abort_requested(b.s)) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || counts[i] < 1) continue;
    LockstepUtterance& x = b.u[static_cast<size_t>(i)];
    const std::vector<float> padded = copy_padded(samples[i], counts[i], b.hp.frame_len);
    std::vector<float> frames;
    int T = 0;
    if (encode_window(b.s, b.m, padded.data(), static_cast<int>(padded.size()), false, frames, T) !=
            TRANSCRIBE_OK ||
        T < 1)
      continue;
    if (apply_adapter(b.s, b.m, frames, T, 0, false, x.adapted) != TRANSCRIBE_OK) {
      if (b.s.aborted) return TRANSCRIBE_ERR_ABORTED;
      continue;
    }
    x.encoded = true;
    x.t_enc = T;
    b.t_max = std::max(b.t_max, T);
  }
  b.encoded.assign(static_cast<size_t>(b.n), false);
  for (size_t i = 0; i < b.u.size(); ++i) {
    b.encoded[i] = b.u[i].encoded;
    b.n_encoded += b.u[i].encoded ? 1 : 0;
  }
  return TRANSCRIBE_OK;
}

// The batched cache, kept when it has this batch's shape.
int batched_cache(Lockstep& b) {
  MoonshineStreamingSession& s = b.s;
  b.cap = std::min(b.hp.max_position_embeddings, kBatchCap);
  if (s.kv.buffer != nullptr && (s.kv.n_seq != b.n || s.kv.t_enc != b.t_max || s.kv.n_ctx != b.cap))
    kv_cache_free(s.kv);
  if (s.kv.buffer != nullptr) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_past_alt = 0;
    s.kv.cross_ready = false;
  } else if (!kv_cache_init_batched(s.kv, b.m.backend.primary, b.cap, b.t_max, b.hp.dec_d_model,
                                    b.hp.dec_n_layers, b.n, s.kv_type_request == 2 ? 1 : 0)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// Cross keys and values of every encoded utterance, zero-padded to the longest, and the cross mask
// whose rows hide the padding.
int cross_kv(Lockstep& b) {
  MoonshineStreamingSession& s = b.s;
  const int n = b.n;
  if (!new_compute_ctx(s, kBatchCrossCtxBytes)) {
    log_printf(
        LOG_ERROR,
        "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph cg = build_cross_kv_batched(s.compute_ctx, b.m.weights, b.hp, s.kv, b.t_max, n);
  if (cg.graph == nullptr || !ensure_sched(s, b.m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, cg.graph,
          "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<family::CrossRows> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const LockstepUtterance& x = b.u[static_cast<size_t>(i)];
    if (x.encoded) rows[static_cast<size_t>(i)] = {&x.adapted, x.t_enc};
  }
  if (family::compute_cross_rows(s.sched, cg.graph, cg.input, rows, b.hp.dec_d_model, b.t_max,
                                 b.cross_mask) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Every sequence through the cross-attention loop's lockstep form, the self-attention window
// doubled as it fills.
int decode(Lockstep& b) {
  MoonshineStreamingSession& s = b.s;
  int window = kBatchWindow;
  if (b.cap < kBatchWindow) {
    window = 1;
    while (window * 2 <= b.cap) window *= 2;
  }
  const family::LockstepStep step = [&b](int w, family::LockstepIO& io) {
    MoonshineStreamingSession& bs = b.s;
    if (!new_compute_ctx(bs, kBatchStepCtxBytes)) {
      log_printf(LOG_ERROR,
                 "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
      return false;
    }
    const StepGraph g =
        build_step_graph_batched(bs.compute_ctx, b.m.weights, b.hp, bs.kv, w, b.t_max, b.n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    if (!family::alloc_graph(bs.sched, g.graph,
                             "moonshine_streaming run_batch: step graph allocation failed — out of memory."))
      return false;
    family::hand_over_step(g, b.cross_mask, io);
    return true;
  };
  const int32_t prompt[1] = {b.hp.decoder_start_token_id};
  const family::Lockstep d{.sched = s.sched,
                           .step = step,
                           .prompt = prompt,
                           .prompt_len = 1,
                           .window = window,
                           .max_new = b.cap,
                           .cap = b.cap,
                           .eos = b.hp.eos_token_id,
                           .sequences = b.n,
                           .active = b.encoded};
  return family::decode_lockstep(s, d, b.tokens, b.truncated);
}

}  // namespace

int run_batch_lockstep(MoonshineStreamingSession& s, const float* const* samples, const int* counts, int n) {
  const auto& m = *static_cast<const MoonshineStreamingModel*>(s.model);
  (void)dump_init();
  const int64_t t_start = ggml_time_us();
  Lockstep b{s, m, m.hparams, n};
  b.u.resize(static_cast<size_t>(n));
  int rc = encode_all(b, samples, counts);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t t_encoded = ggml_time_us();
  if (b.n_encoded == 0) {
    for (int i = 0; i < n; ++i) {
      BatchResult r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK) return rc;
  const int64_t t_dec = ggml_time_us();
  if ((rc = cross_kv(b)) != TRANSCRIBE_OK || (rc = decode(b)) != TRANSCRIBE_OK) return rc;
  const int64_t t_end = ggml_time_us();
  family::lockstep_results(s, m.tok, b.encoded, b.tokens, b.truncated, t_encoded - t_start, t_end - t_dec,
                           b.cap, "moonshine run_batch");
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log_printf(LOG_DEBUG,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d (cap %d)\n  enc+adapter=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               n, b.t_max, b.cap, static_cast<double>(t_encoded - t_start) / 1e3, n,
               static_cast<double>(t_end - t_dec) / 1e3);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
