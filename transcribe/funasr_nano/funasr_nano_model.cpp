// Loading a Fun-ASR-Nano model: the hyper-parameters with their checks, the chat-template tokens, the
// weight tensors with their types and extents, the packed gate/up weights of the decoder, the Kaldi
// front end, and the family's session and operation table.
#include <ggml-backend.h>
#include <gguf.h>

#include <cstdio>
#include <initializer_list>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/audio_lm_load.h"
#include "family/kv_cache.h"
#include "family/layer_binding.h"
#include "family/session_open.h"
#include "funasr_nano.h"

namespace transcribe::funasr_nano {

namespace {

constexpr const char* kFamily = "funasr_nano";
constexpr int32_t kSampleRate = 16000;
constexpr int kSessionKvPositions = 2048;

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

}  // namespace

FunAsrNanoModel::FunAsrNanoModel() = default;

FunAsrNanoModel::~FunAsrNanoModel() {
  release_audio_lm_stores({ctx_w, buf_w, backends, gate_up, nullptr});
  fbank.reset();
}

FunAsrNanoSession::FunAsrNanoSession(transcribe_model* m) : transcribe_session(m) {}

FunAsrNanoSession::~FunAsrNanoSession() {
  kv.release();
  kv_batch.release();
}

void set_load_defaults(FunAsrNanoModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.features |= (1ull << 3) | (1ull << TRANSCRIBE_FEATURE_ITN);
}

int64_t max_audio_ms(const Hparams& hp) {
  if (hp.dec_max_position_embeddings < kReservedPositions + 1 || hp.fe.hop_length < 1 ||
      hp.fe.sample_rate < 1 || hp.fe_lfr_n < 1)
    return 0;
  // One audio position a stacked frame.
  const uint64_t ms = (static_cast<uint64_t>(hp.dec_max_position_embeddings) - kReservedPositions) *
                      static_cast<uint64_t>(hp.fe.hop_length) * static_cast<uint64_t>(hp.fe_lfr_n) * 1000u /
                      static_cast<uint64_t>(hp.fe.sample_rate);
  return static_cast<int64_t>(ms);
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                    d = "stt.funasr_nano.decoder.";
  r.u32((e + "n_blocks").c_str(), hp.enc_n_blocks);
  r.u32((e + "tp_blocks").c_str(), hp.enc_tp_blocks);
  r.u32((e + "d_model").c_str(), hp.enc_d_model);
  r.u32((e + "d_input").c_str(), hp.enc_d_input);
  r.u32((e + "n_heads").c_str(), hp.enc_n_heads);
  r.u32((e + "d_ff").c_str(), hp.enc_d_ff);
  r.u32((e + "kernel_size").c_str(), hp.enc_kernel_size);
  r.u32((e + "sanm_shift").c_str(), hp.enc_sanm_shift);
  r.str((e + "attention_type").c_str(), hp.enc_attention_type);
  r.flag((e + "normalize_before").c_str(), true, hp.enc_normalize_before);
  r.u32((a + "n_blocks").c_str(), hp.ad_n_blocks);
  r.u32((a + "encoder_dim").c_str(), hp.ad_encoder_dim);
  r.u32((a + "llm_dim").c_str(), hp.ad_llm_dim);
  r.u32((a + "pre_ffn_dim").c_str(), hp.ad_pre_ffn_dim);
  r.u32((a + "block_ffn_dim").c_str(), hp.ad_block_ffn_dim);
  r.u32((a + "n_heads").c_str(), hp.ad_n_heads);
  r.u32((a + "d_head").c_str(), hp.ad_d_head);
  r.f32((a + "layer_norm_eps").c_str(), hp.ad_layer_norm_eps);
  r.str((a + "activation").c_str(), hp.ad_activation);
  r.u32((a + "downsample_rate").c_str(), hp.ad_downsample_rate);
  r.flag((a + "use_low_frame_rate").c_str(), true, hp.ad_use_low_frame_rate);
  r.u32((d + "n_layers").c_str(), hp.dec_n_layers);
  r.u32((d + "hidden_size").c_str(), hp.dec_hidden_size);
  r.u32((d + "intermediate_size").c_str(), hp.dec_intermediate_size);
  r.u32((d + "n_heads").c_str(), hp.dec_n_heads);
  r.u32((d + "n_kv_heads").c_str(), hp.dec_n_kv_heads);
  r.u32((d + "head_dim").c_str(), hp.dec_head_dim);
  r.u32((d + "vocab_size").c_str(), hp.dec_vocab_size);
  r.u32((d + "max_position_embeddings").c_str(), hp.dec_max_position_embeddings);
  r.f32((d + "rms_norm_eps").c_str(), hp.dec_rms_norm_eps);
  r.f32((d + "rope_theta").c_str(), hp.dec_rope_theta);
  r.flag((d + "tie_word_embeddings").c_str(), true, hp.dec_tie_word_embeddings);
  r.str((d + "activation").c_str(), hp.dec_activation);
  read_frontend_framing(r, hp.fe);
  r.str("stt.frontend.fbank_style", hp.fe_fbank_style);
  read_frontend(r, hp.fe, {required_key(FrontendKey::dither)});
  r.flag("stt.frontend.upscale_samples", true, hp.fe_upscale_samples);
  r.flag("stt.frontend.snip_edges", true, hp.fe_snip_edges);
  r.u32("stt.frontend.lfr_m", hp.fe_lfr_m);
  r.u32("stt.frontend.lfr_n", hp.fe_lfr_n);
  r.flag("stt.frontend.apply_cmvn", false, hp.fe_apply_cmvn);
  if (!r.ok()) return r.status();

  if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
      hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0)
    return gguf_load_failure(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
        "d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
        hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
        hp.enc_kernel_size);
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return gguf_load_failure("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)",
                             hp.enc_d_model, hp.enc_n_heads);
  // Each factor is below 2^31 (larger values read as -1), so the product fits in 64 bits.
  const int64_t stacked = static_cast<int64_t>(hp.fe.num_mels) * hp.fe_lfr_m;
  if (hp.fe.num_mels < 0 || hp.fe_lfr_m < 0 || hp.enc_d_input != stacked)
    return gguf_load_failure(
        "funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
        hp.enc_d_input, hp.fe.num_mels, hp.fe_lfr_m, static_cast<long long>(stacked));
  if (hp.enc_attention_type != "sanm")
    return gguf_load_failure("funasr_nano: unsupported encoder attention type \"%s\"",
                             hp.enc_attention_type.c_str());
  if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 ||
      static_cast<int64_t>(hp.ad_llm_dim) != static_cast<int64_t>(hp.ad_n_heads) * hp.ad_d_head)
    return gguf_load_failure("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim,
                             hp.ad_n_heads, hp.ad_d_head);
  if (hp.ad_activation != "relu")
    return gguf_load_failure(
        "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
        hp.ad_activation.c_str());
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1)
    return gguf_load_failure("funasr_nano: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return gguf_load_failure("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                             hp.dec_n_kv_heads);
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return gguf_load_failure("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  if (!hp.dec_tie_word_embeddings)
    return gguf_load_failure(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight "
        "as the lm_head)");
  if (hp.ad_llm_dim != hp.dec_hidden_size)
    return gguf_load_failure("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim,
                             hp.dec_hidden_size);
  if (hp.fe.type != "kaldi_fbank_lfr")
    return gguf_load_failure("funasr_nano: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (hp.fe.window != "hamming")
    return gguf_load_failure("funasr_nano: unsupported frontend window \"%s\"", hp.fe.window.c_str());
  if (hp.fe.normalize != "none")
    return gguf_load_failure(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped "
        "at "
        "convert)",
        hp.fe.normalize.c_str());
  if (hp.fe_fbank_style != "kaldi_htk")
    return gguf_load_failure("funasr_nano: unsupported fbank_style \"%s\"", hp.fe_fbank_style.c_str());
  // What the graphs and runs need beyond the checks above: the encoder output feeds the adaptor input,
  // a front end that frames the audio at all, and a CMVN switch the file cannot back with statistics.
  if (hp.ad_encoder_dim != hp.enc_d_model)
    return gguf_load_failure("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)",
                             hp.ad_encoder_dim, hp.enc_d_model);
  if (hp.fe.sample_rate < 1 || hp.fe.win_length < 1 || hp.fe.hop_length < 1 || hp.fe_lfr_m < 1 ||
      hp.fe_lfr_n < 1)
    return gguf_load_failure("funasr_nano: frontend sizes must be positive");
  if (hp.fe_apply_cmvn)
    return gguf_load_failure(
        "funasr_nano: stt.frontend.apply_cmvn is set but the file carries no CMVN statistics");
  return TRANSCRIBE_OK;
}

int bind_sanm_layer(ggml_context* ctx, const std::string& prefix, int d_in, int d_model, int d_ff, int kernel,
                    SanmLayer& l) {
  const int64_t Di = d_in, D = d_model, F = d_ff, K = kernel;
  const bool ok = bind(ctx, l.norm1_w, prefix + "norm_attn.weight", Kind::f32, {Di}) &&
                  bind(ctx, l.norm1_b, prefix + "norm_attn.bias", Kind::f32, {Di}) &&
                  bind(ctx, l.qkv_w, prefix + "attn.qkv.weight", Kind::any, {Di, 3 * D}) &&
                  bind(ctx, l.qkv_b, prefix + "attn.qkv.bias", Kind::f32, {3 * D}) &&
                  bind(ctx, l.out_w, prefix + "attn.out.weight", Kind::any, {D, D}) &&
                  bind(ctx, l.out_b, prefix + "attn.out.bias", Kind::f32, {D}) &&
                  bind(ctx, l.fsmn_w, prefix + "attn.fsmn.weight", Kind::f32_or_f16, {K, 1, D}) &&
                  bind(ctx, l.norm2_w, prefix + "norm_ffn.weight", Kind::f32, {D}) &&
                  bind(ctx, l.norm2_b, prefix + "norm_ffn.bias", Kind::f32, {D}) &&
                  bind(ctx, l.ff_w1, prefix + "ffn.fc1.weight", Kind::any, {D, F}) &&
                  bind(ctx, l.ff_b1, prefix + "ffn.fc1.bias", Kind::f32, {F}) &&
                  bind(ctx, l.ff_w2, prefix + "ffn.fc2.weight", Kind::any, {F, D}) &&
                  bind(ctx, l.ff_b2, prefix + "ffn.fc2.bias", Kind::f32, {D});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.enc_kernel_size;
  if (bind_sanm_layer(ctx, "enc.encoders0.0.", hp.enc_d_input, D, F, K, w.encoders0) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  // Layer by layer, so that a count the file's tensors do not back ends at the first missing tensor
  // instead of reserving room for all of them.
  w.encoders.clear();
  for (int i = 0; i + 1 < hp.enc_n_blocks; ++i)
    if (bind_sanm_layer(ctx, "enc.encoders." + std::to_string(i) + ".", D, D, F, K,
                        w.encoders.emplace_back()) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!bind(ctx, w.after_norm_w, "enc.after_norm.weight", Kind::f32, {D}) ||
      !bind(ctx, w.after_norm_b, "enc.after_norm.bias", Kind::f32, {D}))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  w.tp_encoders.clear();
  for (int i = 0; i < hp.enc_tp_blocks; ++i)
    if (bind_sanm_layer(ctx, "enc.tp_encoders." + std::to_string(i) + ".", D, D, F, K,
                        w.tp_encoders.emplace_back()) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!bind(ctx, w.tp_norm_w, "enc.tp_norm.weight", Kind::f32, {D}) ||
      !bind(ctx, w.tp_norm_b, "enc.tp_norm.bias", Kind::f32, {D}))
    return TRANSCRIBE_ERR_GGUF_LOAD;

  const int64_t L = hp.ad_llm_dim, P = hp.ad_pre_ffn_dim, BF = hp.ad_block_ffn_dim;
  bool ok = bind(ctx, w.linear1_w, "adaptor.linear1.weight", Kind::any, {hp.ad_encoder_dim, P}) &&
            bind(ctx, w.linear1_b, "adaptor.linear1.bias", Kind::f32, {P}) &&
            bind(ctx, w.linear2_w, "adaptor.linear2.weight", Kind::any, {P, L}) &&
            bind(ctx, w.linear2_b, "adaptor.linear2.bias", Kind::f32, {L});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.adaptor_blocks.clear();
  for (int i = 0; i < hp.ad_n_blocks; ++i) {
    AdaptorBlock& b = w.adaptor_blocks.emplace_back();
    if (!bind_encoder_layer(ctx, b, "adaptor.blocks.", i, {L, BF}, kFamily)) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  const int64_t H = hp.dec_hidden_size, I = hp.dec_intermediate_size, V = hp.dec_vocab_size;
  const int64_t q_dim = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t kv_dim = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  if (int rc = bind_token_table(ctx, w.token_embd, "dec.token_embd.weight", H, V, kFamily);
      rc != TRANSCRIBE_OK)
    return rc;
  w.layers.clear();
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    DecoderLayer& l = w.layers.emplace_back();
    ok = bind_decoder_layer(ctx, l, "dec.layers.", i, {H, q_dim, kv_dim, I, hp.dec_head_dim}, kFamily);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type)
      return gguf_load_failure("funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
  }
  if (!bind(ctx, w.output_norm, "dec.output_norm.weight", Kind::f32, {H})) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

blocks::DecoderHparams lm_hparams(const Hparams& hp) {
  blocks::DecoderHparams d;
  d.n_head = hp.dec_n_heads;
  d.n_head_kv = hp.dec_n_kv_heads;
  d.head_dim = hp.dec_head_dim;
  d.n_ctx_orig = hp.dec_max_position_embeddings;
  d.rms_eps = hp.dec_rms_norm_eps;
  d.rope_base = hp.dec_rope_theta;
  return d;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<FunAsrNanoModel> m(new FunAsrNanoModel());
  int rc = open_family_load(file, &kFunAsrNanoOps, "fun-asr-nano-2512", *m, m->tok,
                            [&] { set_load_defaults(*m); });
  if (rc == TRANSCRIBE_OK)
    rc = gguf_opt_string(file.gguf, "tokenizer.chat_template", kFamily, "", m->chat_template);
  if (rc != TRANSCRIBE_OK) return rc;

  rc = resolve_chat_pieces(m->tok, kFamily, m->ids);
  if (rc != TRANSCRIBE_OK) return rc;

  rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);

  hp.n_vocab_tokenizer = static_cast<int32_t>(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  rc = check_tokenizer_vocab(kFamily, hp.n_vocab_tokenizer, hp.dec_vocab_size, hp.eos_id);
  if (rc != TRANSCRIBE_OK) return rc;

  blocks::KaldiFbankSettings fs;
  fs.num_mels = hp.fe.num_mels;
  fs.sample_rate = hp.fe.sample_rate;
  fs.frame_length = hp.fe.win_length;
  fs.frame_shift = hp.fe.hop_length;
  fs.lfr_m = hp.fe_lfr_m;
  fs.lfr_n = hp.fe_lfr_n;
  fs.out_width = hp.enc_d_input;
  fs.upscale_samples = hp.fe_upscale_samples;
  fs.apply_cmvn = false;
  m->fbank = std::make_unique<blocks::KaldiFbank>(std::move(fs));

  AudioLmLoad load;
  load.bind = [&](ggml_context* c) { return bind_weights(c, hp, m->weights); };
  load.gate_up = [&] { return gate_up_entries(m->weights.layers); };
  load.hidden = hp.dec_hidden_size;
  load.intermediate = hp.dec_intermediate_size;
  return finish_audio_lm_model(file, params, kFamily, m, {m->ctx_w, m->buf_w, m->backends, m->gate_up},
                               std::move(load), t0, out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<FunAsrNanoSession, FunAsrNanoModel>(
      model, params, kFunAsrNanoOps, out, [](FunAsrNanoSession& s, const FunAsrNanoModel& m) {
        s.kv_type = s.flash_attn == 1 ? 0 : 1;
        s.encoder_use_flash = true;
        s.decoder_use_flash = true;
        apply_flash_attn_env(s.encoder_use_flash, s.decoder_use_flash);
        const Hparams& hp = m.hparams;
        return family::alloc_session_kv(s.kv, m.backends.primary, kSessionKvPositions,
                                        {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type},
                                        "funasr_nano");
      });
}

const FamilyOps kFunAsrNanoOps = {
    "funasr_nano", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,       nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kFunAsrNanoOps);
}

}  // namespace transcribe::funasr_nano
