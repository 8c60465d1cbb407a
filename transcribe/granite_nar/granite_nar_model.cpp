// Loading a one-pass Granite speech model: the capability keys, the tokenizer, the hyper-parameters
// with the consistency checks the graphs rely on, the log-mel front end, the weight tensors with
// their types and extents and the folded batch norms of the conformer; then the family's session and
// operation table.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <cstdio>
#include <initializer_list>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/audio_lm_load.h"
#include "family/layer_binding.h"
#include "family/session_open.h"
#include "granite_nar.h"

namespace transcribe::granite_nar {

namespace {

constexpr const char* kFamily = "granite_nar";
constexpr int32_t kSampleRate = 16000;

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

bool bind_linear(ggml_context* ctx, Linear& l, const std::string& stem, int64_t in, int64_t out) {
  return bind(ctx, l.w, stem + ".weight", Kind::any, {in, out}) &&
         bind(ctx, l.b, stem + ".bias", Kind::f32, {out});
}

// The learned query and window-position tables accept F32, BF16 and F16.
bool bind_table(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<int64_t> ne) {
  static const int kTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
  slot = get_weight_checked(ctx, name, kTypes, 3, ne.begin(), ne.size(), kFamily);
  return slot != nullptr;
}

}  // namespace

GraniteNarModel::GraniteNarModel() = default;

GraniteNarModel::~GraniteNarModel() {
  free_tensor_store(bn_ctx, bn_buffer);
  free_tensor_store(weights_ctx, weights_buffer);
  free_chosen_backends(backends);
  frontend.reset();
}

GraniteNarSession::GraniteNarSession(transcribe_model* m) : transcribe_session(m) {}

GraniteNarSession::~GraniteNarSession() = default;

void set_load_defaults(GraniteNarModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.features |= (1ull << 3);
}

int capture_layer(int32_t index, int n_layers) {
  if (index >= 1) return index - 1;
  if (index < 0) return index + n_layers;
  return 0;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.",
                    d = "stt.granite_nar.text.";
  r.u32((e + "n_layers").c_str(), hp.enc_layers);
  r.u32((e + "hidden").c_str(), hp.enc_hidden);
  r.u32((e + "n_heads").c_str(), hp.enc_heads);
  r.u32((e + "head_dim").c_str(), hp.enc_head_dim);
  r.u32((e + "input_dim").c_str(), hp.enc_input_dim);
  r.u32((e + "output_dim").c_str(), hp.enc_output_dim);
  r.u32((e + "bpe_output_dim").c_str(), hp.bpe_output_dim);
  r.u32((e + "bpe_pool_window").c_str(), hp.bpe_pool_window);
  r.then([&]() -> int {
    // A file without a blank id is still usable: the reader's message is kept and blank 0 assumed.
    if (gguf_require_u32_as_int(g, (e + "bpe_blank_id").c_str(), kFamily, hp.bpe_blank_id) != TRANSCRIBE_OK)
      hp.bpe_blank_id = 0;
    return TRANSCRIBE_OK;
  });
  r.u32((e + "self_cond_layer").c_str(), hp.self_cond_layer);
  r.u32((e + "feedforward_mult").c_str(), hp.enc_ff_mult);
  r.u32((e + "conv_kernel_size").c_str(), hp.conv_kernel);
  r.u32((e + "conv_expansion").c_str(), hp.conv_expansion);
  r.u32((e + "max_pos_emb").c_str(), hp.enc_max_pos_emb);
  r.u32((e + "context_size").c_str(), hp.context_size);
  r.then([&]() -> int {
    hp.layer_indices.clear();
    const int probe = gguf_get_i32_array(g, (e + "layer_indices").c_str(), hp.layer_indices);
    if (probe == KV_WRONG_TYPE) {
      hp.layer_indices.clear();
      return gguf_load_failure("%s: encoder.layer_indices wrong type", kFamily);
    }
    if (probe == KV_ABSENT) hp.layer_indices.assign(1, -1);
    return TRANSCRIBE_OK;
  });
  r.u32((p + "n_layers").c_str(), hp.prj_layers);
  r.u32((p + "hidden").c_str(), hp.prj_hidden);
  r.u32((p + "mlp_ratio").c_str(), hp.prj_mlp_ratio);
  r.u32((p + "n_heads").c_str(), hp.prj_heads);
  r.u32((p + "encoder_dim").c_str(), hp.prj_encoder_dim);
  r.u32((p + "num_encoder_layers").c_str(), hp.prj_num_encoder_layers);
  r.u32((p + "block_size").c_str(), hp.prj_block_size);
  r.u32((p + "downsample_rate").c_str(), hp.prj_downsample_rate);
  r.u32((p + "llm_dim").c_str(), hp.prj_llm_dim);
  r.f32((p + "layernorm_eps").c_str(), hp.prj_layernorm_eps);
  r.flag((p + "attn_bias").c_str(), true, hp.prj_attn_bias);
  r.flag((p + "mlp_bias").c_str(), true, hp.prj_mlp_bias);
  r.flag("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings);
  r.u32((d + "n_layers").c_str(), hp.dec_layers);
  r.u32((d + "hidden").c_str(), hp.dec_hidden);
  r.u32((d + "intermediate").c_str(), hp.dec_intermediate);
  r.u32((d + "n_heads").c_str(), hp.dec_heads);
  r.u32((d + "n_kv_heads").c_str(), hp.dec_kv_heads);
  r.u32((d + "head_dim").c_str(), hp.dec_head_dim);
  r.str((d + "hidden_act").c_str(), hp.hidden_act);
  r.f32((d + "rms_norm_eps").c_str(), hp.rms_norm_eps);
  r.f32((d + "rope_theta").c_str(), hp.rope_theta);
  r.u32((d + "max_position_embeddings").c_str(), hp.max_positions);
  r.flag((d + "tie_word_embeddings").c_str(), true, hp.tie_word_embeddings);
  r.u32((d + "vocab_size").c_str(), hp.vocab_size);
  r.f32((d + "embedding_multiplier").c_str(), hp.embedding_multiplier);
  r.f32((d + "logits_scaling").c_str(), hp.logits_scaling);
  r.f32((d + "attention_multiplier").c_str(), hp.attention_multiplier);
  r.f32((d + "residual_multiplier").c_str(), hp.residual_multiplier);
  r.u32((d + "bos_id").c_str(), hp.bos_id);
  r.u32((d + "eos_id").c_str(), hp.eos_id);
  r.u32((d + "pad_id").c_str(), hp.pad_id);
  {
    using K = FrontendKey;
    // The sample rate before the mel count: the order decides which missing key a file names.
    read_frontend(r, hp.fe,
                  {required_key(K::type), required_key(K::sample_rate), required_key(K::num_mels),
                   required_key(K::n_fft), required_key(K::win_length), required_key(K::hop_length),
                   required_key(K::window), required_key(K::normalize), optional_key(K::pad_mode, "reflect"),
                   optional_key(K::mel_norm, "htk")});
  }
  r.then([&]() -> int {
    hp.ctc_chars.clear();
    if (gguf_get_string_array(g, "stt.granite_nar.ctc_chars", hp.ctc_chars) != KV_WRONG_TYPE)
      return TRANSCRIBE_OK;
    hp.ctc_chars.clear();
    return gguf_load_failure("%s: ctc_chars wrong type", kFamily);
  });
  if (!r.ok()) return r.status();

  if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size())
    return gguf_load_failure("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kFamily,
                             hp.prj_num_encoder_layers, hp.layer_indices.size());
  if (hp.dec_hidden != hp.prj_llm_dim)
    return gguf_load_failure("%s: dec_hidden (%d) != prj_llm_dim (%d)", kFamily, hp.dec_hidden,
                             hp.prj_llm_dim);

  // What the graphs index, divide by or multiply together: a file outside these ranges would make
  // the tensor engine stop the whole process instead of the load refusing it.
  if (hp.enc_layers < 2)
    return gguf_load_failure("%s: encoder n_layers (%d) must be at least 2", kFamily, hp.enc_layers);
  if (hp.enc_hidden < 1 || hp.enc_heads < 1 || hp.enc_head_dim < 1 || hp.enc_input_dim < 1 ||
      hp.enc_output_dim < 1 || hp.enc_ff_mult < 1 || hp.conv_kernel < 1 || hp.conv_expansion < 1 ||
      hp.enc_max_pos_emb < 1 || hp.context_size < 1)
    return gguf_load_failure("%s: encoder sizes must be positive", kFamily);
  if (hp.conv_kernel % 2 == 0)
    return gguf_load_failure("%s: encoder conv_kernel_size (%d) must be odd", kFamily, hp.conv_kernel);
  if (hp.context_size > hp.enc_max_pos_emb)
    return gguf_load_failure("%s: encoder context_size (%d) > max_pos_emb (%d)", kFamily, hp.context_size,
                             hp.enc_max_pos_emb);
  for (int32_t k : hp.layer_indices) {
    const int layer = capture_layer(k, hp.enc_layers);
    if (layer < 0 || layer >= hp.enc_layers)
      return gguf_load_failure("%s: encoder layer_indices entry %d is outside the %d layers", kFamily, k,
                               hp.enc_layers);
  }
  if (hp.prj_layers < 1 || hp.prj_hidden < 1 || hp.prj_mlp_ratio < 1 || hp.prj_heads < 1 ||
      hp.prj_block_size < 1 || hp.prj_downsample_rate < 1)
    return gguf_load_failure("%s: projector sizes must be positive", kFamily);
  if (hp.prj_encoder_dim != hp.enc_hidden)
    return gguf_load_failure("%s: projector encoder_dim (%d) != encoder hidden (%d)", kFamily,
                             hp.prj_encoder_dim, hp.enc_hidden);
  if (hp.prj_block_size % hp.prj_downsample_rate != 0)
    return gguf_load_failure("%s: projector block_size (%d) is not a multiple of downsample_rate (%d)",
                             kFamily, hp.prj_block_size, hp.prj_downsample_rate);
  if (hp.dec_layers < 1 || hp.dec_hidden < 1 || hp.dec_intermediate < 1 || hp.dec_heads < 1 ||
      hp.dec_kv_heads < 1 || hp.dec_head_dim < 1 || hp.vocab_size < 1 || hp.max_positions < 1)
    return gguf_load_failure("%s: text decoder sizes must be positive", kFamily);
  if (hp.dec_heads % hp.dec_kv_heads != 0)
    return gguf_load_failure("%s: text n_heads (%d) is not a multiple of n_kv_heads (%d)", kFamily,
                             hp.dec_heads, hp.dec_kv_heads);
  if (hp.dec_head_dim % 2 != 0)
    return gguf_load_failure("%s: text head_dim (%d) must be even for the rotary embedding", kFamily,
                             hp.dec_head_dim);
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1)
    return gguf_load_failure("%s: frontend sizes must be positive", kFamily);
  if (static_cast<int64_t>(hp.fe.num_mels) * 2 != hp.enc_input_dim)
    return gguf_load_failure("%s: encoder input_dim (%d) != 2 * num_mels (%d)", kFamily, hp.enc_input_dim,
                             hp.fe.num_mels);
  return TRANSCRIBE_OK;
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t E = hp.enc_hidden, A = static_cast<int64_t>(hp.enc_heads) * hp.enc_head_dim,
                Fd = E * hp.enc_ff_mult, X = E * hp.conv_expansion, M = hp.enc_max_pos_emb,
                K = hp.conv_kernel, I = hp.enc_input_dim, O = hp.enc_output_dim, V_bpe = hp.bpe_output_dim;
  const int64_t P = hp.prj_hidden, Cd = hp.prj_encoder_dim, nc = hp.prj_num_encoder_layers,
                B = hp.prj_block_size, Q = hp.prj_block_size / hp.prj_downsample_rate,
                Pm = P * hp.prj_mlp_ratio;
  const int64_t H = hp.dec_hidden, Hq = static_cast<int64_t>(hp.dec_heads) * hp.dec_head_dim,
                Hkv = static_cast<int64_t>(hp.dec_kv_heads) * hp.dec_head_dim, N = hp.dec_intermediate,
                V = hp.vocab_size;
  bool ok = bind_linear(ctx, w.enc_input, "enc.input_linear", I, E) &&
            bind_linear(ctx, w.ctc_proj, "enc.ctc_proj", E, O) &&
            bind_linear(ctx, w.ctc_bypass, "enc.ctc_bypass", O, E);
  if (ok && V_bpe > 0) ok = bind_linear(ctx, w.ctc_bpe, "enc.ctc_bpe", E, V_bpe);
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Layer by layer, so a layer count the file's tensors do not back stops at the first missing
  // tensor instead of reserving room for all of them.
  w.enc.clear();
  for (int i = 0; i < hp.enc_layers; ++i) {
    EncoderLayer& l = w.enc.emplace_back();
    ok = bind_granite_conformer_layer(ctx, l, i, {E, Fd, A, hp.enc_head_dim, 2 * M + 1, X, K}, '_', kFamily);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ok = bind_linear(ctx, w.layer_projector, "prj.layer_projector", Cd * nc, P) &&
       bind(ctx, w.out_norm_w, "prj.out_norm.weight", Kind::f32, {P}) &&
       bind(ctx, w.out_norm_b, "prj.out_norm.bias", Kind::f32, {P}) &&
       bind_linear(ctx, w.out_linear, "prj.out_linear", P, hp.prj_llm_dim) &&
       bind_table(ctx, w.query, "prj.query", {P, Q, 1}) &&
       bind_table(ctx, w.window_positions, "prj.window_positions", {P, B, 1});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.layer_norm_w.assign(static_cast<size_t>(nc), nullptr);
  w.layer_norm_b.assign(static_cast<size_t>(nc), nullptr);
  for (int i = 0; i < hp.prj_num_encoder_layers; ++i) {
    const auto n = [i](const char* suffix) { return layer_tensor_name("prj.layer_norms.", i, suffix); };
    if (!bind(ctx, w.layer_norm_w[static_cast<size_t>(i)], n("weight"), Kind::f32, {Cd}) ||
        !bind(ctx, w.layer_norm_b[static_cast<size_t>(i)], n("bias"), Kind::f32, {Cd}))
      return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  w.qformer.clear();
  for (int i = 0; i < hp.prj_layers; ++i) {
    QFormerLayer& l = w.qformer.emplace_back();
    const auto n = [i](const char* suffix) { return layer_tensor_name("prj.blocks.", i, suffix); };
    const auto lin = [&](Linear& slot, const char* stem, int64_t in, int64_t out) {
      return bind(ctx, slot.w, n((std::string(stem) + ".weight").c_str()), Kind::any, {in, out}) &&
             bind(ctx, slot.b, n((std::string(stem) + ".bias").c_str()), Kind::f32, {out});
    };
    ok = bind(ctx, l.norm_attn_w, n("norm_attn.weight"), Kind::f32, {P}) &&
         bind(ctx, l.norm_attn_b, n("norm_attn.bias"), Kind::f32, {P}) && lin(l.q, "cross_attn_q", P, P) &&
         lin(l.k, "cross_attn_k", P, P) && lin(l.v, "cross_attn_v", P, P) && lin(l.o, "cross_attn_o", P, P) &&
         bind(ctx, l.norm_ffn_w, n("norm_ffn.weight"), Kind::f32, {P}) &&
         bind(ctx, l.norm_ffn_b, n("norm_ffn.bias"), Kind::f32, {P}) && lin(l.fc1, "ffn_fc1", P, Pm) &&
         lin(l.fc2, "ffn_fc2", Pm, P);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!bind(ctx, w.token_embd, "dec.token_embd.weight", Kind::any, {H, V})) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.clear();
  for (int i = 0; i < hp.dec_layers; ++i) {
    DecoderLayer& l = w.dec.emplace_back();
    const auto n = [i](const char* suffix) { return layer_tensor_name("dec.blocks.", i, suffix); };
    ok = bind(ctx, l.norm_attn, n("norm_attn.weight"), Kind::f32, {H}) &&
         bind(ctx, l.norm_ffn, n("norm_ffn.weight"), Kind::f32, {H}) &&
         bind(ctx, l.q, n("attn.q.weight"), Kind::any, {H, Hq}) &&
         bind(ctx, l.k, n("attn.k.weight"), Kind::any, {H, Hkv}) &&
         bind(ctx, l.v, n("attn.v.weight"), Kind::any, {H, Hkv}) &&
         bind(ctx, l.o, n("attn.o.weight"), Kind::any, {Hq, H}) &&
         bind(ctx, l.gate, n("ffn.gate.weight"), Kind::any, {H, N}) &&
         bind(ctx, l.up, n("ffn.up.weight"), Kind::any, {H, N}) &&
         bind(ctx, l.down, n("ffn.down.weight"), Kind::any, {N, H});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!bind(ctx, w.output_norm, "dec.output_norm.weight", Kind::f32, {H})) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

int64_t max_audio_ms(const Hparams& hp) {
  if (hp.prj_block_size < 1) return 0;
  int64_t q = 3;
  if (hp.prj_downsample_rate >= 1) {
    if (hp.prj_block_size < hp.prj_downsample_rate) return 0;
    q = hp.prj_block_size / hp.prj_downsample_rate;
  }
  if (hp.fe.hop_length < 1 || hp.fe.sample_rate < 1 || hp.max_positions <= 256) return 0;
  const int64_t groups = (static_cast<int64_t>(hp.max_positions) - 256) / q;
  return static_cast<int64_t>(hp.prj_block_size) * hp.fe.hop_length * groups * 2000 / hp.fe.sample_rate;
}

int fuse_batchnorm(GraniteNarModel& m) {
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t X = static_cast<int64_t>(m.hparams.enc_hidden) * m.hparams.conv_expansion;
  return blocks::fold_granite_batchnorm(m.weights.enc, X, m.backends.backends.back(), m.bn_ctx, m.bn_buffer,
                                        kFamily);
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<GraniteNarModel> m(new GraniteNarModel());
  int rc = open_family_load(file, &kGraniteNarOps, "granite-speech-nar", *m, m->tok,
                            [&] { set_load_defaults(*m); });
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (hp.eos_id < 0) return gguf_load_failure("granite_nar: tokenizer has no eos_token_id");
  const int32_t n_tokens = static_cast<int32_t>(m->tok.tokens.size());
  if (n_tokens != hp.vocab_size)
    return gguf_load_failure("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_tokens,
                             hp.vocab_size);
  // The first hypothesis feeds the decoder's embedding table: every token the byte-pair head can
  // name must be a row of it (with blank 0, class k stands for token k - 1).
  if (hp.bpe_output_dim > 0 && hp.bpe_output_dim - (hp.bpe_blank_id == 0 ? 1 : 0) > hp.vocab_size)
    return gguf_load_failure("granite_nar: bpe_output_dim (%d) names tokens beyond the vocabulary (%d)",
                             hp.bpe_output_dim, hp.vocab_size);
  m->capabilities.max_audio_ms = max_audio_ms(hp);

  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.pre_emphasis = 0.0f;
  fc.f_min = 0.0f;
  fc.f_max = static_cast<float>(hp.fe.sample_rate) * 0.5f;
  if (read_mel_frontend_tables(file.gguf, file.path, kFamily, fc) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  m->frontend.emplace(std::move(fc));

  rc = load_family_weights(
      file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends, [&](ggml_context* c) {
        return bind_weights(c, hp, m->weights) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
      });
  if (rc != TRANSCRIBE_OK) return rc;
  rc = fuse_batchnorm(*m);
  if (rc != TRANSCRIBE_OK) return rc;
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<GraniteNarSession, GraniteNarModel>(
      model, params, kGraniteNarOps, out,
      [](GraniteNarSession&, const GraniteNarModel&) { return TRANSCRIBE_OK; });
}

const FamilyOps kGraniteNarOps = {
    "granite_speech_nar",
    &load_model,
    &session_init,
    &run,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kGraniteNarOps);
}

}  // namespace transcribe::granite_nar
