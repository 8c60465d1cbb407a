// Audio device listing: the input and output devices, with the names the user recognises and a mark
// on the system default, and the page list of output devices ("Default" first).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

struct AudioDeviceInfo {
  std::string index;  // position in this listing, "0", "1", ...
  std::string name;   // "Unknown" when it cannot be read
  platform::audio::DeviceId device = 0;
  bool is_default = false;
};

// The record the pages receive.
struct AudioDevice {
  std::string index;
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;
};
nlohmann::ordered_json to_json(const AudioDevice& d);
nlohmann::ordered_json to_json(const std::vector<AudioDevice>& list);

Result<std::vector<AudioDeviceInfo>> list_input_devices(platform::audio::Host& host);
Result<std::vector<AudioDeviceInfo>> list_output_devices(platform::audio::Host& host);

// "Default" first, then every listed device with is_default false.
std::vector<AudioDevice> page_device_list(const std::vector<AudioDeviceInfo>& listed);

// Fails with "Failed to list output devices: " + the listing error.
Result<std::vector<AudioDevice>> output_device_choices(platform::audio::Host& host);

}  // namespace pravik::audio
