// A Scene is everything needed to draw any frame of an edited recording, prepared once from one
// plan, the recording's events and a few facts of the opened recording: every timed item moved to
// the output time line, defaults and limits applied, the zoom camera and pointer simulated. Drawing
// then only looks things up. Its caches are filled lazily under its lock, from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "render/events.h"
#include "render/motion.h"
#include "render/picture.h"
#include "render/plan.h"
#include "render/timeline.h"

namespace pravik::render {

struct ShownCaption {
  double start = 0, end = 0;
  std::vector<std::pair<std::string, double>> words;
};

enum class AreaKind { blur, pixelate, spotlight };

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct ShownArea {
  AreaKind kind = AreaKind::blur;
  Rect box;
  double amount = 8, darkness = 0.5;
  std::vector<TimeRange> ranges;
  double output_ends = 0;
};

struct ShownText {
  TextPlan plan;
  int index = 0;
  bool is_title = false;
  std::vector<TimeRange> ranges;
  double output_ends = 0;
};

struct PointerSprite {
  std::vector<Picture> sizes;
  double width = 0, height = 0, hot_x = 0, hot_y = 0;
};

struct SceneLayers;

class Scene {
 public:
  RenderPlan plan;
  double video_w = 0, video_h = 0, duration = 0;
  std::optional<EventsFile> events;
  Timeline timeline;
  std::vector<Row> clicks;
  CameraTrack camera;
  std::vector<ShownCaption> captions;
  std::vector<ShownArea> areas;
  std::vector<ShownText> texts;
  std::vector<KeyNote> shortcuts;
  bool picture_is_clean = false;
  double picture_starts = 0;
  std::optional<DrawnPointer> pointer;
  double pointer_size = 1;
  std::vector<std::pair<double, int>> pointer_shape_at;
  std::vector<PointerSprite> sprites;
  bool has_frame = false, glass = false;
  double ripple_seconds = 0.5;

  // Caches, read and filled only while holding lock.
  std::mutex lock;
  std::map<std::string, Picture> key_labels;
  std::map<std::string, std::pair<Picture, Rect>> text_pictures;
  std::map<std::string, int> caption_lines;
  // The camera bubble's mask and shadow, made on first use.
  std::optional<std::pair<Picture, Picture>> bubble;
  std::map<std::string, std::shared_ptr<const SceneLayers>> layers_by_size;
};

std::shared_ptr<Scene> build_scene(const RenderPlan& plan, const std::optional<EventsFile>& events,
                                   bool picture_is_clean, double video_w, double video_h, double duration,
                                   double picture_starts);

std::vector<Row> map_rows(const std::vector<Row>& rows, const Timeline& timeline);
std::vector<ShownCaption> make_captions(const RenderPlan& plan, const Timeline& timeline);
std::vector<ShownText> make_shown_texts(const RenderPlan& plan, const Timeline& timeline, double duration);
std::optional<PointerSprite> make_pointer_sprite(const PointerShape& shape, double scale);
std::vector<std::pair<double, int>> settle_shapes(const std::vector<Row>& rows, const Timeline& timeline,
                                                  int sprites);

// A range is active at t when t is inside it, or it reaches the output's end and t is past it.
bool range_active(const TimeRange& range, double t, double output_ends);

}  // namespace pravik::render
