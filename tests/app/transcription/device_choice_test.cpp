// Device identities and the device choices made before a model loads.
#include "app/transcription/device_choice.h"

#include <gtest/gtest.h>

namespace pravik::transcription {
namespace {

transcription::DeviceInfo device(std::uint64_t index, std::string backend, std::string name,
                                 transcription::DeviceKind kind, std::optional<std::string> id = std::nullopt,
                                 std::string description = "") {
  transcription::DeviceInfo d;
  d.index = index;
  d.backend = std::move(backend);
  d.name = std::move(name);
  d.kind = kind;
  d.device_id = std::move(id);
  d.description = std::move(description);
  return d;
}

TEST(DeviceChoice, IdentityPrefersTheStableId) {
  EXPECT_EQ(device_identity_json(device(0, "vulkan", "gpu \"0\"", transcription::DeviceKind::Gpu, "PCI:1")),
            R"(["vulkan","id","PCI:1"])");
  EXPECT_EQ(device_identity_json(device(0, "vulkan", "gpu \"0\"", transcription::DeviceKind::Gpu, "")),
            R"(["vulkan","name","gpu \"0\""])");
}

TEST(DeviceChoice, ByIndex) {
  const std::vector<transcription::DeviceInfo> devices = {
      device(0, "cpu", "CPU", transcription::DeviceKind::Cpu),
      device(1, "blas", "BLAS", transcription::DeviceKind::Accelerator)};
  EXPECT_EQ(choose_device_by_index(0, devices)->name, "CPU");
  EXPECT_EQ(choose_device_by_index(1, devices).message(), "Device index 1 (blas) cannot host a model");
  EXPECT_EQ(choose_device_by_index(7, devices).message(),
            "No compute device with index 7 (see --list-devices)");
}

TEST(DeviceChoice, StoredGpuDevice) {
  const std::vector<transcription::DeviceInfo> devices = {
      device(0, "cpu", "CPU", transcription::DeviceKind::Cpu),
      device(1, "vulkan", "Card", transcription::DeviceKind::Gpu, std::nullopt, "first"),
      device(2, "vulkan", "Card", transcription::DeviceKind::IntegratedGpu, std::nullopt, "second"),
  };
  const std::string card = R"(["vulkan","name","Card"])";
  EXPECT_EQ(stored_gpu_device(true, card, devices)->description, "first");  // first in registry order
  EXPECT_FALSE(stored_gpu_device(false, card, devices).has_value());
  EXPECT_FALSE(stored_gpu_device(true, std::nullopt, devices).has_value());
  EXPECT_FALSE(stored_gpu_device(true, R"(["cpu","name","CPU"])", devices).has_value());  // not a GPU
  EXPECT_EQ(device_label(devices[1]), "first");
  EXPECT_EQ(device_label(devices[0]), "CPU");
}

}  // namespace
}  // namespace pravik::transcription
