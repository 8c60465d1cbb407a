// The paste panel's placement (see geometry.h).
#include "app/clipboard/geometry.h"

#include <algorithm>

namespace pravik::clipboard {

Rect panel_frame(const Rect& v) {
  const double cw = std::clamp(v.width - 32, 1.0, 960.0);
  const double ch = std::clamp(v.height - 32, 1.0, 680.0);
  return Rect{std::max(v.x + (v.width - cw) * 0.5, v.x) - 64,
              std::max(v.y + (v.height - ch) * 0.36, v.y) - 40, cw + 128, ch + 128};
}

std::optional<Rect> screen_under_pointer(const std::vector<Rect>& frames, double px, double py) {
  for (const auto& f : frames)
    if (f.contains(px, py)) return f;
  if (!frames.empty()) return frames.front();
  return std::nullopt;
}

}  // namespace pravik::clipboard
