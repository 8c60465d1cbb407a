// Loading a parakeet model: hyperparameters and their checks, tensor binding with type and shape
// checks, the load-time rewrites (folded batch norm, F32 pointwise weights), sessions and the
// family's operation table.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "blocks/fastconformer.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "diarizer/diarizer.h"
#include "family/model_load.h"
#include "family/session_open.h"
#include "parakeet.h"

namespace transcribe::parakeet {

namespace {

constexpr int kOk = TRANSCRIBE_OK;
constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;
constexpr int32_t kMaxFft = 1 << 16;

int req_u32(const gguf_context* g, const char* key, int32_t& out) {
  return gguf_require_u32_as_int(g, key, kFamily, out);
}

int read_att_choices(const gguf_context* g, Hparams& hp) {
  constexpr const char* key = "stt.parakeet.encoder.att_context_size_choices";
  std::vector<int32_t> v;
  const int r = gguf_get_i32_array(g, key, v);
  hp.att_context_size_choices.clear();
  if (r == KV_ABSENT) {
    hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    return kOk;
  }
  if (r == KV_WRONG_TYPE) return gguf_load_failure("parakeet: %s has wrong type (expected int32 array)", key);
  if (v.empty() || v.size() % 2 != 0)
    return gguf_load_failure("parakeet: %s has odd length %zu (expected pairs)", key, v.size());
  for (size_t i = 0; i < v.size(); i += 2) hp.att_context_size_choices.emplace_back(v[i], v[i + 1]);
  const auto& first = hp.att_context_size_choices.front();
  if (first.first != hp.att_context_left || first.second != hp.att_context_right)
    return gguf_load_failure(
        "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
        "inconsistent",
        first.first, first.second, hp.att_context_left, hp.att_context_right);
  return kOk;
}

int read_prompts(const gguf_context* g, Hparams& hp) {
  uint32_t n = 0;
  if (gguf_get_u32(g, "stt.parakeet.prompt.num_prompts", n) == KV_ABSENT) return kOk;
  int rc = gguf_require_u32(g, "stt.parakeet.prompt.num_prompts", kFamily, n);
  if (rc != kOk) return rc;
  if (static_cast<int32_t>(n) < 1) return kOk;
  hp.prompt_enabled = true;
  hp.num_prompts = static_cast<int32_t>(n);
  if ((rc = req_u32(g, "stt.parakeet.prompt.hidden", hp.prompt_hidden)) != kOk) return rc;
  if ((rc = gguf_require_string(g, "stt.parakeet.prompt.field", kFamily, hp.prompt_field)) != kOk) return rc;
  if ((rc = gguf_require_string(g, "stt.parakeet.prompt.activation", kFamily, hp.prompt_activation)) != kOk)
    return rc;
  int r = gguf_get_string_array(g, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
  if (r == KV_WRONG_TYPE)
    return gguf_load_failure(
        "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
  if (r == KV_ABSENT)
    return gguf_load_failure(
        "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
  r = gguf_get_i32_array(g, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
  if (r == KV_WRONG_TYPE)
    return gguf_load_failure(
        "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
  if (r == KV_ABSENT)
    return gguf_load_failure(
        "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
  if (hp.prompt_locales.size() != hp.prompt_indices.size())
    return gguf_load_failure("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                             hp.prompt_locales.size(), hp.prompt_indices.size());
  if (hp.prompt_activation != "relu")
    return gguf_load_failure("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                             hp.prompt_activation.c_str());
  if (hp.prompt_hidden < 1)
    return gguf_load_failure("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
  for (int32_t idx : hp.prompt_indices)
    if (idx < 0 || idx >= hp.num_prompts)
      return gguf_load_failure("parakeet: prompt dictionary index %d out of range [0, %d)", idx,
                               hp.num_prompts);
  uint32_t auto_id = 0;
  if (gguf_get_u32(g, "stt.parakeet.prompt.auto_id", auto_id) != KV_ABSENT) {
    if ((rc = gguf_require_u32(g, "stt.parakeet.prompt.auto_id", kFamily, auto_id)) != kOk) return rc;
    if (auto_id >= static_cast<uint32_t>(hp.num_prompts))
      return gguf_load_failure("parakeet: prompt.auto_id %d out of range [0, %d)",
                               static_cast<int32_t>(auto_id), hp.num_prompts);
    hp.prompt_auto_id = static_cast<int32_t>(auto_id);
  }
  return kOk;
}

int read_speaker_kernels(const gguf_context* g, Hparams& hp) {
  const int r = gguf_get_i32_array(g, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers);
  if (r == KV_ABSENT) return kOk;
  if (r == KV_WRONG_TYPE)
    return gguf_load_failure(
        "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
  if (hp.spk_kernel_layers.empty()) return kOk;
  hp.spk_kernel_enabled = true;
  int rc = gguf_require_string(g, "stt.parakeet.encoder.spk_kernel_type", kFamily, hp.spk_kernel_type);
  if (rc != kOk) return rc;
  if (hp.spk_kernel_type != "ff")
    return gguf_load_failure("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                             hp.spk_kernel_type.c_str());
  for (size_t i = 0; i < hp.spk_kernel_layers.size(); ++i)
    if (hp.spk_kernel_layers[i] != 0)
      return gguf_load_failure(
          "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
          static_cast<int>(i));
  return gguf_opt_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", kFamily, false, hp.add_bg_spk_kernel);
}

int final_checks(const Hparams& hp) {
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return gguf_load_failure("parakeet: encoder hparams must be positive");
  if (hp.d_model % hp.n_heads != 0)
    return gguf_load_failure("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                             hp.n_heads);
  if (hp.head_kind != HEAD_CTC) {
    if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2)
      return gguf_load_failure("parakeet: predictor hparams must be positive");
    if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0)
      return gguf_load_failure("parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh")
      return gguf_load_failure(
          "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
          hp.joint_activation.c_str());
  }
  if (hp.head_kind == HEAD_RNNT && hp.joint_extra_outputs != 0)
    return gguf_load_failure("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                             hp.joint_extra_outputs);
  if (hp.head_kind == HEAD_TDT) {
    if (hp.tdt_durations.empty())
      return gguf_load_failure("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    if (static_cast<int64_t>(hp.tdt_durations.size()) != hp.joint_extra_outputs)
      return gguf_load_failure(
          "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
          hp.tdt_durations.size(), hp.joint_extra_outputs);
    for (int32_t d : hp.tdt_durations)
      if (d < 0)
        return gguf_load_failure("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    if (hp.max_symbols < 0)
      return gguf_load_failure("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)",
                               hp.max_symbols);
  }
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1)
    return gguf_load_failure("parakeet: frontend dimensions must be positive");
  if (hp.fe.win_length > hp.fe.n_fft)
    return gguf_load_failure("parakeet: frontend win_length (%d) > n_fft (%d)", hp.fe.win_length,
                             hp.fe.n_fft);
  if (!(hp.fe.f_min >= 0.0f && hp.fe.f_min < hp.fe.f_max))
    return gguf_load_failure("parakeet: frontend mel band invalid: f_min=%f f_max=%f",
                             static_cast<double>(hp.fe.f_min), static_cast<double>(hp.fe.f_max));
  if (!(hp.fe.dither >= 0.0f))
    return gguf_load_failure("parakeet: frontend dither must be >= 0 (got %f)",
                             static_cast<double>(hp.fe.dither));
  if (hp.fe.type != "mel")
    return gguf_load_failure("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.fe.type.c_str());
  if (hp.fe.window != "hann")
    return gguf_load_failure("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                             hp.fe.window.c_str());
  if (hp.fe.normalize != "per_feature" && hp.fe.normalize != "none")
    return gguf_load_failure(
        "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
        hp.fe.normalize.c_str());
  if ((hp.fe.n_fft & (hp.fe.n_fft - 1)) != 0)
    return gguf_load_failure("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
                             hp.fe.n_fft);
  // No tensor ties the transform size to the file's size; a speech front end never needs more.
  if (hp.fe.n_fft > kMaxFft)
    return gguf_load_failure("parakeet: frontend n_fft (%d) is larger than %d", hp.fe.n_fft, kMaxFft);
  return kOk;
}

}  // namespace

int read_choice_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  std::vector<int32_t> v;
  const int r = gguf_get_i32_array(g, key, v);
  if (r == KV_ABSENT) {
    out.clear();
    return kOk;
  }
  if (r == KV_WRONG_TYPE) return gguf_load_failure("parakeet: %s has wrong type (expected int32 array)", key);
  out = std::move(v);
  return kOk;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  hp = Hparams{};
  int rc = kOk;
  const auto step = [&](int status) {
    if (rc == kOk) rc = status;
    return rc == kOk;
  };
  if (!step(req_u32(g, "stt.parakeet.encoder.n_layers", hp.n_layers)) ||
      !step(req_u32(g, "stt.parakeet.encoder.d_model", hp.d_model)) ||
      !step(req_u32(g, "stt.parakeet.encoder.n_heads", hp.n_heads)) ||
      !step(req_u32(g, "stt.parakeet.encoder.d_ff", hp.d_ff)) ||
      !step(req_u32(g, "stt.parakeet.encoder.conv_kernel", hp.conv_kernel)) ||
      !step(req_u32(g, "stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor)) ||
      !step(req_u32(g, "stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels)) ||
      !step(req_u32(g, "stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len)) ||
      !step(gguf_opt_bool(g, "stt.parakeet.encoder.use_bias", kFamily, false, hp.use_bias)) ||
      !step(gguf_opt_bool(g, "stt.parakeet.encoder.xscaling", kFamily, false, hp.xscaling)) ||
      !step(gguf_opt_i32(g, "stt.parakeet.encoder.att_context_left", kFamily, -1, hp.att_context_left)) ||
      !step(gguf_opt_i32(g, "stt.parakeet.encoder.att_context_right", kFamily, -1, hp.att_context_right)) ||
      !step(read_att_choices(g, hp)) ||
      !step(read_choice_array(g, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices)) ||
      !step(
          read_choice_array(g, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices)) ||
      !step(read_choice_array(g, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices)))
    return rc;

  std::string style, conv_norm, head;
  if (!step(gguf_opt_string(g, "stt.parakeet.encoder.att_context_style", kFamily, "regular", style)))
    return rc;
  if (style == "regular") {
    hp.att_context_style = ATT_REGULAR;
  } else if (style == "chunked_limited") {
    hp.att_context_style = ATT_CHUNKED_LIMITED;
  } else if (style == "chunked_limited_with_rc") {
    hp.att_context_style = ATT_CHUNKED_LIMITED_WITH_RC;
    if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
        hp.att_chunk_right_choices.empty())
      return gguf_load_failure(
          "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
          "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
          hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
          hp.att_chunk_right_choices.size());
  } else {
    return gguf_load_failure(
        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
        "chunked_limited_with_rc)",
        style.c_str());
  }
  if (!step(gguf_opt_i32(g, "stt.parakeet.encoder.conv_context_left", kFamily, -1, hp.conv_context_left)) ||
      !step(gguf_opt_i32(g, "stt.parakeet.encoder.conv_context_right", kFamily, -1, hp.conv_context_right)) ||
      !step(gguf_opt_string(g, "stt.parakeet.encoder.conv_norm_type", kFamily, "batch_norm", conv_norm)))
    return rc;
  if (conv_norm == "batch_norm") {
    hp.conv_norm_type = CONV_BATCH_NORM;
  } else if (conv_norm == "layer_norm") {
    hp.conv_norm_type = CONV_LAYER_NORM;
  } else {
    return gguf_load_failure("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                             conv_norm.c_str());
  }
  if (!step(gguf_opt_i32(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kFamily, 0,
                         hp.pre_encode_cache_size)) ||
      !step(gguf_opt_i32(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kFamily, 0,
                         hp.drop_extra_pre_encoded)) ||
      !step(gguf_opt_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", kFamily, 0,
                         hp.sampling_frames_first)) ||
      !step(gguf_opt_string(g, "stt.parakeet.head_kind", kFamily, "tdt", head)))
    return rc;
  if (head == "tdt") {
    hp.head_kind = HEAD_TDT;
  } else if (head == "rnnt") {
    hp.head_kind = HEAD_RNNT;
  } else if (head == "ctc") {
    hp.head_kind = HEAD_CTC;
  } else {
    return gguf_load_failure("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)",
                             head.c_str());
  }

  if (hp.head_kind != HEAD_CTC) {
    if (!step(req_u32(g, "stt.parakeet.predictor.hidden", hp.pred_hidden)) ||
        !step(req_u32(g, "stt.parakeet.predictor.n_layers", hp.pred_layers)) ||
        !step(req_u32(g, "stt.parakeet.predictor.vocab", hp.pred_vocab)) ||
        !step(req_u32(g, "stt.parakeet.joint.hidden", hp.joint_hidden)) ||
        !step(req_u32(g, "stt.parakeet.joint.num_extra_outputs", hp.joint_extra_outputs)) ||
        !step(gguf_require_string(g, "stt.parakeet.joint.activation", kFamily, hp.joint_activation)))
      return rc;
  }
  if (hp.head_kind == HEAD_TDT) {
    if (gguf_get_i32_array(g, "stt.parakeet.tdt.durations", hp.tdt_durations) != KV_READ)
      return gguf_load_failure(
          "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    uint32_t ms = 10;
    const int r = gguf_get_u32(g, "stt.parakeet.tdt.max_symbols", ms);
    if (r == KV_WRONG_TYPE)
      return gguf_load_failure("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    hp.max_symbols = r == KV_READ ? static_cast<int32_t>(ms) : 10;
  } else if (hp.head_kind == HEAD_RNNT) {
    hp.max_symbols = 10;
  }

  HparamReader r(g, kFamily);
  read_frontend_framing(r, hp.fe);
  read_frontend_band(r, hp.fe);
  if (!step(r.status()) || !step(read_prompts(g, hp)) || !step(read_speaker_kernels(g, hp))) return rc;
  return final_checks(hp);
}

namespace {

using Kind = WeightKind;

}  // namespace

int bind_tensors(ggml_context* ctx, Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b{ctx, kFamily};
  const int64_t D = hp.d_model;
  const blocks::FastConformerShape shape{.channels = hp.subsampling_channels,
                                         .d_model = D,
                                         .d_ff = hp.d_ff,
                                         .conv_kernel = hp.conv_kernel,
                                         .n_heads = hp.n_heads,
                                         .freq_bins = subsampled_bins(hp),
                                         .n_layers = hp.n_layers,
                                         .biases = hp.use_bias,
                                         .bias_order = blocks::BiasOrder::after_layer,
                                         .conv_layer_norm = hp.conv_norm_type == CONV_LAYER_NORM};
  if (!blocks::bind_fastconformer<Kind>(b, shape, w.pre, w.layers, w.batch_norm)) return kBad;

  if (hp.head_kind == HEAD_CTC) {
    ggml_tensor* t = ggml_get_tensor(ctx, "head.ctc.weight");
    if (t == nullptr) return gguf_load_failure("parakeet: missing tensor \"head.ctc.weight\"");
    if (t->ne[2] <= 1)
      return gguf_load_failure("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                               static_cast<long long>(t->ne[2]));
    hp.ctc_vocab = static_cast<int32_t>(t->ne[2]);
    const int64_t V = hp.ctc_vocab;
    w.ctc_w = b.get("head.ctc.weight", Kind::any, {1, D, V});
    w.ctc_b = b.get("head.ctc.bias", Kind::f32, {V});
  } else {
    const int64_t Ph = hp.pred_hidden, Pv = hp.pred_vocab, Jh = hp.joint_hidden, Je = hp.joint_extra_outputs;
    w.pred_embed = b.get("pred.embed.weight", Kind::any, {Ph, Pv});
    w.lstm.clear();
    for (int i = 0; i < hp.pred_layers && b.ok; ++i) {
      LstmLayer& l = w.lstm.emplace_back();
      l.wx = b.getf(Kind::any, {Ph, 4 * Ph}, "pred.lstm.%d.Wx", i);
      l.wh = b.getf(Kind::any, {Ph, 4 * Ph}, "pred.lstm.%d.Wh", i);
      l.bias = b.getf(Kind::f32, {4 * Ph}, "pred.lstm.%d.bias", i);
    }
    w.joint_enc_w = b.get("joint.enc.weight", Kind::any, {D, Jh});
    w.joint_enc_b = b.get("joint.enc.bias", Kind::f32, {Jh});
    w.joint_pred_w = b.get("joint.pred.weight", Kind::any, {Ph, Jh});
    w.joint_pred_b = b.get("joint.pred.bias", Kind::f32, {Jh});
    w.joint_out_w = b.get("joint.out.weight", Kind::any, {Jh, Pv + Je});
    w.joint_out_b = b.get("joint.out.bias", Kind::f32, {Pv + Je});
  }
  if (!b.ok) return kBad;

  if (hp.prompt_enabled) {
    const int64_t Np = hp.num_prompts, Hp = hp.prompt_hidden;
    w.prompt_w0 = b.get("prompt.mlp.0.weight", Kind::any, {D + Np, Hp});
    w.prompt_b0 = b.get("prompt.mlp.0.bias", Kind::f32, {Hp});
    w.prompt_w2 = b.get("prompt.mlp.2.weight", Kind::any, {Hp, D});
    w.prompt_b2 = b.get("prompt.mlp.2.bias", Kind::f32, {D});
  }
  if (hp.spk_kernel_enabled) {
    for (int32_t layer : hp.spk_kernel_layers) {
      SpeakerKernel k;
      k.layer = layer;
      k.background = hp.add_bg_spk_kernel;
      k.w0 = b.getf(Kind::any, {D, D}, "enc.spk_kernel.%d.0.weight", layer);
      k.b0 = b.getf(Kind::f32, {D}, "enc.spk_kernel.%d.0.bias", layer);
      k.w3 = b.getf(Kind::any, {D, D}, "enc.spk_kernel.%d.3.weight", layer);
      k.b3 = b.getf(Kind::f32, {D}, "enc.spk_kernel.%d.3.bias", layer);
      if (k.background) {
        k.bg_w0 = b.getf(Kind::any, {D, D}, "enc.bg_spk_kernel.%d.0.weight", layer);
        k.bg_b0 = b.getf(Kind::f32, {D}, "enc.bg_spk_kernel.%d.0.bias", layer);
        k.bg_w3 = b.getf(Kind::any, {D, D}, "enc.bg_spk_kernel.%d.3.weight", layer);
        k.bg_b3 = b.getf(Kind::f32, {D}, "enc.bg_spk_kernel.%d.3.bias", layer);
      }
      w.speaker_kernels.push_back(k);
    }
  }
  return b.ok ? kOk : kBad;
}

int fold_batch_norm(ParakeetModel& m) {
  if (m.backends.backends.empty()) return kOk;
  return blocks::fold_fastconformer_batch_norm(m.weights.layers, m.weights.batch_norm, m.hparams.d_model,
                                               m.backends.backends, m.bn_ctx, m.bn_buffer)
             ? kOk
             : TRANSCRIBE_ERR_BACKEND;
}

int promote_pointwise_weights(ParakeetModel& m) {
  const char* name = m.backends.primary != nullptr ? ggml_backend_name(m.backends.primary) : nullptr;
  return promote_conv_pw_f32(m.backends, blocks::fastconformer_f16_pointwise(m.weights.layers, name), kFamily,
                             &m.pw_ctx, &m.pw_buffer);
}

void set_load_defaults(ParakeetModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.translate = false;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.features |= (1ull << 3);
  set_language_list(m, {});
}

ParakeetModel::ParakeetModel() = default;

ParakeetModel::~ParakeetModel() {
  free_tensor_store(bn_ctx, bn_buffer);
  free_tensor_store(pw_ctx, pw_buffer);
  free_tensor_store(diarizer_ctx, diarizer_buffer);
  free_tensor_store(weights_ctx, weights_buffer);
  free_backend_choice(backends);
  primary_backend = nullptr;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<ParakeetModel> m(new ParakeetModel());
  int rc = open_family_load(file, &kParakeetOps, "tdt-0.6b-v2", *m, m->tok, [&] { set_load_defaults(*m); });
  if (rc != kOk) {
    log_printf(LOG_ERROR, "parakeet: the tokenizer or capability keys of the model cannot be read");
    return rc;
  }
  if ((rc = read_hparams(file.gguf, m->hparams)) != kOk) return rc;
  const Hparams& hp = m->hparams;
  // Buffered streaming serves the models trained with look-ahead chunks, cache-aware streaming the
  // chunked_limited ones with a right context (without one their chunks have no meaning).
  m->capabilities.streaming = hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC ||
                              (hp.att_context_style == ATT_CHUNKED_LIMITED && hp.att_context_right >= 0);

  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) { return bind_tensors(c, m->hparams, m->weights); });
  if (rc != kOk) return rc;
  // Built once the tensors have bound the mel count to the weights' shapes.
  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.pad_mode = "constant";
  fc.window = "hann_symmetric";
  m->frontend.emplace(std::move(fc));

  bool embedded = false;
  const int64_t dk = gguf_find_key(file.gguf, "stt.parakeet.diarizer.embedded");
  if (dk >= 0 && gguf_get_kv_type(file.gguf, dk) == GGUF_TYPE_BOOL)
    embedded = gguf_get_val_bool(file.gguf, dk);
  if (embedded) {
    std::string prefix = "sortformer.";
    const int64_t pk = gguf_find_key(file.gguf, "stt.parakeet.diarizer.tensor_prefix");
    if (pk >= 0) {
      if (gguf_get_kv_type(file.gguf, pk) != GGUF_TYPE_STRING)
        return gguf_load_failure(
            "parakeet: stt.parakeet.diarizer.tensor_prefix has wrong type (expected string)");
      prefix = gguf_get_val_str(file.gguf, pk);
    }
    m->diarizer = std::make_unique<diarizer::Model>();
    m->diarizer->hparams.max_speakers = 4;
    if ((rc = diarizer::load_embedded(file.gguf, m->weights_ctx, prefix.c_str(), *m->diarizer)) != kOk) {
      log_printf(LOG_ERROR, "parakeet: the embedded speaker diarizer cannot be loaded");
      return rc;
    }
  }

  if (hp.conv_norm_type == CONV_BATCH_NORM && (rc = fold_batch_norm(*m)) != kOk) {
    log_printf(LOG_ERROR, "parakeet: folding the batch-norm statistics failed");
    return rc;
  }
  if ((rc = promote_pointwise_weights(*m)) != kOk) return rc;
  if ((rc = build_decoder(*m, m->decoder)) != kOk) return rc;
  if (m->diarizer != nullptr) {
    // The diarizer's folded batch norm lives on the CPU backend, the last of the list.
    rc = diarizer::session_init_embedded(*m->diarizer, m->backends.backends.back(), &m->diarizer_ctx,
                                         &m->diarizer_buffer);
    if (rc != kOk) {
      log_printf(LOG_ERROR, "parakeet: the embedded speaker diarizer cannot be prepared");
      return rc;
    }
    blocks::MelFrontendConfig dc = diarizer::mel_frontend_config(m->diarizer->hparams);
    dc.ceil_frames = true;
    m->diarizer_frontend.emplace(std::move(dc));
    m->features |= 1ull << TRANSCRIBE_FEATURE_DIARIZATION;
  }
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return kOk;
}

ParakeetSession::ParakeetSession(transcribe_model* m) : transcribe_session(m) {}
ParakeetSession::~ParakeetSession() {
  free_memo();
  if (cache_buffer != nullptr) ggml_backend_buffer_free(cache_buffer);
  if (cache_ctx != nullptr) ggml_free(cache_ctx);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<ParakeetSession, ParakeetModel>(
      model, params, kParakeetOps, out, [&](ParakeetSession& s, const ParakeetModel&) {
        s.pmodel = static_cast<ParakeetModel*>(model);
        s.flash_mode = s.flash_attn;
        start_decoder_threads(s.pmodel->decoder, s.n_threads, s.decoder_threads);
        return kOk;
      });
}

bool ext_supported(const transcribe_model* model, int context, uint32_t kind) {
  if (model == nullptr || model->ops != &kParakeetOps || context != EXT_STREAM) return false;
  const auto* m = static_cast<const ParakeetModel*>(model);
  return (kind == kBufferedExtKind && m->hparams.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC) ||
         (kind == kCacheAwareExtKind && m->hparams.att_context_style == ATT_CHUNKED_LIMITED);
}

const FamilyOps kParakeetOps = {
    "parakeet",   &load_model,      &session_init, &run,           &run_batch, &stream_check, &stream_begin,
    &stream_feed, &stream_finalize, &stream_reset, &ext_supported, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kParakeetOps);
}

}  // namespace transcribe::parakeet
