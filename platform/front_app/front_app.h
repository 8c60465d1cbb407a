// The front application of the desktop: which process owns the active window, and asking the window
// manager to activate a process's window again. On X11 this reads the EWMH properties
// _NET_ACTIVE_WINDOW and _NET_WM_PID and sends _NET_ACTIVE_WINDOW client messages; without an X
// display (Wayland) the front application is unknown and activation fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pravik::platform::front_app {

class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // The process id of the active window's owner, when the desktop tells it.
  virtual std::optional<int32_t> active_pid() = 0;
  // Asks the window manager to activate a window of that process; false when it has none.
  virtual bool activate(int32_t pid) = 0;
  // The process id of the owner of the window that has the keyboard now: where synthetic keys go.
  // The window manager names the active window a moment before it moves the keyboard there.
  virtual std::optional<int32_t> focused_pid() = 0;
};

// The X11 implementation on the default display; nullptr without an X display.
std::unique_ptr<FrontApp> open_x11();

// A stand-in that answers what the test set and records activations.
class HeadlessFrontApp : public FrontApp {
 public:
  std::optional<int32_t> front;
  std::vector<int32_t> running;  // the processes that have windows
  std::vector<int32_t> activated;
  std::optional<int32_t> active_pid() override { return front; }
  bool activate(int32_t pid) override;
  std::optional<int32_t> focused_pid() override { return front; }
};

}  // namespace pravik::platform::front_app
