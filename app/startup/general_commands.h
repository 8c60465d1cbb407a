// The page commands about the application itself: its data and log folders, portable mode, the
// update lock, the run-time log level, the three folder buttons, the general cancel and the
// on-device language model's presence.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::startup {

// The body of set_log_level: text (any case) or 1..5 = trace..error; stores the file level and
// saves the setting.
Status set_log_level(const nlohmann::json& level);

// A path as the pages see it: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

void register_general_commands(commands::CommandRegistry& registry);

}  // namespace pravik::startup
