// The canary_qwen session and one run: log-mel features, the encoder and its projection, the chat
// prompt with one locator per audio frame, the context check, one prefill over the whole prompt
// with the audio spliced in, then a greedy decode through one step graph until the end token or the
// generation budget. Run parameters change nothing: the prompt is the model's fixed request.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "blocks/audio_lm.h"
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

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

void profile_step_graph(const ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph));
  log_printf(LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  std::map<int, int> count;
  for (int i = 0; i < n; ++i)
    ++count[static_cast<int>(ggml_graph_node(const_cast<ggml_cgraph*>(graph), i)->op)];
  int shown = 0;
  for (int op = 0; op <= 100 && shown < 12; ++op) {
    const auto it = count.find(op);
    if (it == count.end()) continue;
    log_printf(LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
               it->second);
    ++shown;
  }
}

}  // namespace

int kv_element_type(const transcribe_session& s) {
  return s.flash_attn == 1 ? 0 : 1;
}

int effective_n_ctx(const transcribe_session& s, const Hparams& hp) {
  return s.n_ctx > 0 ? std::min(s.n_ctx, hp.max_positions) : hp.max_positions;
}

int cache_window(int need) {
  int w = 1024;
  while (w < need) w *= 2;
  return w;
}

std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int t_audio) {
  std::vector<int32_t> p(m.prompt_prefix);
  p.insert(p.end(), static_cast<size_t>(std::max(t_audio, 0)), m.hparams.audio_locator_id);
  p.insert(p.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
  return p;
}

int reset_compute_ctx(transcribe_session& s, size_t mib) {
  return blocks::audio_lm::fresh_compute_ctx(s.compute_ctx, mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

CanaryQwenSession::CanaryQwenSession(transcribe_model* m) : transcribe_session(m) {}

CanaryQwenSession::~CanaryQwenSession() {
  kv.release();
  kv_batched.release();
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &kCanaryQwenOps)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CanaryQwenModel*>(model);
  std::unique_ptr<CanaryQwenSession> s(new CanaryQwenSession(model));
  copy_session_params(*s, params);
  s->enc_flash = false;
  s->dec_flash = true;
  apply_flash_attn_env(s->enc_flash, s->dec_flash);
  const Hparams& hp = m.hparams;
  if (!blocks::causal_lm::kv_init(s->kv, m.backends.primary, kSessionKvPositions, hp.dec_n_kv_heads,
                                  hp.dec_head_dim, hp.dec_n_layers, kv_element_type(*s))) {
    log_printf(
        LOG_ERROR,
        "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
        "layers) — out of memory.",
        hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

int run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params&) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  const auto& m = *static_cast<const CanaryQwenModel*>(session->model);
  if (m.backends.backends.empty() || m.backends.primary == nullptr || !m.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  reset_result(s);
  const bool dumping = dump_enabled();
  const Hparams& hp = m.hparams;

  // Features.
  const int64_t t_mel = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  int rc = m.frontend->compute(samples, n_samples, s.mel, n_mels, n_frames, s.n_threads);
  if (rc != 0) {
    log_printf(LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(rc));
    return rc;
  }
  s.mel_us = ggml_time_us() - t_mel;

  // Encoder.
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, blocks::kFlashKvAuto,
                                        s.enc_flash, m.backend_name.c_str());
  if (eg.graph == nullptr || eg.proj == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends)) {
    log_printf(LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
    log_printf(LOG_ERROR, "canary_qwen run: encoder graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (s.mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  if (dumping) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                  "frontend.mel.norm");
  }
  if (eg.pos_in != nullptr) {
    rel_pos_table(s.pos_table, s.pos_freq, hp.enc_d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2));
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    if (dumping) dump_tensor("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_enc = ggml_time_us();
  const int enc_status = ggml_backend_sched_graph_compute(s.sched, eg.graph);
  if (enc_status != GGML_STATUS_SUCCESS) {
    log_printf(LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", enc_status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = ggml_time_us() - t_enc;
  if (dumping) {
    const int L = static_cast<int>(m.weights.enc.size());
    char mid[64], last[64];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", L / 2);
    std::snprintf(last, sizeof last, "enc.block.%d.out", L - 1);
    dump_if("enc.pre_encode.out", eg.pre_encode, "encoder.pre_encode");
    dump_if("enc.block.0.out", eg.block0, "encoder.block0");
    dump_if(mid, eg.block_mid, "encoder.block_mid");
    dump_if(last, eg.block_last, "encoder.block_last");
    dump_if("enc.final", eg.final_t, "encoder.final");
    dump_if("perception.proj.out", eg.proj, "perception.proj.out");
  }
  const int T_audio = static_cast<int>(eg.proj->ne[1]);
  s.audio.resize(static_cast<size_t>(hp.proj_dim) * static_cast<size_t>(T_audio));
  ggml_backend_tensor_get(eg.proj, s.audio.data(), 0, s.audio.size() * sizeof(float));

  // Prompt, context and cache.
  const std::vector<int32_t> prompt = build_prompt(m, T_audio);
  const int T_prompt = static_cast<int>(prompt.size());
  const int prefix = static_cast<int>(m.prompt_prefix.size()),
            suffix = static_cast<int>(m.prompt_suffix.size());
  const int n_ctx = effective_n_ctx(s, hp);
  const int need = T_prompt + kMaxNewTokens;
  if (need > n_ctx) {
    log_printf(
        LOG_ERROR,
        "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
        "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
        "it into segments.",
        T_audio, prefix + suffix, n_ctx, need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const int w = cache_window(need);
  const int cap = std::min(w, n_ctx);
  if (s.kv.k != nullptr && s.kv.capacity >= cap) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_kv_used = 0;
  } else {
    s.kv.release();
    if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, cap, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, kv_element_type(s))) {
      log_printf(
          LOG_ERROR,
          "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
          "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
          cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  // Prefill.
  const int64_t t_dec = ggml_time_us();
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  uint32_t flags = s.dec_flash ? kPrefillFlash : 0u;
  if (!dumping) flags |= kPrefillLastOnly;
  PrefillGraph pg =
      build_decoder_prefill(s.compute_ctx, m.weights, hp, s.kv, T_prompt, T_audio, prefix, suffix, flags);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
    log_printf(LOG_ERROR,
               "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.",
               T_prompt);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  if (pg.audio_in != nullptr)
    ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
  {
    std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
    for (int i = 0; i < T_prompt; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * static_cast<size_t>(T_prompt));
    blocks::causal_lm::build_prefill_mask(mask.data(), T_prompt, T_prompt, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  const bool perf = env_flag("TRANSCRIBE_PERF_DEBUG");
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_prefill = ggml_time_us();
  const int pf_status = ggml_backend_sched_graph_compute(s.sched, pg.graph);
  if (pf_status != GGML_STATUS_SUCCESS) {
    log_printf(LOG_ERROR, "canary_qwen run: prefill compute failed (%d)", pf_status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t prefill_us = ggml_time_us() - t_prefill;
  s.kv.n_past = s.kv.n_kv_used = T_prompt;
  if (dumping) {
    const int L = static_cast<int>(m.weights.dec.size());
    char mid[64], last[64];
    std::snprintf(mid, sizeof mid, "dec.block.%d.out", L / 2);
    std::snprintf(last, sizeof last, "dec.block.%d.out", L - 1);
    dump_if("dec.audio_injected", pg.audio_injected, "decoder.audio_injected");
    dump_if("dec.block.0.out", pg.block0, "decoder.block0");
    dump_if(mid, pg.block_mid, "decoder.block_mid");
    dump_if(last, pg.block_last, "decoder.block_last");
    dump_if("dec.out_before_head", pg.out_before_head, "decoder.out_before_head");
    dump_if("dec.logits_raw.gen0", pg.logits, "decoder.logits.gen0");
  }
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> tokens{
      blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};

  // Greedy steps through one graph over the cache window.
  const int max_n_kv = std::min(w, s.kv.capacity);
  if (reset_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  StepGraph sg = build_decoder_step(s.compute_ctx, m.weights, hp, s.kv, max_n_kv, s.dec_flash);
  if (perf && sg.graph != nullptr) profile_step_graph(sg.graph);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
    log_printf(LOG_ERROR,
               "canary_qwen step: decode graph allocation failed — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  const int32_t eos = hp.eos_id;
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  std::vector<double> step_ms;
  step_ms.reserve(64);
  int64_t set_us = 0, compute_us = 0, get_us = 0;
  int steps = 0;
  if (tokens.back() != eos) {
    int i = T_prompt;
    for (int step = 0;; ++step, ++i) {
      if (static_cast<int>(tokens.size()) >= kMaxNewTokens ||
          step == std::max(max_n_kv, T_prompt) - T_prompt) {
        s.truncated = true;
        log_printf(
            LOG_WARN,
            "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(tokens.size()));
        break;
      }
      const int64_t a = ggml_time_us();
      const int32_t tok = tokens.back();
      const int32_t pos = i;
      const int64_t row = i;
      ggml_backend_tensor_set(sg.input_id, &tok, 0, sizeof tok);
      ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
      if (step == 0) {
        for (int j = 0; j <= T_prompt && j < max_n_kv; ++j) mask[static_cast<size_t>(j)] = zero;
      } else if (i < max_n_kv) {
        mask[static_cast<size_t>(i)] = zero;
      }
      ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      const int64_t b = ggml_time_us();
      const int st = ggml_backend_sched_graph_compute(s.sched, sg.graph);
      if (st != GGML_STATUS_SUCCESS) {
        log_printf(LOG_ERROR, "canary_qwen run: step compute failed (%d)", st);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      const int64_t c = ggml_time_us();
      int32_t next = -1;
      ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
      const int64_t d = ggml_time_us();
      set_us += b - a;
      compute_us += c - b;
      get_us += d - c;
      step_ms.push_back(ms(c - b));
      ++steps;
      tokens.push_back(next);
      if (step == 7 && dumping) dump_if("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
      if (next == eos) break;
    }
  }

  if (perf) {
    log_printf(LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt,
               max_n_kv, steps, s.dec_flash ? 1 : 0);
    log_printf(LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
    log_printf(LOG_DEBUG,
               "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
               ms(set_us), ms(compute_us), ms(get_us));
    if (steps > 0) {
      std::vector<double> sorted(step_ms);
      std::sort(sorted.begin(), sorted.end());
      const auto q = [&](double f) {
        const size_t k = std::min(static_cast<size_t>(static_cast<double>(steps - 1) * f), sorted.size() - 1);
        return sorted[k];
      };
      log_printf(
          LOG_DEBUG,
          "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
          ms(compute_us) / steps, q(0.5), q(0.9), q(0.99), sorted.front(), sorted.back());
      log_printf(LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(set_us) / steps);
      log_printf(LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(get_us) / steps);
    }
  }

  if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
  const std::string text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  s.decode_us = ggml_time_us() - t_dec;
  s.text = text;
  s.raw_text = text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.has_result = true;
  SegmentResult seg;
  seg.text = text;
  const int32_t rate = m.frontend->config().sample_rate;
  seg.t1_ms = rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
  s.segments.push_back(std::move(seg));
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
