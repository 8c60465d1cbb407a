// Loading the diarizer: the hyper-parameter reader, the encoder and head tensor binders, the
// batch-norm fusion done once the data is on its backend, the two entry points a parakeet model
// uses for a diarizer in its own file, and the front end the diarizer's features come from.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/backend.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "diarizer.h"

namespace transcribe::diarizer {

namespace {

constexpr int kOk = TRANSCRIBE_OK;
constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;
constexpr int32_t kMaxFft = 1 << 16;
// The front end's filter bank has num_mels rows of n_fft / 2 + 1 values; no speech model needs
// more bands, and a file must not size that allocation at will.
constexpr int32_t kMaxMels = 512;
// No tensor ties these counts to the file's size; a diarizer never needs more.
constexpr int32_t kMaxSpeakers = 64;
constexpr int32_t kMaxStreamLen = 1 << 16;

int missing(const char* key) {
  log_printf(LOG_ERROR, "sortformer: missing KV %s", key);
  return kBad;
}

int wrong_type(const char* key, const char* want) {
  log_printf(LOG_ERROR, "sortformer: KV %s has wrong type (expected %s)", key, want);
  return kBad;
}

// A uint32 key into an int; a value beyond int32 reads as -1 so the range checks refuse it.
int req_u32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int r = gguf_get_u32(g, key, v);
  if (r == KV_ABSENT) return missing(key);
  if (r == KV_WRONG_TYPE) return wrong_type(key, "uint32");
  out = v > 0x7fffffffu ? -1 : static_cast<int32_t>(v);
  return kOk;
}

int req_string(const gguf_context* g, const char* key, std::string& out) {
  const int r = gguf_get_string(g, key, out);
  if (r == KV_ABSENT) return missing(key);
  if (r == KV_WRONG_TYPE) return wrong_type(key, "string");
  return kOk;
}

// Sizes a graph or the front end divides by or allocates from must be positive and bounded.
int check_hparams(const Hparams& hp) {
  if (hp.max_speakers < 1 || hp.max_speakers > kMaxSpeakers)
    return gguf_load_failure("sortformer: max_speakers %d out of range [1, %d]", hp.max_speakers,
                             kMaxSpeakers);
  if (hp.frame_hop < 1 || hp.fe.sample_rate < 1)
    return gguf_load_failure("sortformer: frame_hop (%d) and sample_rate (%d) must be positive", hp.frame_hop,
                             hp.fe.sample_rate);
  if (hp.n_layers < 0 || hp.d_model < 2 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return gguf_load_failure("sortformer: encoder hparams must be positive");
  if (hp.d_model % hp.n_heads != 0)
    return gguf_load_failure("sortformer: encoder d_model %d not divisible by n_heads %d", hp.d_model,
                             hp.n_heads);
  if (hp.tf_n_layers < 0 || hp.tf_d_model < 1 || hp.tf_d_ff < 1)
    return gguf_load_failure("sortformer: transformer hparams must be positive");
  if (hp.fe.num_mels < 8 || hp.fe.num_mels % 8 != 0 || hp.fe.num_mels > kMaxMels || hp.fe.n_fft < 1 ||
      hp.fe.win_length < 1 || hp.fe.hop_length < 1)
    return gguf_load_failure(
        "sortformer: frontend dimensions invalid (num_mels %d must be a multiple of 8 up to 512)",
        hp.fe.num_mels);
  if (hp.fe.win_length > hp.fe.n_fft || hp.fe.n_fft > kMaxFft || (hp.fe.n_fft & (hp.fe.n_fft - 1)) != 0)
    return gguf_load_failure(
        "sortformer: frontend n_fft %d must be a power of 2 up to %d and at least win_length %d", hp.fe.n_fft,
        kMaxFft, hp.fe.win_length);
  if (hp.chunk_len < 0 || hp.chunk_len > kMaxStreamLen || hp.spkcache_len < 0 ||
      hp.spkcache_len > kMaxStreamLen || hp.fifo_len < 0 || hp.fifo_len > kMaxStreamLen ||
      hp.spkcache_update_period < 0 || hp.spkcache_update_period > kMaxStreamLen)
    return gguf_load_failure("sortformer: streaming lengths must be at most %d", kMaxStreamLen);
  return kOk;
}

// The encoder in the parakeet family's form, as the encoder graph builders read it.
void fill_geometry(const Hparams& hp, fastconformer::Hparams& g) {
  g.n_layers = hp.n_layers;
  g.d_model = hp.d_model;
  g.n_heads = hp.n_heads;
  g.d_ff = hp.d_ff;
  g.conv_kernel = hp.conv_kernel;
  g.subsampling_factor = hp.subsampling_factor;
  g.subsampling_channels = hp.subsampling_channels;
  g.pos_emb_max_len = hp.pos_emb_max_len;
  g.use_bias = true;
  g.xscaling = true;
  g.att_context_left = -1;
  g.att_context_right = -1;
  g.att_context_style = fastconformer::ATT_REGULAR;
  g.conv_context_left = -1;
  g.conv_context_right = -1;
  g.conv_norm_type = fastconformer::CONV_BATCH_NORM;
  g.fe.num_mels = hp.fe.num_mels;
  g.fe.sample_rate = hp.fe.sample_rate;
  g.fe.n_fft = hp.fe.n_fft;
  g.fe.win_length = hp.fe.win_length;
  g.fe.hop_length = hp.fe.hop_length;
  g.fe.normalize = hp.fe.normalize;
  g.fe.dither = hp.fe.dither;
  g.fe.pre_emphasis = hp.fe.pre_emphasis;
}

std::string full_name(const char* prefix, const char* name) {
  char buf[192];
  std::snprintf(buf, sizeof buf, "%s%s", prefix != nullptr ? prefix : "", name);
  return buf;
}

// Binds one encoder tensor: a missing one is reported by its full name; type and extents are
// checked too, since the graph would otherwise read past a tensor of the wrong size.
struct ConformerBinder {
  ggml_context* ctx;
  const char* prefix;
  bool ok = true;

  ggml_tensor* get(const std::string& name, WeightKind kind, std::initializer_list<int64_t> ne) {
    if (!ok) return nullptr;
    const std::string full = full_name(prefix, name.c_str());
    if (ggml_get_tensor(ctx, full.c_str()) == nullptr) {
      log_printf(LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
      ok = false;
      return nullptr;
    }
    ggml_tensor* t = get_weight_of_kind(ctx, full, kind, ne, kLogName);
    ok = t != nullptr;
    return t;
  }
  ggml_tensor* getf(WeightKind kind, std::initializer_list<int64_t> ne, const char* fmt, int i) {
    char name[160];
    std::snprintf(name, sizeof name, fmt, i);
    return get(name, kind, ne);
  }
};

struct HeadBinder {
  ggml_context* ctx;
  const char* prefix;
  bool ok = true;

  // ne1 < 0: a one-dimensional tensor, checked on ne0 only (and stored as F32).
  ggml_tensor* get(const std::string& name, int64_t ne0, int64_t ne1) {
    if (!ok) return nullptr;
    const std::string full = full_name(prefix, name.c_str());
    ggml_tensor* t = ggml_get_tensor(ctx, full.c_str());
    if (t == nullptr) {
      log_printf(LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
      ok = false;
      return nullptr;
    }
    const bool shape_ok = ne1 < 0 ? t->ne[0] == ne0 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1
                                  : t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1;
    if (!shape_ok) {
      log_printf(LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                 full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                 static_cast<long long>(ne0), static_cast<long long>(ne1));
      ok = false;
      return nullptr;
    }
    if (ne1 < 0)
      t = get_weight_of_kind(ctx, full, WeightKind::f32, {ne0}, kLogName);
    else
      t = get_weight_of_kind(ctx, full, WeightKind::any, {ne0, ne1}, kLogName);
    ok = t != nullptr;
    return t;
  }
};

}  // namespace

int read_hparams(const gguf_context* g, Model& model) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Hparams& hp = model.hparams;
  int rc = kOk;
  const auto u = [&](const char* key, int32_t& out) {
    if (rc == kOk) rc = req_u32(g, key, out);
  };
  const auto s = [&](const char* key, std::string& out) {
    if (rc == kOk) rc = req_string(g, key, out);
  };
  u("stt.sortformer.max_speakers", hp.max_speakers);
  u("stt.sortformer.frame_hop", hp.frame_hop);
  u("stt.sortformer.encoder.n_layers", hp.n_layers);
  u("stt.sortformer.encoder.d_model", hp.d_model);
  u("stt.sortformer.encoder.n_heads", hp.n_heads);
  u("stt.sortformer.encoder.d_ff", hp.d_ff);
  u("stt.sortformer.encoder.conv_kernel", hp.conv_kernel);
  u("stt.sortformer.encoder.subsampling_factor", hp.subsampling_factor);
  u("stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels);
  u("stt.sortformer.encoder.feat_in", hp.feat_in);
  u("stt.sortformer.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  s("stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type);
  u("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
  u("stt.sortformer.transformer.d_model", hp.tf_d_model);
  u("stt.sortformer.transformer.n_heads", hp.tf_n_heads);
  u("stt.sortformer.transformer.d_ff", hp.tf_d_ff);
  s("stt.sortformer.transformer.activation", hp.tf_activation);
  if (rc == kOk) rc = gguf_opt_bool(g, "stt.sortformer.transformer.pre_ln", kLogName, false, hp.tf_pre_ln);
  if (rc == kOk) {
    using K = FrontendKey;
    // No type key and no band edges (the diarizer's front end fixes them), in the typed messages.
    HparamReader r(g, kLogName);
    read_frontend(r, hp.fe,
                  {required_key(K::num_mels), required_key(K::sample_rate), required_key(K::n_fft),
                   required_key(K::win_length), required_key(K::hop_length), required_key(K::window),
                   required_key(K::normalize), required_key(K::dither), required_key(K::pre_emphasis)},
                  {.messages = FrontendMessages::typed});
    rc = r.status();
  }
  u("stt.sortformer.stream.chunk_len", hp.chunk_len);
  u("stt.sortformer.stream.spkcache_len", hp.spkcache_len);
  u("stt.sortformer.stream.fifo_len", hp.fifo_len);
  u("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period);
  if (rc != kOk) return rc;
  if (hp.tf_n_heads < 1 || hp.tf_d_model % hp.tf_n_heads != 0) {
    log_printf(LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
               hp.tf_n_heads);
    return kBad;
  }
  if (hp.tf_pre_ln) {
    log_printf(LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
    return kBad;
  }
  if ((rc = check_hparams(hp)) != kOk) return rc;
  fill_geometry(hp, model.encoder);
  return kOk;
}

int bind_conformer_tensors(ggml_context* ctx, const fastconformer::Hparams& hp, EncoderWeights& w,
                           const char* prefix) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ConformerBinder b{ctx, prefix};
  // The diarizer's files always carry biases, read after each layer's other tensors.
  const blocks::FastConformerShape shape{.channels = hp.subsampling_channels,
                                         .d_model = hp.d_model,
                                         .d_ff = hp.d_ff,
                                         .conv_kernel = hp.conv_kernel,
                                         .n_heads = hp.n_heads,
                                         .freq_bins = fastconformer::subsampled_bins(hp),
                                         .n_layers = hp.n_layers,
                                         .bias_order = blocks::BiasOrder::after_layer};
  return blocks::bind_fastconformer<WeightKind>(b, shape, w.pre, w.layers, w.batch_norm) ? kOk : kBad;
}

int bind_head_tensors(ggml_context* ctx, const Hparams& hp, HeadWeights& w, const char* prefix) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HeadBinder b{ctx, prefix};
  const int64_t E = hp.d_model, W = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  w.encoder_proj_w = b.get("diar.encoder_proj.weight", E, W);
  w.encoder_proj_b = b.get("diar.encoder_proj.bias", W, -1);
  w.blocks.clear();
  for (int i = 0; i < hp.tf_n_layers && b.ok; ++i) {
    TransformerBlock& t = w.blocks.emplace_back();
    char name[96];
    const auto n = [&](const char* suffix) {
      std::snprintf(name, sizeof name, "tf.blocks.%d.%s", i, suffix);
      return std::string(name);
    };
    t.norm_1_w = b.get(n("norm_1.weight"), W, -1);
    t.norm_1_b = b.get(n("norm_1.bias"), W, -1);
    t.q_w = b.get(n("attn.q.weight"), W, W);
    t.q_b = b.get(n("attn.q.bias"), W, -1);
    t.k_w = b.get(n("attn.k.weight"), W, W);
    t.k_b = b.get(n("attn.k.bias"), W, -1);
    t.v_w = b.get(n("attn.v.weight"), W, W);
    t.v_b = b.get(n("attn.v.bias"), W, -1);
    t.out_w = b.get(n("attn.out.weight"), W, W);
    t.out_b = b.get(n("attn.out.bias"), W, -1);
    t.norm_2_w = b.get(n("norm_2.weight"), W, -1);
    t.norm_2_b = b.get(n("norm_2.bias"), W, -1);
    t.ff_in_w = b.get(n("ff.in.weight"), W, F);
    t.ff_in_b = b.get(n("ff.in.bias"), F, -1);
    t.ff_out_w = b.get(n("ff.out.weight"), F, W);
    t.ff_out_b = b.get(n("ff.out.bias"), W, -1);
  }
  w.fc1_w = b.get("diar.fc1.weight", W, W);
  w.fc1_b = b.get("diar.fc1.bias", W, -1);
  w.single_spk_head_w = b.get("diar.single_spk_head.weight", W, S);
  w.single_spk_head_b = b.get("diar.single_spk_head.bias", S, -1);
  w.spk_head_w = b.get("diar.spk_head.weight", 2 * W, S);
  w.spk_head_b = b.get("diar.spk_head.bias", S, -1);
  return b.ok ? kOk : kBad;
}

int fuse_batch_norm(std::vector<fastconformer::ConformerLayer>& layers,
                    const std::vector<BatchNormStats>& stats, int32_t d_model, ggml_backend* backend,
                    ggml_context** out_ctx, ggml_backend_buffer** out_buffer) {
  if (out_ctx == nullptr || out_buffer == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_ctx = nullptr;
  *out_buffer = nullptr;
  const size_t n = layers.size();
  if (n == 0) return kOk;
  if (backend == nullptr || stats.size() != n || d_model < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_init_params ip{n * ggml_tensor_overhead() * 2 + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  const auto D = static_cast<size_t>(d_model);
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  for (size_t i = 0; i < n; ++i) {
    ggml_tensor* s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
    ggml_tensor* h = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
    if (s == nullptr || h == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_BACKEND;
    }
    made.emplace_back(s, h);
  }
  ggml_backend_buffer* buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    ggml_free(ctx);
    return TRANSCRIBE_ERR_BACKEND;
  }
  std::vector<float> w(D), b(D), m(D), v(D), scale(D), shift(D);
  for (size_t i = 0; i < n; ++i) {
    const BatchNormStats& st = stats[i];
    const ggml_tensor* parts[4] = {st.weight, st.bias, st.running_mean, st.running_var};
    float* into[4] = {w.data(), b.data(), m.data(), v.data()};
    for (int k = 0; k < 4; ++k) {
      if (parts[k] == nullptr || parts[k]->type != GGML_TYPE_F32 || ggml_nelements(parts[k]) != d_model) {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      ggml_backend_tensor_get(parts[k], into[k], 0, D * sizeof(float));
    }
    for (size_t j = 0; j < D; ++j) {
      scale[j] = w[j] / std::sqrt(v[j] + 1e-5f);
      shift[j] = std::fma(-m[j], scale[j], b[j]);
    }
    ggml_backend_tensor_set(made[i].first, scale.data(), 0, D * sizeof(float));
    ggml_backend_tensor_set(made[i].second, shift.data(), 0, D * sizeof(float));
    layers[i].bn_scale = made[i].first;
    layers[i].bn_shift = made[i].second;
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  return kOk;
}

int load_embedded(const gguf_context* gguf, ggml_context* weights, const char* prefix, Model& model) {
  if (gguf == nullptr || weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int rc = read_hparams(gguf, model);
  if (rc == kOk) rc = bind_conformer_tensors(weights, model.encoder, model.encoder_weights, prefix);
  if (rc == kOk) rc = bind_head_tensors(weights, model.hparams, model.head, prefix);
  return rc;
}

int session_init_embedded(Model& model, ggml_backend* backend, ggml_context** out_ctx,
                          ggml_backend_buffer** out_buffer) {
  return fuse_batch_norm(model.encoder_weights.layers, model.encoder_weights.batch_norm,
                         model.encoder.d_model, backend, out_ctx, out_buffer);
}

blocks::MelFrontendConfig mel_frontend_config(const Hparams& hp) {
  // The band, window and padding are the diarizer's own; the file names none of them.
  blocks::MelFrontendConfig fc = transcribe::mel_frontend_config(hp.fe);
  fc.f_min = 0.0f;
  fc.f_max = 8000.0f;
  fc.window = "hann_symmetric";
  fc.pad_mode = "constant";
  return fc;
}

}  // namespace transcribe::diarizer
