// SenseVoice loading (metadata, tokens) and transcription.
#include "onnx/sensevoice/sensevoice.h"

#include <fmt/format.h>

#include "base/log.h"
#include "onnx/decode/greedy.h"
#include "onnx/features/lfr.h"

namespace pravik::onnx {

namespace {
constexpr std::size_t kMels = 80;
constexpr std::size_t kPromptFrames = 4;
}  // namespace

FbankConfig sensevoice_features(bool normalize_samples) {
  FbankConfig c;
  c.f_max = std::nullopt;
  c.preemphasis = 0.97f;
  c.n_mels = kMels;
  c.frame_length = 400;
  c.hop = 160;
  c.sample_rate = 16000;
  c.f_min = 20.f;
  c.hann = false;
  c.snip_edges = true;
  c.normalized = normalize_samples;
  return c;
}

OnnxResult<SenseVoiceOnnxModel> sensevoice_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<SenseVoiceOnnxModel> {
    const fs::path model = model_file_name(folder, "model", Quantization::Int8);
    const fs::path tokens_path = folder / "tokens.txt";
    std::error_code ec;
    if (!fs::exists(model, ec)) return OnnxModelError::model_not_found(model);
    if (!fs::exists(tokens_path, ec)) return OnnxModelError::model_not_found(tokens_path);
    log::info(kSenseVoiceTarget, "Loading SenseVoice model from {}...", model.string());
    auto session = create_onnx_session(model);
    if (!session) return session.error();
    std::vector<std::string> names = collect_io_names(session->inputs());
    {
      std::string list = "[";
      for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", \"" : "\"") + names[i] + "\"";
      log::debug(kSenseVoiceTarget, "Model inputs: {}]", list);
    }
    auto comment = read_model_metadata(*session, "comment");
    if (!comment)
      return OnnxModelError::config(
          fmt::format("failed to read metadata 'comment': {}", comment.error().display()));
    const bool nano = *comment && (*comment)->find("Nano") != std::string::npos;

    auto int_key = [&](std::string_view key, std::optional<std::int32_t> def) {
      return parse_metadata_value(*session, key, def);
    };
    auto vocab_size = int_key("vocab_size", std::nullopt);
    if (!vocab_size) return vocab_size.error();
    if (!*vocab_size) return OnnxModelError::config("Missing required metadata key: vocab_size");
    std::int32_t values[6];
    const std::pair<const char*, std::int32_t> keys[] = {{"blank_id", 0},         {"lfr_window_size", 7},
                                                         {"lfr_window_shift", 6}, {"normalize_samples", 0},
                                                         {"with_itn", 14},        {"without_itn", 15}};
    for (int i = 0; i < 6; ++i) {
      if (nano && i >= 4) {
        values[i] = keys[i].second;
        continue;
      }
      auto v = int_key(keys[i].first, keys[i].second);
      if (!v) return v.error();
      values[i] = **v;
    }
    std::map<std::string, std::int32_t> languages;
    if (!nano) {
      for (auto lang : {"auto", "zh", "en", "ja", "ko", "yue"}) {
        auto v = int_key(std::string("lang_") + lang, std::nullopt);
        if (!v) return v.error();
        if (*v) languages[lang] = **v;
      }
      if (languages.empty())
        languages = {{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}};
    }
    auto neg_mean = parse_metadata_floats(*session, "neg_mean");
    if (!neg_mean) return neg_mean.error();
    auto inv_stddev = parse_metadata_floats(*session, "inv_stddev");
    if (!inv_stddev) return inv_stddev.error();

    SenseVoiceOnnxModel m{std::move(*session), names, std::move(languages),
                          neg_mean->value_or(std::vector<float>{}),
                          inv_stddev->value_or(std::vector<float>{})};
    m.vocab_size = **vocab_size;
    m.blank_id = values[0];
    m.lfr_window_size = values[1];
    m.lfr_window_shift = values[2];
    m.normalize_samples = values[3] != 0;
    m.with_itn = values[4];
    m.without_itn = values[5];
    m.is_nano = nano;
    // Values that would divide by zero or read past the statistics are another model's.
    if (m.lfr_window_size < 1 || m.lfr_window_shift < 1)
      return OnnxModelError::config(
          fmt::format("Invalid LFR settings: lfr_window_size={}, lfr_window_shift={}", m.lfr_window_size,
                      m.lfr_window_shift));
    const std::size_t D = std::size_t(m.lfr_window_size) * kMels;
    if (!m.is_nano && !m.neg_mean.empty() && (m.neg_mean.size() < D || m.inv_stddev.size() < D))
      return OnnxModelError::config(
          fmt::format("neg_mean and inv_stddev hold {} and {} values; {} are needed", m.neg_mean.size(),
                      m.inv_stddev.size(), D));
    if (m.vocab_size < 1 || m.blank_id < 0 || m.blank_id >= m.vocab_size)
      return OnnxModelError::config(
          fmt::format("Invalid vocab_size {} or blank_id {}", m.vocab_size, m.blank_id));
    const std::size_t needed = m.is_nano ? 1 : 4;
    if (m.input_names.size() < needed)
      return OnnxModelError::inference(fmt::format(
          "the graph declares {} inputs; a SenseVoice graph takes {}", m.input_names.size(), needed));
    if (m.session.outputs().empty())
      return OnnxModelError::inference("the SenseVoice graph declares no output");
    const ValueInfo& out = m.session.outputs().front();
    if (out.is_tensor && out.shape.size() == 3 && out.shape[2] > 0 && out.shape[2] != m.vocab_size)
      return OnnxModelError::inference(
          fmt::format("the graph scores {} tokens, but its vocab_size says {}", out.shape[2], m.vocab_size));
    log::info(kSenseVoiceTarget,
              "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
              m.vocab_size, m.lfr_window_size, m.lfr_window_shift, m.is_nano);
    auto tokens = load_token_file(tokens_path);
    if (!tokens) return tokens.error();
    m.tokens = std::move(*tokens);
    if (m.is_nano) {
      log::info(kSenseVoiceTarget, "FunASR Nano model detected, applying base64 decode to tokens");
      decode_base64_tokens(m.tokens);
    }
    return m;
  });
}

