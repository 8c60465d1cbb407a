// Loading a Granite speech model: the capability keys, the tokenizer and its chat tokens, the
// hyper-parameters with their checks, the log-mel front end, the weight tensors with their types and
// extents, the folded batch norms of the conformer and the packed gate/up weights of the decoder;
// then the family's session and operation table.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/audio_lm_load.h"
#include "family/layer_binding.h"
#include "family/model_load.h"
#include "family/session_open.h"
#include "granite.h"

namespace transcribe::granite {

namespace {

constexpr const char* kFamily = "granite";
constexpr int32_t kSampleRate = 16000;

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

}  // namespace

GraniteModel::GraniteModel() = default;

GraniteModel::~GraniteModel() {
  free_tensor_store(bn_ctx, bn_buffer);
  gate_up.release();
  free_tensor_store(weights_ctx, weights_buffer);
  free_chosen_backends(backends);
  frontend.reset();
}

void set_capability_defaults(GraniteModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  m.capabilities.translate = true;
  m.features |= (1ull << 3);
}

int resolve_special_tokens(const blocks::Tokenizer& tok, SpecialTokens& ids) {
  const char* required[3] = {"<|audio|>", "<|end_of_text|>", "<|pad|>"};
  int32_t* slots[3] = {&ids.audio, &ids.end_of_text, &ids.pad};
  for (int i = 0; i < 3; ++i) {
    *slots[i] = tok.token_id(required[i]);
    if (*slots[i] < 0)
      return gguf_load_failure("granite: tokenizer missing required piece \"%s\"", required[i]);
  }
  ids.start_of_role = tok.token_id("<|start_of_role|>");
  ids.end_of_role = tok.token_id("<|end_of_role|>");
  return TRANSCRIBE_OK;
}

namespace {

// Every key of the file into hp; the reader keeps the first failure.
void read_keys(HparamReader& r, const gguf_context* g, Hparams& hp) {
  r.opt_str("stt.variant", "", hp.variant);
  const char* e = "stt.granite.encoder.";
  const auto ek = [e](const char* k) { return std::string(e) + k; };
  r.u32(ek("n_layers").c_str(), hp.enc_layers);
  r.u32(ek("hidden").c_str(), hp.enc_hidden);
  r.u32(ek("n_heads").c_str(), hp.enc_heads);
  r.u32(ek("head_dim").c_str(), hp.enc_head_dim);
  r.u32(ek("input_dim").c_str(), hp.enc_input_dim);
  r.u32(ek("output_dim").c_str(), hp.enc_output_dim);
  r.u32(ek("feedforward_mult").c_str(), hp.enc_ff_mult);
  r.u32(ek("conv_kernel_size").c_str(), hp.conv_kernel);
  r.u32(ek("conv_expansion").c_str(), hp.conv_expansion);
  r.u32(ek("max_pos_emb").c_str(), hp.enc_max_pos_emb);
  r.u32(ek("context_size").c_str(), hp.context_size);
  r.then([&]() -> int {
    hp.cat_hidden_layers.clear();
    const int probe = gguf_get_i32_array(g, "stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers);
    if (probe != KV_WRONG_TYPE) return TRANSCRIBE_OK;
    hp.cat_hidden_layers.clear();
    return gguf_load_failure("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  });
  r.u32("stt.granite.projector.n_layers", hp.prj_layers);
  r.u32("stt.granite.projector.hidden", hp.prj_hidden);
  r.u32("stt.granite.projector.intermediate", hp.prj_intermediate);
  r.u32("stt.granite.projector.n_heads", hp.prj_heads);
  r.u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden);
  r.u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency);
  r.str("stt.granite.projector.hidden_act", hp.prj_hidden_act);
  r.f32("stt.granite.projector.layer_norm_eps", hp.prj_norm_eps);
  r.u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb);
  r.str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type);
  r.u32("stt.granite.decoder.n_layers", hp.dec_layers);
  r.u32("stt.granite.decoder.hidden_size", hp.dec_hidden);
  r.u32("stt.granite.decoder.intermediate_size", hp.dec_intermediate);
  r.u32("stt.granite.decoder.n_heads", hp.dec_heads);
  r.u32("stt.granite.decoder.n_kv_heads", hp.dec_kv_heads);
  r.u32("stt.granite.decoder.head_dim", hp.dec_head_dim);
  r.str("stt.granite.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.granite.decoder.rms_norm_eps", hp.rms_norm_eps);
  r.f32("stt.granite.decoder.rope_theta", hp.rope_theta);
  r.u32("stt.granite.decoder.max_position_embeddings", hp.max_positions);
  r.flag("stt.granite.decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  r.u32("stt.granite.decoder.vocab_size", hp.vocab_size);
  r.f32("stt.granite.decoder.embedding_multiplier", hp.embedding_multiplier);
  r.f32("stt.granite.decoder.logits_scaling", hp.logits_scaling);
  r.f32("stt.granite.decoder.attention_multiplier", hp.attention_multiplier);
  r.f32("stt.granite.decoder.residual_multiplier", hp.residual_multiplier);
  r.u32("stt.granite.audio_token_id", hp.audio_token_id);
  r.u32("stt.granite.downsample_rate", hp.downsample_rate);
  r.u32("stt.granite.window_size", hp.window_size);
  read_frontend_keys(r, hp.fe, "htk");
}

// The encoder's sizes and the layers whose outputs it concatenates for the projector.
int check_encoder(const Hparams& hp) {
  if (hp.enc_layers < 1 || hp.enc_hidden < 1 || hp.enc_heads < 1 || hp.enc_head_dim < 1 ||
      hp.enc_input_dim < 1 || hp.enc_output_dim < 1 || hp.enc_ff_mult < 1 || hp.conv_kernel < 1 ||
      hp.conv_expansion < 1 || hp.enc_max_pos_emb < 1 || hp.context_size < 1)
    return gguf_load_failure("granite: encoder hparams must be positive");
  if (static_cast<int64_t>(hp.enc_heads) * hp.enc_head_dim != hp.enc_hidden)
    return gguf_load_failure("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_heads,
                             hp.enc_head_dim, hp.enc_hidden);
  if (hp.context_size > hp.enc_max_pos_emb)
    return gguf_load_failure("granite: context_size (%d) > max_pos_emb (%d)", hp.context_size,
                             hp.enc_max_pos_emb);
  const int64_t n_cat = static_cast<int64_t>(hp.cat_hidden_layers.size());
  const int64_t width = static_cast<int64_t>(hp.enc_hidden) * (1 + n_cat);
  if (hp.prj_encoder_hidden != width)
    return gguf_load_failure(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) "
        "= "
        "%lld",
        hp.prj_encoder_hidden, hp.enc_hidden, static_cast<int>(n_cat), static_cast<long long>(width));
  for (int32_t entry : hp.cat_hidden_layers)
    if (static_cast<uint32_t>(entry) >= static_cast<uint32_t>(hp.enc_layers))
      return gguf_load_failure("granite: cat_hidden_layers entry %d out of range [0, %d)", entry,
                               hp.enc_layers);
  // The encoder keeps one output per selected layer (counted from 1, each once), so an entry of 0 or
  // a repeated entry would leave the concatenation narrower than the width the projector reads.
  {
    std::vector<int32_t> sorted(hp.cat_hidden_layers);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i)
      if (sorted[i] < 1 || (i > 0 && sorted[i] == sorted[i - 1]))
        return gguf_load_failure(
            "granite: cat_hidden_layers entry %d selects no new layer (entries must be distinct and at least "
            "1)",
            sorted[i]);
  }
  return TRANSCRIBE_OK;
}

int check_projector(const Hparams& hp) {
  const int64_t width =
      static_cast<int64_t>(hp.enc_hidden) * (1 + static_cast<int64_t>(hp.cat_hidden_layers.size()));
  if (hp.prj_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_heads < 1 || width < 1)
    return gguf_load_failure("granite: projector hparams must be positive");
  if (hp.prj_hidden % hp.prj_heads != 0)
    return gguf_load_failure("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                             hp.prj_heads);
  if (hp.prj_hidden_act != "gelu")
    return gguf_load_failure("granite: unsupported projector hidden_act \"%s\" (only gelu)",
                             hp.prj_hidden_act.c_str());
  if (hp.prj_position_embedding_type != "absolute")
    return gguf_load_failure("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                             hp.prj_position_embedding_type.c_str());
  return TRANSCRIBE_OK;
}

int check_decoder(const Hparams& hp) {
  if (hp.dec_layers < 1 || hp.dec_hidden < 1 || hp.dec_heads < 1 || hp.dec_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
    return gguf_load_failure("granite: decoder hparams must be positive");
  if (hp.dec_heads % hp.dec_kv_heads != 0)
    return gguf_load_failure("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_heads,
                             hp.dec_kv_heads);
  if (static_cast<int64_t>(hp.dec_heads) * hp.dec_head_dim != hp.dec_hidden)
    return gguf_load_failure("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_heads,
                             hp.dec_head_dim, hp.dec_hidden);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return gguf_load_failure("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                             hp.dec_hidden_act.c_str());
  if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attention_multiplier > 0.0f) ||
      !(hp.residual_multiplier > 0.0f))
    return gguf_load_failure(
        "granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
        static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
        static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
  return TRANSCRIBE_OK;
}

// The front end, and the extents the graphs index, divide by or multiply together.
int check_frontend(const Hparams& hp) {
  if (hp.fe.type != "mel")
    return gguf_load_failure("granite: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (hp.fe.normalize != "per_utterance")
    return gguf_load_failure("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                             hp.fe.normalize.c_str());
  if (hp.fe.mel_norm != "htk")
    return gguf_load_failure("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                             hp.fe.mel_norm.c_str());
  // What the graphs index, divide by or multiply together: a value outside these ranges would make
  // the tensor engine abort the process instead of refusing the file.
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1)
    return gguf_load_failure("granite: frontend sizes must be positive");
  if (static_cast<int64_t>(hp.fe.num_mels) * 2 != hp.enc_input_dim)
    return gguf_load_failure("granite: encoder input_dim (%d) != 2 * frontend num_mels (%d)",
                             hp.enc_input_dim, hp.fe.num_mels);
  if (hp.conv_kernel % 2 == 0)
    return gguf_load_failure("granite: encoder conv_kernel_size (%d) must be odd", hp.conv_kernel);
  if (hp.dec_head_dim % 2 != 0)
    return gguf_load_failure("granite: dec head_dim (%d) must be even for the rotary embedding",
                             hp.dec_head_dim);
  if (hp.vocab_size < 1 || hp.max_positions < 1 || hp.window_size < 1)
    return gguf_load_failure("granite: vocab_size, max_position_embeddings and window_size must be positive");
  return TRANSCRIBE_OK;
}

}  // namespace

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  read_keys(r, g, hp);
  if (!r.ok()) return r.status();
  int rc = check_encoder(hp);
  if (rc == TRANSCRIBE_OK) rc = check_projector(hp);
  if (rc == TRANSCRIBE_OK) rc = check_decoder(hp);
  if (rc == TRANSCRIBE_OK) rc = check_frontend(hp);
  return rc;
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t H = hp.enc_hidden, A = static_cast<int64_t>(hp.enc_heads) * hp.enc_head_dim,
                F = H * hp.enc_ff_mult, C = H * hp.conv_expansion, I = hp.enc_input_dim,
                O = hp.enc_output_dim, P = hp.enc_max_pos_emb, K = hp.conv_kernel;
  const int64_t Q = hp.prj_hidden, E = hp.prj_encoder_hidden, M = hp.prj_intermediate;
  const int64_t D = hp.dec_hidden, Hq = static_cast<int64_t>(hp.dec_heads) * hp.dec_head_dim,
                Hkv = static_cast<int64_t>(hp.dec_kv_heads) * hp.dec_head_dim, N = hp.dec_intermediate,
                V = hp.vocab_size;
  bool ok = bind(ctx, w.enc_input.w, "enc.input_linear.weight", Kind::any, {I, H}) &&
            bind(ctx, w.enc_input.b, "enc.input_linear.bias", Kind::f32, {H}) &&
            bind(ctx, w.ctc_proj.w, "enc.ctc_proj.weight", Kind::any, {H, O}) &&
            bind(ctx, w.ctc_proj.b, "enc.ctc_proj.bias", Kind::f32, {O}) &&
            bind(ctx, w.ctc_bypass.w, "enc.ctc_bypass.weight", Kind::any, {O, H}) &&
            bind(ctx, w.ctc_bypass.b, "enc.ctc_bypass.bias", Kind::f32, {H});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Layer by layer, so a layer count the file's tensors do not back stops at the first missing
  // tensor instead of reserving room for all of them.
  w.enc.clear();
  for (int i = 0; i < hp.enc_layers; ++i) {
    EncoderLayer& l = w.enc.emplace_back();
    ok = bind_granite_conformer_layer(ctx, l, i, {H, F, A, hp.enc_head_dim, 2 * P + 1, C, K}, '.', kFamily);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ok = bind(ctx, w.query, "proj.query", Kind::any, {Q, kQueriesPerWindow, 1}) &&
       bind(ctx, w.proj_linear.w, "proj.linear.weight", Kind::any, {Q, D}) &&
       bind(ctx, w.proj_linear.b, "proj.linear.bias", Kind::f32, {D}) &&
       bind(ctx, w.qformer_norm_w, "proj.qformer.final_norm.weight", Kind::f32, {Q}) &&
       bind(ctx, w.qformer_norm_b, "proj.qformer.final_norm.bias", Kind::f32, {Q});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.qformer.clear();
  for (int i = 0; i < hp.prj_layers; ++i) {
    QFormerLayer& l = w.qformer.emplace_back();
    const auto n = [i](const char* suffix) { return layer_tensor_name("proj.qformer.blocks.", i, suffix); };
    const auto lin = [&](Linear& slot, const char* name, int64_t in, int64_t out) {
      return bind(ctx, slot.w, n((std::string(name) + ".weight").c_str()), Kind::any, {in, out}) &&
             bind(ctx, slot.b, n((std::string(name) + ".bias").c_str()), Kind::f32, {out});
    };
    ok = bind(ctx, l.sa_q.w, n("self_attn.q.weight"), Kind::any, {Q, Q}) &&
         bind(ctx, l.sa_k.w, n("self_attn.k.weight"), Kind::any, {Q, Q}) &&
         bind(ctx, l.sa_v.w, n("self_attn.v.weight"), Kind::any, {Q, Q}) &&
         bind(ctx, l.sa_out.w, n("self_attn.out.weight"), Kind::any, {Q, Q}) &&
         bind(ctx, l.sa_q.b, n("self_attn.q.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.sa_k.b, n("self_attn.k.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.sa_v.b, n("self_attn.v.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.sa_out.b, n("self_attn.out.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.norm_sa_w, n("norm_self_attn.weight"), Kind::f32, {Q}) &&
         bind(ctx, l.norm_sa_b, n("norm_self_attn.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.ca_q.w, n("cross_attn.q.weight"), Kind::any, {Q, Q}) &&
         bind(ctx, l.ca_out.w, n("cross_attn.out.weight"), Kind::any, {Q, Q}) &&
         bind(ctx, l.ca_k.w, n("cross_attn.k.weight"), Kind::any, {E, Q}) &&
         bind(ctx, l.ca_v.w, n("cross_attn.v.weight"), Kind::any, {E, Q}) &&
         bind(ctx, l.ca_q.b, n("cross_attn.q.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.ca_k.b, n("cross_attn.k.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.ca_v.b, n("cross_attn.v.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.ca_out.b, n("cross_attn.out.bias"), Kind::f32, {Q}) &&
         bind(ctx, l.norm_ca_w, n("norm_cross_attn.weight"), Kind::f32, {Q}) &&
         bind(ctx, l.norm_ca_b, n("norm_cross_attn.bias"), Kind::f32, {Q}) && lin(l.ffn_up, "ffn.up", Q, M) &&
         lin(l.ffn_down, "ffn.down", M, Q) && bind(ctx, l.norm_ffn_w, n("norm_ffn.weight"), Kind::f32, {Q}) &&
         bind(ctx, l.norm_ffn_b, n("norm_ffn.bias"), Kind::f32, {Q});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!bind(ctx, w.token_embd, "dec.token_embd.weight", Kind::any, {D, V})) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.clear();
  for (int i = 0; i < hp.dec_layers; ++i) {
    DecoderLayer& l = w.dec.emplace_back();
    ok = bind_decoder_layer(ctx, l, "dec.blocks.", i, {D, Hq, Hkv, N, hp.dec_head_dim}, kFamily);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type)
      return gguf_load_failure("granite: ffn gate/up dtype mismatch at dec layer %d", i);
  }
  if (!bind(ctx, w.output_norm, "dec.output_norm.weight", Kind::f32, {D})) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.output = nullptr;
  if (!hp.tie_word_embeddings && !bind(ctx, w.output, "dec.output.weight", Kind::any, {D, V}))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

int64_t max_audio_ms(const Hparams& hp) {
  int64_t q = 0;
  if (hp.window_size < 1) return 0;
  if (hp.downsample_rate < 1) {
    q = 3;
  } else {
    q = hp.window_size / hp.downsample_rate;
    if (q < 1) return 0;
  }
  if (hp.fe.hop_length < 1 || hp.fe.sample_rate < 1 || hp.max_positions <= 320) return 0;
  const uint64_t windows = (static_cast<uint64_t>(hp.max_positions) - 320u) / static_cast<uint64_t>(q);
  const uint64_t ms = static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.fe.hop_length) *
                      windows * 2000u / static_cast<uint64_t>(hp.fe.sample_rate);
  return static_cast<int64_t>(ms);
}

int fuse_batchnorm(GraniteModel& m) {
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t C = static_cast<int64_t>(m.hparams.enc_hidden) * m.hparams.conv_expansion;
  return blocks::fold_granite_batchnorm(m.weights.enc, C, m.backends.backends.back(), m.bn_ctx, m.bn_buffer,
                                        kFamily);
}

blocks::DecoderHparams lm_hparams(const Hparams& hp) {
  blocks::DecoderHparams d;
  d.n_head = hp.dec_heads;
  d.n_head_kv = hp.dec_kv_heads;
  d.head_dim = hp.dec_head_dim;
  d.n_ctx_orig = hp.max_positions;
  d.rms_eps = hp.rms_norm_eps;
  d.rope_base = hp.rope_theta;
  d.attn_scale = hp.attention_multiplier;
  d.residual_scale = hp.residual_multiplier;
  return d;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<GraniteModel> m(new GraniteModel());
  int rc = open_family_load(file, &kGraniteOps, "granite-speech", *m, m->tok,
                            [&] { set_capability_defaults(*m); });
  if (rc != TRANSCRIBE_OK) return rc;
  bool word_times = false, diarization = false;
  rc = gguf_opt_bool(file.gguf, "stt.capability.word_timestamps", kFamily, false, word_times);
  if (rc == TRANSCRIBE_OK)
    rc = gguf_opt_bool(file.gguf, "stt.capability.speaker_diarization", kFamily, false, diarization);
  if (rc != TRANSCRIBE_OK) return rc;
  if (!word_times) m->capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  if (diarization)
    m->features |= kFeatureDiarization;
  else
    m->features &= ~kFeatureDiarization;
  rc = gguf_opt_string(file.gguf, "tokenizer.chat_template", kFamily, "", m->chat_template);
  if (rc == TRANSCRIBE_OK) rc = resolve_special_tokens(m->tok, m->special);
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);

  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  hp.pad_id = m->special.pad;
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.tokens.size());
  if (hp.tokenizer_vocab != hp.vocab_size)
    return gguf_load_failure("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
                             hp.vocab_size);
  if (hp.eos_id < 0) return gguf_load_failure("granite: tokenizer has no eos_token_id");

  AudioLmLoad load;
  load.frontend = mel_frontend_config(hp.fe);
  load.bind = [&](ggml_context* c) {
    return bind_weights(c, hp, m->weights) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
  };
  load.rewrite = [&] { return fuse_batchnorm(*m); };
  load.gate_up = [&] { return gate_up_entries(m->weights.dec); };
  load.hidden = hp.dec_hidden;
  load.intermediate = hp.dec_intermediate;
  return finish_audio_lm_model(file, params, kFamily, m,
                               {m->weights_ctx, m->weights_buffer, m->backends, m->gate_up, &m->frontend},
                               std::move(load), t0, out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  const auto flash = [](GraniteSession& s, const GraniteModel&) {
    s.enc_flash = false;
    s.dec_flash = true;
    apply_flash_attn_env(s.enc_flash, s.dec_flash);
    return TRANSCRIBE_OK;
  };
  return family::open_session<GraniteSession, GraniteModel>(model, params, kGraniteOps, out, flash);
}

const FamilyOps kGraniteOps = {
    "granite_speech", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,          nullptr,     nullptr,       nullptr, &run_check, nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kGraniteOps);
}

}  // namespace transcribe::granite
