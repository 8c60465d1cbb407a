// Loading a MedASR model: the stt.medasr.* and stt.frontend.* keys with their checks, the weight
// tensors by name and shape, the convolution batch norms folded into per-channel scale and shift,
// and the shared mel front end built from the model's own window and filter bank. Also the
// operations table and session set-up.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"
#include "family/session_open.h"
#include "medasr.h"

namespace transcribe::medasr {

namespace {

constexpr const char* kFamily = "medasr";
constexpr float kBatchNormEps = 1e-5f;

}  // namespace

MedAsrModel::~MedAsrModel() {
  free_tensor_store(weights_ctx, weights_buffer);
  free_backend_choice(backends);
  primary_backend = nullptr;
  frontend.reset();
}

void set_load_defaults(MedAsrModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.lang_detect = false;
  m.capabilities.streaming = false;
  m.capabilities.translate = false;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.features |= uint64_t{1} << 3;
}

int64_t ms_per_encoder_frame(const Hparams& hp) {
  if (hp.fe.hop_length < 1 || hp.fe.sample_rate < 1) return 0;
  int64_t f = 4;
  if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
    f = 1;
    for (int32_t i = 0; i < hp.sub_n_layers && f < (int64_t{1} << 40); ++i) f *= hp.sub_stride;
  }
  return static_cast<int64_t>(hp.fe.hop_length) * f * 1000 / hp.fe.sample_rate;
}

