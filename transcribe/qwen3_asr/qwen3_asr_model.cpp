// Loading a Qwen3-ASR model: the hyper-parameters with their checks, the chat-template tokens, the
// log-mel front end, the weight tensors with their types and extents, the packed gate/up weights of
// the decoder, and the family's session and operation table.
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
#include "qwen3_asr.h"

namespace transcribe::qwen3_asr {

namespace {

constexpr const char* kFamily = "qwen3_asr";
constexpr int32_t kSampleRate = 16000;
constexpr int kSessionKvPositions = 2048;
// Positions kept for the prompt around the audio and for the transcript.
constexpr uint64_t kReservedPositions = 304;
constexpr uint64_t kFramesPerToken = 8;

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

}  // namespace

void set_load_defaults(QwenAsrModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.features |= (1ull << 3);
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model);
  r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins);
  r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden);
  r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim);
  r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions);
  r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window);
  r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer);
  r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize);
  r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
  r.u32("stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.qwen3_asr.decoder.hidden_size", hp.dec_hidden_size);
  r.u32("stt.qwen3_asr.decoder.intermediate_size", hp.dec_intermediate_size);
  r.u32("stt.qwen3_asr.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.qwen3_asr.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.qwen3_asr.decoder.head_dim", hp.dec_head_dim);
  r.str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.mrope_section_t);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.mrope_section_h);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.mrope_section_w);
  r.flag("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.mrope_interleaved);
  r.u32("stt.qwen3_asr.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.flag("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.qwen3_asr.decoder.vocab_size", hp.vocab_size);
  r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id);
  r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id);
  r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
  read_frontend_keys(r, hp.fe, "slaney");
  read_frontend_lengths(r, hp.fe);
  if (!r.ok()) return r.status();

  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1 || hp.enc_num_mel_bins < 1)
    return gguf_load_failure("qwen3_asr: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return gguf_load_failure("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                             hp.enc_n_heads);
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1)
    return gguf_load_failure("qwen3_asr: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return gguf_load_failure("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                             hp.dec_n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return gguf_load_failure("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                             hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return gguf_load_failure("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                             hp.enc_activation.c_str());
  if (hp.fe.type != "mel")
    return gguf_load_failure("qwen3_asr: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!hp.tie_word_embeddings)
    return gguf_load_failure(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
        "lm_head)");
  // Each section is at most 2^31 - 1 (larger values read as -1), so the sum fits in 64 bits.
  const int64_t sections = static_cast<int64_t>(hp.mrope_section_t) + hp.mrope_section_h + hp.mrope_section_w;
  if (hp.mrope_section_t < 0 || hp.mrope_section_h < 0 || hp.mrope_section_w < 0 ||
      sections != hp.dec_head_dim / 2)
    return gguf_load_failure(
        "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
        "valid",
        static_cast<long long>(sections), hp.dec_head_dim / 2);
  if (!hp.mrope_interleaved)
    return gguf_load_failure(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
        "interleaved "
        "MRoPE layout");
  if (hp.enc_output_dim != hp.dec_hidden_size)
    return gguf_load_failure(
        "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
        hp.enc_output_dim, hp.dec_hidden_size);
  // What the graphs and runs index or divide by: a value outside these ranges would read outside a
  // tensor or divide by zero instead of refusing the file.
  if (hp.vocab_size < 1 || hp.max_position_embeddings < 1 || hp.enc_n_window < 1)
    return gguf_load_failure("qwen3_asr: vocab_size, max_position_embeddings and n_window must be positive");
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.vocab_size || hp.audio_start_token_id < 0 ||
      hp.audio_start_token_id >= hp.vocab_size || hp.audio_end_token_id < 0 ||
      hp.audio_end_token_id >= hp.vocab_size)
    return gguf_load_failure("qwen3_asr: audio token ids (%d, %d, %d) must be below vocab_size (%d)",
                             hp.audio_token_id, hp.audio_start_token_id, hp.audio_end_token_id,
                             hp.vocab_size);
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1)
    return gguf_load_failure("qwen3_asr: frontend sizes must be positive");
  if (hp.fe.num_mels != hp.enc_num_mel_bins)
    return gguf_load_failure("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels,
                             hp.enc_num_mel_bins);
  return TRANSCRIBE_OK;
}

