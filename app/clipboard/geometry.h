// Where the paste panel goes: the card inside the panel is centred across the visible part of the
// screen under the pointer and sits 36% of the way down it, with a margin of 64 points left and
// right, 40 above and 88 below. Points, origin at the top-left of the first screen, y down.
#pragma once

#include <optional>
#include <vector>

namespace pravik::clipboard {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  bool operator==(const Rect&) const = default;
};

// The panel's frame for a visible screen area.
Rect panel_frame(const Rect& visible);

// The visible area of the screen holding the pointer, of the screens given in their order: the
// first that holds it, else the first screen; nothing without screens.
std::optional<Rect> screen_under_pointer(const std::vector<Rect>& visible_frames, double px, double py);

}  // namespace pravik::clipboard
