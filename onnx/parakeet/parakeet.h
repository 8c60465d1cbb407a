// The Parakeet transducer: a preprocessor graph over raw samples, an encoder, and a decoder joint
// stepped once per emitted symbol; greedy transducer decoding, text clean-up and sentence timings.
#pragma once

#include "onnx/decode/tokens.h"
#include "onnx/family.h"

namespace pravik::onnx {

inline constexpr std::string_view kParakeetTarget = "onnx_models::onnx::parakeet";

struct ParakeetOnnxModel {
  OnnxSession encoder;
  OnnxSession decoder_joint;
  OnnxSession preprocessor;
  std::vector<std::string> vocabulary;
  std::size_t vocab_size = 0;
  std::int32_t blank_id = 0;
  std::vector<std::int64_t> state1_shape, state2_shape;  // [S0, 1, S2]
};

struct ParakeetDecodeResult {
  std::string text;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
};

OnnxResult<ParakeetOnnxModel> parakeet_load(const fs::path& folder);
// One entry per batch row of `waveforms` ([batch, samples] row-major).
OnnxResult<std::vector<ParakeetDecodeResult>> parakeet_transcribe(ParakeetOnnxModel& m,
                                                                  std::span<const float> waveforms,
                                                                  std::span<const std::int64_t> lengths);
OnnxResult<TranscriptionResult> parakeet_transcribe_text(ParakeetOnnxModel& m,
                                                         std::span<const float> samples);

// The clean-up of the joined token texts: leading white space and white space not followed by a
// word character go; the rest becomes one plain space.
std::string parakeet_clean_text(std::string_view raw);
// Sentence segments from token texts and their times (not shifted).
std::vector<TranscriptionSegment> parakeet_sentences(std::span<const std::string> tokens,
                                                     std::span<const float> timestamps);

}  // namespace pravik::onnx
