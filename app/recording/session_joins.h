// Joins the recording session to the features built beside it: the ink on the screen and the
// camera bubble. The session reaches them through its hooks, and they reach the session (its
// recorder, its phase, the chooser's pick) through theirs; both sets are filled here.
#pragma once

#include <filesystem>
#include <functional>

#include "app/recording/bubble_layout.h"
#include "app/recording/session.h"
#include "base/result.h"

namespace pravik::recording {

// What the joins need from outside the recording code.
struct FeatureLinks {
  // False while some shortcut is Alt (with other modifiers only): holding Alt then never draws.
  std::function<bool()> alt_hold_free;
  // The screen grab of an area into a PNG, for the shots of the marks.
  std::function<bool(const Rect& area, const std::filesystem::path& png)> capture;
  // Whether a compositor blends the windows (unset: yes). Without one the see-through ink window
  // would hide the recorded place behind black, so such takes record without drawing.
  std::function<bool()> composited;
};

// The ink part of the bar state, from the ink state at `now`.
BarInk bar_ink_at(std::uint64_t now);

// Sets the session hooks for ink, bubble and headset, and the ink's and the camera's own hooks.
void join_session_features(SessionHooks& h, FeatureLinks links);

}  // namespace pravik::recording
