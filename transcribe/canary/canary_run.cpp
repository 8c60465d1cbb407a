// One canary run: the log-mel front end, the encoder, the task prompt of special tokens, the cross
// keys/values and the prompt written into the session's cache, then greedy decoding one token at a
// time. CPU-class backends build a one-token graph per step; other backends reuse one step graph
// over a fixed window. The batch run transcribes its utterances one after another.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/audio_lm_run.h"
#include "blocks/rel_pos.h"
#include "canary.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"
#include "family/crossattn_decode.h"
#include "family/run.h"
#include "family/session_open.h"

namespace transcribe::canary {

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr int kTranslate = 1;

int64_t now_us() {
  return ggml_time_us();
}

using family::dump_if;
using family::serial_kind;

bool ensure_sched(CanarySession& s, const CanaryModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends);
}

// The flash-attention K/V type of the encoder from the session's flash_mode.
int kv_cast(int32_t flash_mode) {
  if (flash_mode == 1) return GGML_TYPE_F32;
  if (flash_mode == 2) return GGML_TYPE_F16;
  return blocks::kFlashKvAuto;
}

struct RunState {
  CanarySession* s = nullptr;
  const CanaryModel* m = nullptr;
  std::vector<int32_t> tokens;
  int64_t decode_start = 0;
  bool keep_control = false;
};