int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t dh = hp.enc_downsample_hidden, E = hp.enc_d_model, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
  const int64_t f3 = ((((hp.enc_num_mel_bins + 1) / 2 + 1) / 2 + 1) / 2);
  bool ok = bind(ctx, w.conv_w[0], "enc.conv.0.weight", Kind::f32_or_f16, {3, 3, 1, dh}) &&
            bind(ctx, w.conv_b[0], "enc.conv.0.bias", Kind::f32, {dh}) &&
            bind(ctx, w.conv_w[1], "enc.conv.1.weight", Kind::f32_or_f16, {3, 3, dh, dh}) &&
            bind(ctx, w.conv_b[1], "enc.conv.1.bias", Kind::f32, {dh}) &&
            bind(ctx, w.conv_w[2], "enc.conv.2.weight", Kind::f32_or_f16, {3, 3, dh, dh}) &&
            bind(ctx, w.conv_b[2], "enc.conv.2.bias", Kind::f32, {dh}) &&
            bind(ctx, w.conv_out_w, "enc.conv_out.weight", Kind::any, {dh * f3, E});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Block by block, so that a layer count the file's tensors do not back ends at the first missing
  // tensor instead of reserving room for all of them.
  w.enc.clear();
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    EncoderBlock& b = w.enc.emplace_back();
    if (!bind_encoder_layer(ctx, b, "enc.blocks.", i, {E, F}, kFamily)) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ok = bind(ctx, w.ln_post_w, "enc.ln_post.weight", Kind::f32, {E}) &&
       bind(ctx, w.ln_post_b, "enc.ln_post.bias", Kind::f32, {E}) &&
       bind(ctx, w.proj1_w, "enc.proj1.weight", Kind::any, {E, E}) &&
       bind(ctx, w.proj1_b, "enc.proj1.bias", Kind::f32, {E}) &&
       bind(ctx, w.proj2_w, "enc.proj2.weight", Kind::any, {E, O}) &&
       bind(ctx, w.proj2_b, "enc.proj2.bias", Kind::f32, {O});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  const int64_t H = hp.dec_hidden_size, I = hp.dec_intermediate_size, V = hp.vocab_size;
  const int64_t q_dim = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t kv_dim = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  if (int rc = bind_token_table(ctx, w.token_embd, "dec.token_embd.weight", H, V, kFamily);
      rc != TRANSCRIBE_OK)
    return rc;
  w.dec.clear();
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    DecoderBlock& b = w.dec.emplace_back();
    ok = bind_decoder_layer(ctx, b, "dec.blocks.", i, {H, q_dim, kv_dim, I, hp.dec_head_dim}, kFamily);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (b.gate->type != b.up->type)
      return gguf_load_failure("qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                               static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
  }
  if (!bind(ctx, w.output_norm, "dec.output_norm.weight", Kind::f32, {H})) return TRANSCRIBE_ERR_GGUF_LOAD;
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
  std::unique_ptr<QwenAsrModel> m(new QwenAsrModel());
  int rc = open_family_load(file, &kQwen3AsrOps, "qwen3-asr", *m, m->tok, [&] { set_load_defaults(*m); });
  if (rc != TRANSCRIBE_OK) return rc;
  (void)gguf_opt_string(file.gguf, "tokenizer.chat_template", kFamily, "", m->chat_template);

  rc = resolve_chat_pieces(m->tok, kFamily, m->chat_ids);
  if (rc != TRANSCRIBE_OK) return rc;

  rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  const Hparams& hp = m->hparams;
  if (hp.max_position_embeddings >= 305 && hp.fe.hop_length >= 1 && hp.fe.sample_rate >= 1) {
    const uint64_t ms = static_cast<uint64_t>(hp.fe.hop_length) *
                        (static_cast<uint64_t>(hp.max_position_embeddings) - kReservedPositions) *
                        kFramesPerToken * 1000u / static_cast<uint64_t>(hp.fe.sample_rate);
    m->capabilities.max_audio_ms = static_cast<int64_t>(ms);
  } else {
    m->capabilities.max_audio_ms = 0;
  }

  m->bos_id = m->tok.bos_id;
  m->eos_id = m->tok.eos_id;
  m->n_tokenizer_vocab = static_cast<int32_t>(m->tok.tokens.size());
  rc = check_tokenizer_vocab(kFamily, m->n_tokenizer_vocab, hp.vocab_size, m->eos_id);
  if (rc != TRANSCRIBE_OK) return rc;

  AudioLmLoad load;
  load.frontend = mel_frontend_config(hp.fe);
  load.bind = [&](ggml_context* c) {
    return bind_tensors(c, hp, m->weights) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
  };
  load.gate_up = [&] { return gate_up_entries(m->weights.dec); };
  load.hidden = hp.dec_hidden_size;
  load.intermediate = hp.dec_intermediate_size;
  return finish_audio_lm_model(file, params, kFamily, m, m->stores(), std::move(load), t0, out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<QwenAsrSession, QwenAsrModel>(
      model, params, kQwen3AsrOps, out, [](QwenAsrSession& s, const QwenAsrModel& m) {
        s.enc_flash = false;
        s.dec_flash = true;
        apply_flash_attn_env(s.enc_flash, s.dec_flash);
        const Hparams& hp = m.hparams;
        const int kv_type = s.flash_attn == 1 ? 0 : 1;
        return family::alloc_session_kv(s.kv, m.backends.primary, kSessionKvPositions,
                                        {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_type},
                                        "qwen3_asr");
      });
}

const FamilyOps kQwen3AsrOps = {
    "qwen3_asr", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,     nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kQwen3AsrOps);
}

}  // namespace transcribe::qwen3_asr
