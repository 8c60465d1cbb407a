// The streaming Moonshine session and its runs: the encoder and adapter runners every path uses,
// the one-shot run (the whole utterance as one window, its cross keys and values into the cache,
// a greedy decode) and the decode loop the stream reuses. The batch is moonshine_streaming_batch.cpp.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/audio_lm_run.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/crossattn_decode.h"
#include "family/run.h"
#include "family/session_open.h"
#include "moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr size_t kEncoderCtxBytes = 16u << 20;
constexpr size_t kAdapterCtxBytes = 4u << 20;
constexpr size_t kCrossCtxBytes = 4u << 20;
constexpr size_t kStepCtxBytes = 4u << 20;
// The dumps keep the raw logits of this decode position, to compare free decoding past the start.
constexpr int kDumpPosition = 20;

int64_t now_us() {
  return ggml_time_us();
}

using family::dump_if;

std::string strip_one_space(std::string text) {
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

}  // namespace

MoonshineStreamingSession::MoonshineStreamingSession(transcribe_model* m) : transcribe_session(m) {}

MoonshineStreamingSession::~MoonshineStreamingSession() {
  kv_cache_free(kv);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<MoonshineStreamingSession, MoonshineStreamingModel>(
      model, params, kMoonshineStreamingOps, out,
      [&](MoonshineStreamingSession& s, const MoonshineStreamingModel&) {
        // The record's third field asks for the cache's element type (0 default, 1 F32, 2 F16).
        s.kv_type_request = static_cast<int32_t>(params.flash_attn);
        s.encoder_use_flash = true;
        s.decoder_use_flash = true;
        apply_flash_attn_env(s.encoder_use_flash, s.decoder_use_flash);
        return TRANSCRIBE_OK;
      });
}

