// Non-activating panels: floating windows (the recording pill, the paste panel) that stay above
// other windows and never take the keyboard focus from the application in front.
#pragma once

#include <string>

#include "shell/core/services.h"
#include "shell/core/shell.h"

namespace pravik::shell::panels {

// The options of a panel window that loads `page`.
WindowOptions panel_options(std::string label, std::string page, int width, int height);

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::panels
