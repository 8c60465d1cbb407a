// The X display that can answer for the whole desktop. Apart from the shell's other code, since
// Xlib's macros (Status, None, Bool) clash with the project's names.
#include <gdk/gdk.h>

#include "shell/core/shell.h"
// After the project's headers, so that Xlib's macros never reach them.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace pravik::shell {

_XDisplay* whole_desktop_xdisplay() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* d = gdk_display_get_default();
  // Xwayland's server knows only its own clients' windows, never the Wayland window in front or
  // under the pointer.
  if (!d || !GDK_IS_X11_DISPLAY(d) || windows_on_xwayland()) return nullptr;
  return GDK_DISPLAY_XDISPLAY(d);
#else
  return nullptr;
#endif
}

}  // namespace pravik::shell
