// Granite runs: the pre-run check, the chat prompt chosen from the run (transcribe, translate, word
// times or speaker attribution), the encoding of one utterance into audio embeddings, one prefill over
// the prompt with the embeddings spliced in, and a greedy decode through one step graph.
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
#include "granite.h"

namespace transcribe::granite {

namespace {

constexpr size_t kEncoderCtxMiB = 32;
constexpr size_t kProjectorCtxMiB = 16;
constexpr size_t kPrefillCtxMiB = 64;
constexpr size_t kStepCtxMiB = 32;
constexpr const char* kOom = " \xE2\x80\x94 out of memory.";

struct LanguageAlias {
  const char* alias;
  const char* name;
};

const LanguageAlias kTargets[] = {
    {"de", "German"},         {"ger", "German"},
    {"deu", "German"},        {"german", "German"},
    {"fr", "French"},         {"fra", "French"},
    {"fre", "French"},        {"french", "French"},
    {"es", "Spanish"},        {"spa", "Spanish"},
    {"spanish", "Spanish"},   {"pt", "Portuguese"},
    {"por", "Portuguese"},    {"portuguese", "Portuguese"},
    {"ja", "Japanese"},       {"jpn", "Japanese"},
    {"japanese", "Japanese"}, {"it", "Italian"},
    {"ita", "Italian"},       {"italian", "Italian"},
    {"zh", "Mandarin"},       {"zh-cn", "Mandarin"},
    {"cmn", "Mandarin"},      {"mandarin", "Mandarin"},
    {"chinese", "Mandarin"},  {"en", "English"},
    {"eng", "English"},       {"english", "English"},
};

constexpr const char* kSystemPlus =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by "
    "IBM. You "
    "are a helpful AI assistant";
constexpr const char* kSystemDefault =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

int append_tokens(const blocks::Tokenizer& tok, const std::string& text, std::vector<int32_t>& out) {
  std::vector<int32_t> ids;
  const int rc = tok.encode(text, ids);
  if (rc != 0) return rc;
  out.insert(out.end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

int64_t duration_ms(const GraniteModel& m, int n_samples) {
  const int64_t rate = m.hparams.fe.sample_rate;
  return rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
}

}  // namespace

bool ensure_sched(GraniteSession& s, const GraniteModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 32768);
}

bool diarization_requested(const GraniteModel& m, const transcribe_run_params* params) {
  return params != nullptr && (m.features & kFeatureDiarization) != 0 && params->diarize == 2;
}

int run_check(transcribe_session* session, const transcribe_run_params& params) {
  if (session == nullptr || session->model == nullptr) return TRANSCRIBE_OK;
  const auto& m = *static_cast<const GraniteModel*>(session->model);
  if (!diarization_requested(m, &params)) return TRANSCRIBE_OK;
  if (params.task == 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (params.timestamps >= 2) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  return TRANSCRIBE_OK;
}

int build_prompt(const GraniteModel& m, const transcribe_run_params* params, std::vector<int32_t>& prefix,
                 std::vector<int32_t>& suffix) {
  prefix.clear();
  suffix.clear();
  const std::string& variant = m.hparams.variant;
  std::string instruction;
  if (variant == "granite-speech-4.1-2b")
    instruction = "transcribe the speech with proper punctuation and capitalization.";
  else if (variant == "granite-speech-4.1-2b-plus")
    instruction = " can you transcribe the speech into a written format?";
  else
    instruction = "can you transcribe the speech into a written format?";
  if (params != nullptr) {
    if (params->task == 1) {
      if (params->target_language == nullptr || params->target_language[0] == '\0') {
        log_printf(LOG_ERROR, "granite: translate task requires --target-language");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      std::string lower = params->target_language;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const char* name = nullptr;
      for (const LanguageAlias& a : kTargets)
        if (lower == a.alias) name = a.name;
      if (name == nullptr) {
        log_printf(LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      instruction = std::string("can you translate the speech into ") + name + "?";
    } else if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
      if (diarization_requested(m, params)) {
        log_printf(
            LOG_ERROR,
            "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      instruction =
          " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
          "centiseconds, e.g. hello [T:45] world [T:82]";
    } else if (diarization_requested(m, params)) {
      instruction =
          " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker "
          "2]: tags "
          "before speaker turns.";
    }
  }
  const SpecialTokens& sp = m.special;
  const bool roles = m.chat_template.find("<|start_of_role|>") != std::string::npos &&
                     sp.start_of_role >= 0 && sp.end_of_role >= 0;
  if (roles) {
    const char* system = variant == "granite-speech-4.1-2b-plus" ? kSystemPlus : kSystemDefault;
    int rc = TRANSCRIBE_OK;
    const auto text = [&](std::vector<int32_t>& out, const std::string& t) {
      if (rc == TRANSCRIBE_OK) rc = append_tokens(m.tok, t, out);
    };
    prefix.push_back(sp.start_of_role);
    text(prefix, "system");
    prefix.push_back(sp.end_of_role);
    text(prefix, system);
    prefix.push_back(sp.end_of_text);
    text(prefix, "\n");
    prefix.push_back(sp.start_of_role);
    text(prefix, "user");
    prefix.push_back(sp.end_of_role);
    text(suffix, instruction);
    suffix.push_back(sp.end_of_text);
    text(suffix, "\n");
    suffix.push_back(sp.start_of_role);
    text(suffix, "assistant");
    suffix.push_back(sp.end_of_role);
    return rc;
  }
  int rc = append_tokens(m.tok, "USER: ", prefix);
  if (rc != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "granite: tokenize(prefix) failed");
    return rc;
  }
  rc = append_tokens(m.tok, instruction + "\n ASSISTANT:", suffix);
  if (rc != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "granite: tokenize(suffix) failed");
    return rc;
  }
  return TRANSCRIBE_OK;
}

bool reset_compute_context(transcribe_session& s, size_t mib) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{mib << 20, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

int stack_mel_frames(const blocks::MelFrontend& fe, const float* samples, int n_samples, int threads,
                     std::vector<float>& out, int& n_frames) {
  if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  const int rc = family::mel_features(fe, samples, n_samples, mel, n_mels, frames, {.n_threads = threads});
  if (rc != 0) return rc;
  const int stride = frames;
  int used = frames - (frames % 2);
  if (used <= 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (stride < used) {
    log_printf(LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)", stride, used);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int T = used / 2;
  const size_t M = static_cast<size_t>(n_mels);
  out.assign(static_cast<size_t>(T) * 2 * M, 0.0f);
  for (int i = 0; i < T; ++i)
    for (size_t b = 0; b < M; ++b) {
      const size_t row = b * static_cast<size_t>(stride);
      out[static_cast<size_t>(i) * 2 * M + b] = mel[row + static_cast<size_t>(2 * i)];
      out[static_cast<size_t>(i) * 2 * M + M + b] = mel[row + static_cast<size_t>(2 * i + 1)];
    }
  n_frames = T;
  return TRANSCRIBE_OK;
}

int encode_utterance(GraniteSession& s, const GraniteModel& m, const float* samples, int n_samples,
                     int threads, const char* stage, bool dumping, int64_t* mel_us, int64_t* enc_us) {
  const int64_t t0 = ggml_time_us();
  int T = 0;
  const int rc = stack_mel_frames(*m.frontend, samples, n_samples, threads, s.mel, T);
  if (rc != TRANSCRIBE_OK) return rc;
  if (mel_us != nullptr) *mel_us += ggml_time_us() - t0;
  return encode_stacked(s, m, T, threads, stage, dumping, enc_us);
}

int encode_stacked(GraniteSession& s, const GraniteModel& m, int T, int threads, const char* stage,
                   bool dumping, int64_t* enc_us) {
  const Hparams& hp = m.hparams;
  if (T < 1 || s.mel.size() != static_cast<size_t>(T) * static_cast<size_t>(hp.enc_input_dim))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!reset_compute_context(s, kEncoderCtxMiB)) {
    log_printf(LOG_ERROR, "%s: compute context allocation failed%s", stage, kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, T);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) {
    log_printf(LOG_ERROR, "%s: ggml_backend_sched_new failed", stage);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, eg.graph, [&]() {
        log_printf(LOG_ERROR, "%s: encoder graph allocation failed%s", stage, kOom);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (dumping) {
    const int64_t shape[2] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "encoder");
  }
  ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  const std::vector<int32_t> dists = block_distance_table(hp.context_size, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
  {
    const size_t cc = static_cast<size_t>(hp.context_size) * static_cast<size_t>(hp.context_size);
    std::vector<float> mask(cc * static_cast<size_t>(eg.n_blocks), 0.0f);
    if (eg.last_len > 0 && eg.last_len < hp.context_size) {
      const std::vector<float> last = last_block_mask(hp.context_size, eg.last_len);
      std::copy(last.begin(), last.end(), mask.begin() + static_cast<std::ptrdiff_t>(cc * (eg.n_blocks - 1)));
    }
    ggml_backend_tensor_set(eg.block_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (eg.zero_pad != nullptr) {
    std::vector<float> zeros(static_cast<size_t>(ggml_nelements(eg.zero_pad)), 0.0f);
    ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  set_backend_threads(s.sched, threads);
  const int64_t t1 = ggml_time_us();
  if (family::compute_graph(s.sched, eg.graph, [&](int status) {
        log_printf(LOG_ERROR, "%s: encoder graph compute failed (%d)", stage, status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (enc_us != nullptr) *enc_us += ggml_time_us() - t1;
  if (dumping)
    for (ggml_tensor* d : eg.dumps) dump_tensor(ggml_get_name(d), d, "encoder");
  const int64_t E = hp.prj_encoder_hidden;
  std::vector<float>& enc = s.enc_out;
  enc.resize(static_cast<size_t>(E) * static_cast<size_t>(T));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));

  if (!reset_compute_context(s, kProjectorCtxMiB)) {
    log_printf(LOG_ERROR, "%s: projector compute context allocation failed%s", stage, kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ProjectorGraph pg = build_projector_graph(s.compute_ctx, m.weights, hp, T);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [&]() {
        log_printf(LOG_ERROR, "%s: projector graph allocation failed%s", stage, kOom);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, enc.size() * sizeof(float));
  if (pg.enc_pad != nullptr) {
    std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
    ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  const int64_t t2 = ggml_time_us();
  if (family::compute_graph(s.sched, pg.graph, [&](int status) {
        log_printf(LOG_ERROR, "%s: projector graph compute failed (%d)", stage, status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (enc_us != nullptr) *enc_us += ggml_time_us() - t2;
  if (dumping) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  s.n_audio = pg.n_audio;
  s.audio.resize(static_cast<size_t>(hp.dec_hidden) * static_cast<size_t>(pg.n_audio));
  ggml_backend_tensor_get(pg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
  ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  return TRANSCRIBE_OK;
}

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteSession*>(session);
  const auto& m = *static_cast<const GraniteModel*>(session->model);
  dump_init();
  const bool dumping = dump_enabled();
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "granite run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (m.backends.backends.empty() || m.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Hparams& hp = m.hparams;

  int64_t mel_us = 0, enc_us = 0;
  int rc = encode_utterance(s, m, samples, n_samples, s.n_threads, "granite run", dumping, &mel_us, &enc_us);
  if (rc != TRANSCRIBE_OK) return rc;
  s.mel_us = mel_us;
  s.encode_us = enc_us;

  std::vector<int32_t> prefix, suffix;
  rc = build_prompt(m, &params, prefix, suffix);
  if (rc != TRANSCRIBE_OK) return rc;
  const int n_audio = s.n_audio;
  const int P = static_cast<int>(prefix.size()), S = static_cast<int>(suffix.size());
  const int T = P + n_audio + S;
  std::vector<int32_t> ids(prefix);
  ids.insert(ids.end(), static_cast<size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());

  const int cap = s.n_ctx > 0 ? std::min(s.n_ctx, hp.max_positions) : hp.max_positions;
  if (static_cast<int64_t>(cap) < static_cast<int64_t>(T) + kMaxNewTokens) {
    log_printf(
        LOG_ERROR,
        "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
        "within "
        "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
        "split it into segments.",
        n_audio, P + S, cap, T + kMaxNewTokens);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const int need = (T + kMaxNewTokens + 255) / 256 * 256;
  const family::KvShape shape{hp.dec_kv_heads, hp.dec_head_dim, hp.dec_layers, s.flash_attn == 1 ? 0 : 1};
  if (s.kv.k == nullptr || s.kv.capacity < need) {
    s.kv.release();
    if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, need, shape.n_kv_heads, shape.head_dim,
                                    shape.n_layers, shape.kv_type))
      return family::run_kv_failed("granite", need, shape);
  }

  if (!reset_compute_context(s, kPrefillCtxMiB)) {
    log_printf(LOG_ERROR, "granite run: decoder compute context allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, n_audio, P, S, s.dec_flash);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [&]() {
        log_printf(LOG_ERROR, "granite run: decoder prefill graph allocation failed%s", kOom);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, s.audio.data(), 0, s.audio.size() * sizeof(float));
  {
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
    blocks::causal_lm::build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_prefill = ggml_time_us();
  if (family::compute_graph(s.sched, pg.graph, [&](int status) {
        log_printf(LOG_ERROR, "granite run: decoder prefill compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.decode_us = ggml_time_us() - t_prefill;
  if (dumping)
    for (ggml_tensor* d : pg.dumps)
      if (d != nullptr) dump_tensor(ggml_get_name(d), d, "decoder");
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  const int32_t current = blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()));

  const int n_kv = s.kv.capacity;
  if (!reset_compute_context(s, kStepCtxMiB)) {
    log_printf(LOG_ERROR, "granite run: decoder compute context allocation failed%s", kOom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph,
                           std::string("granite run: decode step graph allocation failed") + kOom))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  family::GreedyDecode d;
  d.first = T;
  d.n_kv = n_kv;
  // The budget counts the tokens written; the loop's count holds the one chosen after them too.
  d.max_tokens = std::min({s.kv.capacity - T, cap - T, kMaxNewTokens}) + 1;
  d.eos = hp.eos_id;
  d.compute_failed = "granite run: step compute failed";
  std::vector<int32_t> out{current};
  rc = family::greedy_decode(s, sg, d, out);
  if (rc != TRANSCRIBE_OK) return rc;
  if (out.back() != hp.eos_id) {
    s.truncated = true;
    log_printf(
        LOG_WARN,
        "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
        "end-of-stream; the transcript may be incomplete.",
        static_cast<int>(out.size()) - 1);
  }
  out.pop_back();
  const std::string text = m.tok.decode(out.data(), static_cast<int>(out.size()));
  s.has_result = true;
  compose_result(m, &params, text, duration_ms(m, n_samples), s);
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
