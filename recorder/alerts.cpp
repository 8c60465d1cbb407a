// When the two warnings go on and off. Each has a gap between its on and off points (2 GiB and
// 2.5 GiB free; 1.5 s of zeros from the microphone, off at its first sound), so a value hovering at
// the edge does not flood the application with "alert" lines.
#include "recorder/alerts.h"

#include <algorithm>

namespace recorder {

std::optional<bool> LowDiskAlert::update(std::uint64_t free_bytes) {
  if (!on_ && free_bytes < kLowDiskOnBytes) return on_ = true;
  if (on_ && free_bytes >= kLowDiskOffBytes) return on_ = false;
  return std::nullopt;
}

std::optional<bool> SilentMicAlert::heard(const std::int16_t* samples, int frames) {
  if (frames <= 0) return std::nullopt;
  const std::int16_t* end = samples + std::size_t(frames) * 2;
  const std::int16_t* last_sound = end;
  for (const std::int16_t* p = end; p != samples; --p)
    if (p[-1] != 0) {
      last_sound = p - 1;
      break;
    }
  if (last_sound != end) {
    // The zeros after the last sound start the next count.
    zeros_ = (end - last_sound - 1) / 2;
    if (on_) return on_ = false;
    return std::nullopt;
  }
  zeros_ += frames;
  if (!on_ && double(zeros_) >= kMicSilentSeconds * kSoundRate) return on_ = true;
  return std::nullopt;
}

}  // namespace recorder
