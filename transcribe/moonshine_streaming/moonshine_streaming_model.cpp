// Loading a streaming Moonshine model: the hyper-parameters with their checks, the weight tensors
// with their types and extents, the capabilities the model announces, and the operation table.
#include <ggml-backend.h>
#include <gguf.h>

#include <cstdio>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"
#include "moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr const char* kFamily = "moonshine_streaming";
constexpr const char* kDefaultVariant = "moonshine-streaming";
constexpr int32_t kSampleRate = 16000;
// One decoder position per quarter second of speech: the position cap bounds the audio length.
constexpr int64_t kMsPerPosition = 250;

using Kind = WeightKind;

int require_i32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int rc = gguf_require_u32(g, key, kFamily, v);
  if (rc == TRANSCRIBE_OK) out = static_cast<int32_t>(v);
  return rc;
}

}  // namespace

MoonshineStreamingModel::MoonshineStreamingModel() = default;

MoonshineStreamingModel::~MoonshineStreamingModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  safe_buffer_free(weight_buffer);
  free_chosen_backends(backend);
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int rc = TRANSCRIBE_OK;
  auto step = [&rc](int r) {
    if (rc == TRANSCRIBE_OK) rc = r;
    return rc == TRANSCRIBE_OK;
  };
  auto key = [](const char* k) { return std::string("stt.moonshine_streaming.") + k; };
  float frame_ms = 0.0f;
  step(require_i32(g, key("encoder.n_layers").c_str(), hp.enc_n_layers)) &&
      step(require_i32(g, key("encoder.d_model").c_str(), hp.enc_d_model)) &&
      step(require_i32(g, key("encoder.n_heads").c_str(), hp.enc_n_heads)) &&
      step(gguf_opt_u32_as_int(g, key("encoder.n_kv_heads").c_str(), kFamily, hp.enc_n_heads,
                               hp.enc_n_kv_heads)) &&
      step(require_i32(g, key("encoder.head_dim").c_str(), hp.enc_head_dim)) &&
      step(require_i32(g, key("encoder.ffn_dim").c_str(), hp.enc_ffn_dim)) &&
      step(gguf_require_string(g, key("encoder.activation").c_str(), kFamily, hp.enc_activation)) &&
      step(gguf_require_f32(g, key("encoder.frame_ms").c_str(), kFamily, frame_ms)) &&
      step(require_i32(g, key("encoder.frame_len").c_str(), hp.frame_len)) &&
      step(gguf_require_int_array(g, "stt.moonshine_streaming.encoder.sliding_windows", kFamily,
                                  hp.sliding_windows)) &&
      step(require_i32(g, key("decoder.n_layers").c_str(), hp.dec_n_layers)) &&
      step(require_i32(g, key("decoder.d_model").c_str(), hp.dec_d_model)) &&
      step(require_i32(g, key("decoder.n_heads").c_str(), hp.dec_n_heads)) &&
      step(gguf_opt_u32_as_int(g, key("decoder.n_kv_heads").c_str(), kFamily, hp.dec_n_heads,
                               hp.dec_n_kv_heads)) &&
      step(require_i32(g, key("decoder.head_dim").c_str(), hp.dec_head_dim)) &&
      step(require_i32(g, key("decoder.ffn_dim").c_str(), hp.dec_ffn_dim)) &&
      step(gguf_require_string(g, key("decoder.activation").c_str(), kFamily, hp.dec_activation)) &&
      step(require_i32(g, key("decoder.vocab_size").c_str(), hp.vocab_size)) &&
      step(require_i32(g, key("decoder.max_position_embeddings").c_str(), hp.max_position_embeddings)) &&
      step(gguf_opt_bool(g, key("decoder.tie_word_embeddings").c_str(), kFamily, false,
                         hp.tie_word_embeddings)) &&
      step(require_i32(g, key("bos_token_id").c_str(), hp.bos_token_id)) &&
      step(require_i32(g, key("eos_token_id").c_str(), hp.eos_token_id)) &&
      step(require_i32(g, key("pad_token_id").c_str(), hp.pad_token_id)) &&
      step(require_i32(g, key("decoder_start_token_id").c_str(), hp.decoder_start_token_id)) &&
      step(gguf_opt_f32(g, key("partial_rotary_factor").c_str(), kFamily, 0.8f, hp.partial_rotary_factor)) &&
      step(gguf_opt_f32(g, key("rope_theta").c_str(), kFamily, 10000.0f, hp.rope_theta)) &&
      step(gguf_opt_bool(g, key("attention_bias").c_str(), kFamily, false, hp.attention_bias)) &&
      step(gguf_opt_u32_as_int(g, key("pad_head_dim_to_multiple_of").c_str(), kFamily, 0,
                               hp.pad_head_dim_to_multiple_of)) &&
      step(gguf_opt_f32(g, key("cmvn_eps").c_str(), kFamily, 1e-6f, hp.cmvn_eps)) &&
      step(gguf_opt_u32_as_int(g, key("encoder_hidden_size").c_str(), kFamily, hp.enc_d_model,
                               hp.encoder_hidden_size)) &&
      step(gguf_opt_bool(g, key("adapter_has_proj").c_str(), kFamily, false, hp.adapter_has_proj)) &&
      step(read_raw_audio_keys(g, kFamily, hp.fe)) &&
      step(gguf_opt_bool(g, "stt.capability.lang_detect", kFamily, false, hp.cap_lang_detect)) &&
      step(gguf_opt_bool(g, "stt.capability.translate", kFamily, false, hp.cap_translate)) &&
      step(gguf_opt_bool(g, "stt.capability.timestamps", kFamily, false, hp.cap_timestamps)) &&
      step(gguf_opt_bool(g, "stt.capability.streaming", kFamily, true, hp.cap_streaming));
  if (rc != TRANSCRIBE_OK) return rc;
  hp.frame_ms = frame_ms;

  auto fail = [](const char* fmt, auto... args) {
    log_printf(LOG_ERROR, fmt, args...);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  };
  const int64_t enc_attn = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t dec_attn = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
      hp.enc_ffn_dim < 1)
    return fail("moonshine_streaming: encoder hparams must be positive");
  if (hp.enc_d_model < enc_attn)
    return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 ||
      hp.dec_ffn_dim < 1 || hp.max_position_embeddings < 1 || hp.vocab_size < 1)
    return fail("moonshine_streaming: decoder hparams must be positive");
  if (hp.dec_d_model != dec_attn)
    return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                hp.dec_activation.c_str());
  if (hp.tie_word_embeddings)
    return fail(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe.type != "raw")
    return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.fe.type.c_str());
  if (hp.fe.sample_rate != kSampleRate)
    return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.fe.sample_rate);
  if (hp.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine_streaming: special token IDs must be set");
  // The start and end ids index the embedding and the head: one past the vocabulary would read
  // outside them.
  if (hp.decoder_start_token_id >= hp.vocab_size || hp.eos_token_id >= hp.vocab_size)
    return fail(
        "moonshine_streaming: decoder start (%d) and end (%d) token ids must be below vocab_size (%d)",
        hp.decoder_start_token_id, hp.eos_token_id, hp.vocab_size);
  return TRANSCRIBE_OK;
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t E = hp.enc_d_model, D = hp.dec_d_model, F = hp.enc_ffn_dim, G = hp.dec_ffn_dim,
                V = hp.vocab_size, L = hp.frame_len, P = hp.max_position_embeddings;
  const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  WeightBinder b{ctx, kFamily};
  b(w.log_k, "enc.embedder.comp.log_k", Kind::f32, {1});
  b(w.linear_w, "enc.embedder.linear.weight", Kind::any, {L, E});
  b(w.conv1_w, "enc.embedder.conv1.weight", Kind::f32_or_f16, {5, E, 2 * E});
  b(w.conv1_b, "enc.embedder.conv1.bias", Kind::f32, {2 * E});
  b(w.conv2_w, "enc.embedder.conv2.weight", Kind::f32_or_f16, {5, 2 * E, E});
  b(w.conv2_b, "enc.embedder.conv2.bias", Kind::f32, {E});
  b(w.enc_final_norm_w, "enc.final_norm.weight", Kind::f32, {E});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Layer by layer, so that a layer count the file's tensors do not back ends at the first missing
  // tensor instead of reserving room for all of them.
  w.enc.clear();
  for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    EncoderBlock& e = w.enc.emplace_back();
    e.norm_attn_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_attn.weight", i);
    e.q_w = b.getf(Kind::any, {E, A}, "enc.blocks.%d.attn.q.weight", i);
    e.k_w = b.getf(Kind::any, {E, A}, "enc.blocks.%d.attn.k.weight", i);
    e.v_w = b.getf(Kind::any, {E, A}, "enc.blocks.%d.attn.v.weight", i);
    e.out_w = b.getf(Kind::any, {A, E}, "enc.blocks.%d.attn.out.weight", i);
    e.norm_ffn_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ffn.weight", i);
    e.fc1_w = b.getf(Kind::any, {E, F}, "enc.blocks.%d.ffn.fc1.weight", i);
    e.fc1_b = b.getf(Kind::f32, {F}, "enc.blocks.%d.ffn.fc1.bias", i);
    e.fc2_w = b.getf(Kind::any, {F, E}, "enc.blocks.%d.ffn.fc2.weight", i);
    e.fc2_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.ffn.fc2.bias", i);
  }
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  b(w.pos_emb, "adapter.pos_emb.weight", Kind::any, {E, P});
  if (hp.adapter_has_proj) b(w.proj_w, "adapter.proj.weight", Kind::any, {E, D});
  b(w.tok_embd, "dec.token_embd.weight", Kind::any, {D, V});
  b(w.dec_final_norm_w, "dec.final_norm.weight", Kind::f32, {D});
  b(w.lm_head, "dec.lm_head.weight", Kind::any, {D, V});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.clear();
  for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
    DecoderBlock& d = w.dec.emplace_back();
    d.norm_self_w = b.getf(Kind::f32, {D}, "dec.blocks.%d.norm_self.weight", i);
    d.self_q_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.self_attn.q.weight", i);
    d.self_k_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.self_attn.k.weight", i);
    d.self_v_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.self_attn.v.weight", i);
    d.self_out_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.self_attn.out.weight", i);
    d.norm_cross_w = b.getf(Kind::f32, {D}, "dec.blocks.%d.norm_cross.weight", i);
    d.cross_q_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.cross_attn.q.weight", i);
    d.cross_k_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.cross_attn.k.weight", i);
    d.cross_v_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.cross_attn.v.weight", i);
    d.cross_out_w = b.getf(Kind::any, {D, D}, "dec.blocks.%d.cross_attn.out.weight", i);
    d.norm_ffn_w = b.getf(Kind::f32, {D}, "dec.blocks.%d.norm_ffn.weight", i);
    d.fc1_w = b.getf(Kind::any, {D, 2 * G}, "dec.blocks.%d.ffn.fc1.weight", i);
    d.fc1_b = b.getf(Kind::f32, {2 * G}, "dec.blocks.%d.ffn.fc1.bias", i);
    d.fc2_w = b.getf(Kind::any, {G, D}, "dec.blocks.%d.ffn.fc2.weight", i);
    d.fc2_b = b.getf(Kind::f32, {D}, "dec.blocks.%d.ffn.fc2.bias", i);
  }
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

void set_load_defaults(MoonshineStreamingModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.capabilities.streaming = true;
  m.features |= (1ull << 3);
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<MoonshineStreamingModel> m(new MoonshineStreamingModel());
  int rc = open_family_load(file, &kMoonshineStreamingOps, kDefaultVariant, *m, m->tok, [&] {
    set_load_defaults(*m);
    set_language_list(*m, {});
  });
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  m->capabilities.max_audio_ms = kMsPerPosition * static_cast<int64_t>(m->hparams.max_position_embeddings);

  rc = load_family_weights(file.path, params, kFamily, *m, m->weight_ctx, m->weight_buffer, m->backend,
                           [&](ggml_context* c) { return bind_weights(c, m->hparams, m->weights); });
  if (rc != TRANSCRIBE_OK) return rc;
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

const FamilyOps kMoonshineStreamingOps = {
    "moonshine_streaming",
    &load_model,
    &session_init,
    &run,
    &run_batch,
    &stream_check,
    &stream_begin,
    &stream_feed,
    &stream_finalize,
    &stream_reset,
    &ext_supported,
    nullptr,
    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kMoonshineStreamingOps);
}

}  // namespace transcribe::moonshine_streaming
