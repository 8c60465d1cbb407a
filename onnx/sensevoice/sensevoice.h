// SenseVoice (and its FunASR Nano variant): filter-bank features stacked to a low frame rate and
// normalised, one graph with language and text-normalisation ids, greedy CTC decoding.
#pragma once

#include <map>
#include <unordered_map>

#include "onnx/decode/tokens.h"
#include "onnx/family.h"
#include "onnx/features/mel.h"

namespace pravik::onnx {

// The log target keeps the name that log files and filter directives already carry.
inline constexpr std::string_view kSenseVoiceTarget = "onnx_models::onnx::sense_voice";

struct SenseVoiceOnnxModel {
  OnnxSession session;
  std::vector<std::string> input_names;
  std::map<std::string, std::int32_t> languages;
  std::vector<float> neg_mean, inv_stddev;
  std::int32_t lfr_window_size = 7;
  std::int32_t lfr_window_shift = 6;
  std::int32_t vocab_size = 0;
  std::int32_t blank_id = 0;
  std::int32_t with_itn = 14;
  std::int32_t without_itn = 15;
  bool normalize_samples = false;
  bool is_nano = false;
  std::unordered_map<std::int64_t, std::string> tokens;
};

struct TokenTime {
  std::string text;
  float start = 0, end = 0;
};
struct SenseVoiceOutput {
  std::string text;
  std::vector<TokenTime> timings;
};

FbankConfig sensevoice_features(bool normalize_samples);
OnnxResult<SenseVoiceOnnxModel> sensevoice_load(const fs::path& folder);
OnnxResult<SenseVoiceOutput> sensevoice_transcribe(SenseVoiceOnnxModel& m, std::span<const float> samples,
                                                   const std::string& language, bool use_itn);
std::string sensevoice_language(const std::optional<std::string>& requested);
OnnxResult<TranscriptionResult> sensevoice_transcribe_text(SenseVoiceOnnxModel& m,
                                                           std::span<const float> samples,
                                                           const TranscribeOptions& options);

}  // namespace pravik::onnx
