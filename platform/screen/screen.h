// The screen: grabbing pixels of the X11 root window (through MIT-SHM when the server offers it,
// else a plain image request) or, on Wayland, of the desktop portal's screenshots; the windows in
// stacking order (X11 only); and the pick window on which the user drags a rectangle or clicks a
// window. A headless screen serves a picture that tests set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::platform::screen {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct WindowBox {
  unsigned long id = 0;
  std::string title;
  Rect frame;  // in root coordinates, with the window manager's frame
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual Result<Rect> bounds() = 0;
  // The pixels of `area` (the whole screen when none), clipped to the screen.
  virtual Result<Image> grab(std::optional<Rect> area) = 0;
  // The top-level windows, bottom-most first (`_NET_CLIENT_LIST_STACKING`).
  virtual Result<std::vector<WindowBox>> windows() = 0;
  // The pointer's position on the root window.
  virtual Result<std::pair<int, int>> pointer() = 0;
};

// The X11 screen of $DISPLAY (its own connection); an error when there is none.
Result<std::shared_ptr<Screen>> open_x11_screen();

// The screen through the desktop portal's Screenshot interface (Wayland); an error when the desktop
// offers none. Its grabs block until the desktop answers: call them off the main thread.
Result<std::shared_ptr<Screen>> open_portal_screen();
// KDE Plasma's screen through KWin's own screenshot interface, `fallback` (may be none) asked when
// KWin gives no picture; an error when KWin is not on the session bus. Grabs block: call them off
// the main thread.
Result<std::shared_ptr<Screen>> open_kwin_screen(std::shared_ptr<Screen> fallback);
// Whether this is a Wayland session (where X11 grabs would see only the X11 programs).
bool wayland_session();
// In a Wayland session KWin's screen where KWin runs, else the portal's; else the X11 screen.
Result<std::shared_ptr<Screen>> open_desktop_screen();

// For tests and headless runs: a fixed picture and window list.
std::shared_ptr<Screen> headless_screen(Image picture, std::vector<WindowBox> windows = {});

// Clips `area` to `bounds`; none when nothing is left.
std::optional<Rect> clip_rect(const Rect& area, const Rect& bounds);
// The window under the point: the top-most whose frame holds it.
std::optional<WindowBox> window_at(const std::vector<WindowBox>& stacked, int x, int y);

// What a pick gives: a rectangle, or nothing when the user pressed Escape.
enum class PickMode { area, window };
struct PickResult {
  std::optional<Rect> rect;
  std::optional<unsigned long> window;
};
// Opens the full-screen pick window over a frozen picture of the screen, on the GTK main thread,
// and calls `done` once the user dragged a rectangle, clicked a window or pressed Escape. Must run on
// the GTK main thread.
void start_pick(PickMode mode, Image frozen, std::vector<WindowBox> windows,
                std::function<void(PickResult)> done);
// Whether a pick window is up (for tests that drive it).
bool pick_window_shown();

}  // namespace pravik::platform::screen
