// One parakeet utterance: log-mel features, the encoder graph on the session's scheduler, the
// head's decoder on the host, and the result records (tokens, words, one segment, texts).
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks/audio_lm_run.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/host_decode.h"
#include "family/run.h"
#include "parakeet.h"

namespace transcribe::parakeet {

namespace {

constexpr const char* kWordStart = "\xE2\x96\x81";  // U+2581

int64_t round_ms(double v) {
  return static_cast<int64_t>(std::llround(v));
}

bool starts_with_word_mark(const std::string& piece) {
  return piece.compare(0, 3, kWordStart) == 0;
}

}  // namespace

bool is_special_token(const blocks::Tokenizer& tok, int32_t id) {
  if (tok.is_control(id)) return true;
  const std::string& p = tok.token_text(id);
  if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
  size_t i = 1;
  size_t lower = 0;
  while (i < p.size() - 1 && p[i] >= 'a' && p[i] <= 'z') {
    ++i;
    ++lower;
  }
  if (lower < 2 || lower > 3 || p[i] != '-') return false;
  ++i;
  size_t letters = 0;
  for (; i < p.size() - 1; ++i, ++letters) {
    const char c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return letters >= 2 && letters <= 4;
}

std::string collapse_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int32_t prompt_id_for_language(const Hparams& hp, const char* language) {
  if (!hp.prompt_enabled) return -1;
  if (language == nullptr || language[0] == '\0') {
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
  }
  for (size_t i = 0; i < hp.prompt_locales.size(); ++i)
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  return -1;
}

bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t T, int32_t B,
                         const std::vector<int32_t>& ids) {
  out.assign(static_cast<size_t>(B) * static_cast<size_t>(T) * static_cast<size_t>(n_prompts), 0.0f);
  for (int32_t b = 0; b < B; ++b) {
    const int32_t id =
        static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : (ids.empty() ? -1 : ids[0]);
    if (id < 0 || id >= n_prompts) return false;
    for (int32_t t = 0; t < T; ++t)
      out[(static_cast<size_t>(b) * static_cast<size_t>(T) + static_cast<size_t>(t)) *
              static_cast<size_t>(n_prompts) +
          static_cast<size_t>(id)] = 1.0f;
  }
  return true;
}

void assemble_result(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params) {
  const Hparams& hp = m.hparams;
  const blocks::Tokenizer& tok = m.tok;
  const double x = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.fe.hop_length / hp.fe.sample_rate;
  std::vector<int32_t> kept;
  for (const DecodedToken& d : s.decoded) {
    if (!params.keep_special_tokens && is_special_token(tok, d.id)) continue;
    TokenResult t;
    t.id = d.id;
    t.text = tok.decode(&d.id, 1);
    t.p = d.confidence;
    t.t0_ms = round_ms(x * d.frame);
    t.t1_ms = round_ms(x * (d.frame + d.duration));
    s.tokens.push_back(std::move(t));
    kept.push_back(d.id);
  }
  std::vector<int32_t> all_ids;
  for (const DecodedToken& d : s.decoded) all_ids.push_back(d.id);
  s.raw_text = tok.decode(all_ids.data(), static_cast<int>(all_ids.size()));
  if (s.tokens.empty()) return;

  std::vector<int32_t> word_ids;
  const auto close_word = [&](size_t first, size_t end) {
    WordResult w;
    word_ids.clear();
    for (size_t i = first; i < end; ++i) word_ids.push_back(s.tokens[i].id);
    w.text = tok.decode(word_ids.data(), static_cast<int>(word_ids.size()));
    if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
    w.t0_ms = s.tokens[first].t0_ms;
    w.t1_ms = s.tokens[end - 1].t1_ms;
    w.first_token = static_cast<int32_t>(first);
    w.n_tokens = static_cast<int32_t>(end - first);
    for (size_t i = first; i < end; ++i) s.tokens[i].word = static_cast<int32_t>(s.words.size());
    s.words.push_back(std::move(w));
  };
  size_t start = 0;
  for (size_t i = 1; i < s.tokens.size(); ++i) {
    if (starts_with_word_mark(tok.token_text(s.tokens[i].id))) {
      close_word(start, i);
      start = i;
    }
  }
  close_word(start, s.tokens.size());

  SegmentResult seg;
  seg.text = collapse_spaces(tok.decode(kept.data(), static_cast<int>(kept.size())));
  seg.t0_ms = s.tokens.front().t0_ms;
  seg.t1_ms = s.tokens.back().t1_ms;
  seg.n_words = static_cast<int32_t>(s.words.size());
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.text = seg.text;
  s.segments.push_back(std::move(seg));

  int32_t kind = static_cast<int32_t>(params.timestamps);
  if (kind == TRANSCRIBE_TIMESTAMPS_AUTO) kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  SegmentResult& sg = s.segments.front();
  if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (WordResult& w : s.words) w.first_token = w.n_tokens = 0;
    sg.first_token = sg.n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s.tokens.clear();
    s.words.clear();
    sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_NONE) {
    s.tokens.clear();
    s.words.clear();
    sg.t0_ms = sg.t1_ms = 0;
    sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
  }
  s.timestamp_kind = kind;
  s.has_result = true;
}

