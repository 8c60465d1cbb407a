// The render plan: the one JSON document that says how a recording is shown (sources, kept pieces
// and speeds, backdrop, zooms, areas, texts, captions, pointer, camera, sound levels, output shape).
// The editor's live preview reads it, and an export adds "fps", "format" and "size" and hands it to
// the renderer. Reading checks presence and JSON type only; the users of each member clamp and default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::render {

// Messages the preview and the renderer report when something cannot be shown.
inline constexpr const char* kPlanUnreadable = "The preview's plan could not be read";
inline constexpr const char* kNoPicture = "The recording has no picture";
inline constexpr const char* kNothingKept = "Nothing of the recording is kept";
inline constexpr const char* kFrameNotDrawn = "A frame could not be drawn";
inline constexpr const char* kRecordingEmpty = "The recording is empty";

struct BlobPlan {
  double x = 0, y = 0, rx = 0, ry = 0;
  std::string color;
  bool operator==(const BlobPlan&) const = default;
};

struct BackgroundPlan {
  std::string kind;
  std::optional<std::vector<std::string>> colors;
  std::optional<double> angle;
  std::optional<std::string> file;
  std::optional<std::vector<BlobPlan>> blobs;
  bool operator==(const BackgroundPlan&) const = default;
};

struct ZoomPlan {
  double start = 0, end = 0, level = 0, x = 0, y = 0;
  std::optional<bool> follow;
  bool operator==(const ZoomPlan&) const = default;
};

struct ClipPlan {
  double start = 0, end = 0;
  std::optional<double> speed;
  bool operator==(const ClipPlan&) const = default;
};

struct SoundPlan {
  std::optional<double> microphone, computer;
  std::optional<bool> mute;
  bool operator==(const SoundPlan&) const = default;
};

struct CaptionWordPlan {
  std::string text;
  double start = 0;
  bool operator==(const CaptionWordPlan&) const = default;
};

struct CaptionLinePlan {
  double start = 0, end = 0;
  std::vector<CaptionWordPlan> words;
  bool operator==(const CaptionLinePlan&) const = default;
};

struct CaptionsPlan {
  std::optional<double> size;
  std::optional<std::string> position;
  std::optional<bool> highlight;
  std::optional<std::string> look, color, font;
  std::vector<CaptionLinePlan> lines;
  bool operator==(const CaptionsPlan&) const = default;
};

struct PointerPlan {
  std::optional<double> size;
  std::optional<bool> smooth;
  bool operator==(const PointerPlan&) const = default;
};

struct AreaPlan {
  std::string kind;
  std::optional<double> start, end;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<double> amount, darkness;
  bool operator==(const AreaPlan&) const = default;
};

struct TextPlan {
  std::optional<std::string> kind;
  std::string text;
  std::optional<std::string> look;
  std::optional<double> start, end, x, y, size;
  bool operator==(const TextPlan&) const = default;
};

struct KeysPlan {
  std::optional<double> size;
  bool operator==(const KeysPlan&) const = default;
};

struct CameraPlan {
  std::string file;
  std::optional<std::string> shape;
  std::optional<double> size;
  std::optional<std::string> corner;
  std::optional<double> x, y;
  std::optional<bool> mirror;
  bool operator==(const CameraPlan&) const = default;
};

struct RenderPlan {
  std::string input;
  std::optional<std::string> output, events;
  std::optional<BackgroundPlan> background;
  std::optional<double> padding, corner_radius, shadow;
  std::optional<bool> follow, ripples;
  std::optional<std::vector<ZoomPlan>> zooms;
  std::optional<std::vector<ClipPlan>> clips;
  std::optional<double> motion_blur;
  std::optional<std::string> system_sound;
  std::optional<SoundPlan> sound;
  std::optional<CaptionsPlan> captions;
  std::optional<PointerPlan> pointer;
  std::optional<std::string> clean;
  std::optional<std::vector<AreaPlan>> areas;
  std::optional<std::vector<TextPlan>> texts;
  std::optional<KeysPlan> keys;
  std::optional<CameraPlan> camera;
  std::optional<std::string> shape;
  std::optional<double> size;
  std::optional<std::string> format;
  std::optional<double> max_width, fps;
  bool operator==(const RenderPlan&) const = default;
};

// Reads a plan from its JSON text; any missing required member, wrong JSON type or bad list
// element refuses the whole plan with kPlanUnreadable.
Result<RenderPlan> read_render_plan(std::string_view text);

// Writes a plan back as compact JSON, keys in table order, members that are not given left out.
std::string write_render_plan(const RenderPlan& plan);

}  // namespace pravik::render
