// The voice-activity detector interface shared by the raw detectors (the Silero model, the built-in
// detector) and SmoothedVad, which turns per-frame decisions into speech segments with a lead-in,
// an onset count and a hang-over. The recorder only ever talks to a SmoothedVad.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"

namespace pravik::audio::vad {

// Speech with the samples to keep, or noise (nothing to keep). The span lies in the frame passed in
// or in the detector's own buffer and stays valid until the next call on the same detector.
struct VadFrame {
  bool speech = false;
  std::span<const float> samples;
  static VadFrame noise() { return {}; }
  static VadFrame keep(std::span<const float> s) { return {true, s}; }
};

struct WithheldTail {
  uint32_t frames = 0;
  uint32_t voiced = 0;
  uint32_t onset_counter = 0;
  uint32_t hangover_counter = 0;
  bool in_speech = false;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<VadFrame> push_frame(std::span<const float> frame) = 0;
  virtual size_t frame_samples() const = 0;
  virtual Result<bool> is_voice(std::span<const float> frame) = 0;
  virtual void set_hangover_frames(uint32_t) {}
  virtual std::optional<WithheldTail> withheld_tail() const { return std::nullopt; }
  virtual void reset() = 0;
};

// ceil(ms * 16000 / (frame_length * 1000)); a zero frame length is an error.
Result<uint32_t> frames_for_ms(uint32_t ms, size_t frame_length);

}  // namespace pravik::audio::vad
