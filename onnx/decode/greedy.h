// The decoders several ONNX families share: one greedy autoregressive step with a guard against
// endless repetition, greedy CTC over per-frame scores, and the joining of SentencePiece pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pravik::onnx {

inline constexpr std::string_view kGreedyTarget = "onnx_models::decode::greedy";

struct GreedyState {
  std::size_t end_id = 0;
  std::size_t max_repeats = 8;
  std::size_t last = std::numeric_limits<std::size_t>::max();
  std::size_t count = 0;
};

struct GreedyChoice {
  bool go_on = false;
  std::size_t token = 0;
};

GreedyChoice greedy_step(GreedyState& state, std::span<const float> scores);

// Scores of batch item 0 as [frames, vocabulary] with any row stride.
struct CtcScores {
  const float* data = nullptr;
  std::size_t frames = 0;
  std::size_t vocab = 0;
  std::size_t frame_stride = 0;
};
struct CtcResult {
  std::vector<std::size_t> ids;
  std::vector<std::size_t> frames;
};
CtcResult ctc_greedy_decode(const CtcScores& scores, std::size_t valid_frames, std::size_t blank);

std::string sentencepiece_decode(std::span<const std::string> pieces);

}  // namespace pravik::onnx
