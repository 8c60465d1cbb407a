// Canary: a preprocessor graph, an encoder and an autoregressive decoder carrying its own layer
// cache, steered by a nine-token prompt of languages, punctuation and normalisation.
#pragma once

#include <unordered_map>

#include "onnx/family.h"

namespace pravik::onnx {

inline constexpr std::string_view kCanaryTarget = "onnx_models::onnx::canary";
inline constexpr std::string_view kCanaryVocabTarget = "onnx_models::onnx::canary::vocab";
inline constexpr std::string_view kCanaryDecoderTarget = "onnx_models::onnx::canary::decoder";

struct CanaryVocabulary {
  std::unordered_map<std::int64_t, std::string> id_to_text;
  std::unordered_map<std::string, std::int64_t> text_to_id;
  std::int64_t eos_id = 0;
};

enum class CanaryVariant { Flash, V2 };

struct CanaryOnnxModel {
  OnnxSession preprocessor;
  OnnxSession encoder;
  OnnxSession decoder;
  CanaryVocabulary vocabulary;
  CanaryVariant variant = CanaryVariant::Flash;
};

OnnxResult<CanaryVocabulary> parse_canary_vocab(std::string_view text);
OnnxResult<CanaryOnnxModel> canary_load(const fs::path& folder);
OnnxResult<std::vector<std::int64_t>> canary_build_prompt(const CanaryVocabulary& v,
                                                          const std::string& source,
                                                          const std::string& target, bool pnc, bool itn);
OnnxResult<std::string> canary_decode(OnnxSession& decoder, Ort::Value& embeddings, Ort::Value& mask,
                                      std::vector<std::int64_t> prompt, const CanaryVocabulary& v,
                                      std::size_t max_steps);
OnnxResult<TranscriptionResult> canary_transcribe(CanaryOnnxModel& m, std::span<const float> samples,
                                                  const TranscribeOptions& options);

}  // namespace pravik::onnx
