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
#include "family/kv_cache.h"
#include "family/run.h"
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
  return family::run_serially(s, samples, n_samples, n, params, {&run, [&s] { reset_result(s); }});
}

// What one batch carries from step to step; utterances refused on the way keep their status.
struct Batch {
  FunAsrNanoSession& s;
  const FunAsrNanoModel& m;
  const Hparams& hp;
  int n = 0;
  size_t count = 0;  // n as an index bound
  int context = 0;   // the context the session allows
  std::vector<uint8_t> ok;
  std::vector<int32_t> status;
  std::vector<std::vector<float>> features, audio;
  std::vector<int32_t> t_lfr, n_audio, prompt_len;
  std::vector<std::vector<int32_t>> prompts;
  int prefix_len = 0;
  int t_max = 0, max_audio = 1, valid = 0, cap = 0;
  std::vector<int32_t> first;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  blocks::causal_lm::GenerateTiming timing;
  int64_t fe_us = 0, encode_us = 0, t_dec = 0, decode_us = 0;
};

// Front ends in parallel; each worker writes only its own utterance.
void front_ends(Batch& b, const float* const* samples, const int* n_samples) {
  b.ok.assign(b.count, 0);
  b.status.assign(b.count, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  b.features.assign(b.count, {});
  b.audio.assign(b.count, {});
  b.t_lfr.assign(b.count, 0);
  b.n_audio.assign(b.count, 0);
  b.prompt_len.assign(b.count, 0);
  b.prompts.assign(b.count, {});
  const int workers = b.s.n_threads >= 1 ? b.s.n_threads : resolve_n_threads(8);
  const int64_t t_fe = ggml_time_us();
  parallel_for(b.n, workers, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    const int frames = b.m.fbank->compute(samples[i], n_samples[i], b.features[k]);
    if (frames > 0) b.t_lfr[k] = frames;
    return true;
  });
  b.fe_us = ggml_time_us() - t_fe;
}

// Each utterance encoded in turn, its prompt built and checked against the context.
int encode_and_prompt(Batch& b, const transcribe_run_params& params) {
  FunAsrNanoSession& s = b.s;
  const Hparams& hp = b.hp;
  const bool itn_on = params.itn == 2;
  for (size_t k = 0; k < b.count; ++k) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (b.t_lfr[k] < 1) continue;
    s.features = std::move(b.features[k]);
    if (encode_utterance(s, b.m, b.t_lfr[k], false, b.encode_us) != TRANSCRIBE_OK) continue;
    b.n_audio[k] = audio_token_count(b.t_lfr[k]);
    b.audio[k].assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<std::ptrdiff_t>(
                                                                         static_cast<size_t>(b.n_audio[k]) *
                                                                         static_cast<size_t>(hp.ad_llm_dim)));
    if (build_prompt(b.m.tok, b.m.ids, params.language, itn_on, b.n_audio[k], b.prompts[k], b.prefix_len) !=
        TRANSCRIBE_OK)
      continue;
    b.prompt_len[k] = static_cast<int32_t>(b.prompts[k].size());
    if (b.prompt_len[k] + kMaxNewTokens > b.context) {
      log_printf(
          LOG_ERROR,
          "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave "
          "no room for output within the %d-token context (need %d). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it.",
          static_cast<int>(k), b.n_audio[k], b.prompt_len[k] - b.n_audio[k], b.context,
          b.prompt_len[k] + kMaxNewTokens);
      b.status[k] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    b.ok[k] = 1;
  }
  for (size_t k = 0; k < b.count; ++k) {
    if (!b.ok[k]) continue;
    b.t_max = std::max(b.t_max, b.prompt_len[k]);
    b.max_audio = std::max(b.max_audio, b.n_audio[k]);
    ++b.valid;
  }
  return TRANSCRIBE_OK;
}

