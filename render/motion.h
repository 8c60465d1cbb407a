// The two motions simulated once per scene, ahead of playback: the zoom camera (level and fixed
// point every 8 ms of output time) and the drawn pointer (position every 1/60 s, gliding onto each
// click). Both use one exactly solved damped spring. Times are output seconds.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "render/events.h"

namespace pravik::render {

struct ZoomSegment {
  double start = 0, end = 0, level = 1, x = 0, y = 0;
  std::optional<bool> follow;
};

struct ZoomAim {
  struct Box {
    double start = 0, x = 0.5, y = 0.5;
  };
  std::vector<Box> boxes;
  double level = 1;
};

struct CameraTrack {
  std::vector<double> amount, x, y;
};

struct ZoomState {
  double level = 1, x = 0.5, y = 0.5;
};

struct DrawnPointer {
  std::vector<double> xs, ys;
  std::vector<std::pair<double, double>> presses;
};

struct SpringResult {
  double position = 0, velocity = 0;
  bool settled = false;
};

inline constexpr double kCameraStep = 0.008;

SpringResult spring_step(double position, double velocity, double target, double dt, double stiffness,
                         double damping, double mass);
ZoomAim aim_zoom(const ZoomSegment& segment, const std::vector<Row>& samples, bool follow, double video_w,
                 double video_h);
std::pair<double, double> aim_at(const std::vector<ZoomAim::Box>& boxes, double t, double level);
CameraTrack make_camera_track(const std::vector<ZoomSegment>& segments, const std::vector<Row>& samples,
                              bool follow, double video_w, double video_h, double duration);
ZoomState zoom_state_at(const CameraTrack& track, double t);
std::vector<Row> thin_path(const std::vector<Row>& samples, double video_w, double video_h);
std::pair<double, double> path_position(const std::vector<Row>& path, double t);
std::vector<std::pair<double, double>> make_presses(const std::vector<Row>& clicks,
                                                    const std::vector<Row>& releases);
DrawnPointer make_drawn_pointer(const std::vector<Row>& samples, const std::vector<Row>& clicks,
                                const std::vector<Row>& releases, bool smooth, double video_w, double video_h,
                                double duration);

}  // namespace pravik::render
