// Loading a canary_qwen model: the hyper-parameters with their checks, the chat tokens and the
// prompt pieces encoded once, the log-mel front end, the weight tensors with their types and
// extents, the load-time rewrites (folded batch norm, F32 copies of the F16 convolution kernels the
// graph wants in F32, packed gate/up weights), and the family's operation table.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <memory>

#include "blocks/rel_pos.h"
#include "canary_qwen.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/audio_lm_load.h"
#include "family/layer_binding.h"

namespace transcribe::canary_qwen {

namespace {

constexpr int kOk = TRANSCRIBE_OK;
constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;
// Nothing in the file ties the transform size to its tensors; a speech front end never needs
// more, and the front end would otherwise allocate whatever the file claims.
constexpr int32_t kMaxFft = 1 << 16;
constexpr uint64_t kReservedPositions = kPromptReserve + kMaxNewTokens;

using Kind = WeightKind;

// F32 copies of `slots` (same extents and names) in one new buffer on `backend`; each slot is
// pointed at its copy. `message` is logged with the count when something was promoted.
enum class Promote { done, no_trait, no_buffer, no_context };
Promote promote_to_f32(const std::vector<ggml_tensor**>& slots, ggml_type from, ggml_backend_t backend,
                       TensorStore& store) {
  if (slots.empty()) return Promote::done;
  ggml_init_params ip{slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return Promote::no_context;
  std::vector<ggml_tensor*> copies;
  for (ggml_tensor** slot : slots) {
    ggml_tensor* src = *slot;
    ggml_tensor* dst = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
    if (dst == nullptr) {
      ggml_free(ctx);
      return Promote::no_context;
    }
    ggml_set_name(dst, ggml_get_name(src));
    copies.push_back(dst);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    ggml_free(ctx);
    return Promote::no_buffer;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  if (traits == nullptr || traits->to_float == nullptr) {
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return Promote::no_trait;
  }
  std::vector<uint8_t> raw;
  std::vector<float> full;
  for (size_t i = 0; i < slots.size(); ++i) {
    ggml_tensor* src = *slots[i];
    raw.resize(ggml_nbytes(src));
    full.resize(static_cast<size_t>(ggml_nelements(src)));
    ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), full.data(), ggml_nelements(src));
    ggml_backend_tensor_set(copies[i], full.data(), 0, full.size() * sizeof(float));
    *slots[i] = copies[i];
  }
  store.ctx = ctx;
  store.buffer = buffer;
  return Promote::done;
}

void free_store(TensorStore& s) {
  free_tensor_store(s.ctx, s.buffer);
}

}  // namespace

void set_load_defaults(CanaryQwenModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.features |= 1ull << 3;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  hp = Hparams{};
  HparamReader r(g, kFamily);
  r.u32("stt.canary_qwen.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.canary_qwen.encoder.d_model", hp.enc_d_model);
  r.u32("stt.canary_qwen.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.canary_qwen.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.canary_qwen.encoder.conv_kernel", hp.conv_kernel);
  r.u32("stt.canary_qwen.encoder.subsampling_factor", hp.subsampling_factor);
  r.u32("stt.canary_qwen.encoder.subsampling_channels", hp.subsampling_channels);
  r.u32("stt.canary_qwen.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  if (!r.ok()) return r.status();
  uint32_t proj = 0;
  if (gguf_get_u32(g, "stt.canary_qwen.perception.output_dim", proj) != KV_READ) proj = 0;
  hp.proj_dim = proj > 0x7fffffffu ? -1 : static_cast<int32_t>(proj);
  if (gguf_get_int(g, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KV_READ)
    return gguf_load_failure("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kFamily);
  r.u32("stt.canary_qwen.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.canary_qwen.decoder.hidden_size", hp.dec_hidden);
  r.u32("stt.canary_qwen.decoder.intermediate_size", hp.dec_intermediate);
  r.u32("stt.canary_qwen.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.canary_qwen.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.canary_qwen.decoder.head_dim", hp.dec_head_dim);
  r.u32("stt.canary_qwen.decoder.max_position_embeddings", hp.max_positions);
  r.u32("stt.canary_qwen.decoder.vocab_size", hp.vocab_size);
  r.f32("stt.canary_qwen.decoder.rms_norm_eps", hp.rms_eps);
  r.f32("stt.canary_qwen.decoder.rope_theta", hp.rope_theta);
  r.flag("stt.canary_qwen.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  {
    using K = FrontendKey;
    // No type, window or dither key (the load fixes the window itself), and pad_mode is required.
    read_frontend(r, hp.fe,
                  {required_key(K::sample_rate), required_key(K::num_mels), required_key(K::n_fft),
                   required_key(K::win_length), required_key(K::hop_length), required_key(K::pre_emphasis),
                   required_key(K::f_min), required_key(K::f_max), required_key(K::pad_mode),
                   required_key(K::normalize)});
  }
  if (!r.ok()) return r.status();

  if (hp.proj_dim == 0) hp.proj_dim = hp.dec_hidden;
  // Head counts are divisors below; zero would divide by zero instead of refusing the file.
  if (hp.dec_n_kv_heads < 1 || hp.enc_n_heads < 1)
    return gguf_load_failure("%s: encoder n_heads (%d) and decoder n_kv_heads (%d) must be positive", kFamily,
                             hp.enc_n_heads, hp.dec_n_kv_heads);
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return gguf_load_failure("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kFamily,
                             hp.dec_n_heads, hp.dec_n_kv_heads);
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
    return gguf_load_failure("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily,
                             hp.dec_n_heads, hp.dec_head_dim, hp.dec_hidden);
  if (hp.proj_dim != hp.dec_hidden)
    return gguf_load_failure(
        "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
        kFamily, hp.proj_dim, hp.dec_hidden);
  if (hp.audio_locator_id < 0) return gguf_load_failure("%s: audio_locator_id must be >= 0", kFamily);
  if (hp.subsampling_factor != 8 || hp.fe.num_mels != 128)
    return gguf_load_failure("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kFamily,
                             hp.subsampling_factor, hp.fe.num_mels);
  // What the graphs index or divide by: a value outside these ranges would read outside a tensor
  // or divide by zero instead of refusing the file.
  if (hp.enc_d_model < 1 || hp.enc_d_model % hp.enc_n_heads != 0 || hp.dec_head_dim < 1 ||
      hp.dec_intermediate < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 || hp.subsampling_channels < 1)
    return gguf_load_failure(
        "%s: encoder d_model (%d) must be a positive multiple of n_heads (%d), and every "
        "width must be positive",
        kFamily, hp.enc_d_model, hp.enc_n_heads);
  if (hp.audio_locator_id >= hp.vocab_size)
    return gguf_load_failure("%s: audio_locator_id (%d) must be below vocab_size (%d)", kFamily,
                             hp.audio_locator_id, hp.vocab_size);
  if (hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.n_fft > kMaxFft || hp.fe.win_length < 1 ||
      hp.fe.win_length > hp.fe.n_fft || hp.fe.hop_length < 1)
    return gguf_load_failure(
        "%s: frontend sizes must be positive with win_length (%d) <= n_fft (%d) <= %d and hop_length %d",
        kFamily, hp.fe.win_length, hp.fe.n_fft, kMaxFft, hp.fe.hop_length);
  return kOk;
}

uint64_t max_audio_ms(const Hparams& hp) {
  if (hp.max_positions <= static_cast<int32_t>(kReservedPositions) || hp.subsampling_factor <= 0 ||
      hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0)
    return 0;
  return static_cast<uint64_t>(hp.subsampling_factor) *
         (static_cast<uint64_t>(hp.max_positions) - kReservedPositions) *
         static_cast<uint64_t>(hp.fe.hop_length) * 1000u / static_cast<uint64_t>(hp.fe.sample_rate);
}

int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b{ctx, kFamily};
  const int64_t C = hp.subsampling_channels, D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.conv_kernel,
                NH = hp.enc_n_heads, M = hp.fe.num_mels, S = hp.subsampling_factor, P = hp.proj_dim;
  if (!blocks::bind_fastconformer<Kind>(b, {C, D, F, K, NH, M / S, hp.enc_n_layers}, w.pre, w.enc))
    return kBad;
  w.proj_w = b.get("enc.proj.weight", Kind::any, {D, P});
  w.proj_b = b.get("enc.proj.bias", Kind::f32, {P});
  const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, V = hp.vocab_size;
  const int64_t kv_dim = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  w.token_embd = b.get("dec.token_embd.weight", Kind::any, {H, V});
  w.output_norm = b.get("dec.output_norm.weight", Kind::f32, {H});
  w.dec.clear();
  for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
    DecoderLayer& l = w.dec.emplace_back();
    l.norm_attn = b.getf(Kind::f32, {H}, "dec.blocks.%d.norm_attn.weight", i);
    l.norm_ffn = b.getf(Kind::f32, {H}, "dec.blocks.%d.norm_ffn.weight", i);
    l.q = b.getf(Kind::any, {H, H}, "dec.blocks.%d.attn.q.weight", i);
    l.k = b.getf(Kind::any, {H, kv_dim}, "dec.blocks.%d.attn.k.weight", i);
    l.v = b.getf(Kind::any, {H, kv_dim}, "dec.blocks.%d.attn.v.weight", i);
    l.o = b.getf(Kind::any, {H, H}, "dec.blocks.%d.attn.o.weight", i);
    l.q_norm = b.getf(Kind::f32, {hp.dec_head_dim}, "dec.blocks.%d.attn.q_norm.weight", i);
    l.k_norm = b.getf(Kind::f32, {hp.dec_head_dim}, "dec.blocks.%d.attn.k_norm.weight", i);
    l.gate = b.getf(Kind::any, {H, I}, "dec.blocks.%d.ffn.gate.weight", i);
    l.up = b.getf(Kind::any, {H, I}, "dec.blocks.%d.ffn.up.weight", i);
    l.down = b.getf(Kind::any, {I, H}, "dec.blocks.%d.ffn.down.weight", i);
  }
  return b.ok ? kOk : kBad;
}

int resolve_chat_tokens(const blocks::Tokenizer& tok, ChatTokens& out) {
  const std::pair<const char*, int32_t*> pieces[] = {{"<|im_start|>", &out.im_start},
                                                     {"<|im_end|>", &out.im_end},
                                                     {"user", &out.user},
                                                     {"assistant", &out.assistant}};
  for (const auto& [text, slot] : pieces) {
    *slot = tok.token_id(text);
    if (*slot < 0) return gguf_load_failure("%s: chat-template piece \"%s\" not in tokenizer", kFamily, text);
  }
  return kOk;
}

int build_prompt_pieces(CanaryQwenModel& m) {
  const blocks::Tokenizer& tok = m.tok;
  if (tok.model != "gpt2" || tok.merges.empty())
    return gguf_load_failure("%s: tokenizer has no BPE encoder — cannot tokenize chat template at load time",
                             kFamily);
  std::vector<int32_t> ids;
  m.prompt_prefix.clear();
  m.prompt_prefix.push_back(m.chat.im_start);
  int rc = tok.encode("user\nTranscribe the following: ", ids);
  if (rc != 0) {
    log_printf(LOG_ERROR, "%s: prefix BPE encode failed", kFamily);
    return rc;
  }
  m.prompt_prefix.insert(m.prompt_prefix.end(), ids.begin(), ids.end());
  m.prompt_suffix.clear();
  m.prompt_suffix.push_back(m.chat.im_end);
  if ((rc = tok.encode("\n", ids)) != 0) return rc;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  m.prompt_suffix.push_back(m.chat.im_start);
  if ((rc = tok.encode("assistant\n", ids)) != 0) return rc;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  return kOk;
}

int fold_batch_norm(CanaryQwenModel& m) {
  return blocks::fold_fastconformer_batch_norm(m.weights.enc, m.hparams.enc_d_model, m.backends.backends,
                                               m.bn.ctx, m.bn.buffer)
             ? kOk
             : TRANSCRIBE_ERR_BACKEND;
}

int promote_conv_f16(CanaryQwenModel& m) {
  if (m.backends.primary == nullptr) return kOk;
  // The pointwise kernels only where the graph convolves over unfolded columns: as the matrix
  // products it runs otherwise, they take F16 as it is, and a copy would hold them twice over.
  const bool pointwise = !blocks::use_direct_pw_conv(ggml_backend_name(m.backends.primary));
  std::vector<ggml_tensor**> slots;
  for (EncoderLayer& e : m.weights.enc)
    for (ggml_tensor** t : {&e.w.pw1_w, &e.w.dw_w, &e.w.pw2_w})
      if (*t != nullptr && (*t)->type == GGML_TYPE_F16 && (pointwise || t == &e.w.dw_w)) slots.push_back(t);
  if (slots.empty()) return kOk;
  switch (promote_to_f32(slots, GGML_TYPE_F16, m.backends.primary, m.conv_f32)) {
    case Promote::done:
      log_printf(LOG_INFO, "%s: promoted %zu F16 conv weights to F32", kFamily, slots.size());
      return kOk;
    case Promote::no_trait:
      log_printf(LOG_WARN, "%s: no f16 to_float trait — skipping conv promotion", kFamily);
      return kOk;
    case Promote::no_buffer:
      log_printf(LOG_ERROR, "%s: conv F16->F32 promotion buffer alloc failed", kFamily);
      return TRANSCRIBE_ERR_BACKEND;
    case Promote::no_context:
      break;
  }
  return TRANSCRIBE_ERR_BACKEND;
}

blocks::DecoderHparams lm_hparams(const Hparams& hp) {
  blocks::DecoderHparams d;
  d.n_head = hp.dec_n_heads;
  d.n_head_kv = hp.dec_n_kv_heads;
  d.head_dim = hp.dec_head_dim;
  d.n_ctx_orig = hp.max_positions;
  d.rms_eps = hp.rms_eps;
  d.rope_base = hp.rope_theta;
  return d;
}

CanaryQwenModel::CanaryQwenModel() = default;

CanaryQwenModel::~CanaryQwenModel() {
  free_tensor_store(weights_ctx, weights_buffer);
  free_store(bn);
  free_store(conv_f32);
  gate_up.release();
  free_backend_choice(backends);
  primary_backend = nullptr;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<CanaryQwenModel> m(new CanaryQwenModel());
  int rc =
      open_family_load(file, &kCanaryQwenOps, kDefaultVariant, *m, m->tok, [&] { set_load_defaults(*m); });
  if (rc == kOk) rc = read_hparams(file.gguf, m->hparams);
  if (rc != kOk) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = static_cast<int64_t>(max_audio_ms(hp));

  hp.n_tokens = static_cast<int32_t>(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if ((rc = check_tokenizer_vocab(kFamily, hp.n_tokens, hp.vocab_size, hp.eos_id)) != kOk) return rc;
  if ((rc = resolve_chat_tokens(m->tok, m->chat)) != kOk) return rc;
  if ((rc = build_prompt_pieces(*m)) != kOk) return rc;

  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.window = "hann_symmetric";
  AudioLmLoad load;
  load.frontend = std::move(fc);
  load.bind = [&](ggml_context* c) { return bind_weights(c, hp, m->weights); };
  load.rewrite = [&] {
    int status = fold_batch_norm(*m);
    if (status == kOk) status = promote_conv_f16(*m);
    return status;
  };
  load.gate_up = [&] { return gate_up_entries(m->weights.dec); };
  load.hidden = hp.dec_hidden;
  load.intermediate = hp.dec_intermediate;
  return finish_audio_lm_model(file, params, kFamily, m,
                               {m->weights_ctx, m->weights_buffer, m->backends, m->gate_up, &m->frontend},
                               std::move(load), t0, out);
}

const FamilyOps kCanaryQwenOps = {
    "canary_qwen", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,       nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kCanaryQwenOps);
}

}  // namespace transcribe::canary_qwen