bool new_compute_ctx(MoonshineStreamingSession& s, size_t bytes) {
  // A context already large enough is emptied and kept: a new one is mapped afresh, and every page its
  // graph touches would fault in again at every decoder step.
  if (s.compute_ctx != nullptr && ggml_get_mem_size(s.compute_ctx) >= bytes) {
    ggml_reset(s.compute_ctx);
    return true;
  }
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

bool ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
  const bool ok = blocks::audio_lm::ensure_sched(s.sched, m.backend.backends);
  if (!ok) log_printf(LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
  return ok;
}

std::vector<float> copy_padded(const float* samples, int n, int frame_len) {
  std::vector<float> out(samples, samples + std::max(n, 0));
  if (frame_len > 0 && out.size() % static_cast<size_t>(frame_len) != 0)
    out.resize((out.size() / static_cast<size_t>(frame_len) + 1) * static_cast<size_t>(frame_len), 0.0f);
  return out;
}

int encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                  int n_samples, bool dump, std::vector<float>& frames, int& T) {
  const Hparams& hp = m.hparams;
  if (n_samples < 1 || hp.frame_len < 1 || n_samples % hp.frame_len != 0) {
    log_printf(LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples,
               hp.frame_len);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = now_us();
  if (!new_compute_ctx(s, kEncoderCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder(s.compute_ctx, m.weights, hp, n_samples, s.encoder_use_flash);
  if (g.graph == nullptr || g.audio == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, g.graph,
          "moonshine_streaming encode_window: encoder graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  const int t = g.t_enc;
  std::vector<float> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
  for (size_t l = 0; l < g.masks.size(); ++l) {
    build_swa_mask(t, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
    ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, g.graph, [](int) {
        log_printf(LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dump) {
    dump_if("encoder.audio.in", g.audio, "enc.audio.in");
    dump_if("encoder.embedder.cmvn", g.cmvn, "enc.embedder.cmvn.out");
    dump_if("encoder.embedder.comp", g.comp, "enc.embedder.comp.out");
    dump_if("encoder.embedder.linear", g.linear, "enc.embedder.linear.out");
    dump_if("encoder.embedder.conv1", g.conv1, "enc.embedder.conv1.out");
    dump_if("encoder.embedder.conv2", g.conv2, "enc.embedder.conv2.out");
    for (size_t i = 0; i < g.layers.size(); ++i) {
      if (!dump_block_selected(i, g.layers.size())) continue;
      char name[64], label[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      std::snprintf(label, sizeof label, "encoder.block%zu.out", i);
      dump_if(label, g.layers[i], name);
    }
    dump_if("encoder.final", g.out, "enc.final");
  }
  frames.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(t));
  ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
  T = t;
  s.encode_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

int apply_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                  const std::vector<float>& frames, int T, int first_position, bool dump,
                  std::vector<float>& out) {
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Hparams& hp = m.hparams;
  // The position table has max_position_embeddings rows: a frame past it has no embedding, and
  // reading on would leave the table.
  if (first_position < 0 || static_cast<int64_t>(first_position) + T > hp.max_position_embeddings) {
    log_printf(
        LOG_ERROR,
        "moonshine_streaming adapter: frames %d to %d lie beyond the position table (%d rows); the audio "
        "is too long for this model",
        first_position, first_position + T - 1, hp.max_position_embeddings);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  if (frames.size() != static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(T))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = now_us();
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!new_compute_ctx(s, kAdapterCtxBytes)) {
    log_printf(LOG_ERROR, "moonshine_streaming adapter: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  AdapterGraph g = build_adapter(s.compute_ctx, m.weights, hp, T);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine_streaming adapter: graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.frames, frames.data(), 0, frames.size() * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = first_position + i;
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (family::compute_graph(s.sched, g.graph, [](int) {
        log_printf(LOG_ERROR, "moonshine_streaming adapter: compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dump) {
    dump_if("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_if("adapter.out", g.out, "adapter.out");
  }
  out.resize(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  s.decode_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

int kv_cache_prepare(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T) {
  const Hparams& hp = m.hparams;
  const int kv_type = s.kv_type_request == 2 ? 1 : 0;
  if (s.kv.buffer != nullptr && s.kv.t_enc == T && s.kv.n_seq == 1 &&
      s.kv.n_ctx == hp.max_position_embeddings) {
    s.kv.n_past = s.kv.n_past_alt = 0;
    s.kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  kv_cache_free(s.kv);
  if (!kv_cache_init(s.kv, m.backend.primary, hp.max_position_embeddings, T, hp.dec_d_model, hp.dec_n_layers,
                     kv_type)) {
    log_printf(LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

int decode_limit(const Hparams& hp, int T, bool& is_cap) {
  const int64_t budget = static_cast<int64_t>(T) * 4 * hp.frame_len * 13 / 32000 + 24;
  is_cap = budget < 1 || budget >= hp.max_position_embeddings;
  return is_cap ? hp.max_position_embeddings : static_cast<int>(budget);
}

int decode_step(DecodeStepState& st, int n_past, int32_t token, bool dump_switch, const char* dump_name) {
  MoonshineStreamingSession& s = *st.session;
  const MoonshineStreamingModel& m = *st.model;
  if (!new_compute_ctx(s, kStepCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  DecoderGraph g = build_decoder_kv(s.compute_ctx, m.weights, *st.hp, s.kv, 1, n_past, st.t_enc, !dump_switch,
                                    s.decoder_use_flash);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine_streaming decode: step graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int32_t pos = n_past;
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
  if (family::compute_graph(s.sched, g.graph, [&](int) {
        log_printf(LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dump_switch && st.dump) {
    dump_if("decoder.embedding", g.token_emb, "dec.token_emb");
    dump_if("decoder.embed_sum", g.embed_sum, "dec.embed_sum");
    for (size_t i = 0; i < g.layers.size(); ++i) {
      if (!dump_block_selected(i, g.layers.size())) continue;
      char name[64], label[64];
      std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
      std::snprintf(label, sizeof label, "decoder.block%zu.out", i);
      dump_if(label, g.layers[i], name);
    }
    dump_if("decoder.output_before_head", g.before_head, "dec.out_before_head");
    dump_if("decoder.logits_raw", g.logits_raw, "dec.logits_raw");
    dump_if("decoder.logits", g.logits, "dec.logits");
  } else if (dump_name != nullptr && st.dump) {
    dump_if(dump_name, g.out, "decoder.logits_raw.gen");
  }
  if (g.argmax != nullptr) {
    int32_t id = -1;
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
    st.next_token = id;
  } else {
    st.next_token = family::argmax_last_row(g.out);
  }
  s.kv.n_past = s.kv.n_past_alt = n_past + 1;
  st.n_past = n_past + 1;
  return TRANSCRIBE_OK;
}

namespace {

// The draft's tokens checked four positions a pass on the graph of four tokens: each pass gives the
// last token taken (the start token first) and the next three of the draft, and the predictions
// after each; the draft's tokens are kept while they are the predictions. The predictions have the
// bits of one-token steps, so what is kept, and the prediction after it, are the greedy decode's.
// A draft diverges early with little spent (a pass costs about a step), and one that holds costs a
// pass per four tokens. On return st holds the prediction after the kept tokens and the positions
// they take, as after a decode step.
int draft_passes(DecodeStepState& st, const std::vector<int32_t>& draft, int k, int window,
                 std::vector<int32_t>& tokens) {
  constexpr int kPass = 4;
  MoonshineStreamingSession& s = *st.session;
  const MoonshineStreamingModel& m = *st.model;
  if (!new_compute_ctx(s, kStepCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming decode: compute context allocation failed (draft) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  StepGraph g = build_decoder_step(s.compute_ctx, m.weights, *st.hp, s.kv, window, st.t_enc, kPass);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine_streaming decode: draft graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(window) * kPass);
  tokens.clear();
  for (int t = 0;;) {
    // Token t of the decode is the prediction at position t; the pass's first input sits there.
    int32_t ids[kPass];
    int32_t pos[kPass];
    int64_t rows[kPass];
    ids[0] = t == 0 ? st.hp->decoder_start_token_id : tokens.back();
    for (int i = 0; i < kPass; ++i) {
      if (i > 0) ids[i] = draft[static_cast<size_t>(t + i - 1)];
      pos[i] = t + i;
      rows[i] = t + i;
      for (int j = 0; j < window; ++j)
        mask[static_cast<size_t>(i) * static_cast<size_t>(window) + static_cast<size_t>(j)] =
            j <= t + i ? open : hidden;
    }
    ggml_backend_tensor_set(g.token_ids, ids, 0, sizeof ids);
    ggml_backend_tensor_set(g.pos_ids, pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, rows, 0, sizeof rows);
    ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (family::compute_graph(s.sched, g.graph, [&](int) {
          log_printf(LOG_ERROR, "moonshine_streaming decode: draft compute failed (n_past=%d)", t);
        }) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    int32_t next[kPass];
    ggml_backend_tensor_get(g.argmax, next, 0, sizeof next);
    int kept = 0;
    while (kept < kPass && t + kept < k && next[kept] == draft[static_cast<size_t>(t + kept)]) ++kept;
    tokens.insert(tokens.end(), draft.begin() + t, draft.begin() + t + kept);
    if (kept < kPass) {
      st.next_token = next[kept];
      st.n_past = t + kept + 1;
      break;
    }
    t += kPass;
    if (t + kPass - 1 > k) {
      // Too few draft tokens for another pass: the last one kept is the next input, as after a step.
      st.next_token = tokens.back();
      tokens.pop_back();
      st.n_past = t;
      break;
    }
  }
  s.kv.n_past = s.kv.n_past_alt = st.n_past;
  return TRANSCRIBE_OK;
}

}  // namespace

int verify_draft(DecodeStepState& st, const std::vector<int32_t>& draft, int k, int& accepted) {
  MoonshineStreamingSession& s = *st.session;
  const MoonshineStreamingModel& m = *st.model;
  const int n = k + 1;
  accepted = 0;
  if (k < 1 || static_cast<size_t>(k) > draft.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!new_compute_ctx(s, kStepCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming decode: compute context allocation failed (draft) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  DecoderGraph g =
      build_decoder_kv(s.compute_ctx, m.weights, *st.hp, s.kv, n, 0, st.t_enc, true, s.decoder_use_flash);
  if (g.graph == nullptr || g.logits_raw == nullptr || g.causal_mask == nullptr)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine_streaming decode: draft graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<int32_t> ids(static_cast<size_t>(n)), pos(static_cast<size_t>(n));
  ids[0] = st.hp->decoder_start_token_id;
  for (int i = 0; i < n; ++i) {
    pos[static_cast<size_t>(i)] = i;
    if (i > 0) ids[static_cast<size_t>(i)] = draft[static_cast<size_t>(i - 1)];
  }
  std::vector<float> mask(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
  for (int r = 0; r < n; ++r)
    for (int c = r + 1; c < n; ++c)
      mask[static_cast<size_t>(r) * static_cast<size_t>(n) + static_cast<size_t>(c)] =
          -std::numeric_limits<float>::infinity();
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  if (family::compute_graph(s.sched, g.graph, [&](int) {
        log_printf(LOG_ERROR, "moonshine_streaming decode: draft compute failed (%d tokens)", n);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t V = g.logits_raw->ne[0];
  std::vector<float> row(static_cast<size_t>(V));
  int32_t next = -1;
  for (int i = 0; i < n; ++i) {
    ggml_backend_tensor_get(g.logits_raw, row.data(), static_cast<size_t>(i) * g.logits_raw->nb[1],
                            static_cast<size_t>(V) * sizeof(float));
    next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    if (i == k || next != draft[static_cast<size_t>(i)]) break;
    accepted = i + 1;
  }
  st.next_token = next;
  s.kv.n_past = s.kv.n_past_alt = accepted + 1;
  st.n_past = accepted + 1;
  return TRANSCRIBE_OK;
}

int decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T, bool dump,
           const std::vector<int32_t>* draft) {
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  if (T < 1 || !s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t t0 = now_us();
  const Hparams& hp = m.hparams;
  bool is_cap = false;
  const int limit = decode_limit(hp, T, is_cap);
  DecodeStepState st{&s, &m, &hp, T, dump, -1, 0};
  std::vector<int32_t> tokens;
  // The draft's tokens take the positions the greedy loop would give them, within the same limit.
  const int k =
      draft != nullptr && !dump_enabled()
          ? static_cast<int>(std::min<size_t>(draft->size(), static_cast<size_t>(std::max(limit - 1, 0))))
          : 0;
  // Without dumps, which need each step's own graph, the steps share one graph (the flash path's) and
  // a draft is checked a few tokens a pass on another.
  const bool shared = s.decoder_use_flash && !(dump && dump_enabled());
  const int window = std::min(limit, s.kv.n_ctx);
  int rc = TRANSCRIBE_OK;
  if (shared && k >= 3) {
    rc = draft_passes(st, *draft, k, window, tokens);
    if (rc != TRANSCRIBE_OK) return rc;
  } else if (k > 0 && !shared) {
    int accepted = 0;
    rc = verify_draft(st, *draft, k, accepted);
    if (rc != TRANSCRIBE_OK) return rc;
    tokens.assign(draft->begin(), draft->begin() + accepted);
  } else {
    rc = decode_step(st, 0, hp.decoder_start_token_id, dump, nullptr);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  bool at_limit = false;
  if (st.next_token != hp.eos_token_id) {
    tokens.push_back(st.next_token);
    DecoderGraph step;  // the latest one-token graph, for the dump at kDumpPosition
    family::CrossAttentionDecode d;
    d.who = "moonshine_streaming decode";
    d.sched = s.sched;
    d.t_enc = st.t_enc;
    d.n_prompt = st.n_past;
    d.max_new = std::numeric_limits<int>::max();
    d.eos = hp.eos_token_id;
    d.serial = !shared;
    d.own.n_ctx = window;
    d.own.window = window;
    d.own.one_token = [&](ggml_context* ctx, int n_past) {
      step = build_decoder_kv(ctx, m.weights, hp, s.kv, 1, n_past, st.t_enc, true, s.decoder_use_flash);
      return family::DecoderStep{
          .input_id = step.token_ids, .position = step.pos_ids, .argmax = step.argmax, .graph = step.graph};
    };
    d.own.fixed_window = [&](ggml_context* ctx, int rows) {
      StepGraph g = build_decoder_step(ctx, m.weights, hp, s.kv, rows, st.t_enc, 1);
      return family::DecoderStep{.input_id = g.token_ids,
                                 .position = g.pos_ids,
                                 .kv_idx = g.kv_idx,
                                 .mask = g.self_mask,
                                 .argmax = g.argmax,
                                 .graph = g.graph};
    };
    d.own.advance = [&](int n_rows) { s.kv.n_past = s.kv.n_past_alt = st.n_past = n_rows; };
    d.context = [&s](size_t bytes) { return new_compute_ctx(s, bytes) ? s.compute_ctx : nullptr; };
    d.on_full = [&at_limit](int, int) { at_limit = true; };
    if (st.dump)
      d.after_step = [&step](int n_past) {
        if (n_past == kDumpPosition) {
          char name[32];
          std::snprintf(name, sizeof name, "dec.logits_raw.gen%d", kDumpPosition);
          dump_if(name, step.out, "decoder.logits_raw.gen");
        }
      };
    int32_t last = st.next_token;
    rc = family::decode_steps(s, d, tokens, last);
    if (rc != TRANSCRIBE_OK) return rc;
    st.next_token = last;
  }
  if (at_limit) {
    s.truncated = true;
    log_printf(
        LOG_WARN,
        "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; "
        "the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
        static_cast<int>(tokens.size()), is_cap ? "position cap" : "generation budget", limit);
  }
  s.decode_us += now_us() - t0;
  if (tokens.empty()) return TRANSCRIBE_OK;
  s.raw_text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  s.text = strip_one_space(s.raw_text);
  for (int32_t id : tokens) {
    TokenResult tr;
    tr.id = id;
    tr.text = m.tok.decode(&id, 1);
    tr.segment = 0;
    tr.word = -1;
    s.tokens.push_back(std::move(tr));
  }
  SegmentResult seg;
  seg.text = s.text;
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(tokens.size());
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.has_result = true;
  return TRANSCRIBE_OK;
}

namespace {

// The one-shot path after the core's checks; also the serial batch path's per-utterance run.
int run_one(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
            int n_samples) {
  reset_result(s);
  s.truncated = false;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  const bool dump = dump_init() && dump_enabled();
  s.mel_us = s.encode_us = s.decode_us = 0;
  const Hparams& hp = m.hparams;
  const std::vector<float> padded = copy_padded(samples, n_samples, hp.frame_len);
  // Every frame needs a row of the position table; a longer input is refused before it is encoded.
  const int frames_needed = encoder_frames(hp, static_cast<int>(padded.size()));
  if (frames_needed > hp.max_position_embeddings) {
    log_printf(
        LOG_ERROR,
        "moonshine_streaming run: %d encoder frames lie beyond the position table (%d rows); the audio is "
        "too long for this model",
        frames_needed, hp.max_position_embeddings);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  std::vector<float> frames, adapted;
  int T = 0;
  int rc = encode_window(s, m, padded.data(), static_cast<int>(padded.size()), dump, frames, T);
  if (rc != TRANSCRIBE_OK) return rc;
  if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  rc = apply_adapter(s, m, frames, T, 0, dump, adapted);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = kv_cache_prepare(s, m, T);
  if (rc != TRANSCRIBE_OK) return rc;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  const int64_t t0 = now_us();
  if (!new_compute_ctx(s, kCrossCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph cg = build_cross_kv(s.compute_ctx, m.weights, hp, s.kv, T);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, cg.graph,
                           "moonshine_streaming decode: cross_kv graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(cg.input, adapted.data(), 0, adapted.size() * sizeof(float));
  if (family::compute_graph(s.sched, cg.graph, [](int) {
        log_printf(LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;
  s.decode_us += now_us() - t0;
  rc = decode(s, m, T, dump);
  if (rc != TRANSCRIBE_OK) return rc;
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples, const transcribe_run_params&) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  const auto& m = *static_cast<const MoonshineStreamingModel*>(session->model);
  if (m.backend.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return run_one(s, m, samples, n_samples);
}

}  // namespace transcribe::moonshine_streaming
