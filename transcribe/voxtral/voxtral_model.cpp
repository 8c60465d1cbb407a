// Loading a Voxtral model: the hyper-parameters with their checks, the control tokens of the
// instruction prompt, the log-mel front end, the weight tensors with their types and extents, the
// packed gate/up weights of the decoder, and the family's session and operation table.
#include <ggml-backend.h>
#include <gguf.h>

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/audio_lm_load.h"
#include "family/kv_cache.h"
#include "family/layer_binding.h"
#include "family/session_open.h"
#include "voxtral.h"

namespace transcribe::voxtral {

namespace {

constexpr const char* kFamily = "voxtral";
constexpr int kSessionKvPositions = 4096;
constexpr uint64_t kPromptReserve = 16;
// Nothing in the file ties the transform size to its tensors; a speech front end never needs more,
// and the front end would otherwise allocate whatever the file claims.
constexpr int32_t kMaxFft = 1 << 16;

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

}  // namespace

void set_load_defaults(VoxtralModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = true;
  m.features |= (1ull << 0) | (1ull << 3);
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  r.u32("stt.voxtral.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.voxtral.encoder.d_model", hp.enc_d_model);
  r.u32("stt.voxtral.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.voxtral.encoder.head_dim", hp.enc_head_dim);
  r.u32("stt.voxtral.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.voxtral.encoder.num_mel_bins", hp.enc_num_mel_bins);
  r.u32("stt.voxtral.encoder.max_source_positions", hp.enc_max_source_positions);
  r.str("stt.voxtral.encoder.activation", hp.enc_activation);
  r.u32("stt.voxtral.projector.downsample_factor", hp.proj_downsample_factor);
  r.u32("stt.voxtral.projector.input_dim", hp.proj_input_dim);
  r.str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act);
  r.u32("stt.voxtral.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.voxtral.decoder.hidden_size", hp.dec_hidden_size);
  r.u32("stt.voxtral.decoder.intermediate_size", hp.dec_intermediate_size);
  r.u32("stt.voxtral.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.voxtral.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.voxtral.decoder.head_dim", hp.dec_head_dim);
  r.str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.voxtral.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.voxtral.decoder.rope_theta", hp.dec_rope_theta);
  r.u32("stt.voxtral.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.flag("stt.voxtral.decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  r.u32("stt.voxtral.decoder.vocab_size", hp.vocab_size);
  r.u32("stt.voxtral.audio_token_id", hp.audio_token_id);
  read_frontend_keys(r, hp.fe, "slaney");
  read_frontend_lengths(r, hp.fe);
  if (!r.ok()) return r.status();

  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1)
    return gguf_load_failure("voxtral: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return gguf_load_failure("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                             hp.enc_n_heads);
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return gguf_load_failure("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                             hp.enc_d_model / hp.enc_n_heads);
  if (hp.proj_downsample_factor < 1 || hp.proj_input_dim < 1)
    return gguf_load_failure("voxtral: projector hparams must be positive");
  if (static_cast<int64_t>(hp.proj_input_dim) !=
      static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample_factor)
    return gguf_load_failure("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                             hp.proj_input_dim,
                             static_cast<long long>(hp.enc_d_model) * hp.proj_downsample_factor);
  if (hp.enc_max_source_positions % hp.proj_downsample_factor != 0)
    return gguf_load_failure("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                             hp.enc_max_source_positions, hp.proj_downsample_factor);
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1)
    return gguf_load_failure("voxtral: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return gguf_load_failure("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                             hp.dec_n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return gguf_load_failure("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                             hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return gguf_load_failure("voxtral: unsupported encoder activation \"%s\" (only gelu)",
                             hp.enc_activation.c_str());
  if (hp.proj_hidden_act != "gelu")
    return gguf_load_failure("voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                             hp.proj_hidden_act.c_str());
  if (hp.fe.type != "mel")
    return gguf_load_failure("voxtral: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  // What the runs index or divide by: a value outside these ranges would read outside a tensor or
  // divide by zero instead of refusing the file.
  if (hp.vocab_size < 1 || hp.max_position_embeddings < 1 || hp.audio_token_id < 0 ||
      hp.audio_token_id >= hp.vocab_size)
    return gguf_load_failure(
        "voxtral: vocab_size and max_position_embeddings must be positive and audio_token_id "
        "(%d) below vocab_size (%d)",
        hp.audio_token_id, hp.vocab_size);
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1 || hp.fe.chunk_length < 0 || hp.fe.n_samples < 0 || hp.fe.nb_max_frames < 0)
    return gguf_load_failure("voxtral: frontend sizes must be positive");
  if (hp.fe.n_fft > kMaxFft)
    return gguf_load_failure("voxtral: frontend n_fft (%d) is larger than %d", hp.fe.n_fft, kMaxFft);
  if (hp.fe.num_mels != hp.enc_num_mel_bins)
    return gguf_load_failure("voxtral: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels,
                             hp.enc_num_mel_bins);
  const Geometry geo = geometry(hp);
  if (geo.samples_per_window < 1 || geo.frames_per_window != 2 * hp.enc_max_source_positions)
    return gguf_load_failure("voxtral: %d mel frames per window do not fill the encoder's %d positions",
                             geo.frames_per_window, hp.enc_max_source_positions);
  return TRANSCRIBE_OK;
}

int64_t max_audio_ms(const Hparams& hp) {
  if (hp.enc_max_source_positions <= 0 || hp.proj_downsample_factor <= 0 ||
      hp.proj_downsample_factor > hp.enc_max_source_positions || hp.fe.nb_max_frames <= 0 ||
      hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 ||
      hp.max_position_embeddings <= static_cast<int32_t>(kPromptReserve + kGenerationReserve))
    return 0;
  const uint64_t window_ms = static_cast<uint64_t>(hp.fe.nb_max_frames) *
                             static_cast<uint64_t>(hp.fe.hop_length) * 1000u /
                             static_cast<uint64_t>(hp.fe.sample_rate);
  const uint64_t tokens = static_cast<uint64_t>(hp.enc_max_source_positions / hp.proj_downsample_factor);
  return static_cast<int64_t>(
      window_ms * (static_cast<uint64_t>(hp.max_position_embeddings) - kPromptReserve - kGenerationReserve) /
      tokens);
}

Geometry geometry(const Hparams& hp) {
  Geometry g;
  const int64_t s =
      hp.fe.n_samples > 0
          ? hp.fe.n_samples
          : static_cast<int64_t>(hp.fe.chunk_length > 0 ? hp.fe.chunk_length : 30) * hp.fe.sample_rate;
  g.samples_per_window = s > 0x7fffffff ? -1 : static_cast<int32_t>(s);
  g.frames_per_window = hp.fe.nb_max_frames > 0 ? hp.fe.nb_max_frames
                        : hp.fe.hop_length > 0  ? static_cast<int32_t>(s / hp.fe.hop_length)
                                                : 0;
  g.tokens_per_window = hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1
                            ? hp.enc_max_source_positions / hp.proj_downsample_factor
                            : 0;
  return g;
}

int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, P = hp.enc_max_source_positions,
                F = hp.enc_ffn_dim;
  bool ok = bind(ctx, w.conv0_w, "enc.conv.0.weight", Kind::f32_or_f16, {3, M, D}) &&
            bind(ctx, w.conv0_b, "enc.conv.0.bias", Kind::f32, {D}) &&
            bind(ctx, w.conv1_w, "enc.conv.1.weight", Kind::f32_or_f16, {3, D, D}) &&
            bind(ctx, w.conv1_b, "enc.conv.1.bias", Kind::f32, {D}) &&
            bind(ctx, w.pos_emb, "enc.pos_emb.weight", Kind::f32, {D, P}) &&
            bind(ctx, w.ln_post_w, "enc.ln_post.weight", Kind::f32, {D}) &&
            bind(ctx, w.ln_post_b, "enc.ln_post.bias", Kind::f32, {D});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.enc_layers.clear();
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    EncoderLayer& l = w.enc_layers.emplace_back();
    if (!bind_encoder_layer(ctx, l, "enc.blocks.", i, {D, F}, kFamily)) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t H = hp.dec_hidden_size, I = hp.dec_intermediate_size, V = hp.vocab_size;
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t K = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  ok = bind(ctx, w.proj1, "proj.linear_1.weight", Kind::any, {hp.proj_input_dim, H}) &&
       bind(ctx, w.proj2, "proj.linear_2.weight", Kind::any, {H, H}) &&
       bind(ctx, w.token_embd, "dec.token_embd.weight", Kind::any, {H, V}) &&
       bind(ctx, w.output, "dec.output.weight", Kind::any, {H, V});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec_layers.clear();
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    DecoderLayer& l = w.dec_layers.emplace_back();
    ok = bind_decoder_layer(ctx, l, "dec.blocks.", i, {H, Q, K, I, hp.dec_head_dim}, kFamily);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type)
      return gguf_load_failure("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                               static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
  }
  if (!bind(ctx, w.output_norm, "dec.output_norm.weight", Kind::f32, {H})) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

int resolve_control_tokens(const blocks::Tokenizer& tok, ControlTokens& ids) {
  const char* const names[4] = {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]"};
  int32_t* slots[4] = {&ids.inst, &ids.begin_audio, &ids.inst_end, &ids.task_transcribe};
  for (int i = 0; i < 4; ++i) {
    *slots[i] = tok.token_id(names[i]);
    if (*slots[i] < 0) return gguf_load_failure("voxtral: control token \"%s\" not in tokenizer", names[i]);
  }
  ids.bos = tok.bos_id;
  ids.eos = tok.eos_id;
  const int32_t n = static_cast<int32_t>(tok.tokens.size());
  if (ids.bos < 0 || ids.eos < 0 || ids.bos >= n || ids.eos >= n)
    return gguf_load_failure("voxtral: tokenizer missing bos/eos id");
  return TRANSCRIBE_OK;
}

blocks::DecoderHparams lm_hparams(const Hparams& hp) {
  blocks::DecoderHparams d;
  d.n_head = hp.dec_n_heads;
  d.n_head_kv = hp.dec_n_kv_heads;
  d.head_dim = hp.dec_head_dim;
  d.n_ctx_orig = hp.max_position_embeddings;
  d.rms_eps = hp.dec_rms_norm_eps;
  d.rope_base = hp.dec_rope_theta;
  return d;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<VoxtralModel> m(new VoxtralModel());
  int rc = open_family_load(file, &kVoxtralOps, "voxtral-mini-3b-2507", *m, m->tok,
                            [&] { set_load_defaults(*m); });
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  rc = check_tokenizer_vocab(kFamily, hp.tokenizer_vocab, hp.vocab_size, hp.eos_id);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = resolve_control_tokens(m->tok, m->control);
  if (rc != TRANSCRIBE_OK) return rc;

  AudioLmLoad load;
  load.frontend = mel_frontend_config(hp.fe);
  load.bind = [&](ggml_context* c) {
    return bind_tensors(c, hp, m->weights) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
  };
  load.gate_up = [&] { return gate_up_entries(m->weights.dec_layers); };
  load.hidden = hp.dec_hidden_size;
  load.intermediate = hp.dec_intermediate_size;
  return finish_audio_lm_model(file, params, kFamily, m, m->stores(), std::move(load), t0, out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<VoxtralSession, VoxtralModel>(
      model, params, kVoxtralOps, out, [](VoxtralSession& s, const VoxtralModel& m) {
        s.flash_encoder = s.flash_decoder = true;
        apply_flash_attn_env(s.flash_encoder, s.flash_decoder);
        const Hparams& hp = m.hparams;
        return family::alloc_session_kv(
            s.kv, m.backends.primary, kSessionKvPositions,
            {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1}, "voxtral");
      });
}

const FamilyOps kVoxtralOps = {
    "voxtral", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,   nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kVoxtralOps);
}

}  // namespace transcribe::voxtral
