// GigaAM: one CTC graph over 64-band log-mel features, decoded greedily and joined as SentencePiece.
#pragma once

#include "onnx/decode/tokens.h"
#include "onnx/family.h"
#include "onnx/features/mel.h"

namespace pravik::onnx {

inline constexpr std::string_view kGigaamTarget = "onnx_models::onnx::gigaam";

struct GigaamOnnxModel {
  OnnxSession session;
  std::vector<std::string> vocabulary;
  FbankConfig features;
  std::int64_t blank_id = 0;
};

FbankConfig gigaam_features();
OnnxResult<GigaamOnnxModel> gigaam_load(const fs::path& folder);
OnnxResult<TranscriptionResult> gigaam_transcribe(GigaamOnnxModel& m, std::span<const float> samples);

}  // namespace pravik::onnx