// The batched cache, reused for the same batch size and capacity.
int batched_cache(Batch& b) {
  FunAsrNanoSession& s = b.s;
  const Hparams& hp = b.hp;
  b.cap = cache_capacity(b.t_max + kMaxNewTokens, b.context);
  if (!family::reuse_or_alloc_batched_kv({s.kv_batch, s.kv_batch_n, s.kv_batch_ctx}, b.m.backends.primary,
                                         b.cap, b.n,
                                         {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type}))
    return family::batched_kv_failed("funasr_nano", b.cap, b.n);
  return TRANSCRIBE_OK;
}

// One prefill over every prompt, padded to the longest; each first token from its argmax.
int prefill(Batch& b) {
  FunAsrNanoSession& s = b.s;
  const Hparams& hp = b.hp;
  b.t_dec = ggml_time_us();
  if (new_compute_ctx(s, kPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchPrefillGraph pg = build_prefill_batched(s.compute_ctx, b.m.weights, hp, s.kv_batch, b.t_max,
                                               b.max_audio, b.n, s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr || !ensure_sched(s, b.m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<family::BatchedSequence> seqs(b.count);
  for (size_t k = 0; k < b.count; ++k)
    if (b.ok[k]) seqs[k] = {&b.prompts[k], b.prefix_len, b.n_audio[k], b.audio[k].data()};
  family::set_batched_prefill_inputs(pg, seqs);
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, pg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.first.assign(b.count, 0);
  ggml_backend_tensor_get(pg.argmax, b.first.data(), 0, b.count * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// Every sequence through the shared batched greedy loop.
int decode(Batch& b) {
  FunAsrNanoSession& s = b.s;
  const blocks::causal_lm::GenerateState state = family::start_batched_decode(
      b.first, b.count, [&](size_t k) { return b.ok[k] ? static_cast<int>(b.prompt_len[k]) : -1; }, b.tokens);
  if (new_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchStepGraph sg =
      build_step_batched(s.compute_ctx, b.m.weights, b.hp, s.kv_batch, b.cap, b.n, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, b.n, b.cap, b.hp.eos_id, kMaxNewTokens,
                                                     state, b.tokens, &b.timing, &b.truncated);
  if (rc != TRANSCRIBE_OK)
    return rc == TRANSCRIBE_ERR_ABORTED ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;
  b.decode_us = ggml_time_us() - b.t_dec;
  return TRANSCRIBE_OK;
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b, const int* n_samples) {
  FunAsrNanoSession& s = b.s;
  const int64_t div = std::max(b.valid, 1);
  for (size_t k = 0; k < b.count; ++k) {
    if (!b.ok[k]) {
      s.batch_results.push_back(status_only(b.status[k]));
      continue;
    }
    std::vector<int32_t>& t = b.tokens[k];
    if (!t.empty() && t.back() == b.hp.eos_id) t.pop_back();
    std::string text = b.m.tok.decode(t.data(), static_cast<int>(t.size()));
    BatchResult r = family::batch_text_result(s, text, text,
                                              static_cast<int64_t>(n_samples[k]) * 1000 / b.hp.fe.sample_rate,
                                              k < b.truncated.size() && b.truncated[k]);
    r.mel_us = b.fe_us / div;
    r.encode_us = b.encode_us / div;
    r.decode_us = b.decode_us / div;
    s.batch_results.push_back(std::move(r));
  }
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
  dump_init();
  Batch b{s, m, hp, n, static_cast<size_t>(n), context_limit(s, hp)};
  if (!language_allowed(m, params.language)) {
    log_printf(LOG_ERROR,
               "funasr_nano run_batch: language \"%s\" is not one of the model's languages or a plain name",
               params.language);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  front_ends(b, samples, n_samples);
  int rc = encode_and_prompt(b, params);
  if (rc != TRANSCRIBE_OK) return rc;
  if (b.valid == 0) {
    for (size_t k = 0; k < b.count; ++k) s.batch_results.push_back(status_only(b.status[k]));
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK || (rc = prefill(b)) != TRANSCRIBE_OK ||
      (rc = decode(b)) != TRANSCRIBE_OK)
    return rc;
  results(b, n_samples);
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(LOG_DEBUG, "funasr_nano run_batch: n=%d valid=%d max_n_kv=%d steps=%d decode %.1f ms", n,
               b.valid, b.cap, b.timing.steps, static_cast<double>(b.decode_us) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
