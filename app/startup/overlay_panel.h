// The recording overlay panel: the small window that carries the recording pill. Created once at
// start-up, hidden, floating above other windows on every workspace and never taking the focus; the
// overlay subsystem moves, shows and hides it later by its label.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/result.h"
#include "shell/core/shell.h"

namespace pravik::startup {

inline constexpr const char* kOverlayLabel = "recording_overlay";
inline constexpr int kOverlayWidth = 320;
inline constexpr int kOverlayHeight = 86;

// Where a window of this size goes; the overlay subsystem replaces the default (bottom centre of the
// main display's work area). Nothing: there is no display to place it on.
using OverlayPositionFn = std::function<std::optional<std::pair<int, int>>(int width, int height)>;
void set_overlay_position_for_size(OverlayPositionFn fn);
std::optional<std::pair<int, int>> overlay_position_for_size(int width, int height);

// Builds the hidden panel; a failure is logged and start-up goes on without it.
void create_recording_overlay(shell::Shell& shell);

// Lets pointer clicks pass through the panel to the windows below it (an empty input shape), or not.
void set_overlay_click_through(shell::Shell& shell, bool through);

}  // namespace pravik::startup
