// Which compute device a speech-library model loads on: a stable identity for a device across
// launches (what the GPU-device setting stores), the choice by registry index for the headless
// run, the stored GPU device, and the labels used in logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "managers/transcription/binding/speech_binding.h"

namespace pravik::transcription {

// ["backend","id","<device id>"] or ["backend","name","<name>"], compact JSON.
std::string device_identity_json(const speech::DeviceInfo& device);

Result<speech::DeviceInfo> choose_device_by_index(std::uint64_t index,
                                                  const std::vector<speech::DeviceInfo>& devices);
Result<speech::DeviceInfo> choose_device_by_index(std::uint64_t index);

// Only when the accelerator setting is "gpu" and an identity is stored; a stored device that is
// gone is warned about and the choice falls back to automatic (nothing).
std::optional<speech::DeviceInfo> stored_gpu_device(bool accelerator_is_gpu,
                                                    const std::optional<std::string>& stored,
                                                    const std::vector<speech::DeviceInfo>& devices);
std::optional<speech::DeviceInfo> stored_gpu_device(bool accelerator_is_gpu,
                                                    const std::optional<std::string>& stored);

// The description when it is not empty, else the name.
std::string device_label(const speech::DeviceInfo& device);

}  // namespace pravik::transcription
