// The dot is drawn on the glyph's 64 x 64 grid, scaled to the image (see dot.h).
#include "app/updates/dot.h"

#include <algorithm>
#include <cmath>

namespace pravik::updates {

RgbaImage draw_update_dot(std::string_view key, const RgbaImage& image) {
  if (key != "resources/tray_idle.png#update" && key != "resources/tray_idle_dark.png#update") return image;
  const std::uint64_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.rgba.size() != w * h * 4) return image;
  // The dot takes the colour of the most opaque pixel (the last one among equals).
  std::size_t best = 0;
  for (std::size_t i = 0; i < w * h; ++i)
    if (image.rgba[i * 4 + 3] >= image.rgba[best * 4 + 3]) best = i;
  const std::uint8_t r = image.rgba[best * 4], g = image.rgba[best * 4 + 1], b = image.rgba[best * 4 + 2];
  const float u = float(image.width) / 64.0f;
  RgbaImage out = image;
  for (std::uint64_t row = 0; row < h; ++row) {
    for (std::uint64_t col = 0; col < w; ++col) {
      const float x = float(col) + 0.5f, y = float(row) + 0.5f;
      const float dx = x - 52.0f * u, dy = y - 12.0f * u;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float dot = std::clamp(10.0f * u + 0.5f - d, 0.0f, 1.0f);
      const float ring = std::clamp(d - (15.0f * u - 1.0f), 0.0f, 1.0f);
      std::uint8_t* p = &out.rgba[(row * w + col) * 4];
      const bool cut = (x >= 34.0f * u && x < 64.0f * u && y >= 0.0f && y < 9.0f * u) ||
                       (x >= 55.0f * u && x < 64.0f * u && y >= 0.0f && y < 30.0f * u);
      const float glyph = cut ? 0.0f : float(p[3]) / 255.0f;
      if (dot > 0.0f) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
      const float alpha = std::round(std::max(ring * glyph, dot) * 255.0f);
      p[3] = std::uint8_t(std::min(alpha, 255.0f));
    }
  }
  return out;
}

}  // namespace pravik::updates
