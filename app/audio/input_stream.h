// Input stream set-up: settles the stream configuration of a microphone (remembered from one stream
// to the next in PreferredConfigCache), resolves the channel choice, makes the audio ring and starts
// the stream with the capture callbacks. Called once per recorder worker, on that worker's thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/audio/capture.h"
#include "app/audio/ring.h"
#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

using InputConfig = platform::audio::StreamConfig;

// One entry at most: the configuration last used on a device, keyed by its name and its identity
// (two devices that share a name do not share a configuration).
struct PreferredConfigCache {
  struct Entry {
    std::string name;
    platform::audio::DeviceId device = 0;
    InputConfig config;
  };
  std::mutex mutex;
  std::optional<Entry> entry;
};

struct BuiltInputStream {
  std::unique_ptr<platform::audio::Stream> stream;
  uint32_t sample_rate = 0;
  AudioRingConsumer consumer;
  std::string device_name;  // as the host names it; empty where it cannot be read
};

// F32 4, I16 3, I32 2, any other 1.
int format_preference(platform::audio::SampleFormat format);

Result<InputConfig> fetch_preferred_config(platform::audio::Host& host, platform::audio::DeviceId device);

Result<BuiltInputStream> build_input_stream(platform::audio::Host& host, platform::audio::DeviceId device,
                                            PreferredConfigCache& cache,
                                            std::optional<uint16_t> channel_choice,
                                            std::shared_ptr<CaptureCallbackState> state,
                                            std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace pravik::audio
