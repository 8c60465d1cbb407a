// Opening and composing for the preview; see preview.h.
#include "render/preview.h"

#include <unistd.h>

#include "render/bubble.h"
#include "render/canvas.h"
#include "render/media.h"

namespace pravik::render {
namespace {
bool exists(const std::optional<std::string>& path) {
  return path && !path->empty() && ::access(path->c_str(), R_OK) == 0;
}
}  // namespace

std::string asked_key(const RenderPlan& plan) {
  std::string key = plan.input + "|";
  if (plan.pointer && exists(plan.clean)) key += "clean";
  key += "|";
  if (exists(plan.system_sound)) key += *plan.system_sound;
  key += "|";
  if (plan.camera && exists(plan.camera->file)) key += plan.camera->file;
  return key;
}

Result<OpenRecording> open_recording(const RenderPlan& plan) {
  auto own = VideoReader::open(plan.input);
  if (!own.ok()) return own.error();
  OpenRecording r;
  r.path = plan.input;
  r.picture_path = plan.input;
  r.asked_for_clean = plan.pointer && exists(plan.clean);
  r.asked = asked_key(plan);
  VideoReader* picture = own->get();
  std::unique_ptr<VideoReader> clean;
  if (r.asked_for_clean) {
    auto opened = VideoReader::open(*plan.clean);
    if (opened.ok()) {
      clean = std::move(*opened);
      picture = clean.get();
      r.picture_path = *plan.clean;
      r.picture_is_clean = true;
    }
  }
  r.width = picture->width();
  r.height = picture->height();
  r.picture_starts = picture->picture_starts();
  r.duration = (*own)->duration();
  if (!(r.duration > 0.05) || r.width < 2 || r.height < 2) return make_error(kRecordingEmpty);
  if (plan.events) r.events = read_events_file(*plan.events);
  // A camera film that is missing, unreadable or empty is no error: the recording opens without it.
  if (plan.camera && exists(plan.camera->file)) {
    auto face = VideoReader::open(plan.camera->file);
    if (face.ok() && (*face)->duration() > 0) r.face_path = plan.camera->file;
  }
  return r;
}

Result<ComposedRecording> compose_recording(const RenderPlan& plan, const OpenRecording& recording,
                                            std::optional<double> max_width, std::optional<double> max_height,
                                            int fps) {
  auto scene = build_scene(plan, recording.events, recording.picture_is_clean, recording.width,
                           recording.height, recording.duration, recording.picture_starts);
  if (!(scene->timeline.duration > 0)) return make_error(kNothingKept);
  ComposedRecording made;
  auto [w, h] = output_size(*scene, max_width, max_height);
  made.width = int(w);
  made.height = int(h);
  made.fps = fps;
  made.duration = scene->timeline.duration;
  made.face_path = recording.face_path;
  made.box = std::make_shared<SceneBox>(std::move(scene));
  return made;
}

std::vector<double> view_rect(Scene& scene, int width, int height, double t) {
  auto layers = layers_for(scene, width, height);
  const auto& g = layers->geometry;
  ZoomState z = zoom_state_at(scene.camera, t);
  double s = z.level, W = g.canvas_w, H = g.canvas_h;
  return {(s * g.card_x - (s - 1) * (g.card_x + z.x * g.card_w)) / W,
          (s * g.card_y - (s - 1) * (g.card_y + z.y * g.card_h)) / H, s * g.card_w / W, s * g.card_h / H};
}

std::optional<std::vector<double>> bubble_fractions(Scene& scene, int width, int height, double t) {
  if (!scene.plan.camera) return std::nullopt;
  auto layers = layers_for(scene, width, height);
  const auto& g = layers->geometry;
  Rect r = bubble_rect(*scene.plan.camera, g.canvas_w, g.canvas_h, zoom_state_at(scene.camera, t).level - 1);
  return std::vector<double>{r.x / g.canvas_w, r.y / g.canvas_h, r.width / g.canvas_w, r.height / g.canvas_h};
}

}  // namespace pravik::render
