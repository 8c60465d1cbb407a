// A screen known only through whole pictures of it, as on Wayland (the desktop portal, KWin): its
// size is that of the latest picture, an area is cut out of a new one, and no program may list the
// others' windows or ask where the pointer is. A subclass says how one whole picture is taken.
#pragma once

#include <mutex>
#include <optional>

#include "platform/screen/screen.h"

namespace pravik::platform::screen {

class PictureScreen : public Screen {
 public:
  Result<Rect> bounds() final;
  Result<Image> grab(std::optional<Rect> area) final;
  Result<std::vector<WindowBox>> windows() final { return std::vector<WindowBox>{}; }
  Result<std::pair<int, int>> pointer() final;

 protected:
  // One picture of the whole screen. Called one at a time: a second request (a second dialog, on
  // some desktops) over the first would only confuse.
  virtual Result<Image> take_whole() = 0;

 private:
  Result<Image> whole();

  std::mutex shot_mutex_;
  std::mutex mutex_;
  std::optional<Rect> size_;
};

}  // namespace pravik::platform::screen
