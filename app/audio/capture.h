// The real-time half of capture: the callback that the audio layer calls on its audio thread with
// each block of interleaved device samples. It converts to float, reduces every frame to one mono
// value (the chosen channel or the mean) and appends it to the audio ring. It never allocates,
// locks, logs or blocks; a full ring only counts the frames left out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/audio/ring.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

using platform::audio::SampleFormat;

// Shared by the recorder worker and one stream's capture callback.
struct CaptureCallbackState {
  std::atomic<uint64_t> dropped_samples{0};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> paused{false};
  // When the stream's first block arrived (steady clock, nanoseconds; 0 before it) and how many
  // frames it held: together they tell when the first sample was captured.
  std::atomic<int64_t> first_block_ns{0};
  std::atomic<uint32_t> first_block_frames{0};
};

// True for the formats that have a capture callback: F32, I16, I32, I8, U8.
bool has_capture_callback(SampleFormat format);

// One sample of a format as a float (the conversion table of the capture path).
float sample_to_float(SampleFormat format, const void* sample);

// The capture callback for one stream. `channel_choice` must already be below `channels` (or none);
// `channels` is at least 1. Answers an empty function for formats without a callback.
platform::audio::InputDataCallback make_capture_callback(SampleFormat format,
                                                         std::optional<uint16_t> channel_choice,
                                                         uint16_t channels, AudioRingProducer producer,
                                                         std::shared_ptr<CaptureCallbackState> state);

// The error callback: raises the recorder's stream_failed flag; the error's content is dropped.
platform::audio::StreamErrorCallback make_capture_error_callback(
    std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace pravik::audio