int decode_and_assemble(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params,
                        const float* enc, int T, int d, int batch_index, const char* dump_name) {
  if (dump_enabled()) {
    std::string name = dump_name != nullptr && dump_name[0] != '\0' ? dump_name : "dec.enc_out";
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    const int64_t shape[2] = {d, T};
    dump_host_f32(
        name.c_str(), enc, static_cast<int64_t>(d) * T, shape, 2,
        dump_name != nullptr && dump_name[0] != '\0' ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  const int64_t t0 = ggml_time_us();
  s.decoded.clear();
  int rc = TRANSCRIBE_OK;
  switch (m.hparams.head_kind) {
    case HEAD_TDT:
      rc = decode_tdt(m.decoder, enc, T, d, s.n_threads, s.decoded, &s.decoder_threads);
      break;
    case HEAD_RNNT:
      rc = decode_rnnt(m.decoder, enc, T, d, s.n_threads, s.decoded, &s.decoder_threads);
      break;
    default:
      rc = decode_ctc(m.decoder, enc, T, d, s.n_threads, s.decoded);
      break;
  }
  if (rc != TRANSCRIBE_OK) {
    s.decoded.clear();
    return rc;
  }
  s.decode_us = ggml_time_us() - t0;
  assemble_result(s, m, params);
  return TRANSCRIBE_OK;
}

void mask_features(std::vector<float>& mel, int32_t n_mels, int32_t T, int32_t subsampling,
                   const SpeakerSupervision& sup) {
  const int32_t sub = subsampling < 1 ? 8 : subsampling;
  for (int32_t r = 0; r < n_mels; ++r) {
    for (int32_t j = 0; j < T; ++j) {
      float& v = mel[static_cast<size_t>(r) * static_cast<size_t>(T) + static_cast<size_t>(j)];
      const size_t k = static_cast<size_t>(j / sub);
      if (v == 0.0f)
        v = sup.fill;
      else if (k >= sup.speaker.size() || !(sup.speaker[k] > sup.threshold))
        v = 0.0f;
    }
  }
}

std::vector<float> frame_mask(int32_t pre_len, const std::vector<float>& values, float pad,
                              const std::vector<int32_t>& kept) {
  std::vector<float> full(static_cast<size_t>(std::max(pre_len, 0)), pad);
  const size_t n = std::min(full.size(), values.size());
  std::copy(values.end() - static_cast<std::ptrdiff_t>(n), values.end(),
            full.end() - static_cast<std::ptrdiff_t>(n));
  if (kept.empty()) return full;
  std::vector<float> out(kept.size(), pad);
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i] >= 0 && static_cast<size_t>(kept[i]) < full.size())
      out[i] = full[static_cast<size_t>(kept[i])];
  return out;
}

