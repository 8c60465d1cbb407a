// The update service. No signed self-update service exists on this system yet: checks answer that
// updates are not available, and nothing is ever downloaded or installed. The feed and the
// signature key come from the compiled configuration, never from the environment.
#pragma once

#include <string>
#include <vector>

#include "shell/core/services.h"

namespace pravik::shell::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

inline constexpr const char* kUnavailable = "Updates are not available in this build";

// "plugin:updater|check", "|download", "|download_and_install", "|install".
void register_service(ServiceRegistry& services, const ServiceEnv& env, Settings settings);

}  // namespace pravik::shell::updater
