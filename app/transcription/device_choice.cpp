// Device identities and choices over the speech library's device registry.
#include "app/transcription/device_choice.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace pravik::transcription {

std::string device_identity_json(const transcription::DeviceInfo& d) {
  nlohmann::json id = d.device_id && !d.device_id->empty()
                          ? nlohmann::json::array({d.backend, "id", *d.device_id})
                          : nlohmann::json::array({d.backend, "name", d.name});
  return id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<transcription::DeviceInfo> choose_device_by_index(
    std::uint64_t index, const std::vector<transcription::DeviceInfo>& devices) {
  for (const auto& d : devices) {
    if (d.index != index) continue;
    if (d.kind == transcription::DeviceKind::Accelerator || d.kind == transcription::DeviceKind::Other) {
      return make_error("Device index " + std::to_string(index) + " (" + d.backend + ") cannot host a model");
    }
    return d;
  }
  return make_error("No compute device with index " + std::to_string(index) + " (see --list-devices)");
}

Result<transcription::DeviceInfo> choose_device_by_index(std::uint64_t index) {
  return choose_device_by_index(index, transcription::list_compute_devices());
}

std::optional<transcription::DeviceInfo> stored_gpu_device(
    bool accelerator_is_gpu, const std::optional<std::string>& stored,
    const std::vector<transcription::DeviceInfo>& devices) {
  if (!accelerator_is_gpu || !stored) return std::nullopt;
  for (const auto& d : devices) {
    if (d.kind != transcription::DeviceKind::Gpu && d.kind != transcription::DeviceKind::IntegratedGpu)
      continue;
    if (device_identity_json(d) == *stored) return d;
  }
  log::warn(log::app_target<"managers::transcription">,
            "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
            *stored);
  return std::nullopt;
}

std::optional<transcription::DeviceInfo> stored_gpu_device(bool accelerator_is_gpu,
                                                           const std::optional<std::string>& stored) {
  if (!accelerator_is_gpu || !stored) return std::nullopt;
  return stored_gpu_device(accelerator_is_gpu, stored, transcription::list_compute_devices());
}

std::string device_label(const transcription::DeviceInfo& d) {
  return d.description.empty() ? d.name : d.description;
}

}  // namespace pravik::transcription
