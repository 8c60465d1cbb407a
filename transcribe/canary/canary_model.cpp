// Loading a canary model: hyperparameters, special tokens and the language table with their
// checks, the front end, tensor binding with type and shape checks, the load-time rewrites (folded
// batch norm, F32 pointwise weights), and the family's operation table.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "blocks/rel_pos.h"
#include "canary.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"

namespace transcribe::canary {

namespace {

constexpr int kOk = TRANSCRIBE_OK;
constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;
// Nothing in the file ties the transform size to its tensors; a speech front end never needs more,
// and the front end would otherwise allocate whatever the file claims.
constexpr int32_t kMaxFft = 1 << 16;
// The front end's filter bank is num_mels x (n_fft / 2 + 1) values; a band count from the file
// beyond any speech front end would allocate whatever it claims.
constexpr int32_t kMaxMels = 1024;

using Kind = WeightKind;

int req_u32(const gguf_context* g, const std::string& key, int32_t& out) {
  return gguf_require_u32_as_int(g, key.c_str(), kFamily, out);
}

int validate(const Hparams& hp) {
  if (const int rc = family::check_encdec_sizes(kFamily, hp, {.max_fft = kMaxFft, .max_mels = kMaxMels});
      rc != kOk)
    return rc;
  if (hp.vocab_size < 1) return gguf_load_failure("canary: decoder hparams must be positive");
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
    return gguf_load_failure("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                             hp.prompt_format.c_str());
  // The graphs feed the encoder output straight into the decoder's cross-attention.
  if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
    return gguf_load_failure(
        "canary: encoder d_model (%d) != decoder d_model (%d) and the file has no encoder-decoder projection",
        hp.enc_d_model, hp.dec_d_model);
  // Every id the prompt or the decode may look up must be a row of the embedding.
  const std::pair<const char*, int32_t> ids[] = {
      {"startoftranscript_id", hp.startoftranscript_id},
      {"endoftext_id", hp.endoftext_id},
      {"pad_id", hp.pad_id},
      {"startofcontext_id", hp.startofcontext_id},
      {"nospeech_id", hp.nospeech_id},
      {"pnc_id", hp.pnc_id},
      {"nopnc_id", hp.nopnc_id},
      {"itn_id", hp.itn_id},
      {"noitn_id", hp.noitn_id},
      {"timestamp_id", hp.timestamp_id},
      {"notimestamp_id", hp.notimestamp_id},
      {"diarize_id", hp.diarize_id},
      {"nodiarize_id", hp.nodiarize_id},
      {"spkchange_id", hp.spkchange_id},
      {"audioseparator_id", hp.audioseparator_id},
      {"transcribe_id", hp.transcribe_id},
      {"translate_id", hp.translate_id},
  };
  for (const auto& [name, id] : ids)
    if (id >= hp.vocab_size)
      return gguf_load_failure("canary: stt.canary.special.%s (%d) is outside the vocabulary (%d)", name, id,
                               hp.vocab_size);
  for (size_t i = 0; i < hp.lang_ids.size(); ++i)
    if (hp.lang_ids[i] < 0 || hp.lang_ids[i] >= hp.vocab_size)
      return gguf_load_failure("canary: stt.canary.special.lang.%s_id (%d) is outside the vocabulary (%d)",
                               hp.lang_codes[i].c_str(), hp.lang_ids[i], hp.vocab_size);
  return kOk;
}

int read_languages(const gguf_context* g, Hparams& hp) {
  std::vector<std::string> candidates, list;
  if (gguf_get_string_array(g, "stt.canary.tokenizer.lang_codes", list) == KV_READ)
    candidates.insert(candidates.end(), list.begin(), list.end());
  list.clear();
  if (gguf_get_string_array(g, "general.languages", list) == KV_READ)
    candidates.insert(candidates.end(), list.begin(), list.end());
  hp.lang_codes.clear();
  hp.lang_ids.clear();
  std::vector<std::string> seen;
  for (const std::string& code : candidates) {
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
    seen.push_back(code);
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    const int r = gguf_get_int(g, key.c_str(), id);
    if (r == KV_ABSENT) continue;
    if (r == KV_WRONG_TYPE) return gguf_load_failure("%s: %s wrong type", kFamily, key.c_str());
    hp.lang_codes.push_back(code);
    hp.lang_ids.push_back(id);
  }
  list.clear();
  const int r = gguf_get_string_array(g, "stt.translation.pairs", list);
  if (r == KV_WRONG_TYPE) return gguf_load_failure("%s: stt.translation.pairs wrong type", kFamily);
  if (r == KV_READ) hp.translation_pairs = std::move(list);
  return kOk;
}

}  // namespace

int read_special_id(const gguf_context* g, const char* key, int32_t& out) {
  int32_t v = -1;
  const int r = gguf_get_int(g, key, v);
  if (r == KV_ABSENT) return gguf_load_failure("%s: required special-token KV missing: %s", kFamily, key);
  if (r == KV_WRONG_TYPE) return gguf_load_failure("%s: special-token KV %s has wrong type", kFamily, key);
  out = v;
  return kOk;
}

int read_special_id_optional(const gguf_context* g, const char* key, int32_t& out) {
  int32_t v = -1;
  const int r = gguf_get_int(g, key, v);
  if (r == KV_WRONG_TYPE)
    return gguf_load_failure("%s: optional special-token KV %s has wrong type", kFamily, key);
  out = r == KV_READ ? v : -1;
  return kOk;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  hp = Hparams{};
  int rc = kOk;
  const auto step = [&](int status) {
    if (rc == kOk) rc = status;
    return rc == kOk;
  };
  const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.", s = "stt.canary.special.";
  const bool ok =
      step(family::read_encdec_sizes(g, {.family = kFamily, .encoder = e, .decoder = d}, hp)) &&
      step(req_u32(g, d + "vocab_size", hp.vocab_size)) &&
      step(gguf_opt_bool(g, (d + "pre_ln").c_str(), kFamily, true, hp.pre_ln)) &&
      step(gguf_opt_bool(g, (d + "learn_positional_encodings").c_str(), kFamily, false,
                         hp.learn_positional_encodings)) &&
      step(gguf_opt_bool(g, (d + "encoder_decoder_proj").c_str(), kFamily, false, hp.encoder_decoder_proj)) &&
      step(gguf_require_string(g, "stt.canary.tokenizer.prompt_format", kFamily, hp.prompt_format)) &&
      step(gguf_opt_bool(g, "stt.canary.tokenizer.single_sp", kFamily, false, hp.single_sp)) &&
      step(read_special_id(g, (s + "startoftranscript_id").c_str(), hp.startoftranscript_id)) &&
      step(read_special_id(g, (s + "endoftext_id").c_str(), hp.endoftext_id)) &&
      step(read_special_id(g, (s + "pad_id").c_str(), hp.pad_id));
  if (!ok) return rc;
  const std::pair<const char*, int32_t*> optional[] = {
      {"startofcontext_id", &hp.startofcontext_id},
      {"nospeech_id", &hp.nospeech_id},
      {"pnc_id", &hp.pnc_id},
      {"nopnc_id", &hp.nopnc_id},
      {"itn_id", &hp.itn_id},
      {"noitn_id", &hp.noitn_id},
      {"timestamp_id", &hp.timestamp_id},
      {"notimestamp_id", &hp.notimestamp_id},
      {"diarize_id", &hp.diarize_id},
      {"nodiarize_id", &hp.nodiarize_id},
      {"spkchange_id", &hp.spkchange_id},
      {"audioseparator_id", &hp.audioseparator_id},
      {"transcribe_id", &hp.transcribe_id},
      {"translate_id", &hp.translate_id},
  };
  for (const auto& [name, slot] : optional)
    if (!step(read_special_id_optional(g, (s + name).c_str(), *slot))) return rc;
  if (!step(read_languages(g, hp))) return rc;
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

int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b{ctx, kFamily};
  const int64_t C = hp.subsampling_channels, E = hp.enc_d_model, F = hp.enc_d_ff, K = hp.conv_kernel,
                H = hp.enc_n_heads;
  const int64_t M = hp.fe.num_mels, S = hp.subsampling_factor, D = hp.dec_d_model, G = hp.dec_d_ff,
                P = hp.max_position, V = hp.vocab_size;
  if (!blocks::bind_fastconformer<Kind>(b, {C, E, F, K, H, M / S, hp.enc_n_layers}, w.pre, w.enc))
    return kBad;
  if (hp.encoder_decoder_proj) {
    w.proj_w = b.get("enc.proj.weight", Kind::any, {E, D});
    w.proj_b = b.get("enc.proj.bias", Kind::f32, {D});
    if (!b.ok) return kBad;
  }
  blocks::encdec::Weights& dw = w.dec;
  dw.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (dw.token_embd == nullptr) return gguf_load_failure("canary: missing tensor \"dec.embed.token.weight\"");
  if (dw.token_embd->ne[0] != D || dw.token_embd->ne[1] != V || dw.token_embd->ne[2] != 1 ||
      dw.token_embd->ne[3] != 1)
    return gguf_load_failure("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                             static_cast<long long>(dw.token_embd->ne[0]),
                             static_cast<long long>(dw.token_embd->ne[1]), static_cast<long long>(D),
                             static_cast<long long>(V));
  static constexpr blocks::encdec::TensorNames kNames = {"dec.layer.%d.", "norm1",    "norm2",   "norm3", "o",
                                                         "ffn.up",        "ffn.down", "dec.norm"};
  if (!blocks::encdec::bind_decoder_body<Kind>(b, kNames, D, G, P, hp.dec_n_layers, dw)) return kBad;
  dw.head_w = b.get("dec.head.weight", Kind::any, {D, V});
  dw.head_b = b.get("dec.head.bias", Kind::f32, {V});
  return b.ok ? kOk : kBad;
}

void set_load_defaults(CanaryModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = true;
  m.capabilities.streaming = false;
  m.capabilities.lang_detect = false;
  m.features |= 0x18u;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<CanaryModel> m(new CanaryModel());
  int rc = open_family_load(file, &kCanaryOps, "canary", *m, m->tok, [&] {
    set_load_defaults(*m);
    set_language_list(*m, {});
  });
  if (rc != kOk) {
    log_printf(LOG_ERROR, "canary: the tokenizer or capability keys of the model cannot be read");
    return rc;
  }
  if ((rc = read_hparams(file.gguf, m->hparams)) != kOk) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  const int32_t n_tokens = static_cast<int32_t>(m->tok.tokens.size());
  if (n_tokens >= 1 && n_tokens != hp.vocab_size)
    return gguf_load_failure("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tokens,
                             hp.vocab_size);
  hp.eos_id = m->tok.eos_id >= 0 ? m->tok.eos_id : hp.endoftext_id;
  if (hp.eos_id < 0)
    return gguf_load_failure(
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate "
        "GGUF");

  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.window = "hann_symmetric";
  fc.normalize = "per_feature";
  if (read_mel_frontend_tables(file.gguf, file.path, kFamily, fc) != TRANSCRIBE_OK) return kBad;
  m->frontend.emplace(std::move(fc));

  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) { return bind_tensors(c, hp, m->weights); });
  if (rc != kOk) return rc;
  if ((rc = m->fold_batch_norm(hp.enc_d_model)) != kOk) {
    log_printf(LOG_ERROR, "canary: folding the batch-norm statistics failed");
    return rc;
  }
  if ((rc = m->promote_pointwise_weights(kFamily)) != kOk) return rc;
  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return kOk;
}

const FamilyOps kCanaryOps = {
    "canary", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,  nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kCanaryOps);
}

}  // namespace transcribe::canary