int64_t max_audio_ms(const Hparams& hp) {
  const int64_t per = ms_per_encoder_frame(hp);
  return per <= 0 || hp.max_pos_emb <= 0 ? 0 : per * hp.max_pos_emb;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int rc = TRANSCRIBE_OK;
#define REQ_U32(field, key) \
  if ((rc = gguf_require_u32_as_int(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
#define REQ_STR(field, key) \
  if ((rc = gguf_require_string(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
#define REQ_F32(field, key) \
  if ((rc = gguf_require_f32(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
  REQ_U32(n_layers, "stt.medasr.encoder.n_layers");
  REQ_U32(hidden, "stt.medasr.encoder.hidden");
  REQ_U32(n_heads, "stt.medasr.encoder.n_heads");
  REQ_U32(n_kv_heads, "stt.medasr.encoder.n_kv_heads");
  REQ_U32(head_dim, "stt.medasr.encoder.head_dim");
  REQ_U32(intermediate, "stt.medasr.encoder.intermediate");
  REQ_STR(hidden_act, "stt.medasr.encoder.hidden_act");
  REQ_U32(conv_kernel, "stt.medasr.encoder.conv_kernel");
  REQ_F32(conv_residual_w0, "stt.medasr.encoder.conv_residual_w0");
  REQ_F32(conv_residual_w1, "stt.medasr.encoder.conv_residual_w1");
  REQ_F32(ff_residual_w0, "stt.medasr.encoder.ff_residual_w0");
  REQ_F32(ff_residual_w1, "stt.medasr.encoder.ff_residual_w1");
  REQ_F32(layer_norm_eps, "stt.medasr.encoder.layer_norm_eps");
  REQ_U32(max_pos_emb, "stt.medasr.encoder.max_pos_emb");
  REQ_F32(batch_norm_momentum, "stt.medasr.encoder.batch_norm_momentum");
  REQ_F32(rope_theta, "stt.medasr.encoder.rope_theta");
  REQ_STR(rope_type, "stt.medasr.encoder.rope_type");
  REQ_U32(num_mel_bins, "stt.medasr.encoder.num_mel_bins");
  REQ_U32(sub_kernel, "stt.medasr.encoder.sub_kernel");
  REQ_U32(sub_stride, "stt.medasr.encoder.sub_stride");
  REQ_U32(sub_channels, "stt.medasr.encoder.sub_channels");
  REQ_U32(sub_n_layers, "stt.medasr.encoder.sub_n_layers");
  if (hp.n_heads < 1 || hp.hidden < 1 || hp.hidden % hp.n_heads != 0)
    return gguf_load_failure("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                             hp.n_heads);
  if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
    return gguf_load_failure(
        "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \u2014 only 2 stride-2 convs "
        "implemented",
        hp.sub_n_layers, hp.sub_stride);
  if (hp.rope_type != "default")
    return gguf_load_failure("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  REQ_U32(vocab_size, "stt.medasr.ctc.vocab_size");
  REQ_U32(blank_id, "stt.medasr.ctc.blank_id");
  {
    using K = FrontendKey;
    // The sample rate before the mel count, padding and norm required; the band is the family's own
    // pair of keys (mel_lower_hz, mel_upper_hz).
    HparamReader r(g, kFamily);
    read_frontend(r, hp.fe,
                  {required_key(K::type), required_key(K::sample_rate), required_key(K::num_mels),
                   required_key(K::n_fft), required_key(K::win_length), required_key(K::hop_length),
                   required_key(K::window), required_key(K::normalize), required_key(K::pad_mode),
                   required_key(K::mel_norm)});
    if (!r.ok()) return r.status();
  }
  REQ_F32(log_clamp_min, "stt.frontend.log_clamp_min");
  REQ_F32(mel_lower_hz, "stt.frontend.mel_lower_hz");
  REQ_F32(mel_upper_hz, "stt.frontend.mel_upper_hz");
#undef REQ_U32
#undef REQ_STR
#undef REQ_F32

  // Geometry the graph and the front end rely on: a file that breaks it would abort the process in
  // the tensor engine or fail every run, so it is refused here.
  if (hp.n_layers < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.sub_kernel < 1 ||
      hp.sub_channels < 1)
    return gguf_load_failure(
        "medasr: encoder hparams invalid (n_layers=%d intermediate=%d conv_kernel=%d sub_kernel=%d "
        "sub_channels=%d \u2014 all must be positive)",
        hp.n_layers, hp.intermediate, hp.conv_kernel, hp.sub_kernel, hp.sub_channels);
  if ((hp.hidden / hp.n_heads) % 2 != 0)
    return gguf_load_failure("medasr: rotary attention needs an even head size (hidden=%d, n_heads=%d)",
                             hp.hidden, hp.n_heads);
  if (hp.fe.num_mels != hp.num_mel_bins)
    return gguf_load_failure("medasr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels,
                             hp.num_mel_bins);
  if (hp.vocab_size < 1 || hp.blank_id >= hp.vocab_size)
    return gguf_load_failure("medasr: ctc blank_id (%d) outside the vocabulary of %d", hp.blank_id,
                             hp.vocab_size);
  if (hp.fe.sample_rate < 1 || hp.fe.num_mels < 1 || hp.fe.n_fft < 2 || hp.fe.n_fft % 2 != 0 ||
      hp.fe.win_length < 1 || hp.fe.win_length > hp.fe.n_fft || hp.fe.hop_length < 1)
    return gguf_load_failure(
        "medasr: frontend sizes invalid (sample_rate=%d num_mels=%d n_fft=%d win_length=%d hop_length=%d "
        "\u2014 all positive, n_fft even, win_length <= n_fft)",
        hp.fe.sample_rate, hp.fe.num_mels, hp.fe.n_fft, hp.fe.win_length, hp.fe.hop_length);
  return TRANSCRIBE_OK;
}

int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w, std::vector<RawBatchNorm>& raw) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.hidden, I = hp.intermediate, K = hp.sub_kernel;
  WeightBinder get{ctx, kFamily};
  get(w.mel_filterbank, "frontend.mel_filterbank", WeightKind::f32, {hp.fe.num_mels, hp.fe.n_fft / 2 + 1});
  get(w.window, "frontend.window", WeightKind::f32, {hp.fe.win_length});
  get(w.dense0_w, "enc.subsampling.dense_0.weight", WeightKind::any, {hp.num_mel_bins, D});
  get(w.dense0_b, "enc.subsampling.dense_0.bias", WeightKind::f32, {D});
  get(w.conv0_w, "enc.subsampling.conv_0.weight", WeightKind::f32_or_f16, {K, D, D});
  get(w.conv0_b, "enc.subsampling.conv_0.bias", WeightKind::f32, {D});
  get(w.conv1_w, "enc.subsampling.conv_1.weight", WeightKind::f32_or_f16, {K, D, hp.sub_channels});
  get(w.conv1_b, "enc.subsampling.conv_1.bias", WeightKind::f32, {hp.sub_channels});
  get(w.dense1_w, "enc.subsampling.dense_1.weight", WeightKind::any, {hp.sub_channels, D});
  get(w.dense1_b, "enc.subsampling.dense_1.bias", WeightKind::f32, {D});
  // The lists grow only as their tensors are found: a file that claims billions of layers is
  // refused at its first missing tensor instead of reserving memory for all of them.
  w.layers.clear();
  raw.clear();
  char name[128];
  for (int32_t i = 0; i < hp.n_layers && get.ok; ++i) {
    ConformerLayer& L = w.layers.emplace_back();
    RawBatchNorm& bn = raw.emplace_back();
    const auto n = [&](const char* suffix) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
      return std::string(name);
    };
    get(L.norm_ff1, n("norm_ff1.weight"), WeightKind::f32, {D});
    get(L.ff1_up, n("ff1_up.weight"), WeightKind::any, {D, I});
    get(L.ff1_down, n("ff1_down.weight"), WeightKind::any, {I, D});
    get(L.norm_attn, n("norm_attn.weight"), WeightKind::f32, {D});
    get(L.attn_q, n("attn_q.weight"), WeightKind::any, {D, D});
    get(L.attn_k, n("attn_k.weight"), WeightKind::any, {D, D});
    get(L.attn_v, n("attn_v.weight"), WeightKind::any, {D, D});
    get(L.attn_o, n("attn_o.weight"), WeightKind::any, {D, D});
    get(L.norm_conv, n("norm_conv.weight"), WeightKind::f32, {D});
    get(L.conv_pw1, n("conv_pointwise1.weight"), WeightKind::f32_or_f16, {1, D, 2 * D});
    get(L.conv_dw, n("conv_depthwise.weight"), WeightKind::f32_or_f16, {hp.conv_kernel, 1, D});
    get(L.conv_pw2, n("conv_pointwise2.weight"), WeightKind::f32_or_f16, {1, D, D});
    get(bn.weight, n("conv_bn.weight"), WeightKind::f32, {D});
    get(bn.bias, n("conv_bn.bias"), WeightKind::f32, {D});
    get(bn.mean, n("conv_bn.running_mean"), WeightKind::f32, {D});
    get(bn.var, n("conv_bn.running_var"), WeightKind::f32, {D});
    get(L.norm_ff2, n("norm_ff2.weight"), WeightKind::f32, {D});
    get(L.ff2_up, n("ff2_up.weight"), WeightKind::any, {D, I});
    get(L.ff2_down, n("ff2_down.weight"), WeightKind::any, {I, D});
    get(L.norm_post, n("norm_post.weight"), WeightKind::f32, {D});
  }
  get(w.out_norm_w, "enc.out_norm.weight", WeightKind::f32, {D});
  get(w.ctc_w, "ctc.proj.weight", WeightKind::f32_or_f16, {1, D, hp.vocab_size});
  get(w.ctc_b, "ctc.proj.bias", WeightKind::f32, {hp.vocab_size});
  return get.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int fuse_batch_norm(const Hparams& hp, Weights& w, std::vector<RawBatchNorm>& raw) {
  if (hp.n_layers < 1 || hp.hidden < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (raw.size() != static_cast<size_t>(hp.n_layers))
    return gguf_load_failure("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw.size(),
                             hp.n_layers);
  const size_t D = static_cast<size_t>(hp.hidden);
  w.bn_scale.assign(raw.size(), std::vector<float>(D, 0.0f));
  w.bn_shift.assign(raw.size(), std::vector<float>(D, 0.0f));
  std::vector<float> weight(D), bias(D), mean(D), var(D);
  for (size_t l = 0; l < raw.size(); ++l) {
    const RawBatchNorm& bn = raw[l];
    if (bn.weight == nullptr || bn.bias == nullptr || bn.mean == nullptr || bn.var == nullptr)
      return gguf_load_failure("medasr fuse_batch_norm: missing raw BN tensor at layer %zu", l);
    ggml_backend_tensor_get(bn.weight, weight.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(bn.bias, bias.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(bn.mean, mean.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(bn.var, var.data(), 0, D * sizeof(float));
    for (size_t c = 0; c < D; ++c) {
      const float scale = weight[c] / std::sqrt(var[c] + kBatchNormEps);
      w.bn_scale[l][c] = scale;
      w.bn_shift[l][c] = bias[c] - mean[c] * scale;
    }
  }
  raw.clear();
  return TRANSCRIBE_OK;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<MedAsrModel> m(new MedAsrModel());
  int rc = open_family_load(
      file, &kMedAsrOps, "medasr", *m, m->tok,
      [&] {
        set_load_defaults(*m);
        set_language_list(*m, {});
      },
      kFamily);
  if (rc != TRANSCRIBE_OK) return rc;
  if ((rc = read_hparams(file.gguf, m->hparams)) != TRANSCRIBE_OK) return rc;
  const Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);

  std::vector<RawBatchNorm> raw;
  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) { return bind_tensors(c, hp, m->weights, raw); });
  if (rc != TRANSCRIBE_OK) return rc;
  if ((rc = fuse_batch_norm(hp, m->weights, raw)) != TRANSCRIBE_OK) return rc;

  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.pre_emphasis = 0.0f;
  fc.f_min = hp.mel_lower_hz;
  fc.f_max = hp.mel_upper_hz;
  fc.pad_mode = "none";
  fc.window = "hann_symmetric";
  fc.normalize = "none";
  fc.log_clamp_min = hp.log_clamp_min;
  fc.window_values.resize(static_cast<size_t>(hp.fe.win_length));
  ggml_backend_tensor_get(m->weights.window, fc.window_values.data(), 0,
                          fc.window_values.size() * sizeof(float));
  // Stored bin-major (num_mels floats per FFT bin); the front end wants one row per band.
  const size_t bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1), mels = static_cast<size_t>(hp.fe.num_mels);
  std::vector<float> stored(bins * mels);
  ggml_backend_tensor_get(m->weights.mel_filterbank, stored.data(), 0, stored.size() * sizeof(float));
  fc.mel_filterbank.resize(stored.size());
  for (size_t b = 0; b < bins; ++b)
    for (size_t k = 0; k < mels; ++k) fc.mel_filterbank[k * bins + b] = stored[b * mels + k];
  m->frontend.emplace(std::move(fc));

  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<MedAsrSession, MedAsrModel>(
      model, params, kMedAsrOps, out, [](MedAsrSession&, const MedAsrModel&) { return TRANSCRIBE_OK; });
}

const FamilyOps kMedAsrOps = {
    "medasr", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,  nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kMedAsrOps);
}

}  // namespace transcribe::medasr
