// The recording windows as panels of the shell: made once, shown once their page is loaded,
// hidden and shown again; and the window steps the session asks for, run on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/recording/session.h"
#include "base/result.h"
#include "shell/core/shell.h"

namespace pravik::recording {

enum class PanelKind { click, key, click_through };

// Main thread. Makes the page window `label` into a hidden floating panel; an existing window is
// kept as it is. `level` orders the panels: a higher one stays above a lower one.
bool make_floating_panel(shell::Shell& sh, const std::string& label, PanelKind kind, int level);
// Shows the window now when its page is ready, else once it is.
void ensure_panel(shell::Shell& sh, const std::string& label, bool focus);
void mark_window_ready(shell::Shell& sh, const std::string& label);
void order_out_window(shell::Shell& sh, const std::string& label);
// The X11 window id, which the recorder names windows by.
std::optional<std::uint32_t> window_number(shell::Shell& sh, const std::string& label);
std::optional<Rect> window_frame(shell::Shell& sh, const std::string& label);
void set_window_frame(shell::Shell& sh, const std::string& label, const Rect& r);
// The work area of a listed screen.
std::optional<Rect> screen_visible_frame(std::uint32_t display);

// The visible part of the control bar, which drawing keeps clear of.
std::optional<Rect> bar_area();
void set_bar_area(std::optional<Rect> r);

// Sets the session's window hooks to the steps above.
void fill_window_hooks(SessionHooks& h);

// From any thread; each waits for the main thread at most 5 seconds.
Status window_ready_step(const std::string& label);
Status start_bar_drag();
std::optional<bool> mouse_button_down();
std::optional<Rect> visible_bar_frame();
// The ink window takes the mouse under the pen pointer (drawing) or lets every click through to the
// windows below, where the pointer is theirs again.
Status set_ink_window_drawing(bool drawing);
// Main thread. The screen that holds the pointer (the first when it cannot be read).
std::optional<Rect> screen_under_pointer();
// Main thread. A page window that takes the mouse under a pen pointer, or lets every click through.
void set_window_pen(shell::Shell& sh, const std::string& label, bool drawing);
// Whether a compositor blends the windows: without one the see-through ink window would hide the
// whole recorded place behind black.
bool screen_composited();

}  // namespace pravik::recording
