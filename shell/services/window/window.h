// The window commands pages send for their own window: "plugin:window|start_dragging" (the native
// move that follows the pointer while the left button is held) and
// "plugin:window|set_ignore_cursor_events" (let the pointer through to what lies below). A page may
// name only the window it lives in.
#pragma once

#include <string_view>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::window {

// Checks the {label} member of a window command against the calling window: absent or the same
// label passes, any other label is refused with a sentence.
Status own_window_only(const Json& args, std::string_view caller);

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::window
