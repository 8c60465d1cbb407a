// The headless screen (see screen.h): a picture and a window list that a test sets, served as the
// X11 screen would serve them, so capture code runs without a display.
#include <cstring>

#include "platform/screen/screen.h"

namespace pravik::platform::screen {
namespace {

class HeadlessScreen : public Screen {
 public:
  HeadlessScreen(Image picture, std::vector<WindowBox> windows)
      : picture_(std::move(picture)), windows_(std::move(windows)) {}
  Result<Rect> bounds() override { return Rect{0, 0, picture_.width, picture_.height}; }
  Result<Image> grab(std::optional<Rect> area) override {
    const Rect all{0, 0, picture_.width, picture_.height};
    auto r = clip_rect(area.value_or(all), all);
    if (!r) return make_error("The area lies outside the screen");
    Image out{r->width, r->height, std::vector<uint8_t>(static_cast<std::size_t>(r->width) * r->height * 4)};
    for (int y = 0; y < r->height; ++y)
      std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * r->width * 4,
                  picture_.rgba.data() + (static_cast<std::size_t>(r->y + y) * picture_.width + r->x) * 4,
                  static_cast<std::size_t>(r->width) * 4);
    return out;
  }
  Result<std::vector<WindowBox>> windows() override { return windows_; }
  Result<std::pair<int, int>> pointer() override { return std::pair{0, 0}; }

 private:
  Image picture_;
  std::vector<WindowBox> windows_;
};

}  // namespace

std::shared_ptr<Screen> headless_screen(Image picture, std::vector<WindowBox> windows) {
  return std::make_shared<HeadlessScreen>(std::move(picture), std::move(windows));
}

}  // namespace pravik::platform::screen
