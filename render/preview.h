// The preview's side of opening and composing a recording named by a render plan: what the plan
// asks to be opened (askedKey), the opened recording's facts, and the composed result the host
// plays (its SceneBox, frame size, frame rate and timeline). Opening reads files and runs off the
// host's main thread; composing is computation only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "render/compositor.h"
#include "render/events.h"
#include "render/plan.h"

namespace pravik::render {

inline constexpr double kPreviewMaxWidth = 1600;
inline constexpr double kPreviewMaxHeight = 1200;
inline constexpr int kPreviewFps = 60;

struct OpenRecording {
  std::string path;
  std::string picture_path;
  std::string face_path;  // the face camera's film when it exists and can be read, else empty
  double width = 0, height = 0, duration = 0, picture_starts = 0;
  std::optional<EventsFile> events;
  bool asked_for_clean = false, picture_is_clean = false;
  std::string asked;
};

struct ComposedRecording {
  std::shared_ptr<SceneBox> box;
  int width = 0, height = 0;
  int fps = kPreviewFps;
  double duration = 0;  // output seconds
  std::string face_path;
};

std::string asked_key(const RenderPlan& plan);
Result<OpenRecording> open_recording(const RenderPlan& plan);
Result<ComposedRecording> compose_recording(const RenderPlan& plan, const OpenRecording& recording,
                                            std::optional<double> max_width, std::optional<double> max_height,
                                            int fps);

// The card's rectangle at time t as fractions of the frame, zoomed ("view" of the time message).
std::vector<double> view_rect(Scene& scene, int width, int height, double t);
// The camera bubble's rectangle at time t as fractions of the frame, when the plan has a camera.
std::optional<std::vector<double>> bubble_fractions(Scene& scene, int width, int height, double t);

}  // namespace pravik::render
