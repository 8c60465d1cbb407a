// Several canary_qwen utterances in one call. With the decoder's flash path and more than one
// utterance (and no tensor dumps) the front ends run in parallel, each utterance is encoded on its
// own, and one batched prefill and one batched greedy decode serve all prompts; otherwise the single
// run serves each utterance in turn. One result per utterance is appended, in input order.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "blocks/audio_lm_run.h"
#include "canary_qwen.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/kv_cache.h"
#include "family/run.h"

namespace transcribe::canary_qwen {

namespace {

constexpr size_t kEncoderCtxMiB = 32;
constexpr size_t kStepCtxMiB = 16;

int run_serial(CanaryQwenSession& s, const float* const* samples, const int* counts, int n,
               const transcribe_run_params& params) {
  return family::run_serially(s, samples, counts, n, params, {&run, [&s] { s.truncated = false; }});
}

struct Utterance {
  bool accepted = false;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t frames = 0;
  std::vector<float> audio;
  int32_t t_audio = 0;
  std::vector<int32_t> prompt;
};

// Encodes one utterance into its projected audio; false on any failure (the caller skips it).
bool encode_one(CanaryQwenSession& s, const CanaryQwenModel& m, Utterance& u, int64_t& encoder_us) {
  const Hparams& hp = m.hparams;
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) return false;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, u.frames, blocks::kFlashKvAuto,
                                        s.enc_flash, m.backend_name.c_str());
  if (eg.graph == nullptr || eg.proj == nullptr) return false;
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends)) return false;
  if (!family::alloc_graph(s.sched, eg.graph, [] {})) return false;
  if (u.mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return false;
  ggml_backend_tensor_set(eg.mel_in, u.mel.data(), 0, u.mel.size() * sizeof(float));
  if (eg.pos_in != nullptr) {
    rel_pos_table(s.pos_table, s.pos_freq, hp.enc_d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2));
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (family::compute_graph(s.sched, eg.graph, [](int) {}) != TRANSCRIBE_OK) return false;
  encoder_us += ggml_time_us() - t0;
  u.t_audio = static_cast<int32_t>(eg.proj->ne[1]);
  u.audio.resize(static_cast<size_t>(hp.proj_dim) * static_cast<size_t>(u.t_audio));
  ggml_backend_tensor_get(eg.proj, u.audio.data(), 0, u.audio.size() * sizeof(float));
  return true;
}

// What one batch carries from step to step.
struct Batch {
  CanaryQwenSession& s;
  const CanaryQwenModel& m;
  const Hparams& hp;
  int n = 0;
  size_t count = 0;  // n as an index bound
  int n_ctx = 0;
  std::vector<Utterance> u;
  int longest_prompt = 0, longest_audio = 0, accepted = 0, cap = 0;
  std::vector<int32_t> first;
  std::vector<std::vector<int32_t>> generated;
  std::vector<bool> truncated;
  blocks::causal_lm::GenerateTiming timing;
  int64_t mel_us = 0, encoder_us = 0;
};

// Front ends, one worker per utterance with one thread each.
void features(Batch& b, const float* const* samples, const int* counts) {
  const int64_t t_mel = ggml_time_us();
  const int threads = b.s.n_threads > 0 ? b.s.n_threads : resolve_n_threads(8);
  parallel_for(b.n, threads, [&](int j) {
    Utterance& x = b.u[static_cast<size_t>(j)];
    if (samples[j] == nullptr || counts[j] < 1) return true;
    int32_t mels = 0, frames = 0;
    if (family::mel_features(*b.m.frontend, samples[j], counts[j], x.mel, mels, frames, {.n_threads = 1}) ==
        0)
      x.frames = frames;
    return true;
  });
  b.mel_us = ggml_time_us() - t_mel;
}

// Encoders, one utterance at a time, and the prompts checked against the context.
int encode_and_prompt(Batch& b) {
  CanaryQwenSession& s = b.s;
  for (size_t j = 0; j < b.count; ++j) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = b.u[j];
    if (x.frames < 1 || !encode_one(s, b.m, x, b.encoder_us)) continue;
    x.prompt = build_prompt(b.m, x.t_audio);
    const int T_prompt = static_cast<int>(x.prompt.size());
    if (b.n_ctx < T_prompt + kMaxNewTokens) {
      log_printf(
          LOG_ERROR,
          "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
          "for output within the %d-token context (need %d). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it.",
          static_cast<int>(j), x.t_audio, T_prompt - x.t_audio, b.n_ctx, T_prompt + kMaxNewTokens);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.accepted = true;
  }
  for (const Utterance& x : b.u) {
    if (!x.accepted) continue;
    b.longest_prompt = std::max(b.longest_prompt, static_cast<int>(x.prompt.size()));
    b.longest_audio = std::max(b.longest_audio, x.t_audio);
    ++b.accepted;
  }
  return TRANSCRIBE_OK;
}

