// Start-up of the menu-bar icon and the update flow: the tray icon with the program's state, its
// menu ids handed to the menu callback, the update loop, and the update page commands.
#pragma once

namespace pravik::startup {

// Adds the setup step, the command area and the exit step of the tray and the updates.
void install_tray_and_updates();

// Re-shows the tray icon after a relaunch (a second launch, or the desktop asking to reopen), unless
// --no-tray was given or the user switched the icon off.
void reapply_tray_icon();

}  // namespace pravik::startup
