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
// task bar and pager; on X11 the window manager leaves it alone entirely (override-redirect); on a
// Wayland compositor with the layer-shell protocol it is an overlay-layer surface that takes no
// keyboard at all, elsewhere a toplevel that refuses the focus.
// Leaves the window hidden. Call on the main thread.
Status make_panel(Shell& shell, const std::string& label);
// The same for a GTK window of the program's own that is not a page window (the camera bubble).
Status make_panel_window(GtkWidget* window);

// For a window the user works in for a moment (the paste panel), on a layer-shell compositor: an
// overlay-layer surface whose keyboard interactivity is "on demand" (sway gives it the keyboard as
// it shows, others when it is clicked), and which gives the keyboard back to the window the user
// was in when it hides. Does nothing elsewhere. Call before the window is shown.
void make_keyboard_on_click_surface(GtkWidget* window);

// Whether the panels are layer-shell surfaces of the compositor (wlroots desktops, KDE), which place
// them and never give them the keyboard. False on X11 and on Wayland desktops without the protocol.
bool layer_shell_in_use();

// Moves a panel's top-left corner to (x, y), in the desktop's logical coordinates: a layer-shell
// panel through its monitor and margins, any other window through the toolkit.
void move_window(GtkWidget* window, int x, int y);
// Where the panel's top-left corner is: for a layer-shell panel where move_window last put it.
void window_position(GtkWidget* window, int& x, int& y);

// Lets pointer clicks pass through the window to what lies below it (an empty input shape), or
// makes the window take them again. Call on the main thread.
Status set_click_through(Shell& shell, const std::string& label, bool through);

// Whether the window manager leaves the window alone (it must then be moved by the program): an
// override-redirect window on X11 or a layer-shell surface on Wayland.
bool is_unmanaged(Shell& shell, const std::string& label);

// Whether the window holds the keyboard focus (for tests and diagnosis).
bool has_focus(Shell& shell, const std::string& label);
// Whether one of the panels holds the keyboard focus: only where they are toplevels (a compositor
// without layer-shell may give them the focus all the same). A panel just hidden holds it until the
// compositor has moved it elsewhere.
bool any_panel_has_focus();
// Hides every panel that holds the keyboard focus, so the compositor gives it back to the window
// the user was in, and returns once the compositor has done so; gives whether there was one.
bool hide_focused_panels();

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::panels
