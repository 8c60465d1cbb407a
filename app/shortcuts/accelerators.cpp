// get_available_accelerators: the graphics devices are computed at the first call, once, even when
// several calls arrive together.
#include "app/shortcuts/accelerators.h"

#include <mutex>

#include "app/commands/registry.h"
#include "app/transcription/device_choice.h"
#include "app/transcription/speech_binding.h"

namespace pravik::shortcuts {

nlohmann::json get_available_accelerators() {
  static std::once_flag once;
  static nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
  std::call_once(once, [] {
    for (const auto& d : transcription::list_compute_devices()) {
      if (d.kind != transcription::DeviceKind::Gpu && d.kind != transcription::DeviceKind::IntegratedGpu)
        continue;
      nlohmann::ordered_json row;
      row["id"] = transcription::device_identity_json(d);
      row["name"] = d.description.empty() ? d.name : d.description;
      row["total_vram_mb"] = d.memory_total >> 20;
      gpus.push_back(row);
    }
  });
  nlohmann::ordered_json j;
  j["transcribe"] = {"auto", "cpu", "gpu"};
  j["zod"] = {"cpu"};
  j["gpu_devices"] = gpus;
  return commands::page_json(j);
}

}  // namespace pravik::shortcuts
