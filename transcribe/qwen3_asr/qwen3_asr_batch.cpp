// Several Qwen3-ASR utterances at once. With flash attention in the decoder every phase is batched:
// features in parallel, one encoder graph, one prefill graph and the shared batched greedy loop.
// Otherwise the utterances run one after another through the single run.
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
#include "qwen3_asr.h"

namespace transcribe::qwen3_asr {

namespace {

constexpr size_t kEncoderCtxMiB = 16;
constexpr size_t kPrefillCtxMiB = 32;
constexpr size_t kStepCtxMiB = 16;

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

int run_one_at_a_time(QwenAsrSession& s, const float* const* samples, const int* n_samples, int n,
                      const transcribe_run_params& params) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    reset_result(s);
    int st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && n_samples[i] >= 1) st = run(&s, samples[i], n_samples[i], params);
    // A transcript cut by the budget keeps its text, as a single run does.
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

}  // namespace

void make_batch_result(BatchResult& out, const QwenAsrModel& m, std::vector<int32_t> tokens, bool hinted,
                       int n_samples) {
  out = BatchResult{};
  if (!tokens.empty() && tokens.back() == m.eos_id) tokens.pop_back();
  const std::string raw = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  std::string lang;
  out.text = split_asr_output(raw, hinted, lang);
  out.raw_text = raw;
  out.language = lang;
  out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  out.has_result = true;
  out.status = TRANSCRIBE_OK;
  SegmentResult seg;
  seg.text = out.text;
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.frontend->config().sample_rate;
  out.segments.push_back(std::move(seg));
}

int encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                       const int* n_samples, int n, std::vector<uint8_t>& ok,
                       std::vector<std::vector<float>>& embeddings, std::vector<int>& n_audio,
                       int64_t& feature_us, int64_t& encoder_us) {
  const Hparams& hp = m.hparams;
  const size_t N = static_cast<size_t>(n);
  ok.assign(N, 0);
  embeddings.assign(N, {});
  n_audio.assign(N, 0);
  std::vector<std::vector<float>> mels(N);
  std::vector<int32_t> frames(N, 0);
  const int workers = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t t0 = ggml_time_us();
  parallel_for(n, workers, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int32_t mels_n = 0, f = 0;
    if (family::mel_features(*m.frontend, samples[i], n_samples[i], mels[k], mels_n, f, {.n_threads = 1}) ==
        0) {
      frames[k] = f;
      ok[k] = 1;
    }
    return true;
  });
  feature_us += ggml_time_us() - t0;

  std::vector<ChunkGeometry> geo(N);
  int chunks_max = 1;
  bool any = false;
  for (size_t i = 0; i < N; ++i) {
    if (!ok[i]) continue;
    geo[i] = chunk_geometry(frames[i], hp.enc_n_window);
    if (geo[i].n_chunks < 1) {
      ok[i] = 0;
      continue;
    }
    n_audio[i] = geo[i].valid_tokens;
    chunks_max = std::max(chunks_max, geo[i].n_chunks);
    any = true;
  }
  if (!any) return TRANSCRIBE_OK;

  if (!reset_compute_ctx(s, kEncoderCtxMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  EncoderGraphBatched eg = build_encoder_graph_batched(s.compute_ctx, m.weights, hp, chunks_max, n,
                                                       s.enc_flash ? GGML_TYPE_F16 : GGML_TYPE_F32);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "qwen3_asr run_batch: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;

  const size_t cf = static_cast<size_t>(2 * hp.enc_n_window),
               mels_n = static_cast<size_t>(hp.enc_num_mel_bins);
  const size_t per_utt = static_cast<size_t>(chunks_max) * mels_n * cf;
  std::vector<float> mel_in(per_utt * N, 0.0f);
  for (size_t i = 0; i < N; ++i) {
    if (!ok[i]) continue;
    std::vector<float> packed;
    pack_mel_chunks(mels[i].data(), hp.enc_num_mel_bins, frames[i], geo[i], packed);
    std::copy(packed.begin(), packed.end(), mel_in.begin() + static_cast<std::ptrdiff_t>(i * per_utt));
  }
  ggml_backend_tensor_set(eg.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
  std::vector<float> pos;
  sinusoid_table(hp.enc_d_model, eg.tokens_per_chunk, pos);
  ggml_backend_tensor_set(eg.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
  const size_t T = static_cast<size_t>(eg.tokens_per_chunk) * static_cast<size_t>(chunks_max);
  std::vector<float> mask(T * T * N, -INFINITY);
  for (size_t i = 0; i < N; ++i) {
    const size_t v = ok[i] ? static_cast<size_t>(n_audio[i]) : 1;
    for (size_t r = 0; r < T; ++r)
      for (size_t c = 0; c < v && c < T; ++c) mask[(i * T + r) * T + c] = 0.0f;
  }
  if (s.enc_flash) {
    std::vector<ggml_fp16_t> h(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) h[i] = ggml_fp32_to_fp16(mask[i]);
    ggml_backend_tensor_set(eg.attn_mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(eg.attn_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t1 = ggml_time_us();
  if (family::compute_graph(s.sched, eg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  encoder_us += ggml_time_us() - t1;
  const size_t O = static_cast<size_t>(hp.enc_output_dim);
  std::vector<float> out(O * T * N);
  ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
  for (size_t i = 0; i < N; ++i) {
    if (!ok[i]) continue;
    const size_t v = static_cast<size_t>(n_audio[i]);
    embeddings[i].assign(out.begin() + static_cast<std::ptrdiff_t>(i * T * O),
                         out.begin() + static_cast<std::ptrdiff_t>(i * T * O + v * O));
  }
  return TRANSCRIBE_OK;
}

int prefill_batched(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<uint8_t>& ok,
                    const std::vector<std::vector<int32_t>>& prompts, const std::vector<int>& prompt_len,
                    int first_audio, const std::vector<std::vector<float>>& embeddings,
                    const std::vector<int>& n_audio, int n, std::vector<int32_t>& first_tokens) {
  const Hparams& hp = m.hparams;
  const size_t N = static_cast<size_t>(n);
  int t_max = 0, e_max = 0;
  for (size_t i = 0; i < N; ++i) {
    if (!ok[i]) continue;
    t_max = std::max(t_max, prompt_len[i]);
    e_max = std::max(e_max, n_audio[i]);
  }
  first_tokens.assign(N, 0);
  if (t_max == 0) return TRANSCRIBE_OK;
  if (!reset_compute_ctx(s, kPrefillCtxMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  PrefillGraphBatched pg = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max,
                                                       std::max(e_max, 1), n, s.dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;

  std::vector<family::BatchedSequence> seqs(N);
  for (size_t i = 0; i < N; ++i)
    if (ok[i]) seqs[i] = {&prompts[i], first_audio, n_audio[i], embeddings[i].data()};
  family::set_batched_prefill_inputs(pg, seqs);
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, pg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_get(pg.argmax, first_tokens.data(), 0, N * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<QwenAsrSession*>(session);
  const auto& m = *static_cast<const QwenAsrModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s.dec_flash || n == 1 || dump_enabled()) return run_one_at_a_time(s, samples, n_samples, n, params);

  const Hparams& hp = m.hparams;
  const size_t N = static_cast<size_t>(n);
  dump_init();
  std::vector<int32_t> hint;
  const bool hinted = params.language != nullptr && params.language[0] != '\0';
  if (hinted && language_hint_tokens(m.tok, params.language, hint) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;

  const int64_t t_enc = ggml_time_us();
  std::vector<uint8_t> ok;
  std::vector<std::vector<float>> emb;
  std::vector<int> n_audio;
  int64_t feature_us = 0, encoder_us = 0;
  int rc = encode_all_batched(s, m, samples, n_samples, n, ok, emb, n_audio, feature_us, encoder_us);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t enc_pass_us = ggml_time_us() - t_enc;

  std::vector<int32_t> status(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const int limit = s.n_ctx >= 1 ? std::min(s.n_ctx, hp.max_position_embeddings) : hp.max_position_embeddings;
  std::vector<std::vector<int32_t>> prompts(N);
  std::vector<int> plen(N, 0);
  int p_max = 0;
  bool any = false;
  for (size_t i = 0; i < N; ++i) {
    if (!ok[i]) continue;
    std::vector<int64_t> audio_pos;
    build_prompt(hp, m.chat_ids, n_audio[i], hinted ? &hint : nullptr, prompts[i], audio_pos);
    plen[i] = static_cast<int>(prompts[i].size());
    if (limit < plen[i] + kMaxNewTokens) {
      log_printf(LOG_ERROR,
                 "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                 "exceed the "
                 "%d-token context. See transcribe_capabilities.max_audio_ms.",
                 static_cast<int>(i), n_audio[i], plen[i] - n_audio[i], limit);
      ok[i] = 0;
      status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    p_max = std::max(p_max, plen[i]);
    any = true;
  }
  if (!any) {
    for (size_t i = 0; i < N; ++i) {
      BatchResult r;
      r.status = status[i];
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  int cap = 1024;
  while (cap < p_max + kMaxNewTokens) cap *= 2;
  cap = std::min(cap, limit);
  if (!family::reuse_or_alloc_batched_kv(
          {s.kv_batched, s.kv_batched_n, s.kv_batched_capacity}, m.backends.primary, cap, n,
          {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1}))
    return family::batched_kv_failed("qwen3_asr", cap, n);

  const int64_t t_prefill = ggml_time_us();
  std::vector<int32_t> first;
  rc = prefill_batched(s, m, ok, prompts, plen, kFirstAudioPosition, emb, n_audio, n, first);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t prefill_us = ggml_time_us() - t_prefill;

  std::vector<std::vector<int32_t>> generated;
  const blocks::causal_lm::GenerateState state = family::start_batched_decode(
      first, N, [&](size_t i) { return ok[i] ? static_cast<int>(plen[i]) : -1; }, generated);

  if (!reset_compute_ctx(s, kStepCtxMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  StepGraphBatched sg =
      build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, cap, n, s.dec_flash);
  if (sg.graph == nullptr || sg.next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  set_backend_threads(s.sched, s.n_threads);
  blocks::causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, n, cap, m.eos_id, kMaxNewTokens, state, generated,
                                           &timing, &truncated);
  if (rc != TRANSCRIBE_OK) return rc == 13 ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_ERR_GGUF_LOAD;

  int valid = 0;
  for (size_t i = 0; i < N; ++i) valid += ok[i] ? 1 : 0;
  const int64_t div = std::max(valid, 1);
  for (size_t i = 0; i < N; ++i) {
    BatchResult r;
    if (ok[i]) {
      make_batch_result(r, m, generated[i], hinted, n_samples[i]);
      if (i < truncated.size() && truncated[i]) {
        s.truncated = true;
        r.status = TRANSCRIBE_ERR_TRUNCATED;
      }
      r.mel_us = feature_us / div;
      r.encode_us = encoder_us / div;
      r.decode_us = timing.elapsed_us / div;
    } else {
      r.status = status[i];
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log_printf(
        LOG_DEBUG,
        "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
        "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
        "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
        n, valid, cap, timing.steps, valid, ms(enc_pass_us), ms(feature_us), ms(encoder_us), ms(prefill_us),
        ms(timing.elapsed_us), timing.steps > 0 ? ms(timing.elapsed_us) / timing.steps : 0.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
