// The screen's rectangle rules (see screen.h): an area clipped to the screen, and the topmost window
// under a point. Pure, so the grab, the pick window and the headless screen share one rule;
// sums are taken in long so a rectangle near the int limit cannot wrap.
#include <algorithm>

#include "platform/screen/screen.h"

namespace pravik::platform::screen {

std::optional<Rect> clip_rect(const Rect& area, const Rect& bounds) {
  const int x0 = std::max(area.x, bounds.x);
  const int y0 = std::max(area.y, bounds.y);
  const long x1 =
      std::min(static_cast<long>(area.x) + area.width, static_cast<long>(bounds.x) + bounds.width);
  const long y1 =
      std::min(static_cast<long>(area.y) + area.height, static_cast<long>(bounds.y) + bounds.height);
  if (area.width <= 0 || area.height <= 0 || x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

std::optional<WindowBox> window_at(const std::vector<WindowBox>& stacked, int x, int y) {
  for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
    const Rect& f = it->frame;
    if (x >= f.x && y >= f.y && x < static_cast<long>(f.x) + f.width && y < static_cast<long>(f.y) + f.height)
      return *it;
  }
  return std::nullopt;
}

}  // namespace pravik::platform::screen
