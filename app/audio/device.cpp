// Device listings over the audio layer. A device is listed for a direction only when the layer
// reports at least one configuration for it in that direction.
#include "app/audio/device.h"

namespace pravik::audio {

namespace {

Result<std::vector<AudioDeviceInfo>> list(platform::audio::Host& host, bool input) {
  std::optional<std::string> default_name;
  auto def = input ? host.default_input_device() : host.default_output_device();
  if (def) {
    auto n = host.device_name(*def);
    if (n) default_name = *n;
  }
  auto devices = host.devices();
  if (!devices) return devices.error();
  std::vector<AudioDeviceInfo> out;
  for (auto id : *devices) {
    auto ranges = input ? host.supported_input_configs(id) : host.supported_output_configs(id);
    if (!ranges || ranges->empty()) continue;
    auto n = host.device_name(id);
    AudioDeviceInfo info;
    info.name = n ? *n : "Unknown";
    info.device = id;
    info.is_default = default_name && *default_name == info.name;
    info.index = std::to_string(out.size());
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const AudioDevice& d) {
  nlohmann::ordered_json j;
  j["index"] = d.index;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<AudioDevice>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : list) arr.push_back(to_json(d));
  return arr;
}

Result<std::vector<AudioDeviceInfo>> list_input_devices(platform::audio::Host& host) {
  return list(host, true);
}
Result<std::vector<AudioDeviceInfo>> list_output_devices(platform::audio::Host& host) {
  return list(host, false);
}

std::vector<AudioDevice> page_device_list(const std::vector<AudioDeviceInfo>& listed) {
  std::vector<AudioDevice> out{{"default", "Default", true}};
  for (const auto& d : listed) out.push_back({d.index, d.name, false});
  return out;
}

Result<std::vector<AudioDevice>> output_device_choices(platform::audio::Host& host) {
  auto listed = list_output_devices(host);
  if (!listed) return make_error("Failed to list output devices: " + listed.message());
  return page_device_list(*listed);
}

}  // namespace pravik::audio
