// Screens (RandR monitors) and application windows (_NET_CLIENT_LIST, or the mapped top-level
// windows when no window manager keeps that list) of the X display, in global pixels from the
// top-left of the root window. One X pixel is one point here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _XDisplay Display;

namespace recorder {

struct ScreenInfo {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

struct WindowEntry {
  std::uint32_t id = 0;
  std::string app, bundle, title;
  double x = 0, y = 0, width = 0, height = 0;
};

// Opens $DISPLAY, or fails with a sentence.
pravik::Result<Display*> open_x_display();

std::vector<ScreenInfo> list_screens(Display* dpy);
std::vector<WindowEntry> list_windows(Display* dpy);
// The window's frame now, or nothing when it is gone or unmapped.
std::optional<WindowEntry> window_frame(Display* dpy, std::uint32_t id);

nlohmann::ordered_json shareable_json(const std::vector<ScreenInfo>& screens,
                                      const std::vector<WindowEntry>& windows);

}  // namespace recorder
