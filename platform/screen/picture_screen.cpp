// The parts of a screen known only through whole pictures that do not depend on who takes them.
#include "platform/screen/picture_screen.h"

#include <cstring>

namespace pravik::platform::screen {

Result<Rect> PictureScreen::bounds() {
  {
    std::lock_guard l(mutex_);
    if (size_) return *size_;
  }
  // Nothing tells the size but a picture.
  auto picture = whole();
  if (!picture) return picture.error();
  return Rect{0, 0, picture->width, picture->height};
}

Result<Image> PictureScreen::grab(std::optional<Rect> area) {
  auto picture = whole();
  if (!picture || !area) return picture;
  auto r = clip_rect(*area, {0, 0, picture->width, picture->height});
  if (!r) return make_error("The area lies outside the screen");
  Image out{r->width, r->height, std::vector<uint8_t>(static_cast<std::size_t>(r->width) * r->height * 4)};
  for (int y = 0; y < r->height; ++y)
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * r->width * 4,
                picture->rgba.data() + (static_cast<std::size_t>(r->y + y) * picture->width + r->x) * 4,
                static_cast<std::size_t>(r->width) * 4);
  return out;
}

Result<std::pair<int, int>> PictureScreen::pointer() {
  return make_error("This desktop does not tell programs where the pointer is");
}

Result<Image> PictureScreen::whole() {
  std::lock_guard shot(shot_mutex_);
  auto picture = take_whole();
  if (picture) {
    std::lock_guard l(mutex_);
    size_ = Rect{0, 0, picture->width, picture->height};
  }
  return picture;
}

}  // namespace pravik::platform::screen
