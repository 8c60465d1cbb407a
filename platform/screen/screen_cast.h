// A screen cast through the desktop portal's ScreenCast interface (Wayland): the user picks a
// screen or a window in the desktop's own dialog, and the cast is a PipeWire stream that the
// recorder program reads through the connection handed to it. The cast lasts as long as its
// session; the session ends when its holder lets it go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace pravik::platform::screen {

class ScreenCast {
 public:
  virtual ~ScreenCast() = default;
  // The PipeWire connection (owned by the cast, closed with it) and the stream's node in it.
  virtual int pipewire_fd() const = 0;
  virtual std::uint32_t node() const = 0;
  // The stream's size, when the desktop told it (else 0).
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// Whether the desktop offers screen casts; the reason for the user when not.
Status screen_cast_offered();

enum class CastSources : std::uint32_t { monitor = 1, window = 2, either = 3 };

// Asks the desktop for a cast of what the user picks among `sources` (the desktop's dialog may
// take its time: call it off the main thread). The pointer is drawn into the picture where the
// desktop can. An error says why there is none (the user cancelled, the desktop refused).
Result<std::shared_ptr<ScreenCast>> start_screen_cast(CastSources sources);

}  // namespace pravik::platform::screen
