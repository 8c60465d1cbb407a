// Moonshine loading, cached greedy decoding and detokenising.
#include "onnx/moonshine/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "onnx/decode/greedy.h"
#include "onnx/decode/tokens.h"
#include "onnx/json.h"

namespace pravik::onnx {

namespace {

constexpr std::int64_t kStartId = 1;
constexpr std::size_t kEndId = 2;

std::string cache_name(const char* prefix, std::size_t layer, const char* kind, const char* part) {
  return fmt::format("{}.{}.{}.{}", prefix, layer, kind, part);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

float moonshine_token_rate(std::uint8_t variant) {
  static constexpr float rates[] = {6.f, 13.f, 13.f, 13.f, 13.f, 8.f, 13.f, 6.f, 6.f};
  return variant < 9 ? rates[variant] : 6.f;
}

OnnxResult<MoonshineTokenizer> parse_tokenizer_json(std::string_view text) {
  auto json = parse_json_text(text);
  if (!json) return json.error();
  MoonshineTokenizer t;
  const nlohmann::json& root = *json;
  if (root.is_object()) {
    auto model = root.find("model");
    if (model != root.end() && model->is_object()) {
      auto vocab = model->find("vocab");
      if (vocab != model->end() && vocab->is_object()) {
        for (auto it = vocab->begin(); it != vocab->end(); ++it) {
          const auto& v = it.value();
          if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            const std::uint64_t id = v.get<std::uint64_t>();
            if (id > UINT32_MAX) continue;
            t.vocabulary[std::uint32_t(id)] = it.key();
          }
        }
      }
    }
  }
  if (t.vocabulary.empty()) return OnnxModelError::config("No vocabulary found in tokenizer.json");
  if (auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const auto& e : *added) {
      if (!e.is_object()) continue;
      auto special = e.find("special");
      auto id = e.find("id");
      if (special == e.end() || !special->is_boolean() || !special->get<bool>()) continue;
      if (id == e.end() ||
          !(id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)))
        continue;
      if (id->get<std::uint64_t>() > UINT32_MAX) continue;
      t.special_ids.push_back(std::uint32_t(id->get<std::uint64_t>()));
    }
  }
  return t;
}

OnnxResult<MoonshineTokenizer> read_tokenizer_json(const fs::path& folder) {
  const fs::path path = folder / "tokenizer.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return OnnxModelError::model_not_found(path);
  auto text = read_text_file(path);
  if (!text) return text.error();
  return parse_tokenizer_json(*text);
}

OnnxResult<MoonshineOnnxModel> moonshine_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<MoonshineOnnxModel> {
    const fs::path enc_path = model_file_name(folder, "encoder_model", Quantization::None);
    const fs::path dec_path = model_file_name(folder, "decoder_model_merged", Quantization::None);
    std::error_code ec;
    if (!fs::exists(enc_path, ec)) return OnnxModelError::model_not_found(enc_path);
    if (!fs::exists(dec_path, ec)) return OnnxModelError::model_not_found(dec_path);
    log::info(kMoonshineTarget, "Loading Moonshine encoder from {}", enc_path.string());
    auto enc = create_onnx_session(enc_path);
    if (!enc) return enc.error();
    log::info(kMoonshineTarget, "Loading Moonshine decoder from {}", dec_path.string());
    auto dec = create_onnx_session(dec_path);
    if (!dec) return dec.error();
    MoonshineOnnxModel m{std::move(*enc), std::move(*dec)};
    m.encoder_inputs = collect_io_names(m.encoder.inputs());
    m.decoder_inputs = collect_io_names(m.decoder.inputs());
    auto tok = read_tokenizer_json(folder);
    if (!tok) return tok.error();
    m.vocabulary = std::move(tok->vocabulary);
    m.special_ids = std::move(tok->special_ids);
    m.variant = 7;
    if (!m.encoder.input("input_values")) return OnnxModelError::inference("Missing input: input_values");
    for (auto n : {"input_ids", "encoder_hidden_states", "use_cache_branch"})
      if (!m.decoder.input(n)) return OnnxModelError::inference(fmt::format("Missing input: {}", n));
    // The cache geometry comes from the decoder itself, so a model of another size is decoded with
    // its own layers and head width instead of a fixed table row.
    std::size_t layers = 0;
    while (m.decoder.input(cache_name("past_key_values", layers, "decoder", "key"))) ++layers;
    if (layers == 0) return OnnxModelError::inference("Missing input: past_key_values.0.decoder.key");
    m.layers = layers;
    const ValueInfo* first = m.decoder.input(cache_name("past_key_values", 0, "decoder", "key"));
    if (first->is_tensor && first->shape.size() == 4) {
      if (first->shape[1] > 0) m.heads = first->shape[1];
      if (first->shape[3] > 0) m.head_dim = first->shape[3];
    }
    for (std::size_t l = 0; l < layers; ++l)
      for (auto kind : {"decoder", "encoder"})
        for (auto part : {"key", "value"}) {
          const std::string name = cache_name("past_key_values", l, kind, part);
          if (!m.decoder.input(name)) return OnnxModelError::inference("Missing input: " + name);
        }
    log::info(kMoonshineTarget, "Decoder cache: {} layers, {} heads of width {}", m.layers, m.heads,
              m.head_dim);
    return m;
  });
}

