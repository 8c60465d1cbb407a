// The permission checks the pages ask for. This system grants accessibility, input monitoring,
// screen recording, camera and microphone to every program of the user, so each check answers
// granted and each request answers at once.
#pragma once

#include "shell/core/services.h"

namespace pravik::shell::permissions {

// "plugin:macos-permissions|check_*" and "|request_*".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::permissions
