// One realtime Voxtral clip: padded with silence before and after, turned into log-mel frames,
// encoded in one graph, then decoded greedily one text token per audio token, either one position
// per computation or several, with proposed tokens taken from the history that the model verifies
// in one pass.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "blocks/audio_lm.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/run.h"
#include "voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

constexpr int32_t kProposalFallback = 32;

int compute(Session& s, ggml_cgraph* graph) {
  set_backend_threads(s.sched, s.n_threads);
  return family::compute_graph(s.sched, graph, [](int) {});
}

bool alloc(Session& s, ggml_cgraph* graph) {
  return family::alloc_graph(s.sched, graph, [] {});
}

int context_failure() {
  log_printf(LOG_ERROR, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Cache rows for n positions plus the verify pass's k + 1 rows past them: doubling from 2048.
int decoder_capacity(int need) {
  int64_t c = 2048;
  while (c <= need) c *= 2;
  return static_cast<int>(std::min<int64_t>(c, 0x40000000));
}

// One position a step, each with its audio row; the end token ends the loop and is not kept.
int plain_loop(Session& s, const Model& m, int P, int n_audio, std::vector<int32_t>& generated) {
  const Hparams& hp = m.hparams;
  StepGraph g = build_decoder_step(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, n_audio, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph)) {
    log_printf(LOG_ERROR, "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  family::GreedyDecode d;
  d.first = P;
  d.n_kv = n_audio;
  d.max_tokens = std::numeric_limits<int>::max();
  d.eos = m.control.eos;
  d.append_end = false;
  d.compute_failed = "voxtral_realtime run: step compute failed";
  d.failure_status = false;
  d.set_inputs = [&](int p) {
    ggml_backend_tensor_set(g.audio_in, s.audio_embd.data() + static_cast<size_t>(p) * D, 0,
                            D * sizeof(float));
  };
  d.on_token = [&](int p, int32_t) { s.kv.n_past = s.kv.n_kv_used = p + 2; };
  return family::greedy_decode(s, g, d, generated);
}

int speculative_loop(Session& s, const Model& m, const std::vector<int32_t>& prompt, int n_audio, int k,
                     std::vector<int32_t>& generated) {
  const Hparams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  const int32_t eos = m.control.eos;
  const int32_t fallback = kProposalFallback < hp.vocab_size ? kProposalFallback : m.control.streaming_pad;
  s.audio_embd.resize(s.audio_embd.size() + static_cast<size_t>(k) * D, 0.0f);
  const int tv = k + 1;
  VerifyGraph g =
      build_decoder_verify(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, tv, n_audio, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph)) {
    log_printf(LOG_ERROR, "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> history = prompt;
  history.push_back(generated.back());
  std::unordered_map<int32_t, int> seen;
  for (size_t i = 0; i < prompt.size(); ++i) seen[prompt[i]] = static_cast<int>(i);
  int cur = static_cast<int>(prompt.size());
  int32_t last = generated.back();
  std::vector<int32_t> ids(static_cast<size_t>(tv)), pos(static_cast<size_t>(tv)),
      pred(static_cast<size_t>(tv));
  std::vector<int64_t> rows(static_cast<size_t>(tv));
  bool ended = false;
  while (!ended && last != eos && cur < n_audio) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    const auto it = seen.find(last);
    const int idx = it == seen.end() ? -1 : it->second;
    ids[0] = last;
    for (int i = 0; i < k; ++i) {
      const size_t at = static_cast<size_t>(idx + 1 + i);
      ids[static_cast<size_t>(i) + 1] = idx >= 0 && at < history.size() ? history[at] : fallback;
    }
    for (int i = 0; i < tv; ++i) {
      pos[static_cast<size_t>(i)] = cur + i;
      rows[static_cast<size_t>(i)] = cur + i;
    }
    const auto mask =
        make_mask(n_audio, tv, [&](int i, int j) { return j <= std::min(cur + i, n_audio - 1); });
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, s.audio_embd.data() + static_cast<size_t>(cur) * D, 0,
                            static_cast<size_t>(tv) * D * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (compute(s, g.graph) != TRANSCRIBE_OK) {
      log_printf(LOG_ERROR, "voxtral_realtime run: verify compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
    int accepted = k;
    for (int j = 0; j < k; ++j) {
      if (pred[static_cast<size_t>(j)] != ids[static_cast<size_t>(j) + 1] || cur + j + 2 > n_audio) {
        accepted = j;
        break;
      }
    }
    bool committed = false;
    for (int j = 0; j <= accepted; ++j) {
      if (cur + 1 + j > n_audio) break;
      const int32_t t = pred[static_cast<size_t>(j)];
      if (t == eos) {
        ended = true;
        break;
      }
      history.push_back(t);
      generated.push_back(t);
      seen[t] = cur + 1 + j;
      committed = true;
    }
    seen[last] = cur;
    if (committed) {
      cur = static_cast<int>(history.size()) - 1;
      last = history.back();
      s.kv.n_past = s.kv.n_kv_used = static_cast<int32_t>(history.size());
    }
  }
  return TRANSCRIBE_OK;
}

// Every position's logits over prompt + generated (padded with id 11 or cut to n_audio), for dumps.
int teacher_forced_dump(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                        const std::vector<int32_t>& generated, int n_audio) {
  const Hparams& hp = m.hparams;
  std::vector<int32_t> ids = prompt;
  ids.insert(ids.end(), generated.begin(), generated.end());
  ids.resize(static_cast<size_t>(n_audio), 11);
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_kv_used = 0;
  if (!reset_compute_ctx(s, 256)) return context_failure();
  PrefillGraph g =
      build_decoder_prefill(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, n_audio, s.flash_decoder, true);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph)) {
    log_printf(LOG_ERROR,
               "voxtral_realtime run: tail-forward graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_in, s.audio_embd.data(), 0,
                          static_cast<size_t>(n_audio) * D * sizeof(float));
  family::set_prefill_positions(g.positions, g.attn_mask, n_audio);
  if (compute(s, g.graph) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  for (ggml_tensor* t :
       {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "dec");
  const size_t V = static_cast<size_t>(hp.vocab_size);
  std::vector<float> all(V * static_cast<size_t>(n_audio));
  ggml_backend_tensor_get(g.logits, all.data(), 0, all.size() * sizeof(float));
  const int P = static_cast<int>(prompt.size());
  const int64_t shape[1] = {hp.vocab_size};
  dump_host_f32("dec.logits_raw", all.data() + static_cast<size_t>(P - 1) * V, hp.vocab_size, shape, 1,
                "dec");
  if (P + 7 < n_audio)
    dump_host_f32("dec.logits_raw.gen8", all.data() + static_cast<size_t>(P + 7) * V, hp.vocab_size, shape, 1,
                  "dec");
  return TRANSCRIBE_OK;
}

}  // namespace

int speculation_length(const transcribe_run_params* params) {
  if (params == nullptr || params->struct_size < 68) return 1;
  const int32_t v = params->n_verify_tokens;
  if (v == 0) return 0;
  if (v < 0) return 1;
  return std::min(v, 8);
}

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const bool dumping = dump_enabled();
  const int k = speculation_length(&params);
  std::string text;
  const int rc = run_offline(s, m, samples, n_samples, m.hparams.default_num_delay_tokens, dumping, k, text);
  if (rc != TRANSCRIBE_OK) return rc;
  s.text = text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.has_result = true;
  SegmentResult seg;
  seg.text = text;
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / std::max(1, m.hparams.fe.sample_rate);
  s.segments.push_back(std::move(seg));
  return TRANSCRIBE_OK;
}

int run_offline(Session& s, const Model& m, const float* samples, int n_samples, int d, bool dumping, int k,
                std::string& out_text) {
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const Hparams& hp = m.hparams;
  const int64_t spt = samples_per_token(hp);
  const int64_t L = kLeftPadTokens;
  const int64_t t_start = ggml_time_us();
  const int64_t n_tok = (static_cast<int64_t>(n_samples) + spt - 1) / spt;
  std::vector<float> padded(static_cast<size_t>((n_tok + L + d + kRightPadTokens) * spt), 0.0f);
  std::copy(samples, samples + n_samples, padded.begin() + L * spt);
  int32_t n_mels = 0, F = 0;
  int rc = family::mel_features(*m.frontend, padded.data(), static_cast<int64_t>(padded.size()), s.mel,
                                n_mels, F, {.who = "voxtral_realtime run", .n_threads = s.n_threads});
  if (rc != 0) return rc;
  if (n_mels != hp.enc_num_mel_bins) {
    log_printf(LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.mel_us = ggml_time_us() - t_start;
  if (dumping) {
    const int64_t shape[2] = {n_mels, F};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t t_enc = ggml_time_us();
  if (!reset_compute_ctx(s, 64)) return context_failure();
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, F, s.flash_encoder);
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, eg.graph)) {
    log_printf(LOG_ERROR,
               "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t M = static_cast<size_t>(n_mels), nF = static_cast<size_t>(F);
  {
    std::vector<float> frames(M * nF);
    for (size_t f = 0; f < nF; ++f)
      for (size_t b = 0; b < M; ++b) frames[f * M + b] = s.mel[b * nF + f];
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
  }
  const int T = eg.t_enc;
  std::vector<int32_t> epos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) epos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.positions, epos.data(), 0, epos.size() * sizeof(int32_t));
  const int W = hp.enc_sliding_window;
  const auto emask = make_mask(T, T, [W](int i, int j) { return i - j >= 0 && i - j < W; });
  ggml_backend_tensor_set(eg.attn_mask, emask.data(), 0, emask.size() * sizeof(ggml_fp16_t));
  if (compute(s, eg.graph) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "voxtral_realtime run: encoder compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumping) {
    for (ggml_tensor* t : eg.block_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
    dump_tensor("enc.embedder.out", eg.embedder_out, "enc");
    dump_tensor("enc.out", eg.enc_out, "enc");
    dump_tensor("proj.out", eg.output, "proj");
  }
  const int n_audio = eg.n_audio;
  const size_t D = static_cast<size_t>(hp.dec_hidden_size);
  s.audio_embd.resize(D * static_cast<size_t>(n_audio));
  ggml_backend_tensor_get(eg.output, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
  s.encode_us = ggml_time_us() - t_enc;

  rc = compute_ada_scale(s, m, d);
  if (rc != TRANSCRIBE_OK) return rc;
  std::vector<int32_t> prompt;
  prompt_ids(m, d, prompt);
  const int P = static_cast<int>(prompt.size());
  if (n_audio <= P) {
    log_printf(LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (n_audio >= hp.dec_max_position_embeddings) {
    log_printf(LOG_ERROR,
               "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
               "transcribe_capabilities.max_audio_ms.",
               n_audio + 1, hp.dec_max_position_embeddings);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // The verify pass writes up to k + 1 rows past the last audio position; the cache holds them.
  const int need = n_audio + k + 1;
  if (s.kv.k == nullptr || s.kv.capacity <= need) {
    s.kv.release();
    if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, decoder_capacity(need), hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1)) {
      s.kv.capacity = 0;
      log_printf(LOG_ERROR, "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t t_dec = ggml_time_us();
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_kv_used = 0;

  if (!reset_compute_ctx(s, 64)) return context_failure();
  PrefillGraph pg =
      build_decoder_prefill(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, P, s.flash_decoder, false);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, pg.graph)) {
    log_printf(LOG_ERROR,
               "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio_in, s.audio_embd.data(), 0, static_cast<size_t>(P) * D * sizeof(float));
  family::set_prefill_positions(pg.positions, pg.attn_mask, P);
  if (compute(s, pg.graph) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "voxtral_realtime run: prefill compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.kv.n_past = s.kv.n_kv_used = P;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> generated{blocks::audio_lm::argmax_first(logits.data(), hp.vocab_size)};

  if (!reset_compute_ctx(s, 128)) return context_failure();
  rc = k == 0 ? plain_loop(s, m, P, n_audio, generated)
              : speculative_loop(s, m, prompt, n_audio, k, generated);
  if (rc != TRANSCRIBE_OK) return rc;
  s.decode_us = ggml_time_us() - t_dec;
  if (dumping) {
    rc = teacher_forced_dump(s, m, prompt, generated, n_audio);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  out_text = decode_text(m, generated);
  s.generated = generated;
  s.raw_text = m.tok.decode(generated.data(), static_cast<int>(generated.size()));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
