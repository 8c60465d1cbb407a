// Non-activating panels: floating windows (the recording pill, the paste panel) that stay above
// other windows, show on every workspace and never take the keyboard focus from the application in
// front. The window hints live here so that every panel gets the same ones.
#pragma once

#include <string>

#include "base/result.h"
#include "shell/core/services.h"
#include "shell/core/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace pravik::shell::panels {

// The options of a panel window that loads `page`.
WindowOptions panel_options(std::string label, std::string page, int width, int height);

// Turns the shell's window `label` into a panel: a visual with alpha for the page's transparent
// background, no focus on map or on click, above other windows, on every workspace, out of the
// task bar and pager; on X11 the window manager leaves it alone entirely (override-redirect).
// Leaves the window hidden. Call on the main thread.
Status make_panel(Shell& shell, const std::string& label);
// The same for a GTK window of the program's own that is not a page window (the camera bubble).
Status make_panel_window(GtkWidget* window);

// Lets pointer clicks pass through the window to what lies below it (an empty input shape), or
// makes the window take them again. Call on the main thread.
Status set_click_through(Shell& shell, const std::string& label, bool through);

// Whether the window manager leaves the window alone (it must then be moved by the program).
bool is_unmanaged(Shell& shell, const std::string& label);

// Whether the window holds the keyboard focus (for tests and diagnosis).
bool has_focus(Shell& shell, const std::string& label);

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::panels
