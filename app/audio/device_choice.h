// Input device choice: which microphone the stream opens. The closed-lid microphone wins while the
// lid is closed, else the selected microphone, else the system default. A one-entry cache skips the
// device enumeration when the same microphone is asked for again.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/audio/audio_context.h"
#include "app/audio/recorder.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

struct DeviceCache {
  std::mutex mutex;
  std::optional<std::pair<std::string, platform::audio::DeviceId>> entry;
};

struct ResolvedDevice {
  std::optional<RecorderDevice> device;     // none: the system default
  std::optional<std::string> missing_name;  // the selected microphone, listed nowhere
};

ResolvedDevice resolve_input_device(DeviceCache& cache, const AudioSettings& settings,
                                    platform::audio::Host& host, const std::function<bool()>& lid_closed);

}  // namespace pravik::audio
