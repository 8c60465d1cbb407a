// The warnings a recording raises while it runs, each turned on and off with an "alert" line: the
// disk that holds the recording is nearly full, or the microphone sends nothing but silence.
#pragma once

#include <cstdint>
#include <optional>

namespace recorder {

// Nearly full below 2 GiB free (about an hour of a full-screen recording); the warning goes away
// only above 2.5 GiB, so a disk near the line does not make it flicker.
inline constexpr std::uint64_t kLowDiskOnBytes = 2ull << 30;
inline constexpr std::uint64_t kLowDiskOffBytes = 5ull << 29;
// A microphone that has sent nothing but exact zeros for this much sound is silent: a muted or dead
// input, not a quiet room, which always has some noise.
inline constexpr double kMicSilentSeconds = 1.5;
inline constexpr int kSoundRate = 48000;

class LowDiskAlert {
 public:
  // The new state when it changes.
  std::optional<bool> update(std::uint64_t free_bytes);
  bool on() const { return on_; }

 private:
  bool on_ = false;
};

class SilentMicAlert {
 public:
  // `frames` stereo frames of 16-bit samples at 48 kHz; the new state when it changes. Silence is
  // counted in sound received, so a pause or a source that starts late never looks silent.
  std::optional<bool> heard(const std::int16_t* samples, int frames);
  bool on() const { return on_; }

 private:
  bool on_ = false;
  std::int64_t zeros_ = 0;  // frames of exact zeros since the last sound
};

}  // namespace recorder
