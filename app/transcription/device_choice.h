// Which compute device a speech-library model loads on: a stable identity for a device across
// launches (what the GPU-device setting stores), the choice by registry index for the headless
// run, the stored GPU device, and the labels used in logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/transcription/speech_binding.h"
#include "base/result.h"

namespace pravik::transcription {

// ["backend","id","<device id>"] or ["backend","name","<name>"], compact JSON.
std::string device_identity_json(const transcription::DeviceInfo& device);

Result<transcription::DeviceInfo> choose_device_by_index(
    std::uint64_t index, const std::vector<transcription::DeviceInfo>& devices);
Result<transcription::DeviceInfo> choose_device_by_index(std::uint64_t index);

// Only when the accelerator setting is "gpu" and an identity is stored; a stored device that is
// gone is warned about and the choice falls back to automatic (nothing).
std::optional<transcription::DeviceInfo> stored_gpu_device(
    bool accelerator_is_gpu, const std::optional<std::string>& stored,
    const std::vector<transcription::DeviceInfo>& devices);
std::optional<transcription::DeviceInfo> stored_gpu_device(bool accelerator_is_gpu,
                                                           const std::optional<std::string>& stored);

// The description when it is not empty, else the name.
std::string device_label(const transcription::DeviceInfo& device);

}  // namespace pravik::transcription
