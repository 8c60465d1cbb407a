// Microphones (PulseAudio sources that are not monitors) and cameras (V4L2 capture devices).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace recorder {

struct DeviceEntry {
  std::string id, name;
  bool usual = false;
};

struct SoundServer {
  std::vector<DeviceEntry> microphones;
  std::string default_sink;  // empty when there is none
  std::string default_source;
};

pravik::Result<SoundServer> query_sound_server();
std::vector<DeviceEntry> list_cameras();

nlohmann::ordered_json devices_json(const std::vector<DeviceEntry>& microphones,
                                    const std::vector<DeviceEntry>& cameras);

}  // namespace recorder
