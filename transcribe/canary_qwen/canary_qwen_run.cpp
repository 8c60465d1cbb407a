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
#include "family/kv_cache.h"
#include "family/run.h"
#include "family/session_open.h"

namespace transcribe::canary_qwen {

namespace {

constexpr size_t kEncoderCtxMiB = 32;
constexpr size_t kStepCtxMiB = 16;

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

using family::dump_if;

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

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<CanaryQwenSession, CanaryQwenModel>(
      model, params, kCanaryQwenOps, out, [](CanaryQwenSession& s, const CanaryQwenModel& m) {
        s.enc_flash = false;
        s.dec_flash = true;
        apply_flash_attn_env(s.enc_flash, s.dec_flash);
        const Hparams& hp = m.hparams;
        return family::alloc_session_kv(
            s.kv, m.backends.primary, kSessionKvPositions,
            {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_element_type(s)}, "canary_qwen");
      });
}

namespace {

// What one run carries from step to step.
struct RunState {
  CanaryQwenSession& s;
  const CanaryQwenModel& m;
  const Hparams& hp;
  bool dumping = false;
  bool perf = false;
  int t_audio = 0;  // projected audio frames, one locator each
  std::vector<int32_t> prompt;
  int window = 0;  // the cache window the prompt and budget need
  std::vector<int32_t> tokens;
  int max_n_kv = 0;
  int64_t t_dec = 0, prefill_us = 0;
  family::StepTimes step;
};

void dump_encoder(const RunState& r, const EncoderGraph& eg) {
  const int L = static_cast<int>(r.m.weights.enc.size());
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

// The encoder and its projection over the log-mel frames into s.audio.
int encode(RunState& r, int32_t n_mels, int32_t n_frames) {
  CanaryQwenSession& s = r.s;
  const Hparams& hp = r.hp;
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, r.m.weights, hp, n_frames, blocks::kFlashKvAuto,
                                        s.enc_flash, r.m.backend_name.c_str());
  if (eg.graph == nullptr || eg.proj == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!blocks::audio_lm::ensure_sched(s.sched, r.m.backends.backends)) {
    log_printf(LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph,
                           "canary_qwen run: encoder graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (s.mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  if (r.dumping) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                  "frontend.mel.norm");
  }
  if (eg.pos_in != nullptr) {
    rel_pos_table(s.pos_table, s.pos_freq, hp.enc_d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2));
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    if (r.dumping) dump_tensor("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_enc = ggml_time_us();
  const int rc = family::compute_graph(s.sched, eg.graph, "canary_qwen run: encoder compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  s.encode_us = ggml_time_us() - t_enc;
  if (r.dumping) dump_encoder(r, eg);
  r.t_audio = static_cast<int>(eg.proj->ne[1]);
  s.audio.resize(static_cast<size_t>(hp.proj_dim) * static_cast<size_t>(r.t_audio));
  ggml_backend_tensor_get(eg.proj, s.audio.data(), 0, s.audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The chat prompt with one locator per audio frame, checked against the context, and a cache that
// holds it with the generation budget (the session's own when it is large enough, cleared).
int prompt_and_cache(RunState& r) {
  CanaryQwenSession& s = r.s;
  const Hparams& hp = r.hp;
  r.prompt = build_prompt(r.m, r.t_audio);
  const int T_prompt = static_cast<int>(r.prompt.size());
  const int prefix = static_cast<int>(r.m.prompt_prefix.size()),
            suffix = static_cast<int>(r.m.prompt_suffix.size());
  const int n_ctx = effective_n_ctx(s, hp);
  const int need = T_prompt + kMaxNewTokens;
  if (need > n_ctx) {
    log_printf(
        LOG_ERROR,
        "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
        "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
        "it into segments.",
        r.t_audio, prefix + suffix, n_ctx, need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  r.window = cache_window(need);
  const int cap = std::min(r.window, n_ctx);
  const family::KvShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_element_type(s)};
  if (!family::reuse_or_alloc_kv(s.kv, r.m.backends.primary, cap, shape))
    return family::run_kv_failed("canary_qwen", cap, shape);
  return TRANSCRIBE_OK;
}

void dump_prefill(const RunState& r, const PrefillGraph& pg) {
  const int L = static_cast<int>(r.m.weights.dec.size());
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

// One pass over the whole prompt with the audio spliced in; the first token from its logits.
int prefill(RunState& r) {
  CanaryQwenSession& s = r.s;
  const Hparams& hp = r.hp;
  const int T_prompt = static_cast<int>(r.prompt.size());
  r.t_dec = ggml_time_us();
  if (reset_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  uint32_t flags = s.dec_flash ? kPrefillFlash : 0u;
  if (!r.dumping) flags |= kPrefillLastOnly;
  PrefillGraph pg = build_decoder_prefill(s.compute_ctx, r.m.weights, hp, s.kv, T_prompt, r.t_audio,
                                          static_cast<int>(r.m.prompt_prefix.size()),
                                          static_cast<int>(r.m.prompt_suffix.size()), flags);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, pg.graph,
          "canary_qwen run: prefill graph allocation failed (T_prompt=" + std::to_string(T_prompt) +
              ") — out of memory. Lower transcribe_session_params.n_ctx or shorten the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.input_ids, r.prompt.data(), 0, r.prompt.size() * sizeof(int32_t));
  if (pg.audio_in != nullptr)
    ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
  family::set_prefill_positions(pg.positions, pg.mask, T_prompt);
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_prefill = ggml_time_us();
  const int rc = family::compute_graph(s.sched, pg.graph, "canary_qwen run: prefill compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  r.prefill_us = ggml_time_us() - t_prefill;
  s.kv.n_past = s.kv.n_kv_used = T_prompt;
  if (r.dumping) dump_prefill(r, pg);
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  r.tokens = {blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};
  return TRANSCRIBE_OK;
}

// Greedy steps through one graph over the cache window.
int decode(RunState& r) {
  CanaryQwenSession& s = r.s;
  const int T_prompt = static_cast<int>(r.prompt.size());
  r.max_n_kv = std::min(r.window, s.kv.capacity);
  if (reset_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  StepGraph sg = build_decoder_step(s.compute_ctx, r.m.weights, r.hp, s.kv, r.max_n_kv, s.dec_flash);
  if (r.perf && sg.graph != nullptr) profile_step_graph(sg.graph);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph,
                           "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                           "transcribe_session_params.n_ctx or shorten the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  family::GreedyDecode d;
  d.first = T_prompt;
  d.n_kv = r.max_n_kv;
  d.max_tokens = kMaxNewTokens;
  d.eos = r.hp.eos_id;
  d.compute_failed = "canary_qwen run: step compute failed";
  d.times = &r.step;
  if (r.dumping)
    d.after_step = [&](int p) {
      if (p == T_prompt + 7) dump_if("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
    };
  return family::greedy_decode(s, sg, d, r.tokens);
}

void log_profile(const RunState& r) {
  const int steps = static_cast<int>(r.step.each_compute_us.size());
  const family::StepTimes& t = r.step;
  log_printf(LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d",
             static_cast<int>(r.prompt.size()), r.max_n_kv, steps, r.s.dec_flash ? 1 : 0);
  log_printf(LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(r.prefill_us));
  log_printf(LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             ms(t.set_us), ms(t.compute_us), ms(t.get_us));
  if (steps == 0) return;
  std::vector<double> sorted;
  for (int64_t us : t.each_compute_us) sorted.push_back(ms(us));
  std::sort(sorted.begin(), sorted.end());
  const auto q = [&](double f) {
    const size_t k = std::min(static_cast<size_t>(static_cast<double>(steps - 1) * f), sorted.size() - 1);
    return sorted[k];
  };
  log_printf(LOG_DEBUG,
             "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             ms(t.compute_us) / steps, q(0.5), q(0.9), q(0.99), sorted.front(), sorted.back());
  log_printf(LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(t.set_us) / steps);
  log_printf(LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(t.get_us) / steps);
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params&) {
  const auto* model = session != nullptr ? static_cast<const CanaryQwenModel*>(session->model) : nullptr;
  int rc = family::check_run(session, samples, n_samples,
                             model != nullptr && !model->backends.backends.empty() &&
                                 model->backends.primary != nullptr && model->frontend.has_value());
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  const CanaryQwenModel& m = *model;
  dump_init();
  reset_result(s);
  RunState r{s, m, m.hparams};
  r.dumping = dump_enabled();
  int32_t n_mels = 0, n_frames = 0;
  // The mel dump waits for the encoder's input check, so the front end's own dump stays off here.
  const int64_t t_mel = ggml_time_us();
  rc = family::mel_features(*m.frontend, samples, n_samples, s.mel, n_mels, n_frames,
                            {.who = "canary_qwen run", .n_threads = s.n_threads});
  if (rc != 0) return rc;
  s.mel_us = ggml_time_us() - t_mel;
  if ((rc = encode(r, n_mels, n_frames)) != TRANSCRIBE_OK || (rc = prompt_and_cache(r)) != TRANSCRIBE_OK)
    return rc;
  r.perf = env_flag("TRANSCRIBE_PERF_DEBUG");
  if ((rc = prefill(r)) != TRANSCRIBE_OK || (rc = decode(r)) != TRANSCRIBE_OK) return rc;
  if (r.perf) log_profile(r);
  family::end_of_decode(s, r.tokens, m.hparams.eos_id, "canary_qwen run");
  const std::string text = m.tok.decode(r.tokens.data(), static_cast<int>(r.tokens.size()));
  s.decode_us = ggml_time_us() - r.t_dec;
  s.text = text;
  s.raw_text = text;
  const int32_t rate = m.frontend->config().sample_rate;
  return family::single_segment_result(s, rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0);
}

}  // namespace transcribe::canary_qwen
