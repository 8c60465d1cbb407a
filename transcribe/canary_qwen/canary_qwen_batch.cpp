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

namespace transcribe::canary_qwen {

namespace {

constexpr size_t kEncoderCtxMiB = 32;
constexpr size_t kStepCtxMiB = 16;

// A transcript cut by its budget keeps its text, as the single run does.
int run_serial(CanaryQwenSession& s, const float* const* samples, const int* counts, int n,
               const transcribe_run_params& params) {
  for (int j = 0; j < n; ++j) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    s.truncated = false;
    int st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[j] != nullptr && counts[j] >= 1) st = run(&s, samples[j], counts[j], params);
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
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) return false;
  if (u.mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return false;
  ggml_backend_tensor_set(eg.mel_in, u.mel.data(), 0, u.mel.size() * sizeof(float));
  if (eg.pos_in != nullptr) {
    rel_pos_table(s.pos_table, s.pos_freq, hp.enc_d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2));
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) return false;
  encoder_us += ggml_time_us() - t0;
  u.t_audio = static_cast<int32_t>(eg.proj->ne[1]);
  u.audio.resize(static_cast<size_t>(hp.proj_dim) * static_cast<size_t>(u.t_audio));
  ggml_backend_tensor_get(eg.proj, u.audio.data(), 0, u.audio.size() * sizeof(float));
  return true;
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
  const size_t N = static_cast<size_t>(n);
  const int n_ctx = effective_n_ctx(s, hp);
  std::vector<Utterance> u(N);

  // Front ends, one worker per utterance with one thread each.
  const int64_t t_mel = ggml_time_us();
  const int threads = s.n_threads > 0 ? s.n_threads : resolve_n_threads(8);
  parallel_for(n, threads, [&](int j) {
    Utterance& x = u[static_cast<size_t>(j)];
    if (samples[j] == nullptr || counts[j] < 1) return true;
    int32_t mels = 0, frames = 0;
    if (m.frontend->compute(samples[j], counts[j], x.mel, mels, frames, 1) == 0) x.frames = frames;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;

  // Encoders, one utterance at a time, and the prompts.
  int64_t encoder_us = 0;
  const int prefix = static_cast<int>(m.prompt_prefix.size());
  for (size_t j = 0; j < N; ++j) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& x = u[j];
    if (x.frames < 1 || !encode_one(s, m, x, encoder_us)) continue;
    x.prompt = build_prompt(m, x.t_audio);
    const int T_prompt = static_cast<int>(x.prompt.size());
    if (n_ctx < T_prompt + kMaxNewTokens) {
      log_printf(
          LOG_ERROR,
          "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
          "for output within the %d-token context (need %d). Shorten the audio (see "
          "transcribe_capabilities.max_audio_ms) or split it.",
          static_cast<int>(j), x.t_audio, T_prompt - x.t_audio, n_ctx, T_prompt + kMaxNewTokens);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.accepted = true;
  }

  int T = 0, A = 0, accepted = 0;
  for (const Utterance& x : u) {
    if (!x.accepted) continue;
    T = std::max(T, static_cast<int>(x.prompt.size()));
    A = std::max(A, x.t_audio);
    ++accepted;
  }
  if (accepted == 0) {
    for (const Utterance& x : u) {
      BatchResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // The batched cache, reused only for the same count and capacity.
  const int cap = std::min(cache_window(T + kMaxNewTokens), n_ctx);
  if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_capacity == cap) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    s.kv_batched.release();
    s.kv_batched_n = s.kv_batched_capacity = 0;
    if (!blocks::causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, cap, hp.dec_n_kv_heads,
                                            hp.dec_head_dim, hp.dec_n_layers, n, kv_element_type(s))) {
      log_printf(
          LOG_ERROR,
          "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
          "memory. Lower transcribe_session_params.n_ctx or the batch size.",
          cap, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n = n;
    s.kv_batched_capacity = cap;
  }

  // One prefill over every prompt, right-padded to the longest.
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchedPrefillGraph pg =
      build_prefill_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T, std::max(A, 1), n, s.dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  {
    const size_t H = static_cast<size_t>(hp.dec_hidden), TT = static_cast<size_t>(T);
    std::vector<int32_t> ids(TT * N, 0);
    std::vector<float> audio(H * TT * N, 0.0f);
    std::vector<float> keep(TT * N, 1.0f);
    std::vector<int64_t> rows(TT * N);
    std::vector<int32_t> last(N, 0);
    std::vector<int32_t> pos(TT * N);
    for (size_t j = 0; j < N; ++j) {
      for (size_t i = 0; i < TT; ++i) {
        rows[j * TT + i] = static_cast<int64_t>(i);
        pos[j * TT + i] = static_cast<int32_t>(i);
      }
      const Utterance& x = u[j];
      if (!x.accepted) continue;
      std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<ptrdiff_t>(j * TT));
      for (int a = 0; a < x.t_audio; ++a) {
        const size_t slot = j * TT + static_cast<size_t>(prefix + a);
        std::copy_n(x.audio.data() + static_cast<size_t>(a) * H, H, audio.data() + slot * H);
        keep[slot] = 0.0f;
      }
      last[j] = static_cast<int32_t>(x.prompt.size()) - 1;
    }
    std::vector<ggml_fp16_t> mask(TT * TT);
    blocks::causal_lm::build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.text_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> first(N, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  blocks::causal_lm::GenerateState state;
  state.active.assign(N, 0);
  state.last_token.assign(N, 0);
  state.position.assign(N, 0);
  std::vector<std::vector<int32_t>> generated(N);
  for (size_t j = 0; j < N; ++j) {
    if (!u[j].accepted) continue;
    state.active[j] = 1;
    state.last_token[j] = first[j];
    state.position[j] = static_cast<int32_t>(u[j].prompt.size());
    generated[j].push_back(first[j]);
  }

  // The batched greedy decode.
  if (reset_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchedStepGraph sg = build_step_batched(s.compute_ctx, m.weights, hp, s.kv_batched, cap, n, s.dec_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  set_backend_threads(s.sched, s.n_threads);
  blocks::causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, n, cap, hp.eos_id, kMaxNewTokens, state,
                                                     generated, &timing, &truncated);
  if (rc != TRANSCRIBE_OK)
    return rc == TRANSCRIBE_ERR_ABORTED ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;

  const int64_t div = std::max(accepted, 1);
  const int32_t rate = m.frontend->config().sample_rate;
  for (size_t j = 0; j < N; ++j) {
    BatchResult r;
    if (!u[j].accepted) {
      r.status = u[j].status;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& toks = generated[j];
    if (!toks.empty() && toks.back() == hp.eos_id) toks.pop_back();
    r.text = m.tok.decode(toks.data(), static_cast<int>(toks.size()));
    r.raw_text = r.text;
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
    SegmentResult seg;
    seg.text = r.text;
    seg.t1_ms = rate > 0 ? static_cast<int64_t>(counts[j]) * 1000 / rate : 0;
    r.segments.push_back(std::move(seg));
    r.status = TRANSCRIBE_OK;
    if (j < truncated.size() && truncated[j]) {
      s.truncated = true;
      r.status = TRANSCRIBE_ERR_TRUNCATED;
    }
    r.mel_us = mel_us / div;
    r.encode_us = encoder_us / div;
    r.decode_us = timing.elapsed_us / div;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
