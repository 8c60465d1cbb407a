// Loading a cohere model: the hyper-parameters and their checks, tensor binding with type and
// shape checks, the load-time rewrites (folded batch norm, the query bias moved into the position
// biases, F32 pointwise weights), and the family's operation table.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cohere.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"

namespace transcribe::cohere {

namespace {

constexpr int kOk = TRANSCRIBE_OK;
constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;
// No tensor ties the transform size to the file's size; a speech front end never needs more, and
// the front end would otherwise allocate whatever the file claims.
constexpr int32_t kMaxFft = 1 << 16;
constexpr int32_t kMaxMels = 512;

int req_u32(const gguf_context* g, const char* key, int32_t& out) {
  return gguf_require_u32_as_int(g, key, kFamily, out);
}

int validate(const Hparams& hp) {
  if (const int rc = family::check_encdec_sizes(
          kFamily, hp, {.dec_width_word = "hidden", .max_fft = kMaxFft, .max_mels = kMaxMels});
      rc != kOk)
    return rc;
  if (!(hp.fe.f_min >= 0.0f && hp.fe.f_min < hp.fe.f_max))
    return gguf_load_failure("cohere: frontend mel band invalid: f_min=%f f_max=%f",
                             static_cast<double>(hp.fe.f_min), static_cast<double>(hp.fe.f_max));
  return kOk;
}

using Kind = WeightKind;

}  // namespace

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  hp = Hparams{};
  int rc = kOk;
  const auto step = [&](int status) {
    if (rc == kOk) rc = status;
    return rc == kOk;
  };
  const family::EncDecKeys keys{.family = kFamily,
                                .encoder = "stt.cohere.encoder.",
                                .decoder = "stt.cohere.decoder.",
                                .dec_width = "hidden_size",
                                .dec_ff = "inner_size",
                                .dec_positions = "max_seq_len",
                                .enc_use_bias = true};
  if (!step(family::read_encdec_sizes(g, keys, hp)) ||
      !step(req_u32(g, "stt.cohere.decoder_start_token_id", hp.decoder_start_token_id)) ||
      !step(gguf_opt_bool(g, "stt.cohere.head.log_softmax", kFamily, true, hp.log_softmax)) ||
      !step(gguf_opt_bool(g, "stt.cohere.head.tied_weights", kFamily, true, hp.tied_weights)))
    return rc;
  HparamReader r(g, kFamily);
  read_frontend_framing(r, hp.fe);
  read_frontend_band(r, hp.fe);
  read_frontend(r, hp.fe, {optional_key(FrontendKey::pad_mode, "reflect")});
  if (!r.ok()) return r.status();
  return validate(hp);
}

int64_t max_audio_ms(const Hparams& hp) {
  if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.fe.hop_length <= 0 ||
      hp.fe.sample_rate <= 0)
    return 0;
  const uint64_t v = static_cast<uint64_t>(hp.pos_emb_max_len) *
                     static_cast<uint64_t>(hp.subsampling_factor) * static_cast<uint64_t>(hp.fe.hop_length) *
                     1000u / static_cast<uint64_t>(hp.fe.sample_rate);
  return static_cast<int64_t>(v);
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b{ctx, kFamily};
  const int64_t C = hp.subsampling_channels, d = hp.enc_d_model, f = hp.enc_d_ff, k = hp.conv_kernel,
                h = hp.enc_n_heads;
  const int64_t m = hp.fe.num_mels, s = hp.subsampling_factor, D = hp.dec_d_model, I = hp.dec_d_ff,
                P = hp.max_position;
  if (!blocks::bind_fastconformer<Kind>(b, {C, d, f, k, h, m / s, hp.enc_n_layers}, w.pre, w.enc))
    return kBad;
  w.proj_w = b.get("enc_dec_proj.weight", Kind::any, {d, D});
  w.proj_b = b.get("enc_dec_proj.bias", Kind::f32, {D});
  if (!b.ok) return kBad;
  blocks::encdec::Weights& dw = w.dec;
  dw.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (dw.token_embd == nullptr) return gguf_load_failure("cohere: missing tensor \"dec.embed.token.weight\"");
  if (dw.token_embd->ne[0] != D)
    return gguf_load_failure("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                             static_cast<long long>(dw.token_embd->ne[0]), static_cast<long long>(D));
  const int64_t V = dw.token_embd->ne[1];
  static constexpr blocks::encdec::TensorNames kNames = {"dec.blocks.%d.", "norm_self",     "norm_cross",
                                                         "norm_ff",        "out",           "ff.dense_in",
                                                         "ff.dense_out",   "dec.final_norm"};
  if (!blocks::encdec::bind_decoder_body<Kind>(b, kNames, D, I, P, hp.dec_n_layers, dw)) return kBad;
  dw.head_b = b.get("head.bias", Kind::f32, {V});
  dw.head_w = dw.token_embd;
  return b.ok ? kOk : kBad;
}

void fuse_q_bias(CohereModel& m) {
  if (m.weights.enc.empty()) return;
  const Hparams& hp = m.hparams;
  const int64_t dh = hp.enc_d_model / hp.enc_n_heads;
  if (static_cast<int64_t>(hp.enc_d_model) != dh * hp.enc_n_heads) {
    log_printf(LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
               static_cast<long long>(hp.enc_d_model));
    return;
  }
  size_t fused = 0;
  std::vector<float> q, u, v;
  for (EncoderLayer& e : m.weights.enc) {
    blocks::ConformerLayerWeights& l = e.w;
    if (l.bq == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr) continue;
    if (!blocks::read_host_f32(l.bq, q) || !blocks::read_host_f32(l.pos_bias_u, u) ||
        !blocks::read_host_f32(l.pos_bias_v, v))
      continue;
    if (q.size() != u.size() || q.size() != v.size()) continue;
    for (size_t j = 0; j < q.size(); ++j) {
      u[j] += q[j];
      v[j] += q[j];
    }
    ggml_backend_tensor_set(l.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(l.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
    l.bq = nullptr;
    ++fused;
  }
  if (fused > 0) log_printf(LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

void set_load_defaults(CohereModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.translate = false;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= (1ull << 3);
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<CohereModel> m(new CohereModel());
  int rc = open_family_load(file, &kCohereOps, "cohere-asr", *m, m->tok, [&] {
    set_load_defaults(*m);
    set_language_list(*m, {});
  });
  if (rc != kOk) {
    log_printf(LOG_ERROR, "cohere: the tokenizer or capability keys of the model cannot be read");
    return rc;
  }
  if ((rc = read_hparams(file.gguf, m->hparams)) != kOk) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  hp.eos_id = m->tok.eos_id;
  if (hp.eos_id < 0) {
    log_printf(LOG_ERROR,
               "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return kBad;
  }

  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.window = "hann_symmetric";
  fc.normalize = "per_feature";
  if (read_mel_frontend_tables(file.gguf, file.path, kFamily, fc) != TRANSCRIBE_OK) return kBad;
  m->frontend.emplace(std::move(fc));

  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) { return bind_weights(c, hp, m->weights); });
  if (rc != kOk) return rc;
  if ((rc = m->fold_batch_norm(hp.enc_d_model)) != kOk) return rc;
  fuse_q_bias(*m);
  if ((rc = m->promote_pointwise_weights(kFamily)) != kOk) return rc;
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return kOk;
}

const FamilyOps kCohereOps = {
    "cohere_asr", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,      nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kCohereOps);
}

}  // namespace transcribe::cohere
