// Level metering for the recording pill: AudioVisualizer turns windows of device-rate audio into 16
// band levels in [0, 1] (400 Hz to 4 kHz, quadratic spacing), and the silent-microphone check
// notices a microphone that delivers nothing but exact zeros. Both run on the recorder worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pravik::audio {

using Levels = std::array<float, 16>;
using LevelCallback = std::function<void(const Levels&)>;

class AudioVisualizer {
 public:
  explicit AudioVisualizer(uint32_t device_rate);
  ~AudioVisualizer();
  AudioVisualizer(const AudioVisualizer&) = delete;
  AudioVisualizer& operator=(const AudioVisualizer&) = delete;

  // Analyses one window once N samples have gathered; answers the levels of that window.
  std::optional<Levels> feed(std::span<const float> samples);
  void reset() { buffer_.clear(); }

  size_t window_length() const { return n_; }
  const std::array<std::pair<uint32_t, uint32_t>, 16>& bands() const { return bands_; }

 private:
  uint32_t rate_;
  size_t n_;
  std::vector<float> window_;
  std::array<std::pair<uint32_t, uint32_t>, 16> bands_{};
  std::vector<float> buffer_;
  void* plan_ = nullptr;
  std::vector<float> fft_in_;   // interleaved complex
  std::vector<float> fft_out_;  // interleaved complex
};

// The FFT length for a device rate: the one of 256, 512, 1024, 2048 nearest to rate / 30.
size_t visualizer_window_length(uint32_t device_rate);

// Process-wide statistics of the silent-microphone check. Written by the recorder worker, read by
// the dictation pipeline after Stop; every field is atomic, so the reader never races the writer.
struct SilentMicStatsSnapshot {
  uint64_t zero_samples = 0;
  uint32_t sample_rate = 0;
  bool sound_seen = false;
  bool silence_reported = false;
};
SilentMicStatsSnapshot silent_mic_stats();
void reset_silent_mic_stats();

// Where "mic-silent" goes; when none is installed (the application is not running) nothing is
// reported at all.
using SilentMicReporter = std::function<void(bool silent)>;
void set_silent_mic_reporter(SilentMicReporter reporter);

// The check for one span of device-rate samples.
void silent_mic_check(std::span<const float> samples, uint32_t device_rate);

}  // namespace pravik::audio
