// The accelerator choices the settings page may offer: the speech library's three settings, the
// ONNX models' one, and the graphics devices the speech library lists (read once per process).
#pragma once

#include <nlohmann/json.hpp>

namespace pravik::shortcuts {

nlohmann::json get_available_accelerators();

}  // namespace pravik::shortcuts
