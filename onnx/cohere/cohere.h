// Cohere: an encoder from samples to per-layer cross-attention keys and values, and a decoder step
// with a fixed-size self-attention cache fed back from step to step, under either naming scheme.
#pragma once

#include <unordered_map>

#include "onnx/family.h"

namespace pravik::onnx {

inline constexpr std::string_view kCohereTarget = "onnx_models::onnx::cohere";

struct CohereDecoderNames {
  std::string tokens, self_k, self_v, cross_k, cross_v, offset;
};

struct CohereOnnxModel {
  OnnxSession encoder;
  OnnxSession decoder;
  std::vector<std::string> vocabulary;
  std::unordered_map<std::string, std::size_t> token_ids;
  std::string encoder_input;
  std::vector<std::string> decoder_inputs;
  std::int64_t eos_id = 3;
  CohereDecoderNames names;
  std::vector<std::int64_t> cache_shape;  // [layers, 1, heads, positions, head width]
};

OnnxResult<CohereOnnxModel> cohere_load(const fs::path& folder);
std::vector<std::int64_t> cohere_prompt(const CohereOnnxModel& m, const std::optional<std::string>& language);
// Generated pieces to text: byte-fallback pieces become their bytes.
std::string cohere_text(const std::vector<std::string>& vocabulary, std::span<const std::int64_t> ids);
OnnxResult<TranscriptionResult> cohere_transcribe(CohereOnnxModel& m, std::span<const float> samples,
                                                  const TranscribeOptions& options);

}  // namespace pravik::onnx