// The batched cache, reused only for the same count and capacity.
int batched_cache(Batch& b) {
  CanaryQwenSession& s = b.s;
  const Hparams& hp = b.hp;
  b.cap = std::min(cache_window(b.longest_prompt + kMaxNewTokens), b.n_ctx);
  if (!family::reuse_or_alloc_batched_kv(
          {s.kv_batched, s.kv_batched_n, s.kv_batched_capacity}, b.m.backends.primary, b.cap, b.n,
          {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_element_type(s)}))
    return family::batched_kv_failed("canary_qwen", b.cap, b.n);
  return TRANSCRIBE_OK;
}

// One prefill over every prompt, right-padded to the longest; each first token from its argmax.
int prefill(Batch& b) {
  CanaryQwenSession& s = b.s;
  const Hparams& hp = b.hp;
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchedPrefillGraph pg =
      build_prefill_batched(s.compute_ctx, b.m.weights, hp, s.kv_batched, b.longest_prompt,
                            std::max(b.longest_audio, 1), b.n, s.dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!blocks::audio_lm::ensure_sched(s.sched, b.m.backends.backends)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int prefix = static_cast<int>(b.m.prompt_prefix.size());
  std::vector<family::BatchedSequence> seqs(b.count);
  for (size_t j = 0; j < b.count; ++j)
    if (b.u[j].accepted) seqs[j] = {&b.u[j].prompt, prefix, b.u[j].t_audio, b.u[j].audio.data()};
  family::set_batched_prefill_inputs(pg, seqs);
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, pg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.first.assign(b.count, 0);
  ggml_backend_tensor_get(pg.argmax, b.first.data(), 0, b.first.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// The batched greedy decode.
int decode(Batch& b) {
  CanaryQwenSession& s = b.s;
  const blocks::causal_lm::GenerateState state = family::start_batched_decode(
      b.first, b.count,
      [&](size_t j) { return b.u[j].accepted ? static_cast<int>(b.u[j].prompt.size()) : -1; }, b.generated);
  if (reset_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchedStepGraph sg =
      build_step_batched(s.compute_ctx, b.m.weights, b.hp, s.kv_batched, b.cap, b.n, s.dec_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  set_backend_threads(s.sched, s.n_threads);
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, b.n, b.cap, b.hp.eos_id, kMaxNewTokens,
                                                     state, b.generated, &b.timing, &b.truncated);
  if (rc != TRANSCRIBE_OK)
    return rc == TRANSCRIBE_ERR_ABORTED ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b, const int* counts) {
  CanaryQwenSession& s = b.s;
  const int64_t div = std::max(b.accepted, 1);
  const int32_t rate = b.m.frontend->config().sample_rate;
  for (size_t j = 0; j < b.count; ++j) {
    BatchResult r;
    if (!b.u[j].accepted) {
      r.status = b.u[j].status;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& toks = b.generated[j];
    if (!toks.empty() && toks.back() == b.hp.eos_id) toks.pop_back();
    std::string text = b.m.tok.decode(toks.data(), static_cast<int>(toks.size()));
    r = family::batch_text_result(s, text, text, rate > 0 ? static_cast<int64_t>(counts[j]) * 1000 / rate : 0,
                                  j < b.truncated.size() && b.truncated[j]);
    r.mel_us = b.mel_us / div;
    r.encode_us = b.encoder_us / div;
    r.decode_us = b.timing.elapsed_us / div;
    s.batch_results.push_back(std::move(r));
  }
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || session->model == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  const auto& m = *static_cast<const CanaryQwenModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!s.dec_flash || n == 1 || dump_enabled()) return run_serial(s, samples, counts, n, params);
  const Hparams& hp = m.hparams;
  Batch b{s, m, hp, n, static_cast<size_t>(n), effective_n_ctx(s, hp)};
  b.u.resize(b.count);
  features(b, samples, counts);
  int rc = encode_and_prompt(b);
  if (rc != TRANSCRIBE_OK) return rc;
  if (b.accepted == 0) {
    for (const Utterance& x : b.u) {
      BatchResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK || (rc = prefill(b)) != TRANSCRIBE_OK ||
      (rc = decode(b)) != TRANSCRIBE_OK)
    return rc;
  results(b, counts);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
