// Loading a moss model: the hyper-parameters with their checks, the log-mel front end, the weight
// tensors with their types and extents, the packed gate/up weights of the decoder, and the family's
// session and operation table.
#include <ggml-backend.h>
#include <gguf.h>

#include <initializer_list>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/audio_lm_load.h"
#include "family/layer_binding.h"
#include "family/session_open.h"
#include "moss.h"

namespace transcribe::moss {

namespace {

constexpr const char* kFamily = "moss";
constexpr int32_t kSampleRate = 16000;
constexpr uint64_t kFeatureBase = 1ull << 3;
constexpr uint64_t kFeatureDiarization = 1ull << 6;

using Kind = WeightKind;

}  // namespace

void set_load_defaults(MossModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m.capabilities.translate = false;
  m.features |= kFeatureBase | kFeatureDiarization;
}

int require_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  const int probe = gguf_get_i32_array(g, key, out);
  if (probe == KV_ABSENT) return gguf_load_failure("moss: missing required KV %s", key);
  if (probe != KV_READ) return gguf_load_failure("moss: KV %s has wrong type (want i32 array)", key);
  if (out.empty()) return gguf_load_failure("moss: KV %s is an empty array", key);
  return TRANSCRIBE_OK;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  r.u32("stt.moss.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.moss.encoder.d_model", hp.enc_d_model);
  r.u32("stt.moss.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.moss.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.moss.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.moss.encoder.max_source_positions", hp.max_source_positions);
  r.str("stt.moss.encoder.activation", hp.enc_activation);
  r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim);
  r.u32("stt.moss.audio_merge_size", hp.audio_merge_size);
  r.u32("stt.moss.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.moss.decoder.hidden_size", hp.hidden_size);
  r.u32("stt.moss.decoder.intermediate_size", hp.intermediate_size);
  r.u32("stt.moss.decoder.n_heads", hp.n_heads);
  r.u32("stt.moss.decoder.n_kv_heads", hp.n_kv_heads);
  r.u32("stt.moss.decoder.head_dim", hp.head_dim);
  r.str("stt.moss.decoder.hidden_act", hp.hidden_act);
  r.f32("stt.moss.decoder.rms_norm_eps", hp.rms_norm_eps);
  r.f32("stt.moss.decoder.rope_theta", hp.rope_theta);
  r.u32("stt.moss.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.flag("stt.moss.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.moss.decoder.vocab_size", hp.vocab_size);
  r.u32("stt.moss.audio_token_id", hp.audio_token_id);
  r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second);
  r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds);
  r.flag("stt.moss.enable_time_marker", true, hp.enable_time_marker);
  r.then([&] { return require_i32_array(g, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens); });
  r.then([&] { return require_i32_array(g, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens); });
  r.then([&] { return require_i32_array(g, "stt.moss.digit_tokens", hp.digit_tokens); });
  if (!r.ok()) return r.status();
  if (hp.digit_tokens.size() != 10)
    return gguf_load_failure("moss: stt.moss.digit_tokens must have 10 entries, got %zu",
                             hp.digit_tokens.size());
  read_frontend_keys(r, hp.fe, "slaney");
  read_frontend_lengths(r, hp.fe);
  if (!r.ok()) return r.status();

  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.num_mel_bins < 1)
    return gguf_load_failure("moss: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return gguf_load_failure("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                             hp.enc_n_heads);
  if (hp.enc_activation != "gelu")
    return gguf_load_failure("moss: unsupported encoder activation \"%s\" (only gelu)",
                             hp.enc_activation.c_str());
  // The adaptor's first layer reads audio_merge_size encoder frames end to end, so its input width is
  // the encoder's, whatever the decoder's width.
  if (hp.audio_merge_size < 1 || static_cast<int64_t>(hp.adaptor_input_dim) !=
                                     static_cast<int64_t>(hp.enc_d_model) * hp.audio_merge_size)
    return gguf_load_failure("moss: adaptor_input_dim (%d) != enc_d_model (%d) * merge (%d)",
                             hp.adaptor_input_dim, hp.enc_d_model, hp.audio_merge_size);
  if (hp.hidden_size < 1 || hp.dec_n_layers < 1 || hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
      hp.intermediate_size < 1)
    return gguf_load_failure("moss: decoder hparams must be positive");
  if (hp.n_heads % hp.n_kv_heads != 0)
    return gguf_load_failure("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads,
                             hp.n_kv_heads);
  if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
    return gguf_load_failure("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                             hp.hidden_act.c_str());
  if (hp.fe.type != "mel")
    return gguf_load_failure("moss: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!hp.tie_word_embeddings)
    return gguf_load_failure(
        "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // The encoder's first convolution takes num_mel_bins channels; features of another height would not
  // fit its input.
  if (hp.fe.num_mels != hp.num_mel_bins)
    return gguf_load_failure("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels,
                             hp.num_mel_bins);
  return TRANSCRIBE_OK;
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim, mel = hp.num_mel_bins, h = hp.hidden_size,
                i = hp.intermediate_size;
  const int64_t q = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t kv = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  WeightBinder bind{ctx, kFamily};
  bind(w.conv0_w, "enc.conv.0.weight", Kind::f32_or_f16, {3, mel, d});
  bind(w.conv0_b, "enc.conv.0.bias", Kind::f32, {d});
  bind(w.conv1_w, "enc.conv.1.weight", Kind::f32_or_f16, {3, d, d});
  bind(w.conv1_b, "enc.conv.1.bias", Kind::f32, {d});
  bind(w.pos_emb, "enc.pos_emb.weight", Kind::f32, {d, hp.max_source_positions});
  bind(w.final_norm_w, "enc.final_norm.weight", Kind::f32, {d});
  bind(w.final_norm_b, "enc.final_norm.bias", Kind::f32, {d});
  if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Layer by layer, so that a layer count the file's tensors do not back stops at the first missing
  // tensor instead of reserving room for all of them.
  w.enc.clear();
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    EncoderLayer& e = w.enc.emplace_back();
    if (!bind_encoder_layer(ctx, e, "enc.blocks.", l, {d, f}, kFamily)) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  bind(w.adaptor_fc1_w, "adaptor.fc1.weight", Kind::any, {hp.adaptor_input_dim, h});
  bind(w.adaptor_fc1_b, "adaptor.fc1.bias", Kind::f32, {h});
  bind(w.adaptor_fc2_w, "adaptor.fc2.weight", Kind::any, {h, h});
  bind(w.adaptor_fc2_b, "adaptor.fc2.bias", Kind::f32, {h});
  bind(w.adaptor_norm_w, "adaptor.norm_out.weight", Kind::f32, {h});
  bind(w.adaptor_norm_b, "adaptor.norm_out.bias", Kind::f32, {h});
  if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (w.token_embd == nullptr) return gguf_load_failure("moss: missing tensor \"dec.token_embd.weight\"");
  if (w.token_embd->ne[0] != h || w.token_embd->ne[1] != hp.vocab_size || w.token_embd->ne[2] != 1 ||
      w.token_embd->ne[3] != 1)
    return gguf_load_failure("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                             static_cast<long long>(w.token_embd->ne[0]),
                             static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(h),
                             static_cast<long long>(hp.vocab_size));
  w.dec.clear();
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    DecoderLayer& e = w.dec.emplace_back();
    if (!bind_decoder_layer(ctx, e, "dec.blocks.", l, {h, q, kv, i, hp.head_dim}, kFamily))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    if (e.gate->type != e.up->type)
      return gguf_load_failure("moss: ffn gate/up dtype mismatch at layer %d", l);
  }
  bind(w.output_norm, "dec.output_norm.weight", Kind::f32, {h});
  return bind.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

blocks::DecoderHparams lm_hparams(const Hparams& hp) {
  blocks::DecoderHparams d;
  d.n_head = hp.n_heads;
  d.n_head_kv = hp.n_kv_heads;
  d.head_dim = hp.head_dim;
  d.n_ctx_orig = hp.max_position_embeddings;
  d.rms_eps = hp.rms_norm_eps;
  d.rope_base = hp.rope_theta;
  return d;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<MossModel> m(new MossModel());
  int rc = open_family_load(file, &kMossOps, kDefaultVariant, *m, m->tok, [&] { set_load_defaults(*m); });
  if (rc == TRANSCRIBE_OK)
    rc = gguf_opt_string(file.gguf, "tokenizer.chat_template", kFamily, "", m->chat_template);
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.tokens.size());
  hp.eos_id = m->tok.eos_id;
  rc = check_tokenizer_vocab(kFamily, hp.tokenizer_vocab, hp.vocab_size, hp.eos_id);
  if (rc != TRANSCRIBE_OK) return rc;

  AudioLmLoad load;
  load.frontend = mel_frontend_config(hp.fe);
  load.bind = [&](ggml_context* c) { return bind_weights(c, hp, m->weights); };
  load.gate_up = [&] { return gate_up_entries(m->weights.dec); };
  load.hidden = hp.hidden_size;
  load.intermediate = hp.intermediate_size;
  return finish_audio_lm_model(file, params, kFamily, m, m->stores(), std::move(load), t0, out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<MossSession, MossModel>(
      model, params, kMossOps, out, [](MossSession& s, const MossModel& m) {
        s.encoder_use_flash = true;
        s.decoder_use_flash = true;
        apply_flash_attn_env(s.encoder_use_flash, s.decoder_use_flash);
        const Hparams& hp = m.hparams;
        // The KV-cache type request: 1 asks for F32, 0 (the default) and 2 for F16.
        const int kv_type = s.flash_attn == 1 ? 0 : 1;
        if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, kSessionKvPositions, hp.n_kv_heads,
                                        hp.head_dim, hp.dec_n_layers, kv_type)) {
          log_printf(LOG_ERROR, "moss init_context: KV cache allocation failed");
          return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        return TRANSCRIBE_OK;
      });
}

const FamilyOps kMossOps = {
    "moss",  &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr, nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kMossOps);
}

}  // namespace transcribe::moss
