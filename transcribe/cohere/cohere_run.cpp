// One cohere run: the log-mel front end, the encoder, the cross-attention keys and values, the
// ten-token prompt and the greedy decode. CPU-class backends build a one-token decoder graph per
// step; GPU backends reuse one step graph over a fixed window. The batch run transcribes its
// utterances one after another through the single run.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/audio_lm_run.h"
#include "cohere.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"
#include "family/crossattn_decode.h"
#include "family/run.h"
#include "family/session_open.h"

namespace transcribe::cohere {

namespace ed = blocks::encdec;

namespace {

constexpr size_t kMiB = 1u << 20;

int64_t now_us() {
  return ggml_time_us();
}

using family::dump_if;
using family::serial_kind;

bool ensure_sched(CohereSession& s, const CohereModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends);
}

int kv_cast_mode(int32_t request) {
  if (request == 2) return 1;
  if (request == 1) return 0;
  return blocks::kFlashKvAuto;
}

void finalize_result(CohereSession& s, int64_t decode_start, const std::vector<int32_t>& tokens,
                     const CohereModel& m) {
  s.decode_us = now_us() - decode_start;
  if (tokens.empty()) return;
  std::string text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  s.raw_text = text;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  SegmentResult seg;
  seg.text = text;
  s.segments.push_back(std::move(seg));
  s.text = std::move(text);
  s.timestamp_kind = 0;
  s.has_result = true;
}

void warn_truncated(CohereSession& s, size_t count) {
  s.truncated = true;
  log_printf(
      LOG_WARN,
      "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
      "transcript may be incomplete.",
      static_cast<int>(count));
}

}  // namespace

int32_t encoder_frames(int32_t n_frames, int32_t factor) {
  if (n_frames <= 0 || factor <= 0) return 0;
  if (factor == 1) return n_frames;
  if ((factor & (factor - 1)) == 0) {
    int k = 0;
    while ((1 << k) < factor) ++k;
    return ((n_frames - 1) >> k) + 1;
  }
  return n_frames / factor;
}

ggml_tensor* find_causal_mask(CohereSession& s) {
  return s.compute_ctx != nullptr ? ggml_get_tensor(s.compute_ctx, "dec.causal_mask") : nullptr;
}

