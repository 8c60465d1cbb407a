// The camera bubble: a small borderless window with the live, mirrored camera picture, clipped to
// a circle, a rounded square or a 3:4 portrait, that floats above every window without taking the
// focus and is dragged by its picture; with the pointer on it a control bar offers the three shapes
// and a size slider. Reached through the five bw_bubble_* entry points, each called on the main
// thread; the screen-recording side (camera.h) is the only caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/recording/bubble_layout.h"

extern "C" {

// Told of each finished change the user makes on the control bar: the width in points and the
// shape index (0 circle, 1 rounded, 2 portrait).
typedef void (*BubbleChoice)(double width, std::int32_t shape);

// Size limits (taken only when 0 < min < max), the bar's five words as lines (another number of
// lines leaves them), and the choice handler (none clears it).
void bw_bubble_setup(double min_width, double max_width, const char* labels, BubbleChoice callback);
// Shows the bubble (made when `at` and there is none), at (x, y) or about its corner, with the
// camera `device` (none: the first camera); answers the window number, 0 when nothing shows.
std::uint32_t bw_bubble_show(const char* device, bool at, double x, double y, double width,
                             std::int32_t shape);
// Allows or forbids the control bar.
void bw_bubble_controls(bool on);
// The bubble's frame (x, y, width, height in top-left global points); false when none shows.
bool bw_bubble_frame(double* out);
// Hides the bubble and lets it go; the next show makes a new one.
void bw_bubble_hide();
}

namespace pravik::recording {

// What a test or a screenshot run can see of the bubble; all from the main thread.
struct BubbleView {
  bool shown = false;
  Rect frame;
  int shape = 0;
  double width = 0;
  bool bar_shown = false;
  Rect bar_frame;
  double slider_value = 0;
  bool controls = true;
  std::array<std::string, 5> labels;
  std::uint64_t pictures_drawn = 0;  // camera pictures drawn since the bubble was made
  bool camera_failed = false;
};
BubbleView bubble_view();
// Hands the shown bubble's camera frames, at the camera's size, to the recorder through a socket
// and answers its path; nothing when no bubble reads a camera. Any thread.
std::optional<std::string> share_bubble_camera();
// Raises the shown bubble and its bar above the other floating windows; main thread.
void raise_camera_bubble();

}  // namespace pravik::recording
