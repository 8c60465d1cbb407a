// BuiltinVad: the small voice-activity classifier compiled into the program (settings value
// "builtin"). Per 256-sample frame it measures level above an adaptive noise floor, the share of
// energy in the speech band, spectral flatness and zero crossings, feeds them through a small
// logistic network and smooths the score over time. Scores are in [0, 1]; a score of 0.5 or more is
// voiced. reset() clears the memory (noise floor and score history).
#pragma once

#include <memory>
#include <vector>

#include "app/audio/vad/vad.h"

namespace pravik::audio::vad {

class BuiltinVad final : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrame = 256;
  static constexpr float kThreshold = 0.5f;

  BuiltinVad();
  ~BuiltinVad() override;

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  size_t frame_samples() const override { return kFrame; }
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;

  // The score of one frame (advances the memory); checks length and finiteness.
  Result<float> score(std::span<const float> frame);

 private:
  float score_checked(std::span<const float> frame);
  std::vector<float> scratch_;
  void* fft_ = nullptr;
  std::vector<float> fft_in_;
  std::vector<float> fft_out_;  // interleaved complex, kFrame/2+1 bins
  std::vector<float> window_;
  float noise_floor_db_ = -70.0f;
  float prev_score_ = 0.0f;
  uint32_t frames_seen_ = 0;
};

}  // namespace pravik::audio::vad
