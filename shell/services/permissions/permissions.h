// The permission checks the pages ask for. Linux has no per-program grants for accessibility,
// screen recording or the camera, so those answer granted and each request answers at once. What
// does vary here (whether a microphone exists, whether synthetic keys can reach other
// applications) the application tells the service through the checks below.
#pragma once

#include <functional>

#include "shell/core/services.h"

namespace pravik::shell::permissions {

struct Checks {
  std::function<bool()> microphone;     // a capture device exists
  std::function<bool()> accessibility;  // keys can be sent to other applications
};
// Replaces the checks; an empty slot answers granted.
void set_checks(Checks checks);

// "plugin:macos-permissions|check_*" and "|request_*".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::permissions
