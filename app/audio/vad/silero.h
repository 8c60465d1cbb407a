// SileroVad: the published Silero voice-activity model run through ONNX Runtime. The model carries
// its memory from frame to frame in a recurrent state, so frames must arrive in time order; reset()
// clears it. Both published ONNX interfaces are accepted: separate h/c states ([2,1,64]) on
// 480-sample frames (30 ms), and the single combined state ([2,1,128]), which only works on
// 512-sample frames (32 ms) preceded by the last 64 samples of the previous frame.
#pragma once

#include <filesystem>
#include <memory>

#include "app/audio/vad/vad.h"

namespace pravik::audio::vad {

class SileroVad final : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSplitState = 480;
  static constexpr size_t kFrameCombinedState = 512;
  static constexpr float kThreshold = 0.3f;

  // Loads the model: graph optimisation level 3, one intra-op and one inter-op thread. Errors read
  // "Failed to create VAD: " + the cause.
  static Result<std::unique_ptr<SileroVad>> load(const std::filesystem::path& model);
  ~SileroVad() override;

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  size_t frame_samples() const override;
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;

  // The speech probability of one frame (advances the state).
  Result<float> probability(std::span<const float> frame);

 private:
  SileroVad();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pravik::audio::vad
