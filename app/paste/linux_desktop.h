// The paste's desktop on Linux: the X11 clipboard (GTK, every target) and XTest keys, adapted to
// the paste's interfaces. On a Wayland session the keys are not available here, so the paste leaves
// the text on the clipboard and tells the user to paste it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/paste/desktop.h"
#include "base/result.h"

namespace pravik::wayland {
class Desktop;
}

namespace pravik::paste {

// The clipboard of the GTK display; GTK must be initialised, calls belong on the main thread.
std::shared_ptr<DesktopClipboard> make_gtk_clipboard();
// XTest keys on the X display.
Result<std::shared_ptr<KeySimulator>> make_x11_keys();

// The compositor connection on a Wayland session whose compositor offers data-control; none
// elsewhere. The clipboard history watches copies through it.
std::shared_ptr<wayland::Desktop> wayland_clipboard();

// Installs the paste environment of the desktop: the GTK clipboard and the shell's main-thread
// queue for finishing a transaction.
void install_linux_desktop();

// The page command initialize_input_simulator: creates the key-input simulator once. On Wayland
// the compositor's virtual keyboard comes first, then the desktop portal's remote desktop; without
// either the text stays on the clipboard.
Status initialize_input_simulator();

// Which way pastes reach the window in front, and why, for the Settings page and the log.
struct PasteRoute {
  enum class Kind { x11, virtual_keyboard, portal, clipboard };
  Kind kind;
  std::string why;
};
PasteRoute paste_route();
const char* to_text(PasteRoute::Kind kind);

// The page command get_desktop_input: the paste route ("path": x11, virtual_keyboard, portal or
// clipboard; "why") and "shortcut_advice", how this desktop's settings give a command a key.
std::map<std::string, std::string> desktop_input();

}  // namespace pravik::paste
