// The arithmetic of the camera bubble: its size and shape, where it goes over a recording target,
// how it grows about its nearest screen corner, where its control bar sits and what the size slider
// means. Everything here is plain geometry in top-left global points, so the window code
// (bubble.cpp) and the placement step (camera.cpp) share one tested rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pravik::recording {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Shape indexes of the bubble: 0 "circle", 1 "rounded", 2 "portrait".
inline constexpr std::array<const char*, 3> kShapeNames = {"circle", "rounded", "portrait"};
inline constexpr double kBubbleMinWidth = 120;
inline constexpr double kBubbleMaxWidth = 360;

// Nearest whole number, halves away from zero.
double round_half_away(double v);
int clamp_shape(int shape);
// "rounded" 1, "portrait" 2, anything else (also "circle") 0.
int shape_index(const std::string& name);
// round(w x 4/3) for the portrait, w for the others.
double bubble_height(double width, int shape);
// Half the width for the circle, a fifth for the rounded square and the portrait.
double corner_radius(double width, int shape);
// A width that is not finite is 200; then limited to min..max.
double clamp_bubble_width(double width, double min = kBubbleMinWidth, double max = kBubbleMaxWidth);

// The bubble's size from the video settings: `camera_width` when set, else by `camera_size`
// ("small" 140, "large" 280, otherwise 200), limited to 120..360, and its shape's height.
std::pair<double, double> camera_bubble_size(std::optional<double> camera_width,
                                             const std::string& camera_size, const std::string& camera_shape);

// The frame of a bubble resized to w x h so that it keeps to the corner of the visible frame `v`
// nearest to it, then pushed back inside `v`.
Rect resize_keeping_corner(const Rect& frame, const Rect& v, double w, double h);

// The control bar's top-left relative to the bubble's: centred under it, lined up with one of its
// edges near the screen's sides, and above it when there is no room below.
Point offset_for_bar(const Rect& panel, double bar_width, double bar_height, const Rect& v);

// The size slider: its knob's value for a pointer x inside a slider of the given width, the width
// that a value gives and the value that a width shows.
double slider_value_at(double x, double slider_width);
double width_for_slider(double value, double min = kBubbleMinWidth, double max = kBubbleMaxWidth);
double slider_value_for(double width, double min = kBubbleMinWidth, double max = kBubbleMaxWidth);

// The control bar's five words from a labels text of five lines, or nothing when it has another
// number of lines.
std::optional<std::array<std::string, 5>> split_bubble_labels(const std::string& text);

// Where the bubble's top-left goes over `target`: nothing to keep it where it is (it shows with its
// centre inside the target), else a point inside the target from the bubble's share of its previous
// target, the saved spot, or the bottom-left corner 24 points in.
std::optional<Point> choose_bubble_place(const std::optional<Rect>& shown_frame,
                                         const std::optional<Rect>& previous,
                                         const std::optional<std::pair<double, double>>& saved_spot,
                                         const Rect& target, double bubble_width, double bubble_height);

// The bubble's centre as a share of the area it was shown for, each part limited to 0..1; nothing
// when the area is empty.
std::optional<std::pair<double, double>> spot_in_area(const Rect& frame, const Rect& area);

}  // namespace pravik::recording
