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

std::string askedKey(const RenderPlan& plan) {
  std::string key = plan.input + "|";
  if (plan.pointer && exists(plan.clean)) key += "clean";
  key += "|";
  if (exists(plan.systemSound)) key += *plan.systemSound;
  key += "|";
  if (plan.camera && exists(plan.camera->file)) key += plan.camera->file;
  return key;
}

Result<OpenRecording> openRecording(const RenderPlan& plan) {
  auto own = VideoReader::open(plan.input);
  if (!own.ok()) return own.error();
  OpenRecording r;
  r.path = plan.input;
  r.picturePath = plan.input;
  r.askedForClean = plan.pointer && exists(plan.clean);
  r.asked = askedKey(plan);
  VideoReader* picture = own->get();
  std::unique_ptr<VideoReader> clean;
  if (r.askedForClean) {
    auto opened = VideoReader::open(*plan.clean);
    if (opened.ok()) {
      clean = std::move(*opened);
      picture = clean.get();
      r.picturePath = *plan.clean;
      r.pictureIsClean = true;
    }
  }
  r.width = picture->width();
  r.height = picture->height();
  r.pictureStarts = picture->pictureStarts();
  r.duration = (*own)->duration();
  if (!(r.duration > 0.05) || r.width < 2 || r.height < 2) return make_error(kRecordingEmpty);
  if (plan.events) r.events = read_events_file(*plan.events);
  // A camera film that is missing, unreadable or empty is no error: the recording opens without it.
  if (plan.camera && exists(plan.camera->file)) {
    auto face = VideoReader::open(plan.camera->file);
    if (face.ok() && (*face)->duration() > 0) r.facePath = plan.camera->file;
  }
  return r;
}

Result<ComposedRecording> composeRecording(const RenderPlan& plan, const OpenRecording& recording,
                                           std::optional<double> maxWidth, std::optional<double> maxHeight,
                                           int fps) {
  auto scene = buildScene(plan, recording.events, recording.pictureIsClean, recording.width, recording.height,
                          recording.duration, recording.pictureStarts);
  if (!(scene->timeline.duration > 0)) return make_error(kNothingKept);
  ComposedRecording made;
  auto [w, h] = outputSize(*scene, maxWidth, maxHeight);
  made.width = int(w);
  made.height = int(h);
  made.fps = fps;
  made.duration = scene->timeline.duration;
  made.facePath = recording.facePath;
  made.box = std::make_shared<SceneBox>(std::move(scene));
  return made;
}

std::vector<double> viewRect(Scene& scene, int width, int height, double t) {
  auto layers = layersFor(scene, width, height);
  const auto& g = layers->geometry;
  ZoomState z = zoomStateAt(scene.camera, t);
  double s = z.level, W = g.canvasW, H = g.canvasH;
  return {(s * g.cardX - (s - 1) * (g.cardX + z.x * g.cardW)) / W,
          (s * g.cardY - (s - 1) * (g.cardY + z.y * g.cardH)) / H, s * g.cardW / W, s * g.cardH / H};
}

std::optional<std::vector<double>> bubbleFractions(Scene& scene, int width, int height, double t) {
  if (!scene.plan.camera) return std::nullopt;
  auto layers = layersFor(scene, width, height);
  const auto& g = layers->geometry;
  Rect r = bubbleRect(*scene.plan.camera, g.canvasW, g.canvasH, zoomStateAt(scene.camera, t).level - 1);
  return std::vector<double>{r.x / g.canvasW, r.y / g.canvasH, r.width / g.canvasW, r.height / g.canvasH};
}

}  // namespace pravik::render