OnnxResult<std::vector<std::int64_t>> moonshine_transcribe(MoonshineOnnxModel& m,
                                                           std::span<const float> samples,
                                                           std::size_t max_length) {
  return guarded([&]() -> OnnxResult<std::vector<std::int64_t>> {
    const float seconds = float(samples.size()) / 16000.f;
    if (!(seconds >= 0.1f && seconds <= 64.f))
      return OnnxModelError::inference(
          fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds));
    const std::int64_t n = std::int64_t(samples.size());
    const bool enc_mask = std::find(m.encoder_inputs.begin(), m.encoder_inputs.end(), "attention_mask") !=
                          m.encoder_inputs.end();
    const bool dec_mask = std::find(m.decoder_inputs.begin(), m.decoder_inputs.end(),
                                    "encoder_attention_mask") != m.decoder_inputs.end();
    std::vector<std::int64_t> ones((enc_mask || dec_mask) ? samples.size() : 0, 1);
    const std::vector<std::int64_t> audio_shape{1, n};
    std::vector<NamedInput> enc_in;
    enc_in.push_back({"input_values", tensor_f32(samples, audio_shape)});
    if (enc_mask)
      enc_in.push_back({"attention_mask", tensor_view(std::span<std::int64_t>(ones), audio_shape)});
    auto enc = m.encoder.run(enc_in);
    if (!enc) return enc.error();
    auto hidden = enc->take("last_hidden_state");
    if (!hidden) return OnnxModelError::inference("Missing output: last_hidden_state");

    struct Entry {
      std::string past, present;
      bool self;
      Ort::Value value;
    };
    std::vector<Entry> cache;
    for (std::size_t l = 0; l < m.layers; ++l)
      for (auto kind : {"decoder", "encoder"})
        for (auto part : {"key", "value"})
          cache.push_back({cache_name("past_key_values", l, kind, part), cache_name("present", l, kind, part),
                           std::string_view(kind) == "decoder", tensor_f32({}, {0, m.heads, 1, m.head_dim})});

    std::vector<std::int64_t> tokens{kStartId};
    std::int64_t current = kStartId;
    if (max_length == 0) return tokens;
    GreedyState greedy{kEndId, 8};
    for (std::size_t step = 1; step <= max_length; ++step) {
      std::vector<NamedInput> in;
      in.push_back({"input_ids", tensor_i64({current}, {1, 1})});
      in.push_back({"encoder_hidden_states", std::move(*hidden)});
      in.push_back({"use_cache_branch", tensor_bool(step > 1, {1})});
      if (dec_mask)
        in.push_back({"encoder_attention_mask", tensor_view(std::span<std::int64_t>(ones), audio_shape)});
      const std::size_t first_cache = in.size();
      for (auto& e : cache) in.push_back({e.past, std::move(e.value)});
      auto out = m.decoder.run(in);
      *hidden = std::move(in[1].value);
      for (std::size_t i = 0; i < cache.size(); ++i) cache[i].value = std::move(in[first_cache + i].value);
      if (!out) return out.error();
      Ort::Value* lv = out->find("logits");
      if (!lv) return OnnxModelError::inference("Missing output: logits");
      auto logits = read_f32(*lv, "logits");
      if (!logits) return logits.error();
      if (logits->shape.size() != 3 || logits->shape[0] < 1 || logits->shape[1] < 1 || logits->shape[2] < 1)
        return OnnxModelError::inference(fmt::format(
            "logits have shape {}, expected [batch, positions, vocabulary]", shape_text(logits->shape)));
      const std::size_t V = std::size_t(logits->shape[2]);
      auto choice = greedy_step(greedy, {logits->data + std::size_t(logits->shape[1] - 1) * V, V});
      if (!choice.go_on) return tokens;
      tokens.push_back(std::int64_t(choice.token));
      current = std::int64_t(choice.token);
      for (auto& e : cache)
        if (step == 1 || e.self)
          if (auto v = out->take(e.present)) e.value = std::move(*v);
    }
    return tokens;
  });
}

std::string moonshine_detokenize(const MoonshineOnnxModel& m, std::span<const std::int64_t> ids) {
  std::string bytes;
  for (std::int64_t id : ids) {
    const std::uint32_t low = std::uint32_t(std::uint64_t(id) & 0xFFFFFFFFu);
    if (std::find(m.special_ids.begin(), m.special_ids.end(), low) != m.special_ids.end()) continue;
    auto it = m.vocabulary.find(low);
    if (it == m.vocabulary.end()) continue;
    const std::string& p = it->second;
    if (p.size() == 6 && p.rfind("<0x", 0) == 0 && p[5] == '>' && hex_value(p[3]) >= 0 &&
        hex_value(p[4]) >= 0) {
      bytes.push_back(char(hex_value(p[3]) * 16 + hex_value(p[4])));
    } else {
      bytes += replace_all(p, "\xE2\x96\x81", " ");
    }
  }
  std::string text = lossy_utf8(bytes);
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

OnnxResult<TranscriptionResult> moonshine_transcribe_text(MoonshineOnnxModel& m,
                                                          std::span<const float> samples) {
  const float seconds = float(samples.size()) / 16000.f;
  const std::size_t max_length = std::size_t(std::ceil(seconds * moonshine_token_rate(m.variant)));
  log::debug(kMoonshineTarget, "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(), seconds,
             max_length);
  auto ids = moonshine_transcribe(m, samples, max_length);
  if (!ids) return ids.error();
  return TranscriptionResult{moonshine_detokenize(m, *ids), std::nullopt};
}

}  // namespace pravik::onnx
