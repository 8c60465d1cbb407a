// Device resolution for the recording manager. Names are compared byte for byte. Log messages are
// all at debug level.
#include "app/audio/device_choice.h"

#include <chrono>

#include "app/audio/device.h"
#include "app/audio/timing.h"
#include "base/log.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"managers::audio">;
}

ResolvedDevice resolve_input_device(DeviceCache& cache, const AudioSettings& settings,
                                    platform::audio::Host& host, const std::function<bool()>& lid_closed) {
  std::string wanted;
  bool report_missing = true;
  bool clamshell = false;
  if (settings.clamshell_microphone) {
    auto t0 = std::chrono::steady_clock::now();
    clamshell = lid_closed && lid_closed();
    log::debug(kTarget, "device resolve: clamshell_check={} (clamshell={})", format_duration_since(t0),
               clamshell);
  }
  if (clamshell) {
    wanted = *settings.clamshell_microphone;
    report_missing = false;
  } else if (!settings.selected_microphone) {
    log::debug(kTarget, "device resolve: no mic configured -> system default");
    return {};
  } else {
    wanted = *settings.selected_microphone;
  }

  {
    std::lock_guard lock(cache.mutex);
    if (cache.entry && cache.entry->first == wanted) {
      log::debug(kTarget, "device resolve: cache hit for '{}'", wanted);
      return {RecorderDevice{cache.entry->second, false}, std::nullopt};
    }
  }

  auto t0 = std::chrono::steady_clock::now();
  auto listed = list_input_devices(host);
  std::optional<platform::audio::DeviceId> found;
  if (!listed) {
    log::debug(kTarget, "Failed to list devices, using default: {}", listed.message());
  } else {
    for (const auto& d : *listed) {
      if (d.name == wanted) {
        found = d.device;
        break;
      }
    }
  }
  log::debug(kTarget, "device resolve: enumerate={} (found={})", format_duration_since(t0),
             found.has_value());
  if (found) {
    std::lock_guard lock(cache.mutex);
    cache.entry = std::make_pair(wanted, *found);
    return {RecorderDevice{*found, false}, std::nullopt};
  }
  if (!listed) return {};
  return {std::nullopt, report_missing ? std::optional<std::string>(wanted) : std::nullopt};
}

}  // namespace pravik::audio
