// The terminal emulators known by their window class (an X11 WM_CLASS half, or a Wayland app id),
// with the key each takes to paste. Ctrl+V is no paste key in a terminal, so the paste sends a
// terminal's own chord, and the recording card gives a terminal the text guide instead of the video.
#pragma once

#include <optional>
#include <string_view>

namespace pravik::platform::front_app {

enum class TerminalPaste {
  ctrl_shift_v,  // pastes the clipboard on Ctrl+Shift+V
  shift_insert,  // the xterm family: pastes the primary selection on Shift+Insert, no clipboard key
};

// The paste key of the terminal with this window class (exact, case-sensitive); none for a window
// that is not a known terminal.
std::optional<TerminalPaste> terminal_paste_key(std::string_view window_class);
// Either half of WM_CLASS (the instance name or the class) may name the terminal.
std::optional<TerminalPaste> terminal_paste_key(std::string_view name, std::string_view klass);
bool is_terminal_class(std::string_view window_class);

}  // namespace pravik::platform::front_app