bool new_compute_ctx(CohereSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.enc_out = nullptr;
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

int encode_mel(CohereSession& s, const CohereModel& m, int n_frames, bool dumps) {
  const Hparams& hp = m.hparams;
  if (!new_compute_ctx(s, 8 * kMiB)) {
    log_printf(LOG_ERROR, "cohere run: ggml_init for compute_ctx failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg =
      build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, kv_cast_mode(s.kv_type_request),
                          s.encoder_use_flash, m.backend_name.c_str());
  if (eg.mel_in == nullptr || eg.out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "cohere run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph, "cohere run: encoder graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (s.mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  if (eg.pos_in != nullptr) {
    const int T = static_cast<int>((eg.pos_in->ne[1] + 1) / 2);
    fill_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, T);
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = now_us();
  const int rc = family::compute_graph(s.sched, eg.graph, [](int status) {
    log_printf(LOG_ERROR, "cohere run: encoder graph compute failed (%d)", status);
  });
  s.encode_us = now_us() - t0;
  if (rc != TRANSCRIBE_OK) return rc;
  if (dumps) {
    dump_if("enc.mel.in", eg.mel_in, "encoder.mel");
    dump_if("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
    dump_if("enc.pre_encode.out", eg.pre_encode, "encoder.pre_encode");
    dump_if("enc.block.0.out", eg.block0, "encoder.block0.out");
    char name[64];
    if (eg.block_mid != nullptr) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers / 2 - 1);
      dump_if(name, eg.block_mid, "encoder.block_mid.out");
    }
    if (hp.enc_n_layers > 1) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
      dump_if(name, eg.block_last, "encoder.block_last.out");
    }
    dump_if("enc.final", eg.final, "encoder.final");
    dump_if("enc_dec_proj.out", eg.proj, "encoder.enc_dec_proj");
  }
  s.enc_out = eg.out;
  const int D = static_cast<int>(eg.out->ne[0]);
  const int t_enc = static_cast<int>(eg.out->ne[1]);
  if (D < 1 || t_enc < 1) {
    log_printf(LOG_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]", D, t_enc);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.enc_host.resize(static_cast<size_t>(D) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(eg.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  s.t_enc = t_enc;
  return TRANSCRIBE_OK;
}

int prepare_decoder(CohereSession& s, const CohereModel& m) {
  const Hparams& hp = m.hparams;
  const int t_enc = s.t_enc;
  if (t_enc < 1 || s.enc_host.size() != static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(t_enc))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int n_ctx = hp.max_position;
  if (s.n_ctx > 0 && s.n_ctx < n_ctx) n_ctx = s.n_ctx;
  // The cache must hold the prompt: a smaller session context is raised to it.
  if (n_ctx < kPromptLength) n_ctx = std::min(kPromptLength, hp.max_position);
  if (n_ctx < kPromptLength) {
    log_printf(LOG_ERROR, "cohere run: the decoder context (%d) cannot hold the %d-token prompt", n_ctx,
               kPromptLength);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "cohere run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int kv_type = s.kv_type_request == 1 ? 0 : 1;
  const ggml_type want = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  if (s.kv.buffer != nullptr && s.kv.t_enc == t_enc && s.kv.n_ctx == n_ctx && s.kv.n_seq == 1 &&
      s.kv.self_k->type == want) {
    s.kv.n_past = 0;
    s.kv.cross_ready = false;
  } else {
    s.kv.release();
    if (!ed::kv_init(s.kv, m.backends.primary, n_ctx, t_enc, hp.dec_d_model, hp.dec_n_layers, kv_type,
                     kFamily)) {
      log_printf(
          LOG_ERROR,
          "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
          "shorten the audio.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  if (!new_compute_ctx(s, 4 * kMiB)) {
    log_printf(LOG_ERROR, "cohere run: ggml_init for cross_kv failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ed::CrossKvGraph cg = ed::build_cross_kv_graph(s.compute_ctx, m.weights.dec,
                                                 decoder_options(hp, s.decoder_use_flash), s.kv, t_enc);
  if (cg.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere run: build_cross_kv_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, cg.graph,
                           "cohere run: cross_kv graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(cg.encoder_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (family::compute_graph(s.sched, cg.graph, [&](int status) {
        log_printf(LOG_ERROR, "cohere run: cross_kv compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

int prompt_pass(CohereSession& s, const CohereModel& m, const std::vector<int32_t>& prompt, bool whole_logits,
                bool dumps, int32_t& first, std::vector<float>* logits) {
  const Hparams& hp = m.hparams;
  if (prompt.size() != static_cast<size_t>(kPromptLength) || !s.kv.cross_ready)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!new_compute_ctx(s, 4 * kMiB)) {
    log_printf(LOG_ERROR, "cohere run: ggml_init for decoder prompt failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ed::DecoderGraph pg =
      ed::build_decoder_graph_kv(s.compute_ctx, m.weights.dec, decoder_options(hp, s.decoder_use_flash), s.kv,
                                 kPromptLength, 0, s.t_enc, !whole_logits);
  if (pg.logits == nullptr || pg.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The whole logits are the head's own unless the model asks for their log-softmax.
  ggml_tensor* whole = hp.log_softmax ? pg.logits : pg.logits_raw;
  if (whole_logits) ggml_set_output(whole);
  // Every block's output is dumped, not only those the shared decoder keeps.
  if (dumps)
    for (ggml_tensor* t : pg.ffn_out) dump_keep_tensor(t);
  if (!family::alloc_graph(s.sched, pg.graph,
                           "cohere run: decoder prompt graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  int32_t positions[kPromptLength];
  for (int i = 0; i < kPromptLength; ++i) positions[i] = i;
  ggml_backend_tensor_set(pg.pos_ids, positions, 0, sizeof positions);
  if (ggml_tensor* cm = find_causal_mask(s)) {
    std::vector<float> mask(static_cast<size_t>(kPromptLength) * kPromptLength, 0.0f);
    for (int i = 0; i < kPromptLength; ++i)
      for (int j = i + 1; j < kPromptLength; ++j)
        mask[static_cast<size_t>(i) * kPromptLength + static_cast<size_t>(j)] = -1000000000.0f;
    ggml_backend_tensor_set(cm, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (family::compute_graph(s.sched, pg.graph, [&](int status) {
        log_printf(LOG_ERROR, "cohere run: decoder prompt compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dumps) {
    dump_if("dec.token_emb", pg.token_emb, "decoder.embedding");
    dump_if("dec.pos_emb", pg.pos_emb, "decoder.position_embedding");
    dump_if("dec.embed_norm", pg.embed_norm, "decoder.embed_norm");
    for (size_t i = 0; i < pg.ffn_out.size(); ++i) {
      char name[64], label[64];
      std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
      std::snprintf(label, sizeof label, "decoder.block%zu.out", i);
      dump_if(name, pg.ffn_out[i], label);
    }
    dump_if("dec.out_before_head", pg.before_head, "decoder.out_before_head");
    dump_if("dec.logits_raw", pg.logits_raw, "decoder.logits_raw");
    dump_if("dec.logits", whole_logits ? whole : pg.logits, "decoder.logits");
  }
  s.kv.n_past = kPromptLength;
  if (pg.argmax != nullptr) {
    ggml_backend_tensor_get(pg.argmax, &first, 0, sizeof first);
  } else {
    first = family::argmax_last_row(whole);
    if (logits != nullptr) {
      const int64_t V = whole->ne[0];
      logits->resize(static_cast<size_t>(V));
      ggml_backend_tensor_get(whole, logits->data(), static_cast<size_t>(kPromptLength - 1) * whole->nb[1],
                              static_cast<size_t>(V) * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

bool prompt_ids(const blocks::Tokenizer& tok, const char* language, std::vector<int32_t>& out,
                std::string& missing) {
  const std::string lang = language != nullptr && language[0] != '\0' ? language : "en";
  const std::string tag = "<|" + lang + "|>";
  const std::string texts[kPromptLength] = {
      "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
      "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
  out.clear();
  for (const std::string& t : texts) {
    const int32_t id = tok.token_id(t);
    if (id < 0) {
      missing = t;
      return false;
    }
    out.push_back(id);
  }
  return true;
}

CohereSession::CohereSession(transcribe_model* m) : transcribe_session(m) {}

CohereSession::~CohereSession() {
  kv.release();
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<CohereSession, CohereModel>(
      model, params, kCohereOps, out, [&](CohereSession& s, const CohereModel& m) {
        s.kv_type_request = static_cast<int32_t>(params.flash_attn);
        s.encoder_use_flash = m.backends.kind != KIND_METAL;
        s.decoder_use_flash = true;
        apply_flash_attn_env(s.encoder_use_flash, s.decoder_use_flash);
        return TRANSCRIBE_OK;
      });
}

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CohereSession*>(session);
  const CohereModel& m = *static_cast<const CohereModel*>(session->model);
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const bool dumps = dump_enabled();
  if (!m.frontend) {
    log_printf(LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const Hparams& hp = m.hparams;
  // A batch calls this directly: nothing of an earlier run may carry over.
  reset_result(s);
  s.truncated = false;

  const int64_t t_mel = now_us();
  int32_t n_mels = 0, n_frames = 0;
  int rc =
      family::mel_features(*m.frontend, samples, n_samples, s.mel, n_mels, n_frames, {.who = "cohere run"});
  s.mel_us = now_us() - t_mel;
  if (rc != TRANSCRIBE_OK) return rc;
  if (hp.pos_emb_max_len > 0) {
    const int32_t t_est = encoder_frames(n_frames, hp.subsampling_factor);
    if (t_est > hp.pos_emb_max_len) {
      log_printf(
          LOG_ERROR,
          "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
          "See transcribe_capabilities.max_audio_ms.",
          t_est, hp.pos_emb_max_len, static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
      return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
  }
  rc = encode_mel(s, m, n_frames, dumps);
  if (rc != TRANSCRIBE_OK) return rc;
  std::vector<int32_t> prompt;
  std::string missing;
  if (!prompt_ids(m.tok, params.language, prompt, missing)) {
    log_printf(LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t_dec = now_us();
  if ((rc = prepare_decoder(s, m)) != TRANSCRIBE_OK) return rc;
  int32_t last = -1;
  if ((rc = prompt_pass(s, m, prompt, dumps, dumps, last, nullptr)) != TRANSCRIBE_OK) return rc;
  reset_result(s);
  const int t_enc = s.t_enc;

  const int max_new = std::min(s.kv.n_ctx - kPromptLength, kMaxNewTokens);
  std::vector<int32_t> tokens;
  if (last != hp.eos_id && max_new >= 1) tokens.push_back(last);
  if (max_new < 1) last = -1;

  family::CrossAttentionDecode d;
  d.who = "cohere run";
  d.sched = s.sched;
  d.weights = &m.weights.dec;
  d.options = decoder_options(hp, s.decoder_use_flash);
  d.kv = &s.kv;
  d.t_enc = t_enc;
  d.n_prompt = kPromptLength;
  d.max_new = max_new;
  d.eos = hp.eos_id;
  d.serial = serial_kind(m.backends.kind);
  d.context = [&s](size_t bytes) { return new_compute_ctx(s, bytes) ? s.compute_ctx : nullptr; };
  d.on_full = [&](int, int) { warn_truncated(s, tokens.size()); };
  rc = family::decode_steps(s, d, tokens, last);
  if (rc != TRANSCRIBE_OK) {
    finalize_result(s, t_dec, tokens, m);
    return rc;
  }
  if (!s.truncated && last != hp.eos_id) warn_truncated(s, tokens.size());
  finalize_result(s, t_dec, tokens, m);
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const CohereModel*>(session->model);
  if (m == nullptr || m->backends.backends.empty() || !m->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  for (int i = 0; i < n; ++i) {
    if (session->should_abort()) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    int status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && counts[i] > 0) status = run(session, samples[i], counts[i], params);
    if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_TRUNCATED) {
      session->batch_results.push_back(snapshot_result(*session, status));
    } else {
      BatchResult empty;
      empty.status = status;
      session->batch_results.push_back(std::move(empty));
    }
    release_compute(*session);
    session->release();
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
