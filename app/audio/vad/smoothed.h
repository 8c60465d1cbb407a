// SmoothedVad: wraps a raw detector and hands out speech segments. Up to `prefill` earlier frames
// are handed out at the onset (so the first syllable is not cut), `onset` consecutive voiced frames
// are needed to enter speech, and `hangover` frames after the last voiced one still count as speech.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "app/audio/vad/vad.h"

namespace pravik::audio::vad {

class SmoothedVad final : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, uint32_t prefill_frames, uint32_t hangover_frames,
              uint32_t onset_frames);

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  size_t frame_samples() const override { return inner_->frame_samples(); }
  Result<bool> is_voice(std::span<const float> frame) override;
  void set_hangover_frames(uint32_t n) override { hangover_frames_ = n; }
  std::optional<WithheldTail> withheld_tail() const override;
  void reset() override;

  uint32_t prefill_frames() const { return prefill_frames_; }
  uint32_t hangover_frames() const { return hangover_frames_; }
  uint32_t onset_frames() const { return onset_frames_; }
  bool in_speech() const { return in_speech_; }
  uint32_t onset_counter() const { return onset_counter_; }
  uint32_t hangover_counter() const { return hangover_counter_; }

 private:
  struct BufferedFrame {
    std::vector<float> samples;
    bool emitted = false;
    bool voiced = false;
  };
  std::unique_ptr<VoiceActivityDetector> inner_;
  std::deque<BufferedFrame> frame_ring_;
  std::vector<float> output_;
  uint32_t prefill_frames_;
  uint32_t hangover_frames_;
  uint32_t onset_frames_;
  uint32_t hangover_counter_ = 0;
  uint32_t onset_counter_ = 0;
  bool in_speech_ = false;
};

}  // namespace pravik::audio::vad
