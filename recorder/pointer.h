// The pointer's image as the events file carries it: PNG bytes in base64 with the image's size and
// hot spot in points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "recorder/events.h"

typedef struct _XDisplay Display;

namespace recorder {

std::string base64(std::string_view bytes);

// `argb` holds width x height premultiplied ARGB pixels, row by row, as the X server hands out the
// pointer's image; one screen pixel is one point. An image too small to be read back as a picture
// (under 2 pixels across or down, as a hidden pointer often is) is widened with transparent pixels.
PointerImage pointer_image_of(const std::uint32_t* argb, int width, int height, int hot_x, int hot_y);

// Watches the X pointer's image through XFixes: `changed` answers whether the image may have
// changed since the last call (and on the first), `current` fetches it.
class PointerWatch {
 public:
  ~PointerWatch();
  bool open();
  bool changed();
  bool current(PointerImage& image);

 private:
  Display* dpy_ = nullptr;
  int event_base_ = 0;
  bool first_ = true;
};

}  // namespace recorder
