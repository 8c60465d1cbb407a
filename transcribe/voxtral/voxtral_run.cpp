// One Voxtral run: the audio padded to whole windows, log-mel features, the encoder and projector
// once per window, the instruction prompt around the audio tokens, a prefill in one pass or in
// chunks, then a greedy decode through one prebuilt step graph until the end token or the budget.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "blocks/audio_lm.h"
#include "blocks/audio_lm_run.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "voxtral.h"

namespace transcribe::voxtral {

namespace {

struct LanguageRow {
  const char* code;
  const char* name;
};
const LanguageRow kLanguages[] = {{"en", "English"}, {"fr", "French"},  {"de", "German"},
                                  {"es", "Spanish"}, {"it", "Italian"}, {"pt", "Portuguese"},
                                  {"nl", "Dutch"},   {"hi", "Hindi"}};

}  // namespace

const char* language_name(const char* code) {
  if (code == nullptr || code[0] == '\0') return "English";
  for (const LanguageRow& r : kLanguages)
    if (std::strcmp(r.code, code) == 0) return r.name;
  return code;
}

// A language code as the prompt may carry it: two or three lower-case letters, optionally followed
// by "-" and a region or script of two to eight letters or digits. Anything else (text that would
// become part of the instruction) is refused.
bool language_code_ok(const char* code) {
  if (code == nullptr) return false;
  const size_t n = std::strlen(code);
  size_t i = 0;
  while (i < n && code[i] >= 'a' && code[i] <= 'z') ++i;
  if (i < 2 || i > 3) return false;
  if (i == n) return true;
  if (code[i] != '-') return false;
  const size_t rest = n - i - 1;
  if (rest < 2 || rest > 8) return false;
  for (size_t j = i + 1; j < n; ++j)
    if (!std::isalnum(static_cast<unsigned char>(code[j]))) return false;
  return true;
}

int build_transcribe_prompt(const VoxtralModel& m, const char* language, int n_audio,
                            std::vector<int32_t>& out, int& n_prefix, int& n_suffix) {
  out.clear();
  const ControlTokens& c = m.control;
  out.insert(out.end(), {c.bos, c.inst, c.begin_audio});
  out.insert(out.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
  out.push_back(c.inst_end);
  if (language != nullptr && language[0] != '\0') {
    const std::string text = std::string("lang:") + language;
    std::vector<int32_t> ids;
    const int rc = m.tok.encode(text, ids);
    if (rc != 0) {
      log_printf(LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
      return rc;
    }
    out.insert(out.end(), ids.begin(), ids.end());
  }
  out.push_back(c.task_transcribe);
  n_prefix = 3;
  n_suffix = static_cast<int>(out.size()) - n_audio - 3;
  return TRANSCRIBE_OK;
}

int build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int n_audio,
                           std::vector<int32_t>& out, int& n_prefix, int& n_suffix) {
  out.clear();
  const ControlTokens& c = m.control;
  out.insert(out.end(), {c.bos, c.inst, c.begin_audio});
  out.insert(out.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
  std::vector<int32_t> ids;
  const int rc = m.tok.encode(instruction, ids);
  if (rc != 0) {
    log_printf(LOG_ERROR, "voxtral: failed to encode instruction text");
    return rc;
  }
  out.insert(out.end(), ids.begin(), ids.end());
  out.push_back(c.inst_end);
  n_prefix = 3;
  n_suffix = static_cast<int>(out.size()) - n_audio - 3;
  return TRANSCRIBE_OK;
}

std::string trim(const std::string& s) {
  return blocks::audio_lm::trim_space(s);
}

bool reset_compute_ctx(transcribe_session& s, size_t mib) {
  return blocks::audio_lm::fresh_compute_ctx(s.compute_ctx, mib);
}

bool ensure_sched(VoxtralSession& s, const VoxtralModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends);
}

int prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt,
                    int n_prefix, int n_audio, int chunk, std::vector<float>& logits) {
  const Hparams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  const int n_chunk = (T + chunk - 1) / chunk;
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  log_printf(LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunk, chunk);
  for (int i = 0; i < n_chunk; ++i) {
    const int start = i * chunk, t_chunk = std::min(chunk, T - start), end = start + t_chunk;
    const int pre = std::max(0, std::min(end, n_prefix) - start);
    const int aud = std::max(0, std::min(n_prefix + n_audio, end) - std::max(start, n_prefix));
    const int suf = t_chunk - pre - aud;
    const bool last = i + 1 == n_chunk;
    if (!reset_compute_ctx(s, 64)) {
      log_printf(LOG_ERROR, "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ChunkGraph g = build_chunk_graph(s.compute_ctx, m.weights, hp, s.kv, t_chunk, end, pre, aud, suf,
                                     s.flash_decoder, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_printf(LOG_ERROR, "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.",
                 i + 1, n_chunk);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (g.input_ids != nullptr)
      ggml_backend_tensor_set(g.input_ids, prompt.data() + start, 0,
                              static_cast<size_t>(t_chunk) * sizeof(int32_t));
    if (g.enc_out != nullptr) {
      const size_t first = static_cast<size_t>(std::max(start, n_prefix) - n_prefix);
      ggml_backend_tensor_set(g.enc_out, s.audio_embd.data() + first * H, 0,
                              static_cast<size_t>(aud) * H * sizeof(float));
    }
    std::vector<int32_t> pos(static_cast<size_t>(t_chunk));
    std::vector<int64_t> rows(static_cast<size_t>(t_chunk));
    for (int j = 0; j < t_chunk; ++j) {
      pos[static_cast<size_t>(j)] = start + j;
      rows[static_cast<size_t>(j)] = start + j;
    }
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(end) * static_cast<size_t>(t_chunk));
    blocks::causal_lm::build_prefill_mask(mask.data(), end, t_chunk, start);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
      log_printf(LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, n_chunk, st);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (last) {
      if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<VoxtralSession*>(session);
  const auto& m = *static_cast<const VoxtralModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const bool dumping = dump_enabled();
  const Hparams& hp = m.hparams;
  const bool translate = params.task == 1;
  const char* lang = translate ? params.target_language : params.language;
  if (lang != nullptr && lang[0] != '\0' && !language_code_ok(lang)) {
    log_printf(LOG_ERROR, "voxtral run: unsupported language code \"%s\"", lang);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const std::string instruction =
      std::string("Translate this to ") + language_name(params.target_language) + ".";
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "voxtral run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  const Geometry geo = geometry(hp);
  const int S = geo.samples_per_window, W = geo.frames_per_window, A = geo.tokens_per_window;
  const int n_win = std::max(1, static_cast<int>((static_cast<int64_t>(n_samples) + S - 1) / S));
  std::vector<float> padded(static_cast<size_t>(n_win) * static_cast<size_t>(S), 0.0f);
  std::copy(samples, samples + n_samples, padded.begin());
  const int64_t t_mel = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  int rc = m.frontend->compute(padded.data(), static_cast<int64_t>(padded.size()), s.mel, n_mels, n_frames,
                               s.n_threads);
  if (rc != 0) {
    log_printf(LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(rc));
    return rc;
  }
  s.mel_us = ggml_time_us() - t_mel;
  if (n_mels != hp.enc_num_mel_bins) {
    log_printf(LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (static_cast<int64_t>(n_frames) < static_cast<int64_t>(n_win) * W) {
    log_printf(LOG_ERROR, "voxtral run: mel frames %d < %d*%d", n_frames, n_win, W);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumping) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                  "frontend.mel.norm");
  }
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  s.audio_embd.assign(H * static_cast<size_t>(A) * static_cast<size_t>(n_win), 0.0f);
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // Encoder, window by window; the mel matrix is band-major, the encoder takes one row per frame.
  const int64_t t_enc = ggml_time_us();
  const size_t M = static_cast<size_t>(n_mels);
  std::vector<float> frames(M * static_cast<size_t>(W));
  for (int w = 0; w < n_win; ++w) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (!reset_compute_ctx(s, 32)) {
      log_printf(LOG_ERROR, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, W, s.flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_printf(LOG_ERROR, "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    for (size_t f = 0; f < static_cast<size_t>(W); ++f)
      for (size_t b = 0; b < M; ++b)
        frames[f * M + b] = s.mel[b * static_cast<size_t>(n_frames) + static_cast<size_t>(w) * W + f];
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    const int st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
      log_printf(LOG_ERROR, "voxtral run: encoder compute failed (%d)", st);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (w == 0 && dumping) {
      for (ggml_tensor* t : g.block_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
      dump_tensor("enc.out", g.enc_out, "enc");
      dump_tensor("proj.out", g.output, "proj");
    }
    ggml_backend_tensor_get(g.output, s.audio_embd.data() + static_cast<size_t>(w) * A * H, 0,
                            H * static_cast<size_t>(A) * sizeof(float));
  }
  s.encode_us = ggml_time_us() - t_enc;

  // Prompt and cache.
  const int N = n_win * A;
  std::vector<int32_t> prompt;
  int n_prefix = 0, n_suffix = 0;
  rc = translate ? build_translate_prompt(m, instruction, N, prompt, n_prefix, n_suffix)
                 : build_transcribe_prompt(m, params.language, N, prompt, n_prefix, n_suffix);
  if (rc != TRANSCRIBE_OK) return rc;
  const int T = static_cast<int>(prompt.size());
  const int c_lim =
      s.n_ctx > 0 && s.n_ctx <= hp.max_position_embeddings ? s.n_ctx : hp.max_position_embeddings;
  if (static_cast<int64_t>(T) + kGenerationReserve > c_lim) {
    log_printf(
        LOG_ERROR,
        "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context "
        "(need "
        "%d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
        "it into segments.",
        N, T - N, c_lim, T + kGenerationReserve);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const int G = std::min(std::max(N, kGenerationReserve), c_lim - T);
  const int need = blocks::causal_lm::kv_capacity(T + G, c_lim);
  if (s.kv.k == nullptr || s.kv.capacity < need) {
    s.kv.release();
    if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, need, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1)) {
      s.kv.capacity = 0;
      log_printf(
          LOG_ERROR,
          "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
          "transcribe_session_params.n_ctx or shorten the audio.",
          need);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t t_dec = ggml_time_us();
  ggml_backend_buffer_clear(s.kv.buffer, 0);

  // Prefill.
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int chunk = blocks::causal_lm::prefill_chunk();
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  set_backend_threads(s.sched, s.n_threads);
  if (T > chunk) {
    if (dumping)
      log_printf(
          LOG_WARN,
          "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is "
          "dumped (per-chunk hidden states have no single-shot counterpart)",
          T, chunk);
    rc = prefill_chunked(s, m, prompt, n_prefix, N, chunk, logits);
    if (rc != TRANSCRIBE_OK) return rc;
  } else {
    PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, N, n_prefix, n_suffix,
                                         s.flash_decoder, !dumping);
    if (g.graph == nullptr || g.input_ids == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_printf(LOG_ERROR,
                 "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                 "transcribe_session_params.n_ctx or shorten the audio.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.enc_out, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
    blocks::causal_lm::build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    const int st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
      log_printf(LOG_ERROR, "voxtral run: prefill compute failed (%d)", st);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dumping) {
      dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
      dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
      dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
      if (g.block_mid != nullptr) dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec.block.mid");
      if (g.block_last != nullptr) dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
      dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
      dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  }
  const int32_t eos = hp.eos_id;
  std::vector<int32_t> tokens{
      blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};

  // Greedy decode through one step graph.
  int K = 1024;
  while (K < T + G) K *= 2;
  K = std::min(K, s.kv.capacity);
  if (!reset_compute_ctx(s, 16)) {
    log_printf(LOG_ERROR, "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, K, s.flash_decoder);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
    log_printf(LOG_ERROR,
               "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(K), ggml_fp32_to_fp16(-INFINITY));
  for (int p = T; tokens.back() != eos && static_cast<int>(tokens.size()) < G && p < std::max(K, T); ++p) {
    if (s.should_abort()) {
      s.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    const int32_t tok = tokens.back(), pos = p;
    const int64_t row = p;
    ggml_backend_tensor_set(sg.input_id, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    if (p == T) {
      for (int j = 0; j <= T && j < K; ++j) mask[static_cast<size_t>(j)] = zero;
    } else if (p < K) {
      mask[static_cast<size_t>(p)] = zero;
    }
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int st = ggml_backend_sched_graph_compute(s.sched, sg.graph);
    if (st != GGML_STATUS_SUCCESS) {
      log_printf(LOG_ERROR, "voxtral run: step compute failed (%d)", st);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dumping && p == T + 7) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
    int32_t next = -1;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    tokens.push_back(next);
  }
  s.decode_us = ggml_time_us() - t_dec;
  if (tokens.back() != eos) {
    s.truncated = true;
    log_printf(
        LOG_WARN,
        "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
        "end-of-stream; the transcript may be incomplete.",
        static_cast<int>(tokens.size()));
  } else {
    tokens.pop_back();
  }
  s.raw_text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  s.text = trim(s.raw_text);
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.has_result = true;
  SegmentResult seg;
  seg.text = s.text;
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp.fe_sample_rate;
  s.segments.push_back(std::move(seg));
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
