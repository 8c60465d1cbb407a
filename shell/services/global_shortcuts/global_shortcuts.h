// The shell's global-shortcut service. System-wide keys on this system come from the key library
// (vakro-keys on X11), which the shortcut subsystem drives; this service registers nothing and says
// so, so that the keyboard backend falls back to the key library.
#pragma once

#include "shell/core/services.h"

namespace pravik::shell::global_shortcuts {

inline constexpr const char* kUnavailable =
    "Global shortcuts through the desktop shell are not available on this system; use the built-in key "
    "library";

// "plugin:global-shortcut|register", "|unregister", "|unregister_all", "|is_registered".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::global_shortcuts
