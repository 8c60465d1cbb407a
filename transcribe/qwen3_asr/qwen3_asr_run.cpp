// One Qwen3-ASR run: log-mel features, the chunked encoder, a chat prompt whose audio placeholders
// receive the encoder output, one prefill over the whole prompt, then a greedy decode through one
// prebuilt step graph until the end token or the generation budget, and the cut of the decoded text
// at the model's "<asr_text>" marker.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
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
#include "qwen3_asr.h"

namespace transcribe::qwen3_asr {

const LanguageName kLanguageNames[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

namespace {

constexpr const char* kMarker = "<asr_text>";
constexpr size_t kEncoderCtxMiB = 16;
constexpr size_t kStepCtxMiB = 8;

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

bool reset_compute_ctx(transcribe_session& s, size_t mib) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{mib << 20, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

bool ensure_sched(QwenAsrSession& s, const QwenAsrModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends);
}

void build_prompt(const Hparams& hp, const ChatTokenIds& ids, int n_audio, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& out, std::vector<int64_t>& audio_positions) {
  out.clear();
  audio_positions.clear();
  out.insert(out.end(), {ids.im_start, ids.system, ids.newline, ids.im_end, ids.newline, ids.im_start,
                         ids.user, ids.newline, hp.audio_start_token_id});
  for (int i = 0; i < n_audio; ++i) {
    audio_positions.push_back(static_cast<int64_t>(out.size()));
    out.push_back(hp.audio_token_id);
  }
  out.insert(out.end(),
             {hp.audio_end_token_id, ids.im_end, ids.newline, ids.im_start, ids.assistant, ids.newline});
  if (hint != nullptr) out.insert(out.end(), hint->begin(), hint->end());
}

int language_hint_tokens(const blocks::Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || code[0] == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const char* name = nullptr;
  for (const LanguageName& l : kLanguageNames)
    if (std::strcmp(l.code, code) == 0) name = l.name;
  if (name == nullptr) {
    log_printf(LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (tok.model != "gpt2" || tok.merges.empty()) {
    log_printf(LOG_ERROR,
               "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t marker = tok.token_id(kMarker);
  if (marker < 0) {
    log_printf(LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int rc = tok.encode(std::string("language ") + name, out);
  if (rc != 0) {
    out.clear();
    return rc;
  }
  out.push_back(marker);
  return TRANSCRIBE_OK;
}

std::string split_asr_output(const std::string& raw, bool hinted, std::string& language) {
  language.clear();
  const size_t p = raw.find(kMarker);
  if (p == std::string::npos) return raw;
  if (!hinted) {
    const size_t l = raw.find("language ");
    if (l != std::string::npos && l < p) {
      std::string name = raw.substr(l + 9, p - (l + 9));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
        name.pop_back();
      for (const LanguageName& e : kLanguageNames)
        if (name == e.name) language = e.code;
    }
  }
  return raw.substr(p + std::strlen(kMarker));
}

namespace {

// What one run carries from step to step, with the host times of its parts.
struct RunState {
  QwenAsrSession& s;
  const QwenAsrModel& m;
  const Hparams& hp;
  bool dumping = false;
  std::vector<int32_t> hint;
  bool hinted = false;
  int n_audio = 0;  // encoder output rows, one audio placeholder each
  std::vector<int32_t> prompt;
  int need = 0;  // the prompt and the generation budget
  std::vector<int32_t> generated;
  int64_t enc_build_us = 0, enc_d2h_us = 0;
  int64_t t_dec = 0, t_prefill_compute = 0, t_logits = 0, t_loop = 0;
  int64_t step_build_us = 0, loop_us = 0;
  family::StepTimes step;
};

void set_encoder_inputs(RunState& r, const EncoderGraph& eg, int n_mels, int n_frames,
                        const ChunkGeometry& geo) {
  std::vector<float> buf;
  pack_mel_chunks(r.s.mel.data(), n_mels, n_frames, geo, buf);
  ggml_backend_tensor_set(eg.mel_in, buf.data(), 0, buf.size() * sizeof(float));
  sinusoid_table(r.hp.enc_d_model, geo.tokens_per_chunk, buf);
  ggml_backend_tensor_set(eg.pos_emb, buf.data(), 0, buf.size() * sizeof(float));
  encoder_attention_mask(geo, buf);
  if (r.s.enc_flash) {
    std::vector<ggml_fp16_t> h(buf.size());
    for (size_t i = 0; i < buf.size(); ++i) h[i] = ggml_fp32_to_fp16(buf[i]);
    ggml_backend_tensor_set(eg.attn_mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(eg.attn_mask, buf.data(), 0, buf.size() * sizeof(float));
  }
}

void dump_encoder(const EncoderGraph& eg) {
  dump_tensor("enc.subsample.out", eg.subsample, "enc.subsample");
  dump_tensor("enc.pos_add.out", eg.pos_add, "enc.pos_add");
  dump_tensor("enc.block.0.out", eg.block0, "enc.block.0");
  if (eg.block_last != nullptr) dump_tensor(ggml_get_name(eg.block_last), eg.block_last, "enc.block.last");
  dump_tensor("enc.ln_post.out", eg.ln_post, "enc.ln_post");
  dump_tensor("enc.proj.out", eg.proj, "enc.proj");
}

// The chunked encoder over the session's log-mel frames into s.enc_out.
int encode(RunState& r, int n_mels, int n_frames) {
  QwenAsrSession& s = r.s;
  const Hparams& hp = r.hp;
  const int64_t t_build = ggml_time_us();
  const ChunkGeometry geo = chunk_geometry(n_frames, hp.enc_n_window);
  if (geo.n_chunks < 1) {
    log_printf(LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!reset_compute_ctx(s, kEncoderCtxMiB)) {
    log_printf(LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const ggml_type mask_type = s.enc_flash ? GGML_TYPE_F16 : GGML_TYPE_F32;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, r.m.weights, hp, geo, mask_type);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, r.m)) {
    log_printf(LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph,
                           "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_encoder_inputs(r, eg, n_mels, n_frames, geo);
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_compute = ggml_time_us();
  const int rc = family::compute_graph(s.sched, eg.graph, "qwen3_asr run: encoder graph compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  s.encode_us = ggml_time_us() - t_compute;
  if (r.dumping) dump_encoder(eg);
  const int64_t t_d2h = ggml_time_us();
  r.n_audio = static_cast<int>(eg.out->ne[1]);
  s.enc_out.resize(static_cast<size_t>(hp.enc_output_dim) * static_cast<size_t>(r.n_audio));
  ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  r.t_dec = ggml_time_us();
  r.enc_build_us = t_compute - t_build;
  r.enc_d2h_us = r.t_dec - t_d2h;
  return TRANSCRIBE_OK;
}

// The chat prompt around the audio placeholders, checked against the context, and a cache that
// holds it with the generation budget (the session's own when it is large enough, cleared).
int prompt_and_cache(RunState& r) {
  QwenAsrSession& s = r.s;
  const Hparams& hp = r.hp;
  const int N = r.n_audio;
  std::vector<int64_t> audio_pos;
  build_prompt(hp, r.m.chat_ids, N, r.hinted ? &r.hint : nullptr, r.prompt, audio_pos);
  const int T_prompt = static_cast<int>(r.prompt.size());
  const int limit = s.n_ctx >= 1 ? std::min(s.n_ctx, hp.max_position_embeddings) : hp.max_position_embeddings;
  r.need = T_prompt + kMaxNewTokens;
  if (limit < r.need) {
    log_printf(
        LOG_ERROR,
        "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
        "within "
        "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
        "split it into segments.",
        N, T_prompt - N, limit, r.need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  int cap = 1024;
  while (cap < r.need) cap *= 2;
  cap = std::min(cap, limit);
  const family::KvShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1};
  if (!family::reuse_or_alloc_kv(s.kv, r.m.backends.primary, cap, shape))
    return family::run_kv_failed("qwen3_asr", cap, shape);
  return TRANSCRIBE_OK;
}

// One pass over the whole prompt with the audio rows spliced in; the first token from its logits.
int prefill(RunState& r) {
  QwenAsrSession& s = r.s;
  const Hparams& hp = r.hp;
  const int T_prompt = static_cast<int>(r.prompt.size());
  const int N = r.n_audio;
  const int A = N > 0 ? kFirstAudioPosition : 0;
  uint32_t flags = s.dec_flash ? kPrefillFlash : 0u;
  if (!r.dumping) flags |= kPrefillLastOnly;
  PrefillGraph pg =
      build_prefill_graph(s.compute_ctx, r.m.weights, hp, s.kv, T_prompt, N, A, T_prompt - A - N, flags);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(
          s.sched, pg.graph,
          "qwen3_asr run: prefill graph allocation failed (T_prompt=" + std::to_string(T_prompt) +
              ") \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten "
              "the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.input_ids, r.prompt.data(), 0, r.prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.enc_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  family::set_prefill_positions(pg.positions, pg.attn_mask, T_prompt);
  r.t_prefill_compute = ggml_time_us();
  const int rc = family::compute_graph(s.sched, pg.graph, "qwen3_asr run: prefill graph compute failed");
  if (rc != TRANSCRIBE_OK) return rc;
  r.t_logits = ggml_time_us();
  if (r.dumping)
    family::dump_prompt_stages(pg.token_emb, pg.audio_injected, pg.block0, nullptr, pg.block_last,
                               pg.out_before_head, pg.logits_raw);
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  r.generated = {blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};
  r.t_loop = ggml_time_us();
  return TRANSCRIBE_OK;
}

// Greedy decoding through one step graph over the cache.
int decode(RunState& r) {
  QwenAsrSession& s = r.s;
  int n_kv = 1024;
  while (n_kv < r.need) n_kv *= 2;
  n_kv = std::min(n_kv, s.kv.capacity);
  if (!reset_compute_ctx(s, kStepCtxMiB)) {
    log_printf(LOG_ERROR, "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int64_t t_build = ggml_time_us();
  StepGraph sg = build_step_graph(s.compute_ctx, r.m.weights, r.hp, s.kv, n_kv, s.dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph,
                           "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                           "transcribe_session_params.n_ctx or shorten the audio."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  r.step_build_us = ggml_time_us() - t_build;
  family::GreedyDecode d;
  d.first = static_cast<int>(r.prompt.size());
  d.n_kv = n_kv;
  d.max_tokens = kMaxNewTokens;
  d.eos = r.m.eos_id;
  d.compute_failed = "qwen3_asr step: graph compute failed";
  d.times = &r.step;
  const int rc = family::greedy_decode(s, sg, d, r.generated);
  r.loop_us = ggml_time_us() - r.t_loop;
  return rc;
}

void log_perf(const RunState& r) {
  const QwenAsrSession& s = r.s;
  const int T_prompt = static_cast<int>(r.prompt.size());
  const int steps = static_cast<int>(r.generated.size()) - 1;
  const double per = steps >= 1 ? 1.0 / steps : 0.0;
  const int64_t prefill_build_us = r.t_prefill_compute - r.t_dec;
  const int64_t prefill_compute_us = r.t_logits - r.t_prefill_compute;
  const int64_t logits_us = r.t_loop - r.t_logits;
  const double sum = ms(s.mel_us) + ms(r.enc_build_us) + ms(s.encode_us) + ms(r.enc_d2h_us) +
                     ms(prefill_build_us) + ms(prefill_compute_us) + ms(logits_us) + ms(r.loop_us);
  // The step graph is built and allocated once before the loop (its time is graph_build), so the
  // loop has no context reset or allocation of its own to show.
  log_printf(LOG_DEBUG,
             "qwen3_asr perf breakdown:\n"
             "  mel              %8.2f ms\n"
             "  enc_build        %8.2f ms  (graph + sched + uploads)\n"
             "  enc_compute      %8.2f ms\n"
             "  enc_d2h          %8.2f ms  (%d floats)\n"
             "  prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n"
             "  prefill_compute  %8.2f ms  (T_prompt=%d)\n"
             "  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n"
             "  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n"
             "    graph_build  %8.2f ms  (%.3f ms/step)\n"
             "    tensor_set   %8.2f ms  (%.3f ms/step)\n"
             "    compute      %8.2f ms  (%.3f ms/step)\n"
             "    tensor_get   %8.2f ms  (%.3f ms/step)\n"
             "  ---\n"
             "  sum              %8.2f ms",
             ms(s.mel_us), ms(r.enc_build_us), ms(s.encode_us), ms(r.enc_d2h_us),
             static_cast<int>(s.enc_out.size()), ms(prefill_build_us), ms(prefill_compute_us), T_prompt,
             ms(logits_us), r.hp.vocab_size, ms(r.loop_us), steps, ms(r.loop_us) * per, ms(r.step_build_us),
             ms(r.step_build_us) * per, ms(r.step.set_us), ms(r.step.set_us) * per, ms(r.step.compute_us),
             ms(r.step.compute_us) * per, ms(r.step.get_us), ms(r.step.get_us) * per, sum);
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  const bool has_backends = session != nullptr && session->model != nullptr &&
                            !static_cast<const QwenAsrModel*>(session->model)->backends.backends.empty() &&
                            static_cast<const QwenAsrModel*>(session->model)->backends.primary != nullptr;
  int rc = family::check_run(session, samples, n_samples, has_backends);
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<QwenAsrSession*>(session);
  const auto& m = *static_cast<const QwenAsrModel*>(session->model);
  RunState r{s, m, m.hparams};
  r.hinted = params.language != nullptr && params.language[0] != '\0';
  if (r.hinted && (rc = language_hint_tokens(m.tok, params.language, r.hint)) != TRANSCRIBE_OK) return rc;
  dump_init();
  r.dumping = dump_enabled();
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  int32_t n_mels = 0, n_frames = 0;
  if ((rc = family::log_mel(*m.frontend, samples, n_samples, s, s.mel, n_mels, n_frames, "qwen3_asr run")) !=
          TRANSCRIBE_OK ||
      (rc = encode(r, n_mels, n_frames)) != TRANSCRIBE_OK || (rc = prompt_and_cache(r)) != TRANSCRIBE_OK ||
      (rc = prefill(r)) != TRANSCRIBE_OK || (rc = decode(r)) != TRANSCRIBE_OK)
    return rc;
  family::end_of_decode(s, r.generated, m.eos_id, "qwen3_asr run");
  s.raw_text = m.tok.decode(r.generated.data(), static_cast<int>(r.generated.size()));
  std::string lang;
  s.text = split_asr_output(s.raw_text, r.hinted, lang);
  s.language = lang;
  s.decode_us = ggml_time_us() - r.t_dec;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) log_perf(r);
  return family::single_segment_result(
      s, static_cast<int64_t>(n_samples) * 1000 / m.frontend->config().sample_rate);
}

}  // namespace transcribe::qwen3_asr
