// The update dot: a small filled disc drawn into the idle tray image, in its top right corner and
// cut free from the glyph by a transparent ring, while a downloaded update waits to be installed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pravik::updates {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The two idle keys that end in "#update" get the dot; every other key comes back unchanged.
RgbaImage draw_update_dot(std::string_view icon_key, const RgbaImage& image);

}  // namespace pravik::updates
