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
#include "family/run.h"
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
    if (!family::alloc_graph(s.sched, g.graph, [&]() {
          log_printf(LOG_ERROR, "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.",
                     i + 1, n_chunk);
        }))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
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
    if (family::compute_graph(s.sched, g.graph, [&](int status) {
          log_printf(LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, n_chunk, status);
        }) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    if (last) {
      if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

namespace {

// What one run carries from step to step.
struct RunState {
  VoxtralSession& s;
  const VoxtralModel& m;
  const Hparams& hp;
  bool dumping = false;
  int n_audio = 0;  // audio rows: windows times tokens per window
  std::vector<int32_t> prompt;
  int n_prefix = 0, n_suffix = 0;
  int budget = 0;  // generation budget after the prompt
  int64_t t_dec = 0;
  std::vector<int32_t> tokens;
};

// Log-mel features over the audio padded to whole windows, checked against the encoder's shape.
int features(RunState& r, const float* samples, int n_samples, int& n_win, int32_t& n_frames) {
  const Hparams& hp = r.hp;
  const Geometry geo = geometry(hp);
  const int S = geo.samples_per_window, W = geo.frames_per_window;
  n_win = std::max(1, static_cast<int>((static_cast<int64_t>(n_samples) + S - 1) / S));
  std::vector<float> padded(static_cast<size_t>(n_win) * static_cast<size_t>(S), 0.0f);
  std::copy(samples, samples + n_samples, padded.begin());
  int32_t n_mels = 0;
  const int rc = family::log_mel(*r.m.frontend, padded.data(), static_cast<int64_t>(padded.size()), r.s,
                                 r.s.mel, n_mels, n_frames, "voxtral run");
  if (rc != TRANSCRIBE_OK) return rc;
  if (n_mels != hp.enc_num_mel_bins) {
    log_printf(LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (static_cast<int64_t>(n_frames) < static_cast<int64_t>(n_win) * W) {
    log_printf(LOG_ERROR, "voxtral run: mel frames %d < %d*%d", n_frames, n_win, W);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// The encoder and projector window by window into s.audio_embd; the mel matrix is band-major, the
// encoder takes one row per frame.
int encode(RunState& r, int n_win, int32_t n_frames) {
  VoxtralSession& s = r.s;
  const Hparams& hp = r.hp;
  const Geometry geo = geometry(hp);
  const int W = geo.frames_per_window, A = geo.tokens_per_window;
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  s.audio_embd.assign(H * static_cast<size_t>(A) * static_cast<size_t>(n_win), 0.0f);
  if (!ensure_sched(s, r.m)) {
    log_printf(LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t t_enc = ggml_time_us();
  const size_t M = static_cast<size_t>(hp.enc_num_mel_bins);
  std::vector<float> frames(M * static_cast<size_t>(W));
  for (int w = 0; w < n_win; ++w) {
    if (family::abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!reset_compute_ctx(s, 32)) {
      log_printf(LOG_ERROR, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, r.m.weights, hp, W, s.flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!family::alloc_graph(s.sched, g.graph,
                             "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (size_t f = 0; f < static_cast<size_t>(W); ++f)
      for (size_t b = 0; b < M; ++b)
        frames[f * M + b] = s.mel[b * static_cast<size_t>(n_frames) + static_cast<size_t>(w) * W + f];
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    const int rc = family::compute_graph(s.sched, g.graph, "voxtral run: encoder compute failed");
    if (rc != TRANSCRIBE_OK) return rc;
    if (w == 0 && r.dumping) {
      for (ggml_tensor* t : g.block_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
      dump_tensor("enc.out", g.enc_out, "enc");
      dump_tensor("proj.out", g.output, "proj");
    }
    ggml_backend_tensor_get(g.output, s.audio_embd.data() + static_cast<size_t>(w) * A * H, 0,
                            H * static_cast<size_t>(A) * sizeof(float));
  }
  s.encode_us = ggml_time_us() - t_enc;
  r.n_audio = n_win * A;
  return TRANSCRIBE_OK;
}

// The instruction prompt around the audio tokens, checked against the context, and a cache grown
// to hold it with the generation budget.
int prompt_and_cache(RunState& r, bool translate, const char* language, const std::string& instruction) {
  VoxtralSession& s = r.s;
  const Hparams& hp = r.hp;
  const int N = r.n_audio;
  int rc = translate ? build_translate_prompt(r.m, instruction, N, r.prompt, r.n_prefix, r.n_suffix)
                     : build_transcribe_prompt(r.m, language, N, r.prompt, r.n_prefix, r.n_suffix);
  if (rc != TRANSCRIBE_OK) return rc;
  const int T = static_cast<int>(r.prompt.size());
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
  r.budget = std::min(std::max(N, kGenerationReserve), c_lim - T);
  const int need = blocks::causal_lm::kv_capacity(T + r.budget, c_lim);
  if (s.kv.k == nullptr || s.kv.capacity < need) {
    s.kv.release();
    if (!blocks::causal_lm::kv_init(s.kv, r.m.backends.primary, need, hp.dec_n_kv_heads, hp.dec_head_dim,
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
  r.t_dec = ggml_time_us();
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  return TRANSCRIBE_OK;
}

// The prompt in one pass, or in chunks when it is longer than the prefill chunk; the first token
// from the last logits.
int prefill(RunState& r) {
  VoxtralSession& s = r.s;
  const Hparams& hp = r.hp;
  const int T = static_cast<int>(r.prompt.size()), N = r.n_audio;
  if (!reset_compute_ctx(s, 64)) {
    log_printf(LOG_ERROR, "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int chunk = blocks::causal_lm::prefill_chunk();
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  set_backend_threads(s.sched, s.n_threads);
  if (T > chunk) {
    if (r.dumping)
      log_printf(
          LOG_WARN,
          "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is "
          "dumped (per-chunk hidden states have no single-shot counterpart)",
          T, chunk);
    const int rc = prefill_chunked(s, r.m, r.prompt, r.n_prefix, N, chunk, logits);
    if (rc != TRANSCRIBE_OK) return rc;
  } else {
    PrefillGraph g = build_prefill_graph(s.compute_ctx, r.m.weights, hp, s.kv, T, N, r.n_prefix, r.n_suffix,
                                         s.flash_decoder, !r.dumping);
    if (g.graph == nullptr || g.input_ids == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!family::alloc_graph(s.sched, g.graph,
                             "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                             "transcribe_session_params.n_ctx or shorten the audio."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input_ids, r.prompt.data(), 0, r.prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.enc_out, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
    family::set_prefill_positions(g.positions, g.attn_mask, T);
    set_backend_threads(s.sched, s.n_threads);
    const int rc = family::compute_graph(s.sched, g.graph, "voxtral run: prefill compute failed");
    if (rc != TRANSCRIBE_OK) return rc;
    if (r.dumping)
      family::dump_prompt_stages(g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last,
                                 g.out_before_head, g.logits);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  }
  r.tokens = {blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};
  return TRANSCRIBE_OK;
}

// Greedy decoding through one step graph over the cache.
int decode(RunState& r) {
  VoxtralSession& s = r.s;
  const int T = static_cast<int>(r.prompt.size());
  int K = 1024;
  while (K < T + r.budget) K *= 2;
  K = std::min(K, s.kv.capacity);
  if (!reset_compute_ctx(s, 16)) {
    log_printf(LOG_ERROR, "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  StepGraph sg = build_step_graph(s.compute_ctx, r.m.weights, r.hp, s.kv, K, s.flash_decoder);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph,
                           "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                           "transcribe_session_params.n_ctx or shorten the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  family::GreedyDecode d;
  d.first = T;
  d.n_kv = K;
  d.max_tokens = r.budget;
  d.eos = r.hp.eos_id;
  d.compute_failed = "voxtral run: step compute failed";
  if (r.dumping)
    d.after_step = [&](int p) {
      if (p == T + 7) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
    };
  return family::greedy_decode(s, sg, d, r.tokens);
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  const auto* model = session != nullptr ? static_cast<const VoxtralModel*>(session->model) : nullptr;
  int rc = family::check_run(
      session, samples, n_samples,
      model != nullptr && !model->backends.backends.empty() && model->backends.primary != nullptr);
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<VoxtralSession*>(session);
  const VoxtralModel& m = *model;
  dump_init();
  RunState r{s, m, m.hparams};
  r.dumping = dump_enabled();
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
  int n_win = 0;
  int32_t n_frames = 0;
  if ((rc = features(r, samples, n_samples, n_win, n_frames)) != TRANSCRIBE_OK ||
      (rc = encode(r, n_win, n_frames)) != TRANSCRIBE_OK ||
      (rc = prompt_and_cache(r, translate, params.language, instruction)) != TRANSCRIBE_OK ||
      (rc = prefill(r)) != TRANSCRIBE_OK || (rc = decode(r)) != TRANSCRIBE_OK)
    return rc;
  s.decode_us = ggml_time_us() - r.t_dec;
  family::end_of_decode(s, r.tokens, m.hparams.eos_id, "voxtral run");
  s.raw_text = m.tok.decode(r.tokens.data(), static_cast<int>(r.tokens.size()));
  s.text = trim(s.raw_text);
  return family::single_segment_result(s, static_cast<int64_t>(n_samples) * 1000 / m.hparams.fe.sample_rate);
}

}  // namespace transcribe::voxtral