void upload_frame_mask(int32_t pre_len, ggml_tensor* t, const std::vector<float>& values, float pad,
                       const std::vector<int32_t>& kept) {
  if (t == nullptr) return;
  std::vector<float> v = frame_mask(pre_len, values, pad, kept);
  v.resize(static_cast<size_t>(ggml_nelements(t)), pad);
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

int encode_mel(ParakeetSession& s, const ParakeetModel& m, const float* mel, int32_t T, const char* language,
               int32_t& out_frames, const SpeakerSupervision* sup) {
  const Hparams& hp = m.hparams;
  const bool kernels = sup != nullptr && (sup->mode & 1) != 0;
  // Kept frames past the encoder's last frame would gather outside the pre-encoded features.
  std::vector<int32_t> kept;
  if (kernels) {
    const int32_t last = encoder_frames(hp, T) - 1;
    for (int32_t k : sup->kept)
      if (k >= 0 && k <= last) kept.push_back(k);
  }
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.enc_out_tensor = nullptr;
  // The graph's tensors and nodes only: a few thousand nodes for the deepest models.
  ggml_init_params ip{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) {
    log_printf(LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int kv_type = s.flash_mode == 1 ? 0 : s.flash_mode == 2 ? GGML_TYPE_F16 : blocks::kFlashKvAuto;
  EncoderOptions opts;
  opts.speaker_supervision = kernels;
  opts.kept_frames = static_cast<int32_t>(kept.size());
  EncoderGraph g =
      build_encoder_graph(s.compute_ctx, m.weights, hp, T, kv_type, m.backend_name.c_str(), nullptr, 1, opts);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (kernels && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
    log_printf(LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 8192)) {
    log_printf(LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!family::alloc_graph(s.sched, g.graph, "parakeet run: ggml_backend_sched_alloc_graph failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(g.mel_in, mel, 0,
                          sizeof(float) * static_cast<size_t>(hp.fe.num_mels) * static_cast<size_t>(T));
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (kernels) {
    const int32_t pre_len = static_cast<int32_t>(g.pre_encode_out->ne[1]);
    upload_frame_mask(pre_len, g.spk_mask_in, sup->speaker, 1.0f, kept);
    upload_frame_mask(pre_len, g.bg_mask_in, sup->background, 0.0f, kept);
    if (g.mt_keep_in != nullptr)
      ggml_backend_tensor_set(g.mt_keep_in, kept.data(), 0, kept.size() * sizeof(int32_t));
  }
  const int32_t Tp = static_cast<int32_t>(g.output->ne[1]);
  if (g.prompt_one_hot_in != nullptr) {
    const int32_t id = prompt_id_for_language(hp, language);
    if (id < 0) {
      if (language != nullptr)
        log_printf(LOG_ERROR, "parakeet run: language \"%s\" not in prompt dictionary", language);
      else
        log_printf(LOG_ERROR, "parakeet run: language <null> not in prompt dictionary");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> oh;
    if (!fill_prompt_one_hot(oh, hp.num_prompts, Tp, 1, {id})) {
      log_printf(LOG_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  if (g.pos_emb_in != nullptr) {
    const int32_t P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    build_pos_table(s.pos_emb, s.inv_freq, hp.d_model, P, pos_table_centre(hp, P));
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
    dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    const int32_t Tm = static_cast<int32_t>(g.chunked_mask_in->ne[0]);
    build_limited_mask(mask, Tm, hp.att_context_left, hp.att_context_right);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    dump_tensor("enc.attn.chunked_mask", g.chunked_mask_in, "encoder.attn.chunked_mask");
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (family::compute_graph(s.sched, g.graph, [&](int status) {
        log_printf(LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.encode_us = ggml_time_us() - t0;
  s.decode_us = 0;
  if (dump_enabled()) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_tensor("enc.block.0.ff1", g.after_ff1, "encoder.block0.ff1");
    dump_tensor("enc.block.0.attn", g.after_attn, "encoder.block0.attn");
    dump_tensor("enc.block.0.conv", g.after_conv, "encoder.block0.conv");
    dump_tensor("enc.block.0.ff2", g.after_ff2, "encoder.block0.ff2");
    dump_tensor("enc.block.0.out", g.out, "encoder.block0.out");
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
    dump_tensor(name, g.mid_out, "encoder.block.mid.out");
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
    dump_tensor(name, g.last_out, "encoder.block.last.out");
    dump_tensor("enc.final", g.final, "encoder.final");
    if (g.prompted != nullptr) dump_tensor("enc.prompted", g.prompted, "encoder.prompted");
  }
  s.enc_out_tensor = g.output;
  const int64_t d = g.output->ne[0], Tout = g.output->ne[1];
  if (d < 1 || Tout < 1) {
    log_printf(LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", static_cast<int>(d),
               static_cast<int>(Tout));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.enc_out.resize(static_cast<size_t>(d * Tout));
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  if (g.prompted != nullptr && dump_enabled()) {
    std::vector<float> raw(static_cast<size_t>(g.final->ne[0] * g.final->ne[1]));
    ggml_backend_tensor_get(g.final, raw.data(), 0, raw.size() * sizeof(float));
    const int64_t shape[2] = {g.final->ne[0], g.final->ne[1]};
    dump_host_f32("dec.enc_out", raw.data(), static_cast<int64_t>(raw.size()), shape, 2, "decoder.enc_out");
  }
  out_frames = static_cast<int32_t>(Tout);
  return TRANSCRIBE_OK;
}

int run_one(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
            const transcribe_run_params& params, const SpeakerSupervision* supervision) {
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  if (!m.frontend.has_value()) {
    log_printf(LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, T = 0;
  const int rc = family::mel_features(*m.frontend, samples, count, s.mel, n_mels, T,
                                      {.who = "parakeet run", .n_threads = s.n_threads});
  if (rc != TRANSCRIBE_OK) return rc;
  if (supervision != nullptr && (supervision->mode & 1) == 0)
    mask_features(s.mel, n_mels, T, m.hparams.subsampling_factor, *supervision);
  s.mel_us = ggml_time_us() - t0;
  int32_t frames = 0;
  const int erc = encode_mel(s, m, s.mel.data(), T, params.language, frames, supervision);
  if (erc != TRANSCRIBE_OK) return erc;
  const int d = m.hparams.d_model;
  return decode_and_assemble(s, m, params, s.enc_out.data(), frames, d, -1,
                             m.hparams.prompt_enabled ? "dec.enc_out_prompted" : nullptr);
}

int run(transcribe_session* session, const float* samples, int count, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || count < 1 || session->model == nullptr ||
      session->model->ops != &kParakeetOps)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<ParakeetSession&>(*session);
  const auto& m = static_cast<const ParakeetModel&>(*session->model);
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  reset_result(s);
  if (params.diarize == 2 && m.diarizer != nullptr) return run_multitalker(s, m, samples, count, params);
  return run_one(s, m, samples, count, params);
}

namespace {

// One utterance of a batch that cannot go through together: the plain whole-clip run, never the
// multi-talker one, as in the padded batch.
int run_alone(transcribe_session* session, const float* samples, int count,
              const transcribe_run_params& params) {
  auto& s = static_cast<ParakeetSession&>(*session);
  return run_one(s, static_cast<const ParakeetModel&>(*s.model), samples, count, params);
}

}  // namespace

void fill_subsampling_valid_mask(int n, const std::vector<int32_t>& frames, bool causal, ggml_tensor* t,
                                 int k) {
  if (t == nullptr) return;
  const int64_t A = t->ne[1];
  std::vector<float> host(static_cast<size_t>(n) * static_cast<size_t>(A), 0.0f);
  for (int b = 0; b < n; ++b) {
    int32_t len = frames[static_cast<size_t>(b)];
    for (int i = 0; i < k; ++i) len = causal ? len / 2 + 1 : (len - 1) / 2 + 1;
    const int64_t valid = std::min<int64_t>(len, A);
    for (int64_t j = 0; j < valid; ++j) host[static_cast<size_t>(b * A + j)] = 1.0f;
  }
  ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
}

int run_batch_encode(ParakeetSession& s, const ParakeetModel& m, const std::vector<std::vector<float>>& feats,
                     const std::vector<int32_t>& frames, int32_t T, int32_t n_mels, int64_t feature_us,
                     const transcribe_run_params& params) {
  const Hparams& hp = m.hparams;
  const int n = static_cast<int>(feats.size());
  bool padded = false;
  for (int32_t f : frames) padded = padded || f != frames.front();
  std::vector<float> packed;
  pack_padded_features(packed, feats, std::vector<int>(frames.begin(), frames.end()), n_mels, T);
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.enc_out_tensor = nullptr;
  ggml_init_params ip{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int kv_type = s.flash_mode == 1 ? 0 : s.flash_mode == 2 ? GGML_TYPE_F16 : blocks::kFlashKvAuto;
  EncoderOptions opts;
  opts.padding_masks = padded;
  EncoderGraph g =
      build_encoder_graph(s.compute_ctx, m.weights, hp, T, kv_type, m.backend_name.c_str(), nullptr, n, opts);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::open_scheduler(s.sched, m.backends.backends, s.n_threads,
                              "parakeet run_batch: ggml_backend_sched_new failed", 8192))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph, [] {})) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
  const int64_t d = g.output->ne[0], Tp = g.output->ne[1];
  if (d < 1 || Tp < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const bool causal = hp.att_context_style == ATT_CHUNKED_LIMITED;
  std::vector<int> lengths(static_cast<size_t>(n), static_cast<int>(Tp));
  if (padded) {
    for (int b = 0; b < n; ++b) {
      int32_t len = frames[static_cast<size_t>(b)];
      for (int i = 0; i < 3; ++i) len = causal ? len / 2 + 1 : (len - 1) / 2 + 1;
      lengths[static_cast<size_t>(b)] = static_cast<int>(std::min<int64_t>(len, Tp));
    }
    fill_length_mask(g.attn_pad_mask_in, lengths, static_cast<int>(Tp), n);
    fill_length_mask_alt(g.conv_pad_mask_in, lengths, static_cast<int>(Tp), n);
    fill_subsampling_valid_mask(n, frames, causal, g.valid_masks.s1, 1);
    fill_subsampling_valid_mask(n, frames, causal, g.valid_masks.s2, 2);
    fill_subsampling_valid_mask(n, frames, causal, g.valid_masks.s3, 3);
  }
  if (g.pos_emb_in != nullptr) {
    const int32_t P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    build_pos_table(s.pos_emb, s.inv_freq, hp.d_model, P, pos_table_centre(hp, P));
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
  }
  if (g.prompt_one_hot_in != nullptr) {
    const int32_t id = prompt_id_for_language(hp, params.language);
    if (id < 0) {
      if (params.language != nullptr)
        log_printf(LOG_ERROR, "parakeet run_batch: language \"%s\" not in prompt dictionary",
                   params.language);
      else
        log_printf(LOG_ERROR, "parakeet run_batch: language <null> not in prompt dictionary");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> oh;
    if (!fill_prompt_one_hot(oh, hp.num_prompts, static_cast<int32_t>(Tp), n, {id})) {
      log_printf(LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    build_limited_mask(mask, static_cast<int32_t>(Tp), hp.att_context_left, hp.att_context_right);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (family::compute_graph(s.sched, g.graph, [&](int status) {
        log_printf(LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t encode_us = ggml_time_us() - t0;
  s.encode_us = encode_us;
  s.enc_out_tensor = g.output;
  s.enc_out.resize(static_cast<size_t>(n * d * Tp));
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  const char* dump_name = hp.prompt_enabled ? "dec.enc_out_prompted" : nullptr;
  // The decoder writes the session's vectors; decode from a copy of the batch's output.
  const std::vector<float> enc = s.enc_out;
  return run_batch_serial(&s, n, enc.data(), static_cast<size_t>(d * Tp), encode_us, feature_us,
                          [&](int i, const float* item) {
                            return decode_and_assemble(s, m, params, item, lengths[static_cast<size_t>(i)],
                                                       static_cast<int>(d), i, dump_name);
                          });
}

int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr ||
      session->model->ops != &kParakeetOps)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<ParakeetSession&>(*session);
  const auto& m = static_cast<const ParakeetModel&>(*session->model);
  if (m.backends.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  s.batch_results.clear();
  std::vector<std::vector<float>> feats(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0), mels(static_cast<size_t>(n), 0);
  const int64_t t0 = ggml_time_us();
  const bool all_ok = family::batch_features(n, s.n_threads, samples, counts, [&](int i) {
    int32_t nm = 0, nf = 0;
    const size_t k = static_cast<size_t>(i);
    if (family::mel_features(*m.frontend, samples[i], counts[i], feats[k], nm, nf) != 0 || nf < 1)
      return false;
    frames[k] = nf;
    mels[k] = nm;
    return true;
  });
  const int64_t feature_us = ggml_time_us() - t0;
  if (!all_ok)
    return family::run_each_alone(s, samples, counts, n, params, run_alone, {.snapshot_failures = true});
  const int32_t T = *std::max_element(frames.begin(), frames.end());
  const int32_t nm = *std::max_element(mels.begin(), mels.end());
  return run_batch_encode(s, m, feats, frames, T, nm, feature_us, params);
}

}  // namespace transcribe::parakeet