void finish_result(RunState& r) {
  CanarySession& s = *r.s;
  const blocks::Tokenizer& tok = r.m->tok;
  s.decode_us = now_us() - r.decode_start;
  if (r.tokens.empty()) return;
  std::vector<int32_t> ids;
  for (int32_t id : r.tokens)
    if (r.keep_control || !tok.is_control(id)) ids.push_back(id);
  std::string text = tok.decode(ids.data(), static_cast<int>(ids.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  SegmentResult seg;
  seg.text = text;
  s.segments.push_back(std::move(seg));
  s.raw_text = tok.decode(r.tokens.data(), static_cast<int>(r.tokens.size()));
  s.text = std::move(text);
  s.timestamp_kind = 0;
  s.has_result = true;
}

struct Prepared {
  int32_t src = -1, tgt = -1;
  std::string task;
  std::vector<int32_t> prompt;
};

// Languages, task and prompt of a run; `loud` logs the refusals (the batch path keeps quiet).
int prepare_prompt(const CanaryModel& m, const transcribe_run_params& p, bool loud, Prepared& out) {
  const Hparams& hp = m.hparams;
  const std::string source = p.language != nullptr && p.language[0] != '\0' ? p.language : "en";
  std::string target = source;
  out.task = "asr";
  if (p.task == kTranslate) {
    out.task = "translate";
    if (p.target_language != nullptr && p.target_language[0] != '\0') target = p.target_language;
  }
  out.src = language_token_id(m, source.c_str());
  if (out.src < 0) {
    if (loud)
      log_printf(LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                 source.c_str(), hp.lang_codes.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  out.tgt = language_token_id(m, target.c_str());
  if (out.tgt < 0) {
    if (loud)
      log_printf(LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                 target.c_str(), hp.lang_codes.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (p.task == kTranslate && !translation_pair_advertised(m, source.c_str(), target.c_str())) {
    if (loud)
      log_printf(LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", source.c_str(),
                 target.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const bool pnc = p.pnc != 1;
  out.prompt = hp.prompt_format == "canary2" ? build_prompt_canary2(m, out.src, out.tgt, pnc)
                                             : build_prompt_canary(m, out.src, out.tgt, out.task, pnc);
  if (out.prompt.empty()) {
    if (loud)
      log_printf(LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

// The encoder over `n_frames` frames; `stage` names the caller in the messages.
int encode(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel, int n_frames,
           const char* stage, bool dumps, std::vector<float>& out, int32_t& t_enc, int64_t& encode_us) {
  const Hparams& hp = m.hparams;
  if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!reset_compute_context(s, 8 * kMiB)) {
    log_printf(LOG_ERROR, "%s: compute context allocation failed — out of memory.", stage);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, kv_cast(s.flash_attn),
                                        s.enc_flash, m.backend_name.c_str());
  if (eg.mel_in == nullptr || eg.out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "%s: ggml_backend_sched_new failed", stage);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph, [&]() {
        log_printf(LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", stage);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  if (eg.pos_in != nullptr) {
    const int32_t rows = static_cast<int32_t>(eg.pos_in->ne[1]);
    blocks::relative_position_table(s.pos_table, s.inv_freq, hp.enc_d_model, rows, (rows + 1) / 2 - 1);
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = now_us();
  const int rc = family::compute_graph(s.sched, eg.graph, [&](int status) {
    log_printf(LOG_ERROR, "%s: encoder compute failed (%d)", stage, status);
  });
  encode_us += now_us() - t0;
  if (rc != TRANSCRIBE_OK) return rc;
  if (dumps) {
    dump_if("enc.mel.in", eg.mel_in, "encoder.mel");
    dump_if("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
    dump_if("enc.pre_encode.out", eg.pre_encode, "encoder.pre_encode");
    dump_if("enc.block.0.out", eg.block0, "encoder.block0.out");
    const int L = static_cast<int>(m.weights.enc.size());
    char name[64], label[64];
    for (int i : {L / 2, L - 1}) {
      const ggml_tensor* t = i == L / 2 ? eg.block_mid : eg.block_last;
      if (i < 1 || t == nullptr) continue;
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      std::snprintf(label, sizeof label, "encoder.block%d.out", i);
      dump_if(name, t, label);
    }
    dump_if("enc.native", eg.native, "encoder.native_out");
    dump_if("enc.final", eg.out, "encoder.final");
  }
  s.enc_out = eg.out;
  const int D = static_cast<int>(eg.out->ne[0]);
  const int T = static_cast<int>(eg.out->ne[1]);
  if (D < 1 || T < 1) {
    log_printf(LOG_ERROR, "%s: encoder output has degenerate shape [%d, %d]", stage, D, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out.resize(static_cast<size_t>(D) * static_cast<size_t>(T));
  ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
  t_enc = T;
  return TRANSCRIBE_OK;
}

}  // namespace

int32_t language_token_id(const CanaryModel& m, const char* code) {
  if (code == nullptr) return -1;
  const Hparams& hp = m.hparams;
  for (size_t i = 0; i < hp.lang_codes.size(); ++i)
    if (hp.lang_codes[i] == code) return hp.lang_ids[i];
  return -1;
}

bool translation_pair_advertised(const CanaryModel& m, const char* source, const char* target) {
  const Hparams& hp = m.hparams;
  if (hp.translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) !=
         hp.translation_pairs.end();
}

std::vector<int32_t> build_prompt_canary(const CanaryModel& m, int32_t src, int32_t tgt,
                                         const std::string& task, bool pnc) {
  const Hparams& hp = m.hparams;
  int32_t task_id = hp.transcribe_id;
  if (task == "translate" || src != tgt) task_id = hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
  const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
  std::vector<int32_t> p = {hp.startoftranscript_id, src, task_id, tgt, pnc_id};
  for (int32_t id : p)
    if (id < 0) return {};
  return p;
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t src, int32_t tgt, bool pnc) {
  const Hparams& hp = m.hparams;
  const int32_t emo = m.tok.token_id("<|emo:undefined|>");
  std::vector<int32_t> p;
  if (hp.single_sp) p.push_back(m.tok.token_id("\xE2\x96\x81"));
  const int32_t rest[] = {hp.startofcontext_id,
                          hp.startoftranscript_id,
                          emo,
                          src,
                          tgt,
                          pnc ? hp.pnc_id : hp.nopnc_id,
                          hp.noitn_id,
                          hp.notimestamp_id,
                          hp.nodiarize_id};
  p.insert(p.end(), std::begin(rest), std::end(rest));
  for (int32_t id : p)
    if (id < 0 || id >= hp.vocab_size) return {};
  return p;
}

bool reset_compute_context(CanarySession& s, size_t bytes) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.enc_out = nullptr;
  if (bytes > s.ctx_pool_bytes) {
    const size_t rounded = (bytes + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN;
    s.ctx_pool.reset(std::aligned_alloc(GGML_MEM_ALIGN, rounded));
    s.ctx_pool_bytes = s.ctx_pool != nullptr ? rounded : 0;
    if (s.ctx_pool == nullptr) return false;
  }
  ggml_init_params ip{s.ctx_pool_bytes, s.ctx_pool.get(), true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

int encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel, int n_frames,
                       std::vector<float>& out, int32_t& t_enc, int64_t& encode_us) {
  return encode(s, m, mel, n_frames, "canary encode_one_to_host", false, out, t_enc, encode_us);
}

CanarySession::CanarySession(transcribe_model* m) : transcribe_session(m) {}

CanarySession::~CanarySession() {
  // The context's tensors live in ctx_pool, which goes before the base class would free them.
  release_compute(*this);
  kv.release();
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<CanarySession, CanaryModel>(model, params, kCanaryOps, out,
                                                          [](CanarySession& s, const CanaryModel& m) {
                                                            s.enc_flash = m.backends.kind != KIND_METAL;
                                                            s.dec_flash = true;
                                                            apply_flash_attn_env(s.enc_flash, s.dec_flash);
                                                            return TRANSCRIBE_OK;
                                                          });
}

namespace {

// The single run's cache: the session's own when it has this shape, else a new one.
int prepare_kv(CanarySession& s, const CanaryModel& m, int n_ctx) {
  const Hparams& hp = m.hparams;
  const int D = hp.dec_d_model;
  const int kv_type = s.flash_attn == 1 ? 0 : 1;
  const ggml_type want = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  if (s.kv.allocated() && s.kv.t_enc == s.t_enc && s.kv.n_ctx == n_ctx && s.kv.n_seq == 1 &&
      s.kv.self_k->type == want) {
    s.kv.n_past = s.kv.n_written = 0;
    s.kv.cross_ready = false;
  } else if (!blocks::encdec::kv_init(s.kv, m.backends.primary, n_ctx, s.t_enc, D, hp.dec_n_layers, kv_type,
                                      kFamily)) {
    log_printf(LOG_ERROR,
               "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
               "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
               n_ctx, s.t_enc, D, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "canary run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// The cross keys and values of the encoder output, once per utterance.
int cross_kv(CanarySession& s, const CanaryModel& m, const blocks::encdec::Options& opt) {
  if (!reset_compute_context(s, 4 * kMiB)) {
    log_printf(LOG_ERROR, "canary run: cross-KV compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  blocks::encdec::CrossKvGraph cg =
      blocks::encdec::build_cross_kv_graph(s.compute_ctx, m.weights.dec, opt, s.kv, s.t_enc);
  if (cg.graph == nullptr) {
    log_printf(LOG_ERROR, "canary run: build_cross_kv_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, cg.graph,
                           "canary run: cross-KV graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (s.enc_host.size() != static_cast<size_t>(ggml_nelements(cg.encoder_out))) {
    log_printf(LOG_ERROR, "canary run: encoder output width %zu does not match the decoder width %d",
               s.enc_host.size() / static_cast<size_t>(s.t_enc), m.hparams.dec_d_model);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(cg.encoder_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  const int rc = family::compute_graph(s.sched, cg.graph, "canary run: cross_kv compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// The first, middle and last decoder layers' stages after the prompt pass.
void dump_prompt_layers(const blocks::encdec::DecoderGraph& pg, int L) {
  std::vector<int> layers;
  for (int l : {0, L / 2, L - 1})
    if (std::find(layers.begin(), layers.end(), l) == layers.end()) layers.push_back(l);
  for (int l : layers) {
    if (l >= 64 || l >= static_cast<int>(pg.self_out.size())) continue;
    char name[64], label[64];
    std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
    std::snprintf(label, sizeof label, "decoder.layer%d.self_attn", l);
    dump_if(name, pg.self_out[static_cast<size_t>(l)], label);
    std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
    std::snprintf(label, sizeof label, "decoder.layer%d.cross_attn", l);
    dump_if(name, pg.cross_out[static_cast<size_t>(l)], label);
    std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
    std::snprintf(label, sizeof label, "decoder.layer%d.ffn", l);
    dump_if(name, pg.ffn_out[static_cast<size_t>(l)], label);
  }
}

// The task prompt in one pass, writing its keys and values; the first token into `last`.
int prompt_pass(CanarySession& s, const CanaryModel& m, const blocks::encdec::Options& opt,
                const std::vector<int32_t>& prompt, bool dumps, int32_t& last) {
  const int n_prompt = static_cast<int>(prompt.size());
  if (!reset_compute_context(s, 4 * kMiB)) {
    log_printf(LOG_ERROR, "canary run: decoder-prompt compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  blocks::encdec::DecoderGraph pg = blocks::encdec::build_decoder_graph_kv(
      s.compute_ctx, m.weights.dec, opt, s.kv, n_prompt, 0, s.t_enc, !dumps);
  if (pg.logits == nullptr || pg.graph == nullptr) {
    log_printf(LOG_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, pg.graph,
                           "canary run: decoder-prompt graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<int32_t> positions(static_cast<size_t>(n_prompt));
  for (int i = 0; i < n_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  if (pg.causal_mask != nullptr) {
    std::vector<float> mask;
    blocks::encdec::fill_causal_mask(mask, n_prompt, 0);
    ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  const int rc = family::compute_graph(s.sched, pg.graph, "canary run: decoder prompt compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  if (dumps) dump_prompt_layers(pg, m.hparams.dec_n_layers);
  s.kv.n_past = s.kv.n_written = n_prompt;
  reset_result(s);
  last = -1;
  if (pg.argmax != nullptr)
    ggml_backend_tensor_get(pg.argmax, &last, 0, sizeof last);
  else
    last = family::argmax_last_row(pg.logits);
  return TRANSCRIBE_OK;
}

// The features, checked against the longest input the model's positions cover, and the encoder.
int features_and_encode(CanarySession& s, const CanaryModel& m, const float* samples, int n_samples,
                        bool dumps) {
  const Hparams& hp = m.hparams;
  const int64_t t_mel = now_us();
  int32_t n_mels = 0, n_frames = 0;
  const int rc =
      family::mel_features(*m.frontend, samples, n_samples, s.mel, n_mels, n_frames, {.who = "canary run"});
  s.mel_us = now_us() - t_mel;
  if (rc != TRANSCRIBE_OK) return rc;
  if (hp.pos_emb_max_len >= 1) {
    const int32_t t_est = encoder_frames(n_frames, hp.subsampling_factor);
    if (t_est > hp.pos_emb_max_len) {
      log_printf(
          LOG_ERROR,
          "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
          "See transcribe_capabilities.max_audio_ms.",
          t_est, hp.pos_emb_max_len, static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
      return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
  }
  return encode(s, m, s.mel, n_frames, "canary run", dumps, s.enc_host, s.t_enc, s.encode_us);
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  const auto* model = session != nullptr ? static_cast<const CanaryModel*>(session->model) : nullptr;
  int rc =
      family::check_run(session, samples, n_samples, model != nullptr && !model->backends.backends.empty());
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<CanarySession*>(session);
  const CanaryModel& m = *model;
  dump_init();
  const bool dumps = dump_enabled();
  if (!m.frontend) {
    log_printf(LOG_ERROR, "canary run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const Hparams& hp = m.hparams;
  // The batch path calls this directly: nothing of an earlier run may carry over.
  reset_result(s);
  s.truncated = false;
  s.mel_us = s.encode_us = s.decode_us = 0;
  if ((rc = features_and_encode(s, m, samples, n_samples, dumps)) != TRANSCRIBE_OK) return rc;

  Prepared prep;
  if ((rc = prepare_prompt(m, params, true, prep)) != TRANSCRIBE_OK) return rc;
  const int n_prompt = static_cast<int>(prep.prompt.size());
  const int n_ctx = session_n_ctx(hp, s.n_ctx, n_prompt);
  if (n_ctx < n_prompt) {
    log_printf(LOG_ERROR, "canary run: the decoder context (%d positions) cannot hold the %d-token prompt",
               hp.max_position, n_prompt);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int cap = std::min(n_ctx - n_prompt, kMaxNewTokens);
  if ((rc = prepare_kv(s, m, n_ctx)) != TRANSCRIBE_OK) return rc;

  RunState r;
  r.s = &s;
  r.m = &m;
  r.keep_control = (params.keep_special_tokens & 1u) != 0;
  r.decode_start = now_us();
  const blocks::encdec::Options opt = decoder_options(hp, s.dec_flash);
  int32_t last = -1;
  if ((rc = cross_kv(s, m, opt)) != TRANSCRIBE_OK ||
      (rc = prompt_pass(s, m, opt, prep.prompt, dumps, last)) != TRANSCRIBE_OK)
    return rc;
  if (last != hp.eos_id) r.tokens.push_back(last);

  if (n_ctx - n_prompt > 1 && last != hp.eos_id) {
    family::CrossAttentionDecode d;
    d.who = "canary run";
    d.sched = s.sched;
    d.weights = &m.weights.dec;
    d.options = opt;
    d.kv = &s.kv;
    d.t_enc = s.t_enc;
    d.n_prompt = n_prompt;
    d.max_new = cap;
    d.eos = hp.eos_id;
    d.serial = serial_kind(m.backends.kind);
    d.count_written = true;
    d.context = [&s](size_t bytes) { return reset_compute_context(s, bytes) ? s.compute_ctx : nullptr; };
    d.on_full = [serial = d.serial](int n_past, int window) {
      if (serial)
        log_printf(LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
      else
        log_printf(LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", window, n_past);
    };
    rc = family::decode_steps(s, d, r.tokens, last);
    if (rc != TRANSCRIBE_OK) {
      finish_result(r);
      return rc;
    }
  }
  if (last != hp.eos_id) {
    s.truncated = true;
    log_printf(
        LOG_WARN,
        "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
        "(%d) before end-of-stream; the transcript may be incomplete.",
        static_cast<int>(r.tokens.size()), n_ctx);
  }
  finish_result(r);
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

// The batch one utterance after another through the single run.
int run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                     const transcribe_run_params& params) {
  return family::run_serially(*session, samples, counts, n, params,
                              {&run, nullptr, [session](int) { finish_run(*session); }});
}

struct Utterance {
  bool ready = false;
  std::vector<float> mel;
  int32_t frames = 0;
  int status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> enc;
  int32_t t_enc = 0;
};

// What one batch carries from step to step; utterances refused on the way keep their status.
struct Batch {
  CanarySession& s;
  const CanaryModel& m;
  const Hparams& hp;
  int n = 0;
  std::vector<Utterance> u;
  int32_t t_max = 0;
  int kv_cap = 0, window = 64;
  std::vector<ggml_fp16_t> cross_mask;
  std::vector<std::vector<int32_t>> generated;
  std::vector<bool> ready, truncated;
  int64_t mel_us = 0, encode_us = 0, decode_us = 0;
};

// Features of every utterance at once, one single-threaded front end each.
void features(Batch& b, const float* const* samples, const int* counts) {
  const int threads = b.s.n_threads >= 1 ? b.s.n_threads : resolve_n_threads(8);
  const int64_t t_mel = now_us();
  parallel_for(b.n, threads, [&](int i) {
    Utterance& x = b.u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || counts[i] < 1) return true;
    int32_t n_mels = 0;
    x.ready = family::mel_features(*b.m.frontend, samples[i], counts[i], x.mel, n_mels, x.frames,
                                   {.n_threads = 1}) == TRANSCRIBE_OK &&
              x.frames >= 1;
    return true;
  });
  b.mel_us = now_us() - t_mel;
}

// Encoders one after another, each input checked against the model's positions.
int encode_all(Batch& b) {
  const Hparams& hp = b.hp;
  for (int i = 0; i < b.n; ++i) {
    if (family::abort_requested(b.s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = b.u[static_cast<size_t>(i)];
    if (!x.ready) continue;
    const int32_t t_est = encoder_frames(x.frames, hp.subsampling_factor);
    if (hp.pos_emb_max_len >= 1 && t_est > hp.pos_emb_max_len) {
      log_printf(
          LOG_ERROR,
          "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
          "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
          i, t_est, hp.pos_emb_max_len, static_cast<double>(b.m.capabilities.max_audio_ms) / 1000.0);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      x.ready = false;
      continue;
    }
    if (encode_one_to_host(b.s, b.m, x.mel, x.frames, x.enc, x.t_enc, b.encode_us) != TRANSCRIBE_OK ||
        x.t_enc < 1) {
      x.ready = false;
      continue;
    }
    b.t_max = std::max(b.t_max, x.t_enc);
  }
  return TRANSCRIBE_OK;
}

// The batched cache: self rows for the prompt and the budget, cross rows for the longest input.
int batched_cache(Batch& b, int n_prompt) {
  CanarySession& s = b.s;
  const Hparams& hp = b.hp;
  b.kv_cap = 1024;
  while (b.kv_cap < n_prompt + kMaxNewTokens) b.kv_cap *= 2;
  b.kv_cap = std::min(b.kv_cap, s.n_ctx >= 1 && s.n_ctx <= hp.max_position ? s.n_ctx : hp.max_position);
  if (b.kv_cap < 64) {
    b.window = 1;
    while (b.window * 2 <= b.kv_cap) b.window *= 2;
  }
  const int D = hp.dec_d_model;
  const int kv_type = s.flash_attn == 1 ? 0 : 1;
  if (s.kv.allocated() && s.kv.n_seq == b.n && s.kv.t_enc == b.t_max && s.kv.n_ctx == b.kv_cap &&
      s.kv.self_k->type == (kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_written = 0;
    s.kv.cross_ready = false;
  } else if (!blocks::encdec::kv_init_batched(s.kv, b.m.backends.primary, b.kv_cap, b.t_max, D,
                                              hp.dec_n_layers, b.n, kv_type, kFamily)) {
    log_printf(
        LOG_ERROR,
        "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
        "%d batch) — out of memory.",
        b.kv_cap, b.t_max, D, hp.dec_n_layers, b.n);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return ensure_sched(s, b.m) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Cross keys and values of every ready utterance, zero-padded to the longest, and the cross mask
// whose rows hide the padding past each utterance's own frames.
int cross_kv_batched(Batch& b, const blocks::encdec::Options& opt) {
  CanarySession& s = b.s;
  const int D = b.hp.dec_d_model, n = b.n;
  if (!reset_compute_context(s, 8 * kMiB)) {
    log_printf(LOG_ERROR, "canary run_batch: cross-KV compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  blocks::encdec::CrossKvGraph cg =
      blocks::encdec::build_cross_kv_graph_batched(s.compute_ctx, b.m.weights.dec, opt, s.kv, b.t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, cg.graph,
                           "canary run_batch: cross-KV graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<family::CrossRows> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Utterance& x = b.u[static_cast<size_t>(i)];
    if (x.ready) rows[static_cast<size_t>(i)] = {&x.enc, x.t_enc};
  }
  if (family::compute_cross_rows(s.sched, cg.graph, cg.encoder_out, rows, D, b.t_max, b.cross_mask) !=
      TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// The prompt and the greedy steps of every sequence together, through the shared batched decoder.
int decode(Batch& b, const blocks::encdec::Options& opt, const std::vector<int32_t>& prompt) {
  CanarySession& s = b.s;
  const family::LockstepStep step = [&](int w, family::LockstepIO& io) {
    if (!reset_compute_context(s, 16 * kMiB)) return false;
    blocks::encdec::BatchedStepGraph g =
        blocks::encdec::build_step_graph_batched(s.compute_ctx, b.m.weights.dec, opt, s.kv, w, b.t_max, b.n);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    if (!family::alloc_graph(s.sched, g.graph, [] {})) return false;
    family::hand_over_step(g, b.cross_mask, io);
    return true;
  };
  b.ready.assign(static_cast<size_t>(b.n), false);
  for (int i = 0; i < b.n; ++i) b.ready[static_cast<size_t>(i)] = b.u[static_cast<size_t>(i)].ready;
  set_backend_threads(s.sched, s.n_threads);
  family::Lockstep d{.sched = s.sched,
                     .step = step,
                     .prompt = prompt.data(),
                     .prompt_len = static_cast<int>(prompt.size()),
                     .window = b.window,
                     .max_new = kMaxNewTokens,
                     .cap = b.kv_cap,
                     .eos = b.hp.eos_id,
                     .sequences = b.n,
                     .active = b.ready};
  return family::decode_lockstep(s, d, b.generated, b.truncated);
}

// One result for each utterance, in order, with the batch's times shared among those that ran.
void results(Batch& b, bool keep_control) {
  CanarySession& s = b.s;
  const int n_ok = std::max<int>(1, static_cast<int>(std::count(b.ready.begin(), b.ready.end(), true)));
  for (int i = 0; i < b.n; ++i) {
    const Utterance& x = b.u[static_cast<size_t>(i)];
    BatchResult r;
    if (!x.ready) {
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    const std::vector<int32_t>& all = b.generated[static_cast<size_t>(i)];
    std::vector<int32_t> ids;
    for (int32_t id : all)
      if (keep_control || !b.m.tok.is_control(id)) ids.push_back(id);
    std::string text = b.m.tok.decode(ids.data(), static_cast<int>(ids.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    SegmentResult seg;
    seg.text = text;
    r.segments.push_back(std::move(seg));
    r.text = std::move(text);
    r.raw_text = b.m.tok.decode(all.data(), static_cast<int>(all.size()));
    r.timestamp_kind = 0;
    r.has_result = true;
    r.status = TRANSCRIBE_OK;
    if (b.truncated[static_cast<size_t>(i)]) {
      r.status = TRANSCRIBE_ERR_TRUNCATED;
      s.truncated = true;
    }
    r.mel_us = b.mel_us / n_ok;
    r.encode_us = b.encode_us / n_ok;
    r.decode_us = b.decode_us / n_ok;
    s.batch_results.push_back(std::move(r));
  }
}

}  // namespace

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CanarySession*>(session);
  const auto* mp = static_cast<const CanaryModel*>(session->model);
  if (mp == nullptr || mp->backends.backends.empty() || !mp->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const CanaryModel& m = *mp;
  const Hparams& hp = m.hparams;
  if (n == 1 || serial_kind(m.backends.kind) || !s.dec_flash || dump_enabled())
    return run_batch_serial(session, samples, counts, n, params);
  dump_init();
  Prepared prep;
  int rc = prepare_prompt(m, params, false, prep);
  if (rc != TRANSCRIBE_OK) return rc;
  const int n_prompt = static_cast<int>(prep.prompt.size());
  Batch b{s, m, hp, n};
  b.u.resize(static_cast<size_t>(n));
  features(b, samples, counts);
  if ((rc = encode_all(b)) != TRANSCRIBE_OK) return rc;
  if (b.t_max == 0) {
    for (const Utterance& x : b.u) {
      BatchResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  if ((rc = batched_cache(b, n_prompt)) != TRANSCRIBE_OK) return rc;
  const int64_t decode_start = now_us();
  const blocks::encdec::Options opt = decoder_options(hp, s.dec_flash);
  if ((rc = cross_kv_batched(b, opt)) != TRANSCRIBE_OK || (rc = decode(b, opt, prep.prompt)) != TRANSCRIBE_OK)
    return rc;
  b.decode_us = now_us() - decode_start;
  results(b, (params.keep_special_tokens & 1u) != 0);
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(LOG_DEBUG,
               "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               n, b.t_max, b.kv_cap, n_prompt, static_cast<double>(b.mel_us) / 1000.0,
               static_cast<double>(b.encode_us) / 1000.0, n, static_cast<double>(b.decode_us) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
