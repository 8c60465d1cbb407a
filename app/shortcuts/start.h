// The shortcut subsystem's start: the page commands it answers, the keyboard backend operations it
// gives the settings commands, and initialize_shortcuts, which starts the chosen backend once per
// process (falling back to the shell's global shortcuts, and saving that, when the key library
// cannot read the keyboard).
#pragma once

#include "base/result.h"

namespace pravik::commands {
class CommandRegistry;
}  // namespace pravik::commands

namespace pravik::shortcuts {

void register_shortcut_commands(commands::CommandRegistry& registry);

// Once per process; later calls answer at once. Never fails on this system (no Accessibility
// permission gates the keyboard here); a backend that cannot start is logged.
Status initialize_shortcuts();
bool shortcuts_initialized();
// For tests.
void reset_shortcuts_initialized_for_tests();

}  // namespace pravik::shortcuts
