// Loading a Moonshine model: the hyper-parameters with their checks, the weight tensors with their
// types and extents, the capabilities the model announces, and the family's operation table.
#include <ggml-backend.h>
#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"
#include "moonshine.h"

namespace transcribe::moonshine {

namespace {

constexpr const char* kFamily = "moonshine";
constexpr int32_t kSampleRate = 16000;
// One token covers about a quarter second of speech; the position cap bounds the audio length.
constexpr int64_t kMsPerPosition = 250;

int64_t now_us() {
  return ggml_time_us();
}

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

std::string layer_name(const char* fmt, int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, i);
  return buf;
}

int require_i32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int rc = gguf_require_u32(g, key, kFamily, v);
  if (rc == TRANSCRIBE_OK) out = static_cast<int32_t>(v);
  return rc;
}

}  // namespace

MoonshineModel::MoonshineModel() = default;

MoonshineModel::~MoonshineModel() {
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
  const char* p = "stt.moonshine.";
  auto key = [p](const char* k) { return std::string(p) + k; };
  step(require_i32(g, key("encoder.n_layers").c_str(), hp.enc_n_layers)) &&
      step(require_i32(g, key("encoder.d_model").c_str(), hp.enc_d_model)) &&
      step(require_i32(g, key("encoder.n_heads").c_str(), hp.enc_n_heads)) &&
      step(gguf_opt_u32_as_int(g, key("encoder.n_kv_heads").c_str(), kFamily, hp.enc_n_heads,
                               hp.enc_n_kv_heads)) &&
      step(require_i32(g, key("encoder.ffn_dim").c_str(), hp.enc_ffn_dim)) &&
      step(gguf_require_string(g, key("encoder.activation").c_str(), kFamily, hp.enc_activation)) &&
      step(require_i32(g, key("decoder.n_layers").c_str(), hp.dec_n_layers)) &&
      step(require_i32(g, key("decoder.d_model").c_str(), hp.dec_d_model)) &&
      step(require_i32(g, key("decoder.n_heads").c_str(), hp.dec_n_heads)) &&
      step(gguf_opt_u32_as_int(g, key("decoder.n_kv_heads").c_str(), kFamily, hp.dec_n_heads,
                               hp.dec_n_kv_heads)) &&
      step(require_i32(g, key("decoder.ffn_dim").c_str(), hp.dec_ffn_dim)) &&
      step(require_i32(g, key("decoder.max_position_embeddings").c_str(), hp.max_position_embeddings)) &&
      step(require_i32(g, key("decoder.vocab_size").c_str(), hp.vocab_size)) &&
      step(gguf_require_string(g, key("decoder.activation").c_str(), kFamily, hp.dec_activation)) &&
      step(gguf_opt_bool(g, key("decoder.tie_word_embeddings").c_str(), kFamily, true,
                         hp.tie_word_embeddings)) &&
      step(require_i32(g, key("bos_token_id").c_str(), hp.bos_token_id)) &&
      step(require_i32(g, key("eos_token_id").c_str(), hp.eos_token_id)) &&
      step(require_i32(g, key("pad_token_id").c_str(), hp.pad_token_id)) &&
      step(require_i32(g, key("decoder_start_token_id").c_str(), hp.decoder_start_token_id)) &&
      step(gguf_opt_f32(g, key("partial_rotary_factor").c_str(), kFamily, 0.9f, hp.partial_rotary_factor)) &&
      step(gguf_opt_f32(g, key("rope_theta").c_str(), kFamily, 10000.0f, hp.rope_theta)) &&
      step(gguf_opt_bool(g, key("attention_bias").c_str(), kFamily, false, hp.attention_bias)) &&
      step(gguf_opt_u32_as_int(g, key("pad_head_dim_to_multiple_of").c_str(), kFamily, 0,
                               hp.pad_head_dim_to_multiple_of)) &&
      step(gguf_require_int_array(g, key("conv_stem.channels").c_str(), kFamily, hp.conv_channels)) &&
      step(gguf_require_int_array(g, key("conv_stem.kernel_sizes").c_str(), kFamily, hp.conv_kernel_sizes)) &&
      step(gguf_require_int_array(g, key("conv_stem.strides").c_str(), kFamily, hp.conv_strides)) &&
      step(gguf_opt_u32_as_int(g, key("conv_stem.groupnorm_num_groups").c_str(), kFamily, 1,
                               hp.groupnorm_num_groups)) &&
      step(gguf_opt_f32(g, key("conv_stem.groupnorm_eps").c_str(), kFamily, 1e-5f, hp.groupnorm_eps)) &&
      step(read_raw_audio_keys(g, kFamily, hp.fe)) &&
      step(gguf_opt_bool(g, "stt.capability.lang_detect", kFamily, false, hp.cap_lang_detect)) &&
      step(gguf_opt_bool(g, "stt.capability.translate", kFamily, false, hp.cap_translate)) &&
      step(gguf_opt_bool(g, "stt.capability.timestamps", kFamily, false, hp.cap_timestamps));
  if (rc != TRANSCRIBE_OK) return rc;

  auto fail = [](const char* fmt, auto... args) {
    log_printf(LOG_ERROR, fmt, args...);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  };
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1)
    return fail("moonshine: encoder hparams must be positive");
  if (static_cast<uint32_t>(hp.enc_d_model) % static_cast<uint32_t>(hp.enc_n_heads) != 0)
    return fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
      hp.max_position_embeddings < 1 || hp.vocab_size < 1)
    return fail("moonshine: decoder hparams must be positive");
  if (static_cast<uint32_t>(hp.dec_d_model) % static_cast<uint32_t>(hp.dec_n_heads) != 0)
    return fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                hp.enc_d_model, hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
        "tensor)");
  if (hp.attention_bias)
    return fail(
        "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe.type != "raw")
    return fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.fe.type.c_str());
  if (hp.fe.sample_rate != kSampleRate)
    return fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.fe.sample_rate);
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
    return fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.conv_channels[0])
    return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                hp.conv_channels[0], hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
  // Kernel sizes, strides and the middle channel count size tensors and frame counts: a value
  // below one would make an extent zero or negative or divide by zero.
  for (int i = 0; i < 3; ++i) {
    if (hp.conv_kernel_sizes[static_cast<size_t>(i)] < 1 || hp.conv_strides[static_cast<size_t>(i)] < 1 ||
        hp.conv_channels[1] < 1)
      return fail("moonshine: conv stem kernel sizes, strides and channels must be positive");
  }
  if (hp.groupnorm_num_groups != 1)
    return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine: special token IDs must be set");
  // Token ids index the embedding: one past the vocabulary would read outside it.
  if (hp.decoder_start_token_id >= hp.vocab_size || hp.eos_token_id >= hp.vocab_size)
    return fail("moonshine: decoder start (%d) and end (%d) token ids must be below vocab_size (%d)",
                hp.decoder_start_token_id, hp.eos_token_id, hp.vocab_size);
  return TRANSCRIBE_OK;
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t E = hp.enc_d_model, F = hp.enc_ffn_dim, D = hp.dec_d_model, G = hp.dec_ffn_dim,
                V = hp.vocab_size;
  const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
  const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
  bool ok = bind(ctx, w.conv0_w, "enc.conv.0.weight", Kind::f32_or_f16, {k0, 1, c0}) &&
            bind(ctx, w.conv1_w, "enc.conv.1.weight", Kind::f32_or_f16, {k1, c0, c1}) &&
            bind(ctx, w.conv1_b, "enc.conv.1.bias", Kind::f32, {c1}) &&
            bind(ctx, w.conv2_w, "enc.conv.2.weight", Kind::f32_or_f16, {k2, c1, c2}) &&
            bind(ctx, w.conv2_b, "enc.conv.2.bias", Kind::f32, {c2}) &&
            bind(ctx, w.conv_norm_w, "enc.conv.norm.weight", Kind::f32, {E}) &&
            bind(ctx, w.conv_norm_b, "enc.conv.norm.bias", Kind::f32, {E}) &&
            bind(ctx, w.enc_final_norm_w, "enc.final_norm.weight", Kind::f32, {E});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Layer by layer, so that a layer count the file's tensors do not back ends at the first missing
  // tensor instead of reserving room for all of them.
  w.enc.clear();
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    EncoderBlock& b = w.enc.emplace_back();
    ok = bind(ctx, b.norm_attn_w, layer_name("enc.blocks.%d.norm_attn.weight", i), Kind::f32, {E}) &&
         bind(ctx, b.q_w, layer_name("enc.blocks.%d.attn.q.weight", i), Kind::any, {E, E}) &&
         bind(ctx, b.k_w, layer_name("enc.blocks.%d.attn.k.weight", i), Kind::any, {E, E}) &&
         bind(ctx, b.v_w, layer_name("enc.blocks.%d.attn.v.weight", i), Kind::any, {E, E}) &&
         bind(ctx, b.out_w, layer_name("enc.blocks.%d.attn.out.weight", i), Kind::any, {E, E}) &&
         bind(ctx, b.norm_ffn_w, layer_name("enc.blocks.%d.norm_ffn.weight", i), Kind::f32, {E}) &&
         bind(ctx, b.fc1_w, layer_name("enc.blocks.%d.ffn.fc1.weight", i), Kind::any, {E, F}) &&
         bind(ctx, b.fc1_b, layer_name("enc.blocks.%d.ffn.fc1.bias", i), Kind::f32, {F}) &&
         bind(ctx, b.fc2_w, layer_name("enc.blocks.%d.ffn.fc2.weight", i), Kind::any, {F, E}) &&
         bind(ctx, b.fc2_b, layer_name("enc.blocks.%d.ffn.fc2.bias", i), Kind::f32, {E});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ok = bind(ctx, w.tok_embd, "dec.token_embd.weight", Kind::any, {D, V}) &&
       bind(ctx, w.dec_final_norm_w, "dec.final_norm.weight", Kind::f32, {D});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.clear();
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    DecoderBlock& b = w.dec.emplace_back();
    ok = bind(ctx, b.norm_self_w, layer_name("dec.blocks.%d.norm_self.weight", i), Kind::f32, {D}) &&
         bind(ctx, b.self_q_w, layer_name("dec.blocks.%d.self_attn.q.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.self_k_w, layer_name("dec.blocks.%d.self_attn.k.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.self_v_w, layer_name("dec.blocks.%d.self_attn.v.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.self_out_w, layer_name("dec.blocks.%d.self_attn.out.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.norm_cross_w, layer_name("dec.blocks.%d.norm_cross.weight", i), Kind::f32, {D}) &&
         bind(ctx, b.cross_q_w, layer_name("dec.blocks.%d.cross_attn.q.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.cross_k_w, layer_name("dec.blocks.%d.cross_attn.k.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.cross_v_w, layer_name("dec.blocks.%d.cross_attn.v.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.cross_out_w, layer_name("dec.blocks.%d.cross_attn.out.weight", i), Kind::any, {D, D}) &&
         bind(ctx, b.norm_ffn_w, layer_name("dec.blocks.%d.norm_ffn.weight", i), Kind::f32, {D}) &&
         bind(ctx, b.fc1_w, layer_name("dec.blocks.%d.ffn.fc1.weight", i), Kind::any, {D, 2 * G}) &&
         bind(ctx, b.fc1_b, layer_name("dec.blocks.%d.ffn.fc1.bias", i), Kind::f32, {2 * G}) &&
         bind(ctx, b.fc2_w, layer_name("dec.blocks.%d.ffn.fc2.weight", i), Kind::any, {G, D}) &&
         bind(ctx, b.fc2_b, layer_name("dec.blocks.%d.ffn.fc2.bias", i), Kind::f32, {D});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

void set_load_defaults(MoonshineModel& m) {
  m.capabilities.sample_rate = kSampleRate;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.features |= (1ull << 3);
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = now_us();
  std::unique_ptr<MoonshineModel> m(new MoonshineModel());
  int rc = open_family_load(file, &kMoonshineOps, kFamily, *m, m->tok, [&] { set_load_defaults(*m); });
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  const int32_t max_pos = m->hparams.max_position_embeddings;
  m->capabilities.max_audio_ms = max_pos < 1 ? 0 : kMsPerPosition * static_cast<int64_t>(max_pos);

  rc = load_family_weights(file.path, params, kFamily, *m, m->weight_ctx, m->weight_buffer, m->backend,
                           [&](ggml_context* c) { return bind_weights(c, m->hparams, m->weights); });
  if (rc != TRANSCRIBE_OK) return rc;
  m->load_time_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

const FamilyOps kMoonshineOps = {
    "moonshine", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,     nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kMoonshineOps);
}

}  // namespace transcribe::moonshine
