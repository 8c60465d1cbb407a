// Cohere loading, prompt, cached greedy decoding and text.
#include "onnx/cohere/cohere.h"

#include <fmt/format.h>

#include "base/log.h"
#include "onnx/decode/greedy.h"
#include "onnx/decode/tokens.h"

namespace pravik::onnx {

namespace {

const std::vector<std::int64_t> kDefaultCache{8, 1, 8, 1024, 128};
constexpr std::size_t kMaxNew = 512;

std::string bind(const std::vector<std::string>& declared, std::initializer_list<const char*> names) {
  for (const char* n : names)
    for (auto& d : declared)
      if (d == n) return d;
  return *names.begin();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

OnnxResult<CohereOnnxModel> cohere_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<CohereOnnxModel> {
    auto enc_path = resolve_model_file(folder, "cohere-encoder.int8.onnx", "encoder_model.int8.onnx",
                                       "cohere-encoder.int4.onnx");
    if (!enc_path) return enc_path.error();
    auto dec_path = resolve_model_file(folder, "cohere-decoder.int8.onnx", "decoder_model_merged.int8.onnx",
                                       "cohere-decoder.int4.onnx");
    if (!dec_path) return dec_path.error();
    auto vocab_path = resolve_model_file(folder, "tokens.txt", "vocabulary.txt", "tokens.txt");
    if (!vocab_path) return vocab_path.error();
    log::info(kCohereTarget, "Loading Cohere encoder from {}...", enc_path->string());
    auto enc = create_onnx_session(*enc_path);
    if (!enc) return enc.error();
    log::info(kCohereTarget, "Loading Cohere decoder from {}...", dec_path->string());
    auto dec = create_onnx_session(*dec_path);
    if (!dec) return dec.error();
    auto vocab = load_vocab_file(*vocab_path);
    if (!vocab) return vocab.error();
    CohereOnnxModel m{std::move(*enc), std::move(*dec), std::move(vocab->texts)};
    m.token_ids = invert_vocab(m.vocabulary, 0);
    m.encoder_input = m.encoder.inputs().empty() ? "audio" : m.encoder.inputs().front().name;
    m.decoder_inputs = collect_io_names(m.decoder.inputs());
    if (auto it = m.token_ids.find("<|endoftext|>"); it != m.token_ids.end())
      m.eos_id = std::int64_t(it->second);
    const auto& d = m.decoder_inputs;
    m.names = {bind(d, {"tokens", "input_ids"}),
               bind(d, {"in_n_layer_self_k_cache", "past_key_values", "past_key_values.key"}),
               bind(d, {"in_n_layer_self_v_cache", "past_key_values.value"}),
               bind(d, {"n_layer_cross_k", "encoder_kv_cache.key"}),
               bind(d, {"n_layer_cross_v", "encoder_kv_cache.value"}),
               bind(d, {"offset", "cache_position"})};
    for (auto* n : {&m.names.tokens, &m.names.self_k, &m.names.self_v, &m.names.cross_k, &m.names.cross_v,
                    &m.names.offset})
      if (!m.decoder.input(*n)) return OnnxModelError::inference(fmt::format("Missing input: {}", *n));
    // The cache takes the decoder's declared shape when it is fixed, else the usual one.
    m.cache_shape = kDefaultCache;
    if (const ValueInfo* k = m.decoder.input(m.names.self_k); k->is_tensor && k->shape.size() == 5) {
      bool fixed = true;
      for (auto dim : k->shape) fixed = fixed && dim > 0;
      if (fixed) m.cache_shape = k->shape;
    }
    if (const ValueInfo* logits = m.decoder.output("logits"); !logits) {
      return OnnxModelError::inference("Missing logits output");
    } else if (logits->is_tensor && logits->shape.size() == 3 && logits->shape[2] > 0 &&
               std::size_t(logits->shape[2]) < m.vocabulary.size()) {
      return OnnxModelError::inference(fmt::format("the decoder scores {} tokens, fewer than the {} of {}",
                                                   logits->shape[2], m.vocabulary.size(),
                                                   vocab_path->filename().string()));
    }
    return m;
  });
}

std::vector<std::int64_t> cohere_prompt(const CohereOnnxModel& m,
                                        const std::optional<std::string>& requested) {
  std::string lang = !requested || *requested == "auto" ? "en" : *requested;
  if (lang == "zh-Hans" || lang == "zh-Hant") lang = "zh";
  if (!m.token_ids.count("<|" + lang + "|>")) lang = "en";
  const std::string texts[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                               "<|" + lang + "|>",   "<|" + lang + "|>",      "<|pnc|>",
                               "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
  std::vector<std::int64_t> ids;
  for (auto& t : texts) {
    auto it = m.token_ids.find(t);
    if (it == m.token_ids.end()) {
      log::warn(kCohereTarget, "Prompt token not found in vocab: {}", t);
      continue;
    }
    ids.push_back(std::int64_t(it->second));
  }
  return ids;
}

std::string cohere_text(const std::vector<std::string>& vocabulary, std::span<const std::int64_t> ids) {
  std::string bytes;
  for (std::int64_t id : ids) {
    if (id < 0 || std::size_t(id) >= vocabulary.size()) continue;
    const std::string& p = vocabulary[std::size_t(id)];
    if (trim_unicode(p).empty()) continue;
    if (p.size() > 1 && p.rfind("<|", 0) == 0) continue;
    if (p == "<unk>" || p == "<pad>") continue;
    if (p.size() == 6 && p[0] == '<' && p[1] == '0' && p[2] == 'x' && p[5] == '>' && hex_value(p[3]) >= 0 &&
        hex_value(p[4]) >= 0) {
      bytes.push_back(char(hex_value(p[3]) * 16 + hex_value(p[4])));
      continue;
    }
    bytes += p;
  }
  return replace_all(std::string(trim_unicode(lossy_utf8(bytes))), " '", "'");
}

OnnxResult<TranscriptionResult> cohere_transcribe(CohereOnnxModel& m, std::span<const float> samples,
                                                  const TranscribeOptions& o) {
  return guarded([&]() -> OnnxResult<TranscriptionResult> {
    std::vector<std::int64_t> prompt = cohere_prompt(m, o.language);
    const std::size_t positions = std::size_t(m.cache_shape[3]);
    const std::size_t P = prompt.size();
    const std::size_t max_new = std::min(P > positions ? 0 : positions - P, kMaxNew);

    std::vector<NamedInput> enc_in;
    enc_in.push_back({m.encoder_input, tensor_f32(samples, {1, std::int64_t(samples.size())})});
    auto enc = m.encoder.run(enc_in);
    if (!enc) return enc.error();
    auto cross_k = enc->take("n_layer_cross_k");
    if (!cross_k) return OnnxModelError::inference("Missing expected output: n_layer_cross_k");
    auto cross_v = enc->take("n_layer_cross_v");
    if (!cross_v) return OnnxModelError::inference("Missing expected output: n_layer_cross_v");
    if (P >= positions) return TranscriptionResult{};

    std::size_t cache_count = 1;
    for (auto dim : m.cache_shape) cache_count *= std::size_t(dim);
    std::vector<float> zero(cache_count, 0.f);
    Ort::Value self_k = tensor_f32(zero, m.cache_shape), self_v = tensor_f32(zero, m.cache_shape);
    zero = {};
    std::vector<std::int64_t> feed = prompt, generated;
    std::int64_t offset = 0;
    GreedyState greedy{std::size_t(m.eos_id), 8};
    for (std::size_t step = 0; step < max_new; ++step) {
      std::vector<NamedInput> in;
      in.push_back({m.names.tokens, tensor_i64(feed, {1, std::int64_t(feed.size())})});
      in.push_back({m.names.self_k, std::move(self_k)});
      in.push_back({m.names.self_v, std::move(self_v)});
      in.push_back({m.names.cross_k, std::move(*cross_k)});
      in.push_back({m.names.cross_v, std::move(*cross_v)});
      in.push_back({m.names.offset, tensor_i64({offset}, {1})});
      auto out = m.decoder.run(in);
      self_k = std::move(in[1].value);
      self_v = std::move(in[2].value);
      *cross_k = std::move(in[3].value);
      *cross_v = std::move(in[4].value);
      if (!out) return out.error();
      Ort::Value* lv = out->find("logits");
      if (!lv) return OnnxModelError::inference("Missing logits output");
      auto logits = read_f32(*lv, "logits");
      if (!logits) return logits.error();
      if (logits->shape.size() != 3 || logits->shape[1] < 1)
        return OnnxModelError::inference("ShapeError/IncompatibleShape: incompatible shapes");
      const std::size_t V = std::size_t(logits->shape[2]);
      auto choice = greedy_step(greedy, {logits->data + std::size_t(logits->shape[1] - 1) * V, V});
      if (!choice.go_on) break;
      generated.push_back(std::int64_t(choice.token));
      auto k = out->take("out_n_layer_self_k_cache");
      if (!k) return OnnxModelError::inference("Missing expected output: out_n_layer_self_k_cache");
      auto v = out->take("out_n_layer_self_v_cache");
      if (!v) return OnnxModelError::inference("Missing expected output: out_n_layer_self_v_cache");
      self_k = std::move(*k);
      self_v = std::move(*v);
      offset += std::int64_t(feed.size());
      feed = {std::int64_t(choice.token)};
    }
    return TranscriptionResult{cohere_text(m.vocabulary, generated), std::nullopt};
  });
}

}  // namespace pravik::onnx
