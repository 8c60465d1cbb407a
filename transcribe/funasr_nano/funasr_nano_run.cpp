// One Fun-ASR-Nano run: Kaldi features stacked at a low frame rate, the SAN-M encoder and the adaptor,
// a chat prompt whose audio positions take every adaptor row, one prefill over the whole prompt,
// then a greedy decode through one prebuilt step graph until the end token or the generation budget.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "blocks/audio_lm.h"
#include "blocks/audio_lm_run.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/kv_cache.h"
#include "family/run.h"
#include "funasr_nano.h"

namespace transcribe::funasr_nano {

namespace {

constexpr size_t kEncoderCtxMiB = 32;
constexpr size_t kAdaptorCtxMiB = 8;
constexpr size_t kPrefillCtxMiB = 16;
constexpr size_t kStepCtxMiB = 8;
constexpr size_t kMaxLanguageBytes = 32;

const char* const kPrefix = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char* const kSuffix = "<|im_end|>\n<|im_start|>assistant\n";
// "Transcribe the speech into <language>", "Transcribe the speech", ", without text normalisation" and
// the full-width colon.
const char* const kInto = "语音转写成";
const char* const kPlain = "语音转写";
const char* const kNoItn = "，不进行文本规整";
const char* const kColon = "：";

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

int new_compute_ctx(transcribe_session& s, size_t mib) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{mib << 20, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_sched(FunAsrNanoSession& s, const FunAsrNanoModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends);
}

int context_limit(const FunAsrNanoSession& s, const Hparams& hp) {
  return s.n_ctx > 0 ? std::min(s.n_ctx, hp.dec_max_position_embeddings) : hp.dec_max_position_embeddings;
}

int cache_capacity(int need, int limit) {
  int64_t p = 1024;
  while (p < need) p *= 2;
  return static_cast<int>(std::min<int64_t>(p, limit));
}

int encode_with_specials(const blocks::Tokenizer& tok, const SpecialIds& ids, const std::string& text,
                         std::vector<int32_t>& out) {
  static const std::string kStart = "<|im_start|>", kEnd = "<|im_end|>";
  std::vector<int32_t> piece;
  size_t at = 0;
  while (true) {
    const size_t s = text.find(kStart, at), e = text.find(kEnd, at);
    const size_t next = std::min(s, e);
    const size_t stop = next == std::string::npos ? text.size() : next;
    if (stop > at) {
      const int rc = tok.encode(std::string_view(text).substr(at, stop - at), piece);
      if (rc != 0) return rc;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    if (next == std::string::npos) return TRANSCRIBE_OK;
    const bool end_first = e < s;
    out.push_back(end_first ? ids.im_end : ids.im_start);
    at = next + (end_first ? kEnd.size() : kStart.size());
  }
}

int build_prompt(const blocks::Tokenizer& tok, const SpecialIds& ids, const char* language, bool itn_on,
                 int n_audio, std::vector<int32_t>& out, int& prefix_len) {
  out.clear();
  prefix_len = 0;
  std::string head = kPrefix;
  if (language != nullptr && language[0] != '\0') {
    head += kInto;
    head += language;
  } else {
    head += kPlain;
  }
  if (!itn_on) head += kNoItn;
  head += kColon;
  std::vector<int32_t> ids_out;
  int rc = encode_with_specials(tok, ids, head, ids_out);
  if (rc != TRANSCRIBE_OK) return rc;
  const int n_prefix = static_cast<int>(ids_out.size());
  ids_out.insert(ids_out.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
  rc = encode_with_specials(tok, ids, kSuffix, ids_out);
  if (rc != TRANSCRIBE_OK) return rc;
  out = std::move(ids_out);
  prefix_len = n_prefix;
  return TRANSCRIBE_OK;
}

bool language_allowed(const transcribe_model& model, const char* language) {
  if (language == nullptr || language[0] == '\0') return true;
  if (!model.languages.empty())
    return std::find(model.languages.begin(), model.languages.end(), language) != model.languages.end();
  // No list to hold it to: a short name of letters (any script), digits, '-' or '_', so that markup
  // such as the chat template's markers cannot reach the prompt.
  const size_t n = std::strlen(language);
  if (n > kMaxLanguageBytes) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(language[i]);
    if (c >= 0x80) continue;
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

int encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, int t_lfr, bool verbose,
                     int64_t& encode_us) {
  const Hparams& hp = m.hparams;
  const bool dumping = dump_enabled();
  if (new_compute_ctx(s, kEncoderCtxMiB) != TRANSCRIBE_OK) {
    if (verbose) log_printf(LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  EncoderGraph eg = build_encoder(s.compute_ctx, m.weights, hp, t_lfr);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "funasr_nano run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph,
                           "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(eg.features, s.features.data(), 0, s.features.size() * sizeof(float));
  blocks::sinusoid_position_table(s.pos_table, hp.enc_d_input, t_lfr);
  ggml_backend_tensor_set(eg.positions, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  set_backend_threads(s.sched, s.n_threads);
  int64_t t0 = ggml_time_us();
  if (family::compute_graph(s.sched, eg.graph, [&](int status) {
        log_printf(LOG_ERROR, "funasr_nano run: encoder graph compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  encode_us += ggml_time_us() - t0;
  if (dumping) {
    const std::pair<ggml_tensor*, const char*> stages[] = {
        {eg.embed, "encoder.embed.pos_added"},    {eg.first, "encoder.encoders0.0"},
        {eg.enc0, "encoder.encoders.0"},          {eg.enc_mid, "encoder.encoders.mid"},
        {eg.enc_last, "encoder.encoders.last"},   {eg.after_norm, "encoder.after_norm"},
        {eg.tp0, "encoder.tp_encoders.0"},        {eg.tp_mid, "encoder.tp_encoders.mid"},
        {eg.tp_last, "encoder.tp_encoders.last"}, {eg.tp_norm, "encoder.tp_norm"},
    };
    for (const auto& [t, stage] : stages)
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
  }
  s.enc_out.resize(static_cast<size_t>(t_lfr) * static_cast<size_t>(hp.enc_d_model));
  ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  if (new_compute_ctx(s, kAdaptorCtxMiB) != TRANSCRIBE_OK) s.compute_ctx = nullptr;
  AdaptorGraph ag = build_adaptor(s.compute_ctx, m.weights, hp, t_lfr);
  if (ag.graph == nullptr || ag.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, ag.graph,
                           "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(ag.input, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  t0 = ggml_time_us();
  if (family::compute_graph(s.sched, ag.graph, [&](int status) {
        log_printf(LOG_ERROR, "funasr_nano run: adaptor graph compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  encode_us += ggml_time_us() - t0;
  if (dumping) {
    dump_tensor("adaptor.linear1.out", ag.linear1, "adaptor.linear1");
    dump_tensor("adaptor.linear2.out", ag.linear2, "adaptor.linear2");
    if (ag.block0 != nullptr) dump_tensor("adaptor.blocks.0.out", ag.block0, "adaptor.blocks.0");
    dump_tensor("adaptor.out", ag.out, "adaptor.out");
  }
  s.adaptor_out.resize(static_cast<size_t>(t_lfr) * static_cast<size_t>(hp.ad_llm_dim));
  ggml_backend_tensor_get(ag.out, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

namespace {

// What one run carries from step to step.
struct RunState {
  FunAsrNanoSession& s;
  const FunAsrNanoModel& m;
  const Hparams& hp;
  bool dumping = false;
  int t_lfr = 0;    // feature frames after the low-frame-rate stacking
  int n_audio = 0;  // adaptor rows, one audio placeholder each
  std::vector<int32_t> prompt;
  int prefix_len = 0;
  int window = 0;  // the cache window the prompt and budget need
  std::vector<int32_t> tokens;
  int steps = 0;
  int64_t t_dec = 0, prefill_us = 0, loop_us = 0;
};

// The fbank features with their low-frame-rate stacking and normalisation.
int features(RunState& r, const float* samples, int n_samples) {
  FunAsrNanoSession& s = r.s;
  const int64_t t_fe = ggml_time_us();
  r.t_lfr = r.m.fbank->compute(samples, n_samples, s.features);
  s.mel_us = ggml_time_us() - t_fe;
  if (r.t_lfr <= 0) {
    log_printf(LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (r.dumping) {
    const int64_t shape[2] = {r.t_lfr, r.hp.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                  shape, 2, "frontend.lfr.cmvn");
  }
  return TRANSCRIBE_OK;
}

// The chat prompt around the audio placeholders, checked against the context, and a cache that
// holds it with the generation budget (the session's own when it is large enough, cleared).
int prompt_and_cache(RunState& r, const transcribe_run_params& params) {
  FunAsrNanoSession& s = r.s;
  const Hparams& hp = r.hp;
  const int rc =
      build_prompt(r.m.tok, r.m.ids, params.language, params.itn == 2, r.n_audio, r.prompt, r.prefix_len);
  if (rc != TRANSCRIBE_OK) return rc;
  const int T_prompt = static_cast<int>(r.prompt.size());
  const int E = context_limit(s, hp);
  const int need = T_prompt + kMaxNewTokens;
  if (need > E) {
    log_printf(
        LOG_ERROR,
        "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
        "within the %d-token context (need %d). Shorten the audio (see "
        "transcribe_capabilities.max_audio_ms) or split it into segments.",
        r.n_audio, T_prompt - r.n_audio, E, need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  r.window = 1024;
  while (r.window < need) r.window *= 2;
  const int cap = std::min(r.window, E);
  const family::KvShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type};
  if (!family::reuse_or_alloc_kv(s.kv, r.m.backends.primary, cap, shape))
    return family::run_kv_failed("funasr_nano", cap, shape);
  return TRANSCRIBE_OK;
}

// One pass over the whole prompt with the adaptor rows spliced in; the first token from its logits.
int prefill(RunState& r) {
  FunAsrNanoSession& s = r.s;
  const Hparams& hp = r.hp;
  const int T_prompt = static_cast<int>(r.prompt.size());
  r.t_dec = ggml_time_us();
  if (new_compute_ctx(s, kPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  PrefillFlags flags;
  flags.flash = s.decoder_use_flash;
  flags.last_only = !r.dumping;
  PrefillGraph pg = build_prefill(s.compute_ctx, r.m.weights, hp, s.kv, T_prompt, r.n_audio, r.prefix_len,
                                  T_prompt - r.prefix_len - r.n_audio, flags);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, pg.graph,
          "funasr_nano run: prefill graph allocation failed (T_prompt=" + std::to_string(T_prompt) +
              ") \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten "
              "the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.input_ids, r.prompt.data(), 0, r.prompt.size() * sizeof(int32_t));
  if (r.n_audio > 0)
    ggml_backend_tensor_set(
        pg.audio_in, s.adaptor_out.data(), 0,
        static_cast<size_t>(r.n_audio) * static_cast<size_t>(hp.ad_llm_dim) * sizeof(float));
  family::set_prefill_positions(pg.positions, pg.mask, T_prompt);
  const int64_t t_prefill = ggml_time_us();
  const int rc = family::compute_graph(s.sched, pg.graph, "funasr_nano run: prefill graph compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  r.prefill_us = ggml_time_us() - t_prefill;
  s.kv.n_past = s.kv.n_kv_used = T_prompt;
  if (r.dumping)
    family::dump_prompt_stages(
        pg.token_emb, pg.with_audio, pg.block0, nullptr, pg.block_last, pg.out_before_head, pg.logits_raw,
        {"dec.inputs_embeds.with_audio", "dec.logits_raw.prefill", "decoder.logits.prefill"});
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  r.tokens = {blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};
  return TRANSCRIBE_OK;
}

// Greedy decoding through one step graph over the cache window.
int decode(RunState& r) {
  FunAsrNanoSession& s = r.s;
  const int T_prompt = static_cast<int>(r.prompt.size());
  const int max_n_kv = std::min(r.window, s.kv.capacity);
  if (new_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  StepGraph sg = build_step(s.compute_ctx, r.m.weights, r.hp, s.kv, max_n_kv, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, sg.graph,
          "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
          "transcribe_session_params.n_ctx or shorten the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int64_t t_loop = ggml_time_us();
  family::GreedyDecode d;
  d.first = T_prompt;
  d.n_kv = max_n_kv;
  d.max_tokens = kMaxNewTokens;
  d.eos = r.hp.eos_id;
  d.compute_failed = "funasr_nano run: step graph compute failed";
  d.abort = family::AbortCheck::never;  // this family's decode has never polled the callback between steps
  if (r.dumping)
    d.after_step = [&](int p) {
      if (p == T_prompt + 7) dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
    };
  const size_t before = r.tokens.size();
  const int rc = family::greedy_decode(s, sg, d, r.tokens);
  r.steps = static_cast<int>(r.tokens.size() - before);
  r.loop_us = ggml_time_us() - t_loop;
  return rc;
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  const auto* model = session != nullptr ? static_cast<const FunAsrNanoModel*>(session->model) : nullptr;
  int rc = family::check_run(session, samples, n_samples,
                             model != nullptr && !model->backends.backends.empty() &&
                                 model->backends.primary != nullptr && model->fbank != nullptr);
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  const FunAsrNanoModel& m = *model;
  const Hparams& hp = m.hparams;
  if (!language_allowed(m, params.language)) {
    log_printf(LOG_ERROR,
               "funasr_nano run: language \"%s\" is not one of the model's languages or a plain name",
               params.language);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  dump_init();
  reset_result(s);
  RunState r{s, m, hp};
  r.dumping = dump_enabled();
  if ((rc = features(r, samples, n_samples)) != TRANSCRIBE_OK) return rc;
  int64_t encode_us = 0;
  if ((rc = encode_utterance(s, m, r.t_lfr, true, encode_us)) != TRANSCRIBE_OK) return rc;
  s.encode_us = encode_us;
  r.n_audio = audio_token_count(r.t_lfr);
  if ((rc = prompt_and_cache(r, params)) != TRANSCRIBE_OK || (rc = prefill(r)) != TRANSCRIBE_OK ||
      (rc = decode(r)) != TRANSCRIBE_OK)
    return rc;
  family::end_of_decode(s, r.tokens, hp.eos_id, "funasr_nano run");
  const std::string text = m.tok.decode(r.tokens.data(), static_cast<int>(r.tokens.size()));
  s.decode_us = ggml_time_us() - r.t_dec;
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(LOG_DEBUG,
               "funasr_nano perf: fbank %.2f ms (T_lfr=%d), encoder+adaptor %.2f ms, prefill %.2f ms "
               "(T_prompt=%d), decode %.2f ms (%d steps, %.2f ms/step)",
               ms(s.mel_us), r.t_lfr, ms(s.encode_us), ms(r.prefill_us), static_cast<int>(r.prompt.size()),
               ms(r.loop_us), r.steps, r.steps > 0 ? ms(r.loop_us) / r.steps : 0.0);
  s.text = text;
  s.raw_text = text;
  return family::single_segment_result(s, static_cast<int64_t>(n_samples) * 1000 / hp.fe.sample_rate);
}

}  // namespace transcribe::funasr_nano
