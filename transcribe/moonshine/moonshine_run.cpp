// One Moonshine run: the encoder over the raw samples, the cross-attention keys and values into the
// cache, then a greedy decode from the start token until the end token or the position cap. The
// CPU rebuilds a one-token graph per step; other backends reuse one step graph over a fixed window.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/audio_lm_run.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"
#include "family/crossattn_decode.h"
#include "family/run.h"
#include "family/session_open.h"
#include "moonshine.h"

namespace transcribe::moonshine {

namespace {

constexpr size_t kEncoderCtxBytes = 8u << 20;
constexpr size_t kCrossCtxBytes = 4u << 20;
constexpr size_t kStepCtxBytes = 4u << 20;
// The dumps keep the raw logits of this decode position, to compare free decoding past the start.
constexpr int kDumpPosition = 20;
constexpr int kInitialWindow = 64;
constexpr int kFallbackContext = 512;

int64_t now_us() {
  return ggml_time_us();
}

const MoonshineModel* model_of(const transcribe_session* s) {
  return s != nullptr ? static_cast<const MoonshineModel*>(s->model) : nullptr;
}

using family::dump_if;

}  // namespace

MoonshineSession::MoonshineSession(transcribe_model* m) : transcribe_session(m) {}

MoonshineSession::~MoonshineSession() {
  kv_cache_free(kv);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<MoonshineSession, MoonshineModel>(
      model, params, kMoonshineOps, out, [&](MoonshineSession& s, const MoonshineModel& m) {
        // The record's third field asks for the cache's element type (0 default, 1 F32, 2 F16).
        s.kv_type_request = static_cast<int32_t>(params.flash_attn);
        s.encoder_use_flash = true;
        s.decoder_use_flash = m.backend.kind != KIND_METAL;
        apply_flash_attn_env(s.encoder_use_flash, s.decoder_use_flash);
        return TRANSCRIBE_OK;
      });
}

bool new_compute_ctx(MoonshineSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

namespace {

bool ensure_sched(MoonshineSession& s, const MoonshineModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backend.backends);
}

}  // namespace

int decode_step(DecodeStepIO& io, int n_past, int32_t token, bool first, const char* dump_name) {
  MoonshineSession& s = *io.session;
  const MoonshineModel& m = *io.model;
  if (!new_compute_ctx(s, kStepCtxBytes)) {
    log_printf(LOG_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  DecoderGraph g = build_decoder_kv(s.compute_ctx, m.weights, *io.hp, s.kv, 1, n_past, io.t_enc, !first,
                                    s.decoder_use_flash);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph, "moonshine run: step graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int32_t pos = n_past;
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
  const int rc = family::compute_graph(s.sched, g.graph, [&](int) {
    log_printf(LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
  });
  if (rc != TRANSCRIBE_OK) return rc;
  if (first) {
    dump_if("decoder.embedding", g.token_emb, "dec.token_emb");
    dump_if("decoder.embed_sum", g.embed_sum, "dec.embed_sum");
    for (size_t i = 0; i < g.layers.size(); ++i) {
      char name[64], label[64];
      std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
      std::snprintf(label, sizeof label, "decoder.block%zu.out", i);
      dump_if(name, g.layers[i], label);
    }
    dump_if("decoder.output_before_head", g.before_head, "dec.out_before_head");
    dump_if("decoder.logits_raw", g.logits_raw, "dec.logits_raw");
    dump_if("decoder.logits", g.out, "dec.logits");
    io.next_token = family::argmax_last_row(g.out);
  } else {
    if (dump_name != nullptr) dump_if(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    int32_t id = -1;
    ggml_backend_tensor_get(g.out, &id, 0, sizeof id);
    io.next_token = id;
  }
  s.kv.n_past = s.kv.n_past_alt = n_past + 1;
  io.n_past = n_past + 1;
  return TRANSCRIBE_OK;
}

namespace {

// Runs the encoder on one utterance; fills the session's host copy and T_enc.
int encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n_samples,
           const char* stage, bool dumps) {
  const Hparams& hp = m.hparams;
  if (!new_compute_ctx(s, kEncoderCtxBytes)) {
    log_printf(LOG_ERROR, "moonshine %s: compute context allocation failed (encoder) — out of memory.",
               stage);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder(s.compute_ctx, m.weights, hp, n_samples, s.encoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "moonshine %s: ggml_backend_sched_new failed", stage);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, g.graph, [&] {
        log_printf(LOG_ERROR, "moonshine %s: encoder graph allocation failed — out of memory.", stage);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
  for (int i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  const int rc = family::compute_graph(
      s.sched, g.graph, [&](int) { log_printf(LOG_ERROR, "moonshine %s: encoder compute failed", stage); });
  if (rc != TRANSCRIBE_OK) return rc;
  if (dumps) {
    dump_if("encoder.audio.in", g.audio, "enc.audio.in");
    dump_if("encoder.conv1", g.conv1, "enc.conv1.out");
    dump_if("encoder.groupnorm", g.groupnorm, "enc.groupnorm.out");
    dump_if("encoder.conv2", g.conv2, "enc.conv2.out");
    dump_if("encoder.conv3", g.conv3, "enc.conv3.out");
    for (size_t i = 0; i < g.layers.size(); ++i) {
      char name[64], label[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      std::snprintf(label, sizeof label, "encoder.block%zu.out", i);
      dump_if(name, g.layers[i], label);
    }
    dump_if("encoder.final", g.out, "enc.final");
  }
  s.enc_host.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(g.t_enc));
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  s.t_enc = g.t_enc;
  return TRANSCRIBE_OK;
}

// The greedy decode after the start token's step, on the shared cross-attention loop over this
// family's own decoder graphs. The window covers every position the model has, so only the end
// token or the position cap ends it.
int decode_rest(MoonshineSession& s, const MoonshineModel& m, bool serial, bool dumps,
                std::vector<int32_t>& tokens, int32_t& last) {
  const Hparams& hp = m.hparams;
  const int max_pos = hp.max_position_embeddings;
  int window = kInitialWindow;
  while (window < max_pos) window *= 2;
  DecoderGraph step;  // the latest one-token graph, for the dump at kDumpPosition
  family::CrossAttentionDecode d;
  d.who = "moonshine run";
  d.sched = s.sched;
  d.t_enc = s.t_enc;
  d.n_prompt = 1;
  d.max_new = std::numeric_limits<int>::max();
  d.eos = hp.eos_token_id;
  d.serial = serial;
  d.own.n_ctx = std::min(max_pos, s.kv.n_ctx);
  d.own.window = std::min(window, s.kv.n_ctx);
  d.own.one_token = [&](ggml_context* ctx, int n_past) {
    step = build_decoder_kv(ctx, m.weights, hp, s.kv, 1, n_past, s.t_enc, true, s.decoder_use_flash);
    return family::DecoderStep{
        .input_id = step.token_ids, .position = step.pos_ids, .argmax = step.out, .graph = step.graph};
  };
  d.own.fixed_window = [&](ggml_context* ctx, int rows) {
    StepGraph g = build_step_graph(ctx, m.weights, hp, s.kv, rows, s.t_enc, s.decoder_use_flash);
    return family::DecoderStep{.input_id = g.token_id,
                               .position = g.pos_id,
                               .kv_idx = g.kv_idx,
                               .mask = g.mask,
                               .argmax = g.argmax,
                               .graph = g.graph};
  };
  d.own.advance = [&s](int n_rows) { s.kv.n_past = s.kv.n_past_alt = n_rows; };
  d.context = [&s](size_t bytes) { return new_compute_ctx(s, bytes) ? s.compute_ctx : nullptr; };
  d.on_full = [max_pos](int n_past, int rows) {
    if (n_past < max_pos) log_printf(LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", rows, n_past);
  };
  if (dumps)
    d.after_step = [&step](int n_past) {
      if (n_past == kDumpPosition) {
        char name[32];
        std::snprintf(name, sizeof name, "dec.logits_raw.gen%d", kDumpPosition);
        dump_if(name, step.logits_raw, "decoder.logits_raw.gen");
      }
    };
  return family::decode_steps(s, d, tokens, last);
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params&) {
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineSession*>(session);
  const MoonshineModel& m = *model_of(session);
  if (m.backend.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  const bool dumps = dump_init() && dump_enabled();
  reset_result(s);
  // A batch calls this directly: the flag of an earlier cut-short run must not carry over.
  s.truncated = false;
  s.mel_us = s.encode_us = s.decode_us = 0;
  const int64_t t_start = now_us();
  const Hparams& hp = m.hparams;
  const int kv_type = s.kv_type_request == 2 ? 1 : 0;

  int rc = encode(s, m, samples, n_samples, "run", dumps);
  if (rc != TRANSCRIBE_OK) return rc;

  const int D = hp.dec_d_model;
  if (s.kv.buffer != nullptr && s.kv.t_enc == s.t_enc && s.kv.n_seq == 1) {
    s.kv.n_past = s.kv.n_past_alt = 0;
    s.kv.cross_ready = false;
  } else {
    kv_cache_free(s.kv);
    const int n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : kFallbackContext;
    if (!kv_cache_init(s.kv, m.backend.primary, n_ctx, s.t_enc, D, hp.dec_n_layers, kv_type)) {
      log_printf(LOG_ERROR, "moonshine run: KV cache allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  if (!new_compute_ctx(s, kCrossCtxBytes)) {
    log_printf(LOG_ERROR, "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph cg = build_cross_kv(s.compute_ctx, m.weights, hp, s.kv, s.t_enc);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, cg.graph,
                           "moonshine run: cross_kv graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(cg.enc_in, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  rc = family::compute_graph(s.sched, cg.graph,
                             [](int) { log_printf(LOG_ERROR, "moonshine run: cross_kv compute failed"); });
  if (rc != TRANSCRIBE_OK) return rc;
  s.kv.cross_ready = true;
  s.encode_us = now_us() - t_start;

  // Decode.
  const int64_t t_dec = now_us();
  std::vector<int32_t> tokens;
  DecodeStepIO io{&s, &m, &hp, s.t_enc, -1, 0};
  rc = decode_step(io, 0, hp.decoder_start_token_id, true, nullptr);
  if (rc != TRANSCRIBE_OK) return rc;
  int32_t last = io.next_token;
  if (last != hp.eos_token_id) tokens.push_back(last);
  const int max_pos = hp.max_position_embeddings;
  if (last != hp.eos_token_id && io.n_past < max_pos) {
    rc = decode_rest(s, m, family::serial_kind(m.backend.kind) || dumps, dumps, tokens, last);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  if (last != hp.eos_token_id) {
    s.truncated = true;
    log_printf(
        LOG_WARN,
        "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
        "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
        "See transcribe_capabilities.max_audio_ms.",
        static_cast<int>(tokens.size()), max_pos);
  }
  s.decode_us = now_us() - t_dec;

  if (!tokens.empty()) {
    std::string text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    s.raw_text = text;
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    SegmentResult seg;
    seg.text = text;
    s.segments.push_back(std::move(seg));
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
  }
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
