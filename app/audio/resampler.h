// FrameResampler: the recorder worker's converter from device-rate mono samples to 16 kHz, cut into
// fixed frames. Conversion runs in chunks of 1024 device samples through libsoxr (band-limited,
// delay-compensated); at Stop, flush() squeezes out what the converter still holds and pads the
// last frame with zeros. Lives on the recorder worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace pravik::audio {

inline constexpr uint32_t kTargetRate = 16000;

// One chunked sample-rate converter (input rate -> output rate, mono float).
class ChunkResampler {
 public:
  static Result<std::unique_ptr<ChunkResampler>> create(uint32_t input_rate, uint32_t output_rate,
                                                        size_t chunk);
  ~ChunkResampler();
  // Converts exactly `chunk` input frames, or fewer (end of input) when `last` is true; an empty
  // input with `last` true drains what the filter still holds. Appends to `out`.
  Status process(std::span<const float> in, bool last, std::vector<float>& out);
  void reset();
  // Leading output frames added by the filter's delay (0: libsoxr compensates its delay).
  size_t output_delay() const { return 0; }

 private:
  ChunkResampler() = default;
  void* soxr_ = nullptr;
  uint32_t in_rate_ = 0, out_rate_ = 0;
  size_t chunk_ = 0;
  bool ended_ = false;
};

class FrameResampler {
 public:
  using FrameSink = std::function<void(std::span<const float> frame)>;
  static constexpr size_t kChunk = 1024;

  // Fails with "Failed to create resampler" (only for a rate of 0 or a converter that cannot be made).
  static Result<std::unique_ptr<FrameResampler>> create(uint32_t input_rate, size_t frame_length);

  void push(std::span<const float> samples, const FrameSink& sink);
  void flush(const FrameSink& sink);
  void reset();

  uint64_t total_in() const { return total_in_; }
  uint64_t total_out() const { return total_out_; }
  bool resampling() const { return resampler_ != nullptr; }
  size_t frame_length() const { return frame_length_; }

 private:
  FrameResampler() = default;
  void emit(std::span<const float> out, const FrameSink& sink);

  std::unique_ptr<ChunkResampler> resampler_;
  std::vector<float> input_;
  std::vector<float> frame_;
  std::vector<float> scratch_;
  size_t frame_length_ = 480;
  uint32_t input_rate_ = kTargetRate;
  uint64_t total_in_ = 0;
  uint64_t total_out_ = 0;
};

}  // namespace pravik::audio
