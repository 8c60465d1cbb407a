// The recording pill's bars during a dictation: the story previews, the pill card, the story list
// and a tool's label are drawn by the pill's page inside its window; this grows the window for
// them beside a fixed edge and shrinks it back. Also the story's hover zone in the pill, the side a
// label goes on, and the zone's enter and leave reports as the pointer moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/registry.h"
#include "app/settings/app_settings.h"

namespace pravik::capture {

enum class BarKind : uint8_t { none = 0, previews = 1, card = 2, list = 3, label = 4, forgotten = 5 };

struct BarRequest {
  BarKind kind = BarKind::none;
  bool below = false;  // a label's side: false above the pill, true below
  uint32_t rows = 0;   // the story list's rows
};

struct PillSize {
  double width = 0, height = 0;
  bool operator==(const PillSize&) const = default;
};
// The window's size for a bar, from its size without one.
PillSize pill_bar_size(const BarRequest& request, bool right_docked, PillSize base);

// Which edge stays in place as the window changes size.
enum class PillAnchor { bottom, top, right };
struct PillFrame {
  double x = 0, y = 0, width = 0, height = 0;  // points, top-left origin
  bool operator==(const PillFrame&) const = default;
};
PillFrame anchored_frame(PillAnchor anchor, const PillFrame& before, PillSize after);

enum class LabelSide { above, below };
std::string label_side_word(LabelSide side);

// What the label's side is decided from. Positions are points, top-left origin.
struct LabelSideInput {
  bool pill_exists = true;
  std::optional<BarRequest> shown;  // the bar the pill shows now
  bool right_docked = false;        // docked on the right in minimal style
  settings::OverlayPosition position = settings::OverlayPosition::bottom;
  std::optional<double> window_y, window_height;
  std::optional<double> screen_bottom, visible_top;  // of the screen that holds the pill
};
std::optional<LabelSide> decide_label_side(const LabelSideInput& in);

// Main thread: the bar the pill shows now, or none.
std::optional<BarRequest> pill_bar_state();
// Asks the main thread for the bar and waits at most a second. Kind none never removes a label.
void resize_pill_for_bar(BarRequest request);
// Main thread: shows (0 above, 1 below) or hides (2) a label; whether a label is shown after.
bool show_pill_label(int side);

// The story's hover zone, in points of the pill window.
struct HoverZone {
  double x = 0, y = 0, width = 0, height = 0;
};
void set_story_hover_zone(HoverZone zone);
void clear_story_hover_zone();
std::optional<HoverZone> story_hover_zone();
// Whether the pointer is in the zone: the whole pill while it shows the previews or the list.
bool pointer_in_story_zone(double px, double py, double wx, double wy, bool in_window,
                           std::optional<BarKind> shown, const std::optional<HoverZone>& zone);
// A bar asked of the window, at the size asked for it.
struct BarSize {
  BarKind kind = BarKind::forgotten;
  double width = 0, height = 0;
};
// The bar a window of ww x wh shows: the one asked last at its size, or, while the window is still
// on its way from the previews or the list to another of the two, the one it had (`from`).
std::optional<BarKind> bar_at_size(const BarSize& asked, const std::optional<BarSize>& from, double ww,
                                   double wh);
// One pass of the pointer watch (main thread): sends "story-hover" when the state changed.
void story_pointer_pass(bool visible, double px, double py, double wx, double wy, double ww, double wh);
// At the end of a dictation: no zone, and the next pass starts afresh.
void stop_story_hover();

void register_pill_bar_commands(commands::CommandRegistry& registry);

}  // namespace pravik::capture
