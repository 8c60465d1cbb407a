// Moonshine: an encoder over raw samples and a merged decoder that runs without and with a
// key/value cache; greedy decoding and byte-piece detokenising from "tokenizer.json".
#pragma once

#include <map>

#include "onnx/family.h"

namespace pravik::onnx {

inline constexpr std::string_view kMoonshineTarget = "onnx_models::onnx::moonshine::model";

struct MoonshineOnnxModel {
  OnnxSession encoder;
  OnnxSession decoder;
  std::vector<std::string> encoder_inputs;
  std::vector<std::string> decoder_inputs;
  std::map<std::uint32_t, std::string> vocabulary;
  std::vector<std::uint32_t> special_ids;
  std::uint8_t variant = 7;
  // The cache geometry, read from the decoder's declared inputs.
  std::size_t layers = 8;
  std::int64_t heads = 8;
  std::int64_t head_dim = 52;
};

struct MoonshineTokenizer {
  std::map<std::uint32_t, std::string> vocabulary;
  std::vector<std::uint32_t> special_ids;
};

float moonshine_token_rate(std::uint8_t variant);
OnnxResult<MoonshineTokenizer> parse_tokenizer_json(std::string_view text);
OnnxResult<MoonshineTokenizer> read_tokenizer_json(const fs::path& folder);
OnnxResult<MoonshineOnnxModel> moonshine_load(const fs::path& folder);
OnnxResult<std::vector<std::int64_t>> moonshine_transcribe(MoonshineOnnxModel& m,
                                                           std::span<const float> samples,
                                                           std::size_t max_length);
std::string moonshine_detokenize(const MoonshineOnnxModel& m, std::span<const std::int64_t> ids);
OnnxResult<TranscriptionResult> moonshine_transcribe_text(MoonshineOnnxModel& m,
                                                          std::span<const float> samples);

}  // namespace pravik::onnx
