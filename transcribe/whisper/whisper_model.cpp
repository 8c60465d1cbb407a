// Loading a Whisper model: the stt.whisper.* and stt.frontend.* keys with their checks, the
// weight tensors by name and shape, the tokenizer, front end and language table, from a GGUF file
// or from the older single-file format (read by legacy_whisper.cpp). Also the family's operations
// table and file format, its session set-up and the extension records' initialisers.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <cmath>
#include <cstring>
#include <new>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "core/session.h"
#include "family/session_open.h"
#include "whisper.h"

namespace transcribe::whisper {

namespace {

constexpr const char* kFamily = "whisper";

int64_t now_us() {
  return ggml_time_us();
}

int opt_u32_as_i32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int r = gguf_get_u32(g, key, v);
  if (r == KV_WRONG_TYPE) {
    log_printf(LOG_ERROR, "%s: KV %s has wrong type", kFamily, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (r == KV_READ) out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

int opt_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  const int r = gguf_get_i32_array(g, key, out);
  if (r == KV_WRONG_TYPE) {
    log_printf(LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", kFamily, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

int req_dim(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int rc = gguf_require_u32(g, key, kFamily, v);
  if (rc != TRANSCRIBE_OK) return rc;
  // A dimension beyond int32 would wrap to a negative value; the positivity checks refuse it.
  out = v > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

bool is_pos(int32_t v) {
  return v > 0;
}

}  // namespace

WhisperModel::WhisperModel() = default;

WhisperModel::~WhisperModel() {
  free_tensor_store(weight_ctx, weight_buffer);
  free_backend_choice(backend);
  primary_backend = nullptr;
}

int read_hparams(const gguf_context* g, WhisperHParams& hp) {
  int rc = TRANSCRIBE_OK;
#define REQ_DIM(field, key) \
  if ((rc = req_dim(g, key, hp.field)) != TRANSCRIBE_OK) return rc
#define REQ_STR(field, key) \
  if ((rc = gguf_require_string(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
  REQ_DIM(enc_n_layers, "stt.whisper.encoder.n_layers");
  REQ_DIM(enc_d_model, "stt.whisper.encoder.d_model");
  REQ_DIM(enc_n_heads, "stt.whisper.encoder.n_heads");
  REQ_DIM(enc_ffn_dim, "stt.whisper.encoder.ffn_dim");
  REQ_DIM(num_mel_bins, "stt.whisper.encoder.num_mel_bins");
  REQ_DIM(max_source_positions, "stt.whisper.encoder.max_source_positions");
  REQ_STR(enc_activation, "stt.whisper.encoder.activation");
  REQ_DIM(dec_n_layers, "stt.whisper.decoder.n_layers");
  REQ_DIM(dec_d_model, "stt.whisper.decoder.d_model");
  REQ_DIM(dec_n_heads, "stt.whisper.decoder.n_heads");
  REQ_DIM(dec_ffn_dim, "stt.whisper.decoder.ffn_dim");
  REQ_DIM(max_target_positions, "stt.whisper.decoder.max_target_positions");
  REQ_DIM(vocab_size, "stt.whisper.decoder.vocab_size");
  REQ_STR(dec_activation, "stt.whisper.decoder.activation");
  if ((rc = gguf_opt_bool(g, "stt.whisper.decoder.tie_word_embeddings", kFamily, true,
                          hp.tie_word_embeddings)))
    return rc;
  if ((rc = gguf_opt_bool(g, "stt.whisper.decoder.scale_embedding", kFamily, false, hp.scale_embedding)))
    return rc;
  REQ_DIM(decoder_start_token_id, "stt.whisper.decoder_start_token_id");
  REQ_DIM(no_timestamps_token_id, "stt.whisper.no_timestamps_token_id");
  if ((rc = opt_u32_as_i32(g, "stt.whisper.sot_token_id", hp.sot_token_id))) return rc;
  if ((rc = opt_u32_as_i32(g, "stt.whisper.transcribe_token_id", hp.transcribe_token_id))) return rc;
  if ((rc = opt_u32_as_i32(g, "stt.whisper.translate_token_id", hp.translate_token_id))) return rc;
  if ((rc = opt_u32_as_i32(g, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id))) return rc;
  if ((rc = opt_i32_array(g, "stt.whisper.suppress_tokens", hp.suppress_tokens))) return rc;
  if ((rc = opt_i32_array(g, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens))) return rc;
  {
    using K = FrontendKey;
    constexpr KeyNeed kKv = KeyNeed::optional_kv;
    // Every filter-bank setting is optional, and the numbers' wrong-type message is the family's own.
    HparamReader r(g, kFamily);
    read_frontend_framing(r, hp.fe);
    read_frontend(r, hp.fe,
                  {optional_key(K::dither, 0.0f, kKv), optional_key(K::pre_emphasis, 0.0f, kKv),
                   optional_key(K::f_min, 0.0f, kKv), optional_key(K::f_max, 8000.0f, kKv),
                   optional_key(K::pad_mode, "reflect"), optional_key(K::center, true),
                   optional_key(K::mel_norm, "slaney"), optional_key(K::chunk_length, 0, kKv),
                   optional_key(K::n_samples, 0, kKv), optional_key(K::nb_max_frames, 0, kKv)});
    if (!r.ok()) return r.status();
  }
  if ((rc = gguf_opt_bool(g, "stt.capability.lang_detect", kFamily, false, hp.cap_lang_detect))) return rc;
  if ((rc = gguf_opt_bool(g, "stt.capability.translate", kFamily, false, hp.cap_translate))) return rc;
  if ((rc = gguf_opt_bool(g, "stt.capability.timestamps", kFamily, false, hp.cap_timestamps))) return rc;
#undef REQ_DIM
#undef REQ_STR
  if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
  return TRANSCRIBE_OK;
}

int validate_hparams(const WhisperHParams& hp) {
  auto fail = [](const char* fmt, auto... args) {
    log_printf(LOG_ERROR, fmt, args...);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  };
  if (!is_pos(hp.enc_n_layers) || !is_pos(hp.enc_d_model) || !is_pos(hp.enc_n_heads) ||
      !is_pos(hp.enc_ffn_dim) || !is_pos(hp.num_mel_bins) || !is_pos(hp.max_source_positions))
    return fail("whisper: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                hp.enc_n_heads);
  if (!is_pos(hp.dec_n_layers) || !is_pos(hp.dec_d_model) || !is_pos(hp.dec_n_heads) ||
      !is_pos(hp.dec_ffn_dim) || !is_pos(hp.max_target_positions) || !is_pos(hp.vocab_size))
    return fail("whisper: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                hp.enc_d_model, hp.dec_d_model);
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
    return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                hp.enc_activation.c_str(), hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor "
        "in the "
        "catalog)");
  if (hp.scale_embedding)
    return fail(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply "
        "the "
        "sqrt(d_model) embed scale)");
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
    return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (!is_pos(hp.fe.num_mels) || !is_pos(hp.fe.sample_rate) || !is_pos(hp.fe.n_fft) ||
      !is_pos(hp.fe.win_length) || !is_pos(hp.fe.hop_length))
    return fail("whisper: frontend dimensions must be positive");
  if (hp.fe.win_length != hp.fe.n_fft)
    return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                hp.fe.win_length, hp.fe.n_fft);
  if (hp.fe.num_mels != hp.num_mel_bins)
    return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels,
                hp.num_mel_bins);
  if (hp.fe.type != "mel")
    return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe.type.c_str());
  if (hp.fe.window != "hann" && hp.fe.window != "hann_periodic")
    return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                hp.fe.window.c_str());
  if (hp.fe.normalize != "whisper_logmel")
    return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                hp.fe.normalize.c_str());
  if (hp.fe.mel_norm != "slaney")
    return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                hp.fe.mel_norm.c_str());
  if (hp.fe.pad_mode != "reflect")
    return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                hp.fe.pad_mode.c_str());
  if (!hp.fe.center) return fail("whisper: non-centered STFT is not supported");
  if (hp.fe.dither != 0.0f)
    return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(hp.fe.dither));
  // The front end needs an even transform length; an odd one would read past its window.
  if (hp.fe.n_fft % 2 != 0) return fail("whisper: frontend dimensions must be positive");
  return TRANSCRIBE_OK;
}

int bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
  const int64_t E = hp.enc_d_model, D = hp.dec_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim;
  const int64_t M = hp.num_mel_bins, N = hp.fe.n_fft;
  bool ok = true;
  auto get = [&](ggml_tensor*& slot, const std::string& name, WeightKind kind,
                 std::initializer_list<int64_t> ne) {
    if (!ok) return;
    slot = get_weight_of_kind(ctx, name, kind, ne, kFamily);
    ok = slot != nullptr;
  };
  get(w.mel_filterbank, "frontend.mel_filterbank", WeightKind::f32, {N / 2 + 1, M});
  get(w.window, "frontend.window", WeightKind::f32, {N});
  get(w.conv1_w, "enc.conv.0.weight", WeightKind::f32_or_f16, {3, M, E});
  get(w.conv1_b, "enc.conv.0.bias", WeightKind::f32, {E});
  get(w.conv2_w, "enc.conv.1.weight", WeightKind::f32_or_f16, {3, E, E});
  get(w.conv2_b, "enc.conv.1.bias", WeightKind::f32, {E});
  get(w.enc_pos, "enc.pos_emb.weight", WeightKind::f32, {E, hp.max_source_positions});
  get(w.enc_norm_w, "enc.final_norm.weight", WeightKind::f32, {E});
  get(w.enc_norm_b, "enc.final_norm.bias", WeightKind::f32, {E});
  w.enc.assign(ok ? static_cast<size_t>(hp.enc_n_layers) : 0, WhisperEncoderBlock{});
  for (size_t i = 0; ok && i < w.enc.size(); ++i) {
    WhisperEncoderBlock& b = w.enc[i];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    get(b.norm_attn_w, p + "norm_attn.weight", WeightKind::f32, {E});
    get(b.norm_attn_b, p + "norm_attn.bias", WeightKind::f32, {E});
    get(b.q_w, p + "attn.q.weight", WeightKind::any, {E, E});
    get(b.q_b, p + "attn.q.bias", WeightKind::f32, {E});
    get(b.k_w, p + "attn.k.weight", WeightKind::any, {E, E});
    get(b.v_w, p + "attn.v.weight", WeightKind::any, {E, E});
    get(b.v_b, p + "attn.v.bias", WeightKind::f32, {E});
    get(b.out_w, p + "attn.out.weight", WeightKind::any, {E, E});
    get(b.out_b, p + "attn.out.bias", WeightKind::f32, {E});
    get(b.norm_ffn_w, p + "norm_ffn.weight", WeightKind::f32, {E});
    get(b.norm_ffn_b, p + "norm_ffn.bias", WeightKind::f32, {E});
    get(b.fc1_w, p + "ffn.fc1.weight", WeightKind::any, {E, Fe});
    get(b.fc1_b, p + "ffn.fc1.bias", WeightKind::f32, {Fe});
    get(b.fc2_w, p + "ffn.fc2.weight", WeightKind::any, {Fe, E});
    get(b.fc2_b, p + "ffn.fc2.bias", WeightKind::f32, {E});
  }
  get(w.tok_embd, "dec.token_embd.weight", WeightKind::any, {D, hp.vocab_size});
  get(w.dec_pos, "dec.pos_emb.weight", WeightKind::f32, {D, hp.max_target_positions});
  get(w.dec_norm_w, "dec.final_norm.weight", WeightKind::f32, {D});
  get(w.dec_norm_b, "dec.final_norm.bias", WeightKind::f32, {D});
  w.dec.assign(ok ? static_cast<size_t>(hp.dec_n_layers) : 0, WhisperDecoderBlock{});
  for (size_t i = 0; ok && i < w.dec.size(); ++i) {
    WhisperDecoderBlock& b = w.dec[i];
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    get(b.norm_self_w, p + "norm_self.weight", WeightKind::f32, {D});
    get(b.norm_self_b, p + "norm_self.bias", WeightKind::f32, {D});
    get(b.self_q_w, p + "self_attn.q.weight", WeightKind::any, {D, D});
    get(b.self_q_b, p + "self_attn.q.bias", WeightKind::f32, {D});
    get(b.self_k_w, p + "self_attn.k.weight", WeightKind::any, {D, D});
    get(b.self_v_w, p + "self_attn.v.weight", WeightKind::any, {D, D});
    get(b.self_v_b, p + "self_attn.v.bias", WeightKind::f32, {D});
    get(b.self_out_w, p + "self_attn.out.weight", WeightKind::any, {D, D});
    get(b.self_out_b, p + "self_attn.out.bias", WeightKind::f32, {D});
    get(b.norm_cross_w, p + "norm_cross.weight", WeightKind::f32, {D});
    get(b.norm_cross_b, p + "norm_cross.bias", WeightKind::f32, {D});
    get(b.cross_q_w, p + "cross_attn.q.weight", WeightKind::any, {D, D});
    get(b.cross_q_b, p + "cross_attn.q.bias", WeightKind::f32, {D});
    get(b.cross_k_w, p + "cross_attn.k.weight", WeightKind::any, {D, D});
    get(b.cross_v_w, p + "cross_attn.v.weight", WeightKind::any, {D, D});
    get(b.cross_v_b, p + "cross_attn.v.bias", WeightKind::f32, {D});
    get(b.cross_out_w, p + "cross_attn.out.weight", WeightKind::any, {D, D});
    get(b.cross_out_b, p + "cross_attn.out.bias", WeightKind::f32, {D});
    get(b.norm_ffn_w, p + "norm_ffn.weight", WeightKind::f32, {D});
    get(b.norm_ffn_b, p + "norm_ffn.bias", WeightKind::f32, {D});
    get(b.fc1_w, p + "ffn.fc1.weight", WeightKind::any, {D, Fd});
    get(b.fc1_b, p + "ffn.fc1.bias", WeightKind::f32, {Fd});
    get(b.fc2_w, p + "ffn.fc2.weight", WeightKind::any, {Fd, D});
    get(b.fc2_b, p + "ffn.fc2.bias", WeightKind::f32, {D});
  }
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

void whisper_model_update(WhisperModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.lang_detect = true;
  m.capabilities.translate = true;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m.features |= (1ull << TRANSCRIBE_FEATURE_INITIAL_PROMPT) | (1ull << 1) | (1ull << 2) | (1ull << 3);
}

namespace {

int build_frontend(WhisperModel& m, std::vector<float> filterbank, std::vector<float> window) {
  const WhisperHParams& hp = m.hparams;
  blocks::MelFrontendConfig c = mel_frontend_config(hp.fe);
  if (hp.fe.normalize == "whisper_logmel" || hp.fe.normalize == "per_utterance") {
    c.normalize = "per_utterance";
  } else {
    log_printf(LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe.normalize.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  c.mel_filterbank = std::move(filterbank);
  c.window_values = std::move(window);
  m.mel_frontend.reset();
  m.mel_frontend.emplace(std::move(c));
  return TRANSCRIBE_OK;
}

// Language table: codes in list order; token ids only for a model that detects languages.
int build_language_table(WhisperModel& m) {
  m.language_codes.clear();
  m.language_token_ids.clear();
  for (const std::string& code : m.languages) {
    if (code.empty()) continue;
    m.language_codes.push_back(code);
    if (!m.capabilities.lang_detect) continue;
    const std::string tok = "<|" + code + "|>";
    const int32_t id = m.tok.token_id(tok);
    if (id < 0) {
      log_printf(LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                 tok.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    m.language_token_ids.push_back(id);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int load(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = now_us();
  std::unique_ptr<WhisperModel> m(new WhisperModel());
  m->ops = &kWhisperOps;
  m->variant = file.variant.empty() ? std::string("whisper") : file.variant;
  m->backend_name.clear();
  m->metadata = file.metadata;
  int rc = read_hparams(file.gguf, m->hparams);
  if (rc == TRANSCRIBE_OK) rc = validate_hparams(m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  const WhisperHParams& hp = m->hparams;

  rc = m->tok.load(file.gguf);
  if (rc != TRANSCRIBE_OK) return rc;
  m->tok.pre = "gpt2";

  std::vector<float> fb, win;
  const size_t n_bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1);
  int r = read_f32_tensor_host(file.gguf, file.path, "frontend.mel_filterbank",
                               static_cast<size_t>(hp.fe.num_mels) * n_bins, kFamily, fb);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_f32_tensor_host(file.gguf, file.path, "frontend.window", static_cast<size_t>(hp.fe.n_fft), kFamily,
                           win);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // An absent tensor fails at bind_weights with its name; the front end is built only from a
  // complete file, so it never sees a filter bank of the wrong size.
  rc = load_family_weights(
      file.path, params, kFamily, *m, m->weight_ctx, m->weight_buffer, m->backend, [&](ggml_context* c) {
        const int bound = bind_weights(c, hp, m->weights);
        return bound != TRANSCRIBE_OK ? bound : build_frontend(*m, std::move(fb), std::move(win));
      });
  if (rc != TRANSCRIBE_OK) return rc;

  whisper_model_update(*m);
  m->languages.clear();
  m->language_ptrs.clear();
  if ((rc = read_capability_flags(file.gguf, m->capabilities)) != TRANSCRIBE_OK) return rc;
  if ((rc = read_language_tables(file.gguf, *m)) != TRANSCRIBE_OK) return rc;
  if ((rc = build_language_table(*m)) != TRANSCRIBE_OK) return rc;
  m->load_time_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

int load_legacy(LegacyWhisperFile&& file, const transcribe_model_load_params& params,
                transcribe_model** out) {
  constexpr const char* kP = "whisper-bin";
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::unique_ptr<WhisperModel> m(new WhisperModel());
  m->ops = &kWhisperOps;
  m->variant = legacy_variant_name(file);
  m->backend_name.clear();
  const LegacyWhisperHParams& lh = file.hparams;
  const LegacyWhisperTokenIds ids = legacy_token_ids(file);
  WhisperHParams& hp = m->hparams;
  hp.enc_n_layers = lh.n_audio_layer;
  hp.enc_d_model = lh.n_audio_state;
  hp.enc_n_heads = lh.n_audio_head;
  hp.enc_ffn_dim = 4 * lh.n_audio_state;
  hp.num_mel_bins = lh.n_mels;
  hp.max_source_positions = lh.n_audio_ctx;
  hp.enc_activation = hp.dec_activation = "gelu";
  hp.dec_n_layers = lh.n_text_layer;
  hp.dec_d_model = lh.n_text_state;
  hp.dec_n_heads = lh.n_text_head;
  hp.dec_ffn_dim = 4 * lh.n_text_state;
  hp.max_target_positions = lh.n_text_ctx;
  hp.vocab_size = lh.n_vocab;
  hp.sot_token_id = hp.decoder_start_token_id = ids.sot;
  hp.translate_token_id = ids.translate;
  hp.transcribe_token_id = ids.transcribe;
  hp.prev_sot_token_id = ids.prev_sot;
  hp.no_timestamps_token_id = ids.no_timestamps;
  hp.suppress_tokens = legacy_suppress_tokens(file);
  hp.begin_suppress_tokens = {220, ids.eot};
  hp.fe.type = "mel";
  hp.fe.num_mels = lh.n_mels;
  hp.fe.sample_rate = 16000;
  hp.fe.n_fft = hp.fe.win_length = 400;
  hp.fe.hop_length = 160;
  hp.fe.window = "hann_periodic";
  hp.fe.normalize = "whisper_logmel";
  hp.fe.chunk_length = 30;
  hp.fe.n_samples = 480000;
  hp.fe.nb_max_frames = 3000;
  hp.cap_lang_detect = hp.cap_translate = file.multilingual;
  hp.cap_timestamps = true;
  // The geometry check of the reader does not compare the two widths; cross-attention needs them equal.
  if (hp.enc_d_model != hp.dec_d_model) {
    log_printf(LOG_ERROR,
               "whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
               hp.enc_d_model, hp.dec_d_model);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  std::vector<std::string> vocab = std::move(file.vocab);
  if (m->tok.set_raw_vocab(std::move(vocab), -1, ids.eot, ids.eot, -1) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  m->tok.add_token("<|endoftext|>", ids.eot);
  m->tok.add_token("<|startoftranscript|>", ids.sot);
  m->tok.add_token("<|startofprev|>", ids.prev_sot);
  m->tok.add_token("<|nospeech|>", ids.no_speech);
  m->tok.add_token("<|notimestamps|>", ids.no_timestamps);
  if (file.multilingual) {
    m->tok.add_token("<|translate|>", ids.translate);
    m->tok.add_token("<|transcribe|>", ids.transcribe);
    for (int i = 0; i < std::min(file.n_langs, 100); ++i)
      m->tok.add_token(std::string("<|") + kWhisperLanguageCodes[i] + "|>", ids.language_begin + i);
  }
  for (int i = 0; i <= 1500; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
    m->tok.add_token(buf, ids.timestamp_begin + i);
  }

  whisper_model_update(*m);
  if (!file.multilingual) m->capabilities.lang_detect = m->capabilities.translate = false;
  m->language_codes = legacy_language_codes(file);
  if (file.multilingual)
    for (size_t i = 0; i < m->language_codes.size(); ++i)
      m->language_token_ids.push_back(ids.language_begin + static_cast<int32_t>(i));
  set_language_list(*m, m->language_codes);

  const size_t n_tensors = static_cast<size_t>(24 * lh.n_text_layer + 15 * lh.n_audio_layer + 111);
  ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
  m->weight_ctx = ggml_init(ip);
  if (m->weight_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_tensor* fb = ggml_new_tensor_2d(m->weight_ctx, GGML_TYPE_F32, 201, lh.n_mels);
  ggml_tensor* win = ggml_new_tensor_1d(m->weight_ctx, GGML_TYPE_F32, hp.fe.n_fft);
  if (fb == nullptr || win == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(fb, "frontend.mel_filterbank");
  ggml_set_name(win, "frontend.window");
  std::vector<LegacyLoadEntry> loads;
  int rc = map_legacy_tensors(file, m->weight_ctx, loads);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = bind_weights(m->weight_ctx, hp, m->weights);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = place_family_weights(params, kP, *m, m->weight_ctx, m->weight_buffer, m->backend);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = load_legacy_tensor_data(file.path, loads, kFamily);
  if (rc != TRANSCRIBE_OK) return rc;
  if (file.filters.size() * sizeof(float) != ggml_nbytes(fb)) {
    log_printf(LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kP,
               file.filters.size() * sizeof(float), ggml_nbytes(fb));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(fb, file.filters.data(), 0, ggml_nbytes(fb));
  std::vector<float> window = hann_periodic_window(hp.fe.n_fft);
  if (window.size() * sizeof(float) != ggml_nbytes(win)) {
    log_printf(LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kP,
               window.size() * sizeof(float), ggml_nbytes(win));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(win, window.data(), 0, ggml_nbytes(win));
  rc = build_frontend(*m, file.filters, std::move(window));
  if (rc != TRANSCRIBE_OK) return rc;
  m->load_time_us = ggml_time_us() - file.load_start_us;
  *out = m.release();
  return TRANSCRIBE_OK;
}

WhisperSession::WhisperSession(transcribe_model* m) : transcribe_session(m) {}

WhisperSession::~WhisperSession() {
  step_graph_free(step);
  kv_cache_free(kv);
  enc_out_free(enc_out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<WhisperSession, WhisperModel>(
      model, params, kWhisperOps, out, [](WhisperSession& s, const WhisperModel&) {
        s.flash_attn_encoder = s.flash_attn_decoder = true;
        apply_flash_attn_env(s.flash_attn_encoder, s.flash_attn_decoder);
        return TRANSCRIBE_OK;
      });
}

bool ext_supported(const transcribe_model*, int api, uint32_t kind) {
  return api == EXT_RUN && kind == TRANSCRIBE_WHISPER_RUN_EXT_KIND;
}

int run_check(transcribe_session*, const transcribe_run_params& params) {
  return transcribe_ext_check(params.ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND,
                              sizeof(transcribe_whisper_run_ext));
}

const FamilyOps kWhisperOps = {
    "whisper", &load,   &session_init, &run,           &whisper_run_batch, nullptr, nullptr,
    nullptr,   nullptr, nullptr,       &ext_supported, &run_check,         nullptr,
};

// The older single-file format ("lmgg"), which carries no architecture name.
const FileFormat kLegacyWhisperFormat = {kLegacyWhisperMagic, &load_legacy_model};

void register_family(Registry& registry) {
  registry.add(&kWhisperOps);
  registry.add_format(&kLegacyWhisperFormat);
}

static_assert(sizeof(transcribe_whisper_run_ext) == 80, "run extension layout");
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48, "chunk trace layout");

}  // namespace transcribe::whisper

using namespace transcribe::whisper;

extern "C" void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->kind = TRANSCRIBE_WHISPER_RUN_EXT_KIND;
  ext->prompt_condition = TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT;
  ext->max_prompt_tokens = 223;
  ext->temperature = 0.0f;
  ext->temperature_increment = 0.2f;
  ext->compression_ratio_threshold = 2.4f;
  ext->logprob_threshold = -1.0f;
  ext->no_speech_threshold = 0.6f;
  ext->seed = 0;
  ext->max_initial_timestamp = 1.0f;
}

extern "C" void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
  if (trace == nullptr) return;
  std::memset(trace, 0, sizeof *trace);
  trace->struct_size = sizeof *trace;
}

namespace {
const WhisperSession* as_whisper(const transcribe_session* s) {
  if (s == nullptr || s->model == nullptr || s->model->ops != &kWhisperOps) return nullptr;
  return static_cast<const WhisperSession*>(s);
}
}  // namespace

extern "C" int transcribe_whisper_n_chunk_traces(const transcribe_session* session) {
  const WhisperSession* s = as_whisper(session);
  return s ? static_cast<int>(s->chunk_traces.size()) : 0;
}

extern "C" int transcribe_whisper_get_chunk_trace(const transcribe_session* session, int index,
                                                  transcribe_whisper_chunk_trace* out) {
  const WhisperSession* s = as_whisper(session);
  if (s == nullptr || out == nullptr || index < 0 || index >= static_cast<int>(s->chunk_traces.size()))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < sizeof *out) return TRANSCRIBE_ERR_STRUCT_SIZE;
  *out = s->chunk_traces[static_cast<size_t>(index)];
  return TRANSCRIBE_OK;
}
