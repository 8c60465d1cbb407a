// Loading a SenseVoice model: the stt.sensevoice.* and stt.frontend.* keys with their checks, the
// weight tensors by name and shape, the tokenizer and the Kaldi front end built from the model's
// CMVN vectors. Also the family's operations table and its session set-up.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <string>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"
#include "family/session_open.h"
#include "sensevoice.h"

namespace transcribe::sensevoice {

namespace {

constexpr const char* kFamily = "sensevoice";

int req_u32(const gguf_context* g, const char* key, int32_t& out) {
  return gguf_require_u32_as_int(g, key, kFamily, out);
}

}  // namespace

SenseVoiceModel::~SenseVoiceModel() {
  free_tensor_store(weights_ctx, weights_buffer);
  free_backend_choice(backends);
  primary_backend = nullptr;
  fbank.reset();
}

void set_load_defaults(SenseVoiceModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.translate = false;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int rc = TRANSCRIBE_OK;
#define REQ_U32(field, key) \
  if ((rc = req_u32(g, key, hp.field)) != TRANSCRIBE_OK) return rc
#define REQ_STR(field, key) \
  if ((rc = gguf_require_string(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
#define OPT_BOOL(field, key, def) \
  if ((rc = gguf_opt_bool(g, key, kFamily, def, hp.field)) != TRANSCRIBE_OK) return rc
  REQ_U32(n_blocks, "stt.sensevoice.encoder.n_blocks");
  REQ_U32(tp_blocks, "stt.sensevoice.encoder.tp_blocks");
  REQ_U32(d_model, "stt.sensevoice.encoder.d_model");
  REQ_U32(d_input, "stt.sensevoice.encoder.d_input");
  REQ_U32(n_heads, "stt.sensevoice.encoder.n_heads");
  REQ_U32(d_ff, "stt.sensevoice.encoder.d_ff");
  REQ_U32(kernel_size, "stt.sensevoice.encoder.kernel_size");
  REQ_U32(sanm_shift, "stt.sensevoice.encoder.sanm_shift");
  REQ_STR(attention_type, "stt.sensevoice.encoder.attention_type");
  OPT_BOOL(normalize_before, "stt.sensevoice.encoder.normalize_before", true);
  REQ_U32(lang_auto, "stt.sensevoice.special.lang_auto");
  REQ_U32(lang_zh, "stt.sensevoice.special.lang_zh");
  REQ_U32(lang_en, "stt.sensevoice.special.lang_en");
  REQ_U32(lang_yue, "stt.sensevoice.special.lang_yue");
  REQ_U32(lang_ja, "stt.sensevoice.special.lang_ja");
  REQ_U32(lang_ko, "stt.sensevoice.special.lang_ko");
  REQ_U32(lang_nospeech, "stt.sensevoice.special.lang_nospeech");
  REQ_U32(withitn, "stt.sensevoice.special.withitn");
  REQ_U32(woitn, "stt.sensevoice.special.woitn");
  HparamReader r(g, kFamily);
  read_frontend_framing(r, hp.fe);
  if (!r.ok()) return r.status();
  REQ_STR(fbank_style, "stt.frontend.fbank_style");
  read_frontend(r, hp.fe, {required_key(FrontendKey::dither)});
  if (!r.ok()) return r.status();
  OPT_BOOL(upscale_samples, "stt.frontend.upscale_samples", true);
  OPT_BOOL(snip_edges, "stt.frontend.snip_edges", true);
  REQ_U32(lfr_m, "stt.frontend.lfr_m");
  REQ_U32(lfr_n, "stt.frontend.lfr_n");
#undef REQ_U32
#undef REQ_STR
#undef OPT_BOOL

  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 ||
      hp.d_ff < 1 || hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
    return gguf_load_failure(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
        "d_ff=%d "
        "kernel=%d \u2014 kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  if (hp.d_model % hp.n_heads != 0)
    return gguf_load_failure("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                             hp.n_heads);
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1 || hp.lfr_m < 1 || hp.lfr_n < 1)
    return gguf_load_failure("sensevoice: frontend dimensions must be positive");
  if (static_cast<int64_t>(hp.d_input) != static_cast<int64_t>(hp.fe.num_mels) * hp.lfr_m)
    return gguf_load_failure(
        "sensevoice: encoder d_input (%d) must equal num_mels (%d) \u00d7 lfr_m (%d) = %lld", hp.d_input,
        hp.fe.num_mels, hp.lfr_m, static_cast<long long>(hp.fe.num_mels) * hp.lfr_m);
  if (hp.attention_type != "sanm")
    return gguf_load_failure("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                             hp.attention_type.c_str());
  if (hp.fe.type != "kaldi_fbank_lfr")
    return gguf_load_failure(
        "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
        hp.fe.type.c_str());
  if (hp.fe.window != "hamming")
    return gguf_load_failure(
        "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
        hp.fe.window.c_str());
  if (hp.fe.normalize != "per_feature")
    return gguf_load_failure(
        "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
        hp.fe.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return gguf_load_failure("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                             hp.fbank_style.c_str());
  // The special ids pick rows of the prefix table; one outside it would be read out of bounds.
  const std::pair<const char*, int32_t> specials[] = {
      {"lang_auto", hp.lang_auto},         {"lang_zh", hp.lang_zh}, {"lang_en", hp.lang_en},
      {"lang_yue", hp.lang_yue},           {"lang_ja", hp.lang_ja}, {"lang_ko", hp.lang_ko},
      {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
  for (const auto& [name, row] : specials)
    if (row < 0 || row >= kPrefixRows)
      return gguf_load_failure("sensevoice: special id %s (%d) is outside the %d-row prefix table", name, row,
                               kPrefixRows);
  return TRANSCRIBE_OK;
}

int bind_sanm_layer(ggml_context* ctx, const std::string& prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                    int64_t kernel_size, blocks::SanmLayerWeights& w) {
  bool ok = true;
  auto get = [&](ggml_tensor*& slot, const char* suffix, WeightKind kind, std::initializer_list<int64_t> ne) {
    if (!ok) return;
    slot = get_weight_of_kind(ctx, (prefix + suffix), kind, ne, kFamily);
    ok = slot != nullptr;
  };
  get(w.norm1_w, ".norm_attn.weight", WeightKind::f32, {d_in});
  get(w.norm1_b, ".norm_attn.bias", WeightKind::f32, {d_in});
  get(w.qkv_w, ".attn.qkv.weight", WeightKind::any, {d_in, 3 * d_model});
  get(w.qkv_b, ".attn.qkv.bias", WeightKind::f32, {3 * d_model});
  get(w.out_w, ".attn.out.weight", WeightKind::any, {d_model, d_model});
  get(w.out_b, ".attn.out.bias", WeightKind::f32, {d_model});
  get(w.fsmn_w, ".attn.fsmn.weight", WeightKind::f32_or_f16, {kernel_size, 1, d_model});
  get(w.norm2_w, ".norm_ffn.weight", WeightKind::f32, {d_model});
  get(w.norm2_b, ".norm_ffn.bias", WeightKind::f32, {d_model});
  get(w.ff_w1, ".ffn.fc1.weight", WeightKind::any, {d_model, d_ff});
  get(w.ff_b1, ".ffn.fc1.bias", WeightKind::f32, {d_ff});
  get(w.ff_w2, ".ffn.fc2.weight", WeightKind::any, {d_ff, d_model});
  get(w.ff_b2, ".ffn.fc2.bias", WeightKind::f32, {d_model});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int build_sensevoice_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (hp.vocab_size <= 0)
    return gguf_load_failure(
        "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.vocab_size);
  const int64_t Di = hp.d_input, D = hp.d_model, F = hp.d_ff, K = hp.kernel_size, V = hp.vocab_size;
  bool ok = true;
  auto get = [&](ggml_tensor*& slot, const char* name, WeightKind kind, std::initializer_list<int64_t> ne) {
    if (!ok) return;
    slot = get_weight_of_kind(ctx, name, kind, ne, kFamily);
    ok = slot != nullptr;
  };
  auto layer = [&](const std::string& prefix, int64_t d_in, blocks::SanmLayerWeights& out) {
    if (ok) ok = bind_sanm_layer(ctx, prefix, d_in, D, F, K, out) == TRANSCRIBE_OK;
  };
  get(w.cmvn_shift, "frontend.cmvn.shift", WeightKind::f32, {Di});
  get(w.cmvn_scale, "frontend.cmvn.scale", WeightKind::f32, {Di});
  get(w.embed, "enc.embed.weight", WeightKind::f32, {Di, kPrefixRows});
  layer("enc.encoders0.0", Di, w.first_layer);
  // The lists grow as their tensors are found: a block count the file cannot back fails at its
  // first missing tensor instead of sizing a list by it.
  w.encoders.clear();
  for (int32_t i = 0; ok && i < hp.n_blocks - 1; ++i)
    layer("enc.encoders." + std::to_string(i), D, w.encoders.emplace_back());
  get(w.after_norm_w, "enc.after_norm.weight", WeightKind::f32, {D});
  get(w.after_norm_b, "enc.after_norm.bias", WeightKind::f32, {D});
  w.tp_encoders.clear();
  for (int32_t i = 0; ok && i < hp.tp_blocks; ++i)
    layer("enc.tp_encoders." + std::to_string(i), D, w.tp_encoders.emplace_back());
  get(w.tp_norm_w, "enc.tp_norm.weight", WeightKind::f32, {D});
  get(w.tp_norm_b, "enc.tp_norm.bias", WeightKind::f32, {D});
  get(w.ctc_w, "ctc.head.weight", WeightKind::any, {D, V});
  get(w.ctc_b, "ctc.head.bias", WeightKind::f32, {V});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<SenseVoiceModel> m(new SenseVoiceModel());
  int rc = open_family_load(
      file, &kSenseVoiceOps, "sensevoice-small", *m, m->tok,
      [&] {
        set_load_defaults(*m);
        set_language_list(*m, {});
      },
      kFamily);
  if (rc != TRANSCRIBE_OK) return rc;
  if ((rc = read_hparams(file.gguf, m->hparams)) != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  hp.vocab_size = static_cast<int32_t>(m->tok.tokens.size());
  m->capabilities.max_audio_ms = kMaxAudioMs;

  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) { return build_sensevoice_weights(c, hp, m->weights); });
  if (rc != TRANSCRIBE_OK) return rc;

  blocks::KaldiFbankSettings fs;
  fs.num_mels = hp.fe.num_mels;
  fs.sample_rate = hp.fe.sample_rate;
  fs.frame_length = hp.fe.win_length;
  fs.frame_shift = hp.fe.hop_length;
  fs.lfr_m = hp.lfr_m;
  fs.lfr_n = hp.lfr_n;
  fs.out_width = hp.d_input;
  fs.upscale_samples = hp.upscale_samples;
  fs.apply_cmvn = true;
  fs.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
  fs.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
  ggml_backend_tensor_get(m->weights.cmvn_shift, fs.cmvn_shift.data(), 0,
                          fs.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(m->weights.cmvn_scale, fs.cmvn_scale.data(), 0,
                          fs.cmvn_scale.size() * sizeof(float));
  m->fbank = std::make_unique<blocks::KaldiFbank>(std::move(fs));

  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<SenseVoiceSession, SenseVoiceModel>(
      model, params, kSenseVoiceOps, out,
      [](SenseVoiceSession&, const SenseVoiceModel&) { return TRANSCRIBE_OK; });
}

const FamilyOps kSenseVoiceOps = {
    "sensevoice", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,      nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kSenseVoiceOps);
}

}  // namespace transcribe::sensevoice
