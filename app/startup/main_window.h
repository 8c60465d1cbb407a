// The main window and the window and run callbacks. The main window ("main") is created hidden by
// the setup hook, never destroyed by its close button (closing hides it), and brought forward by
// show_main_window from the menu, a second launch or a page.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>

#include "app/commands/registry.h"
#include "app/settings/types.h"
#include "base/result.h"
#include "shell/core/shell.h"

namespace pravik::startup {

inline constexpr const char* kMainLabel = "main";

// Builds the hidden main window, sized for the main display and the set-up state.
Status create_main_window(shell::Shell& shell, bool setup_pending);

// Un-minimises, shows and focuses the main window; every failure is logged and the other steps run.
void show_main_window(std::source_location where = std::source_location::current());

// From any thread: brings the main window forward on the main thread and sends its page "shell-go"
// {route, item}.
void open_main_at_route(std::string route, std::optional<std::string> item);

// Gives the main window the theme of the setting, on the main thread; without that window nothing
// happens. A failure is logged.
void apply_theme(settings::Theme theme);

// True when the main window has the keyboard focus; answers within one second (else false).
bool main_window_focused();

// True while the set-up page is open in the main window and that window is shown (not hidden or
// minimised): an armed practice then takes the dictation. Answers within one second (else false).
bool practice_page_shown();

// True only when the main window exists and shows the light appearance.
bool main_window_is_light();

std::optional<std::filesystem::path> show_after_update_marker();

// The callbacks the shell calls.
bool on_window_event(const std::string& label, const shell::WindowEvent& event);  // true: cancel the close

// Binds the main-window page commands (show_main_window_command, open_home_from_pill).
void register_main_window_commands(commands::CommandRegistry& registry);

}  // namespace pravik::startup
