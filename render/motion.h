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

SpringResult springStep(double position, double velocity, double target, double dt, double stiffness,
                        double damping, double mass);
ZoomAim aimZoom(const ZoomSegment& segment, const std::vector<Row>& samples, bool follow, double videoW,
                double videoH);
std::pair<double, double> aimAt(const std::vector<ZoomAim::Box>& boxes, double t, double level);
CameraTrack makeCameraTrack(const std::vector<ZoomSegment>& segments, const std::vector<Row>& samples,
                            bool follow, double videoW, double videoH, double duration);
ZoomState zoomStateAt(const CameraTrack& track, double t);
std::vector<Row> thinPath(const std::vector<Row>& samples, double videoW, double videoH);
std::pair<double, double> pathPosition(const std::vector<Row>& path, double t);
std::vector<std::pair<double, double>> makePresses(const std::vector<Row>& clicks,
                                                   const std::vector<Row>& releases);
DrawnPointer makeDrawnPointer(const std::vector<Row>& samples, const std::vector<Row>& clicks,
                              const std::vector<Row>& releases, bool smooth, double videoW, double videoH,
                              double duration);

}  // namespace pravik::render