OnnxResult<SenseVoiceOutput> sensevoice_transcribe(SenseVoiceOnnxModel& m, std::span<const float> samples,
                                                   const std::string& language, bool use_itn) {
  return guarded([&]() -> OnnxResult<SenseVoiceOutput> {
    Matrix f = compute_fbank(samples, sensevoice_features(m.normalize_samples));
    log::debug(kSenseVoiceTarget, "FBANK features: [{}, {}]", f.rows, f.cols);
    Matrix x = apply_lfr(f, std::size_t(m.lfr_window_size), std::size_t(m.lfr_window_shift));
    log::debug(kSenseVoiceTarget, "After LFR: [{}, {}]", x.rows, x.cols);
    if (!m.neg_mean.empty() && !m.is_nano) apply_cmvn(x, m.neg_mean, m.inv_stddev);
    const std::int64_t T = std::int64_t(x.rows);
    const std::vector<std::int64_t> shape{1, T, std::int64_t(x.cols)}, one{1};
    std::vector<NamedInput> in;
    in.push_back({m.input_names[0], tensor_view(std::span<float>(x.data), shape)});
    if (!m.is_nano) {
      std::int32_t lang = 0;
      if (!language.empty()) {
        auto it = m.languages.find(language);
        if (it == m.languages.end()) return OnnxModelError::config("Unknown language: " + language);
        lang = it->second;
      }
      in.push_back({m.input_names[1], tensor_i32({std::int32_t(T)}, one)});
      in.push_back({m.input_names[2], tensor_i32({lang}, one)});
      in.push_back({m.input_names[3], tensor_i32({use_itn ? m.with_itn : m.without_itn}, one)});
    }
    auto out = m.session.run(in);
    if (!out) return out.error();
    const std::string& name = m.session.outputs().front().name;
    Ort::Value* v = out->find(name);
    if (!v) return OnnxModelError::inference(fmt::format("Missing output: {}", name));
    auto logits = read_f32(*v, name);
    if (!logits) return logits.error();
    log::debug(kSenseVoiceTarget, "Logits shape: {}", shape_text(logits->shape));
    if (logits->shape.size() != 3 || logits->shape[0] < 1)
      return OnnxModelError::inference(
          fmt::format("logits have shape {}, expected [1, frames, vocabulary]", shape_text(logits->shape)));
    const std::size_t frames = std::size_t(logits->shape[1]), V = std::size_t(logits->shape[2]);
    const std::size_t valid = m.is_nano ? frames : std::min(frames, std::size_t(T) + kPromptFrames);
    auto decoded = ctc_greedy_decode({logits->data, frames, V, V}, valid, std::size_t(m.blank_id));
    const std::size_t skip = m.is_nano ? 0 : std::min<std::size_t>(kPromptFrames, decoded.ids.size());
    const float offset = m.is_nano ? 0.f : float(kPromptFrames);
    SenseVoiceOutput r;
    std::string text;
    std::vector<float> times;
    for (std::size_t i = skip; i < decoded.ids.size(); ++i) {
      auto it = m.tokens.find(std::int64_t(decoded.ids[i]));
      const std::string piece = it == m.tokens.end() ? std::string() : it->second;
      text += replace_all(piece, "\xE2\x96\x81", " ");
      r.timings.push_back({piece, 0, 0});
      times.push_back((float(decoded.frames[i]) - offset) * float(m.lfr_window_shift) * 0.01f);
    }
    r.text = replace_all(std::string(trim_unicode(text)), " '", "'");
    if (!m.is_nano && decoded.ids.size() <= kPromptFrames) r.timings.clear();
    for (std::size_t i = 0; i < r.timings.size(); ++i) {
      r.timings[i].start = times[i];
      r.timings[i].end = i + 1 < times.size() ? times[i + 1] : times[i] + 0.06f;
    }
    return r;
  });
}

std::string sensevoice_language(const std::optional<std::string>& requested) {
  if (!requested) return "auto";
  const std::string& r = *requested;
  if (r == "zh" || r == "zh-Hans" || r == "zh-Hant") return "zh";
  if (r == "en" || r == "ja" || r == "ko" || r == "yue") return r;
  return "auto";
}

OnnxResult<TranscriptionResult> sensevoice_transcribe_text(SenseVoiceOnnxModel& m,
                                                           std::span<const float> samples,
                                                           const TranscribeOptions& options) {
  auto r = sensevoice_transcribe(m, samples, sensevoice_language(options.language), true);
  if (!r) return r.error();
  return TranscriptionResult{std::move(r->text), std::nullopt};
}

}  // namespace pravik::onnx
