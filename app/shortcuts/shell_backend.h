// The keyboard backend on the shell's global-shortcut service (X11 key grabs; unavailable with a
// sentence elsewhere). The service keys its registrations by the parsed keys, so two bindings
// cannot share keys, and a binding is unregistered by parsing its keys again.
#pragma once

#include <string>

#include "app/settings/app_settings.h"
#include "base/result.h"

namespace pravik::shortcuts {

Status validate_shell_shortcut(const std::string& text);
Status register_shell_shortcut(const settings::ShortcutBinding& binding);
Status unregister_shell_shortcut(const settings::ShortcutBinding& binding);
// Registers every default binding (the user's keys where set; not "cancel", and the post-process
// binding only while post-processing is on). Gives the service's unavailability, if any.
Status init_shell_shortcuts();

}  // namespace pravik::shortcuts
