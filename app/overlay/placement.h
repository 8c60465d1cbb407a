// Where the recording pill stands, as plain values: the pill's size for a state, the anchor file
// "brindlewave-overlay.json" of a place the user dragged the pill to, the pill side file
// "brindlewave-pill.json" of the right-side bar, and the placement rules over a list of monitors.
// All coordinates are logical points, origin at the top left of the main display, y downwards. The
// window side (overlay.cpp) reads the monitors and the pointer and moves the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::overlay {

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};
struct Monitor {
  Rect bounds;
  Rect work_area;
  bool primary = false;
};

inline constexpr Size kPillSize{320, 86};
inline constexpr Size kPillWithMarkerSize{394, 86};
inline constexpr Size kStreamingSize{442, 166};
inline constexpr Size kRightBarSize{86, 248};
inline constexpr double kRightBarWideWidth = 320;
inline constexpr double kAnchorInset = 24;   // the anchor line lies this far inside the window's edge
inline constexpr double kDragThreshold = 3;  // a move under this in both axes is no drag
inline constexpr double kBarCentreMargin = 108;

// The window size for a state: the right-side bar whatever the state; "streaming" the live panel;
// "recording" wider when the marker's drawing key is set.
Size pill_size_for_state(std::string_view state, bool right_bar, bool marker_keys);

// "brindlewave-overlay.json": {"center_x", "edge_y", "edge"} (an array of the three also reads).
struct Anchor {
  double center_x = 0;
  double edge_y = 0;
  settings::OverlayPosition edge = settings::OverlayPosition::bottom;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};
std::optional<Anchor> parse_anchor(std::string_view text);
std::string anchor_text(const Anchor& a);

// "brindlewave-pill.json": {"right", "share"}; share null is the middle of the work area.
struct PillSide {
  bool right = false;
  std::optional<double> share;
  friend bool operator==(const PillSide&, const PillSide&) = default;
};
std::optional<PillSide> parse_pill_side(std::string_view text);
std::string pill_side_text(const PillSide& p);

// The anchor a drag leaves: the window moved at least 3 points in x or y since the drag started.
std::optional<Anchor> dragged_anchor(Point drag_start, const Rect& window,
                                     settings::OverlayPosition position);

// Everything a placement looks at.
struct PlacementInput {
  Size size;
  bool right_bar = false;  // pill side right and the minimal style
  std::optional<double> share;
  std::optional<Anchor> anchor;
  settings::OverlayPosition position = settings::OverlayPosition::bottom;
  std::vector<Monitor> monitors;
  std::optional<Point> pointer;
};
// The window's top-left corner, or nothing when there is no monitor.
std::optional<Point> compute_overlay_position(const PlacementInput& in);

// The right-side bar's vertical drag: the new window y for a pointer at `pointer_y` when the drag
// began with the pointer at `start_pointer_y` and the window at `start_y`.
double bar_drag_y(double pointer_y, double start_pointer_y, double start_y, double height, const Rect& area);
// The share saved for a bar whose centre is at `centre`, limited to 0..1.
double bar_share(double centre, const Rect& area);

// Rounds halves away from zero.
double round_half_away(double v);

}  // namespace pravik::overlay
