// Several Voxtral utterances at once: features in parallel, every window of every utterance in one
// encoder graph, all prompts in one batched prefill and all sequences in the shared batched greedy
// loop. Without flash attention, with dumps on, for one utterance or for audio longer than a prefill
// chunk, the utterances run one by one through the single run.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/kv_cache.h"
#include "family/run.h"
#include "voxtral.h"

namespace transcribe::voxtral {

int run_batch_serially(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                       const transcribe_run_params& params) {
  auto& s = *static_cast<VoxtralSession*>(session);
  return family::run_serially(s, samples, n_samples, n, params, {&run, [&s] {
                                                                   reset_result(s);
                                                                   s.aborted = false;
                                                                   s.truncated = false;
                                                                 }});
}

namespace {

// What one batch carries from step to step; utterances refused on the way are marked invalid.
struct Batch {
  VoxtralSession& s;
  const VoxtralModel& m;
  const Hparams& hp;
  const float* const* samples;
  const int* n_samples;
  int n = 0;
  size_t count = 0;  // n as an index bound
  Geometry geo;
  std::vector<std::vector<float>> mels;
  std::vector<int> windows, frames;
  std::vector<uint8_t> valid, too_long;
  int n_chunks = 0;
  std::vector<std::vector<float>> audio;
  std::vector<std::vector<int32_t>> prompts;
  std::vector<int> prompt_len, n_audio;
  int t_max = 0, n_max = 0;
  int budget = 0, n_kv = 0;
  std::vector<int32_t> first;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  int64_t mel_us = 0, enc_us = 0, prefill_us = 0, loop_us = 0;
};

// A slot for each refused utterance, the batch as a whole having nothing to run.
int empty_results(Batch& b) {
  for (size_t u = 0; u < b.count; ++u) {
    BatchResult r;
    r.status = b.too_long[u] ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    b.s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

// Log-mel features of every utterance in parallel, each padded to whole windows.
void features(Batch& b) {
  const int S = b.geo.samples_per_window, W = b.geo.frames_per_window;
  b.mels.assign(b.count, {});
  b.windows.assign(b.count, 0);
  b.frames.assign(b.count, 0);
  const int threads = b.s.n_threads >= 1 ? b.s.n_threads : resolve_n_threads(8);
  const int64_t t_mel = ggml_time_us();
  parallel_for(b.n, threads, [&](int u) {
    const size_t k = static_cast<size_t>(u);
    if (b.samples[u] == nullptr || b.n_samples[u] < 1) return true;
    const int nw = std::max(1, static_cast<int>((static_cast<int64_t>(b.n_samples[u]) + S - 1) / S));
    std::vector<float> padded(static_cast<size_t>(nw) * static_cast<size_t>(S), 0.0f);
    std::copy(b.samples[u], b.samples[u] + b.n_samples[u], padded.begin());
    int32_t nm = 0, nf = 0;
    if (family::mel_features(*b.m.frontend, padded.data(), static_cast<int64_t>(padded.size()), b.mels[k], nm,
                             nf, {.n_threads = 1}) == 0 &&
        nm == b.hp.enc_num_mel_bins && static_cast<int64_t>(nf) >= static_cast<int64_t>(nw) * W) {
      b.windows[k] = nw;
      b.frames[k] = nf;
    }
    return true;
  });
  b.mel_us = ggml_time_us() - t_mel;
  b.valid.assign(b.count, 0);
  b.too_long.assign(b.count, 0);
  for (size_t u = 0; u < b.count; ++u) {
    if (b.windows[u] > 0) {
      b.valid[u] = 1;
      b.n_chunks += b.windows[u];
    }
  }
}

// One encoder graph over every window of every utterance; each utterance's audio rows kept.
int encode(Batch& b) {
  VoxtralSession& s = b.s;
  const Hparams& hp = b.hp;
  const int W = b.geo.frames_per_window, A = b.geo.tokens_per_window;
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg =
      build_encoder_graph_batched(s.compute_ctx, b.m.weights, hp, W, b.n_chunks, s.flash_encoder);
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, eg.graph,
                           "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const size_t M = static_cast<size_t>(hp.enc_num_mel_bins), Wf = static_cast<size_t>(W);
  const size_t H = static_cast<size_t>(hp.dec_hidden_size), Az = static_cast<size_t>(A);
  {
    std::vector<float> in(M * Wf * static_cast<size_t>(b.n_chunks));
    size_t k = 0;
    for (size_t u = 0; u < b.count; ++u) {
      if (!b.valid[u]) continue;
      const size_t nf = static_cast<size_t>(b.frames[u]);
      for (int w = 0; w < b.windows[u]; ++w, ++k)
        for (size_t f = 0; f < Wf; ++f)
          for (size_t j = 0; j < M; ++j)
            in[(k * Wf + f) * M + j] = b.mels[u][j * nf + static_cast<size_t>(w) * Wf + f];
    }
    ggml_backend_tensor_set(eg.mel_in, in.data(), 0, in.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_enc = ggml_time_us();
  if (family::compute_graph(s.sched, eg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.enc_us = ggml_time_us() - t_enc;
  b.audio.assign(b.count, {});
  std::vector<float> out(H * Az * static_cast<size_t>(b.n_chunks));
  ggml_backend_tensor_get(eg.output, out.data(), 0, out.size() * sizeof(float));
  size_t k = 0;
  for (size_t u = 0; u < b.count; ++u) {
    if (!b.valid[u]) continue;
    const size_t len = H * Az * static_cast<size_t>(b.windows[u]);
    b.audio[u].assign(out.begin() + static_cast<std::ptrdiff_t>(k * H * Az),
                      out.begin() + static_cast<std::ptrdiff_t>(k * H * Az + len));
    k += static_cast<size_t>(b.windows[u]);
  }
  return TRANSCRIBE_OK;
}

// Each utterance's prompt, refused when it leaves no room for the generation reserve.
void prompts(Batch& b, bool translate, const char* language, const std::string& instruction, int c_lim) {
  const int A = b.geo.tokens_per_window;
  b.prompts.assign(b.count, {});
  b.prompt_len.assign(b.count, 0);
  b.n_audio.assign(b.count, 0);
  for (size_t u = 0; u < b.count; ++u) {
    if (!b.valid[u]) continue;
    b.n_audio[u] = b.windows[u] * A;
    int pre = 0, suf = 0;
    const int rc = translate ? build_translate_prompt(b.m, instruction, b.n_audio[u], b.prompts[u], pre, suf)
                             : build_transcribe_prompt(b.m, language, b.n_audio[u], b.prompts[u], pre, suf);
    if (rc != TRANSCRIBE_OK) {
      b.valid[u] = 0;
      continue;
    }
    b.prompt_len[u] = static_cast<int>(b.prompts[u].size());
    if (static_cast<int64_t>(b.prompt_len[u]) + kGenerationReserve > c_lim) {
      log_printf(LOG_ERROR,
                 "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt "
                 "exceed the "
                 "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it into segments.",
                 static_cast<int>(u), b.n_audio[u], b.prompt_len[u] - b.n_audio[u], c_lim,
                 b.prompt_len[u] + kGenerationReserve);
      b.valid[u] = 0;
      b.too_long[u] = 1;
      continue;
    }
    b.t_max = std::max(b.t_max, b.prompt_len[u]);
    b.n_max = std::max(b.n_max, b.n_audio[u]);
  }
}

// The batched cache for n sequences of K rows, the session's own when it has that shape.
int batched_cache(Batch& b) {
  VoxtralSession& s = b.s;
  const Hparams& hp = b.hp;
  if (!family::reuse_or_alloc_batched_kv(
          {s.kv_batched, s.batch_n_seq, s.batch_n_ctx}, b.m.backends.primary, b.n_kv, b.n,
          {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1})) {
    log_printf(LOG_ERROR,
               "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// Every prompt in one graph, padded to the longest, with the audio rows in place of the
// placeholders; the first token of each from the graph's argmax.
int prefill(Batch& b) {
  VoxtralSession& s = b.s;
  const Hparams& hp = b.hp;
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchPrefillGraph pg = build_prefill_graph_batched(s.compute_ctx, b.m.weights, hp, s.kv_batched, b.t_max,
                                                     std::max(1, b.n_max), b.n, true);
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph,
                           "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<family::BatchedSequence> seqs(b.count);
  for (size_t u = 0; u < b.count; ++u)
    if (b.valid[u]) seqs[u] = {&b.prompts[u], 3, b.n_audio[u], b.audio[u].data()};
  family::set_batched_prefill_inputs(pg, seqs);
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_prefill = ggml_time_us();
  if (family::compute_graph(s.sched, pg.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.first.assign(b.count, 0);
  ggml_backend_tensor_get(pg.argmax, b.first.data(), 0, b.count * sizeof(int32_t));
  b.prefill_us = ggml_time_us() - t_prefill;
  return TRANSCRIBE_OK;
}

// Every sequence through the shared batched greedy loop.
int decode(Batch& b) {
  VoxtralSession& s = b.s;
  if (!reset_compute_ctx(s, 32)) {
    log_printf(LOG_ERROR, "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  BatchStepGraph sg =
      build_step_graph_batched(s.compute_ctx, b.m.weights, b.hp, s.kv_batched, b.n_kv, b.n, true);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph,
                           "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  const blocks::causal_lm::GenerateState state = family::start_batched_decode(
      b.first, b.count, [&](size_t u) { return b.valid[u] ? static_cast<int>(b.prompt_len[u]) : -1; },
      b.tokens);
  blocks::causal_lm::GenerateTiming timing;
  const int rc = blocks::causal_lm::generate_batched(&s, s.sched, sg, b.n, b.n_kv, b.hp.eos_id, b.budget,
                                                     state, b.tokens, &timing, &b.truncated);
  if (rc != TRANSCRIBE_OK) return rc == TRANSCRIBE_ERR_ABORTED ? rc : TRANSCRIBE_ERR_GGUF_LOAD;
  b.loop_us = timing.elapsed_us;
  return TRANSCRIBE_OK;
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b) {
  VoxtralSession& s = b.s;
  int active = 0;
  for (uint8_t v : b.valid) active += v;
  const int64_t div = std::max(active, 1);
  for (size_t u = 0; u < b.count; ++u) {
    BatchResult r;
    if (!b.valid[u]) {
      r.status = b.too_long[u] ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = b.tokens[u];
    if (!t.empty() && t.back() == b.hp.eos_id) t.pop_back();
    std::string raw = b.m.tok.decode(t.data(), static_cast<int>(t.size()));
    std::string text = trim(raw);
    r = family::batch_text_result(s, std::move(raw), std::move(text),
                                  static_cast<int64_t>(b.n_samples[u]) * 1000 / b.hp.fe.sample_rate,
                                  u < b.truncated.size() && b.truncated[u]);
    r.mel_us = b.mel_us / div;
    r.encode_us = b.enc_us / div;
    r.decode_us = (b.prefill_us + b.loop_us) / div;
    s.batch_results.push_back(std::move(r));
  }
}

// True when some utterance's prompt would outgrow one prefill chunk, which only the single run cuts.
bool needs_chunked_prefill(const Geometry& geo, const float* const* samples, const int* n_samples, int n) {
  const int S = geo.samples_per_window, A = geo.tokens_per_window;
  const int chunk = blocks::causal_lm::prefill_chunk();
  for (int u = 0; u < n; ++u) {
    if (samples[u] == nullptr || n_samples[u] < 1 || A < 1) continue;
    const long long tokens = (static_cast<long long>(n_samples[u]) + S - 1) / S * A;
    if (tokens > chunk) {
      log_printf(
          LOG_DEBUG,
          "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch "
          "serially so prefill can chunk",
          u, tokens, chunk);
      return true;
    }
  }
  return false;
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<VoxtralSession*>(session);
  const auto& m = *static_cast<const VoxtralModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s.flash_decoder || !s.flash_encoder || n == 1 || dump_enabled())
    return run_batch_serially(session, samples, n_samples, n, params);
  dump_init();
  const Hparams& hp = m.hparams;
  Batch b{s, m, hp, samples, n_samples, n, static_cast<size_t>(n), geometry(hp)};
  if (needs_chunked_prefill(b.geo, samples, n_samples, n))
    return run_batch_serially(session, samples, n_samples, n, params);
  const bool translate = params.task == 1;
  const char* lang = translate ? params.target_language : params.language;
  if (lang != nullptr && lang[0] != '\0' && !language_code_ok(lang)) {
    log_printf(LOG_ERROR, "voxtral run_batch: unsupported language code \"%s\"", lang);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const std::string instruction =
      std::string("Translate this to ") + language_name(params.target_language) + ".";
  features(b);
  if (b.n_chunks == 0) return empty_results(b);
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  int rc = encode(b);
  if (rc != TRANSCRIBE_OK) return rc;
  const int c_lim =
      s.n_ctx > 0 && s.n_ctx <= hp.max_position_embeddings ? s.n_ctx : hp.max_position_embeddings;
  prompts(b, translate, params.language, instruction, c_lim);
  if (b.t_max == 0) return empty_results(b);
  b.budget = std::min(std::max(b.n_max, kGenerationReserve), c_lim - b.t_max);
  b.n_kv = 1024;
  while (b.n_kv < b.t_max + b.budget) b.n_kv *= 2;
  b.n_kv = std::min(b.n_kv, c_lim);
  if ((rc = batched_cache(b)) != TRANSCRIBE_OK || (rc = prefill(b)) != TRANSCRIBE_OK ||
      (rc = decode(b)) != TRANSCRIBE_OK)
    return rc;
  results(b);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
