// The camera picture while choosing and recording: requests from the chooser and the camera
// settings go to one camera worker, which shows the bubble over the picked area or hides it; any
// thread may hide it. The bubble's window number is kept for the recorder (to film the bubble or
// leave it out), and where the user leaves the bubble is saved as a share of its area. The
// recording session calls these and tells this file what the chooser has picked (set_camera_hooks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/recording/bubble_layout.h"
#include "app/recording/video_settings.h"

namespace pravik::recording {

// The one wait for the bubble's main-thread steps, for every caller.
inline constexpr std::chrono::seconds kBubbleWait{5};

struct CameraRequest {
  enum class Kind { picked, nothing_picked, camera_setting_changed };
  Kind kind = Kind::nothing_picked;
  Rect place;  // for `picked`: the area under the pointer, global points
  static CameraRequest picked(const Rect& r) { return {Kind::picked, r}; }
  static CameraRequest nothing() { return {Kind::nothing_picked, {}}; }
  static CameraRequest setting_changed() { return {Kind::camera_setting_changed, {}}; }
};

// What the recording session tells the camera code. Unset parts answer "nothing picked" and "idle".
struct CameraHooks {
  std::function<std::optional<Rect>()> chooser_pick;  // the chooser's current pick, when found
  std::function<bool()> choosing;                     // the session is choosing a target
  std::function<std::string()> phase_name;            // the phase's log name
};
void set_camera_hooks(CameraHooks hooks);

// Hands the request to the camera worker (started by the first call) and returns at once.
void apply_video_option(const CameraRequest& request);
// Waits until the worker has handled everything sent before (for tests and orderly shutdown);
// false when it did not within the limit.
bool camera_requests_done(std::chrono::milliseconds limit);

// Shows the bubble for the area (on the worker); hides it (on any thread). Both log their reason.
void show_camera_picture(const Rect& place, const std::string& reason);
void hide_camera_picture(const std::string& reason);

// The shown bubble's window number, 0 when none shows.
std::uint32_t bubble_window_number();

// The control bar's choice handler: stores the picked width and shape in the video settings.
// Ignored until the bubble was first set up.
void keep_bubble_choice(double width, std::int32_t shape);

// The control bar's five words, in the order the bubble takes them, joined by line feeds.
std::string bubble_labels_text();

// The main-thread step that sets the bubble up once, places it over the target and shows it.
struct BubbleShowing {
  std::optional<Rect> previous;  // the area the bubble was last placed for
  VideoSettings settings;
  Rect target;
  double width = 200, height = 200;
  bool first = false;
};
std::uint32_t show_camera_bubble(const BubbleShowing& s);

}  // namespace pravik::recording
