// The recording pill's window at run time: showing and hiding it for the dictation (a late hide
// never closes a pill a newer dictation has shown), sizing and placing it on the monitor under the
// pointer or where the user dragged it, the right-side bar, the pill's menu, the pointer reports
// that let the page take the mouse only over the visible pill, and the pill's page commands. The
// window itself is the shell's panel `recording_overlay`, made at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/registry.h"
#include "app/overlay/pill_menu.h"
#include "app/overlay/placement.h"
#include "base/result.h"

namespace pravik::overlay {

inline constexpr const char* kOverlayLabel = "recording_overlay";

// What the pill needs of other subsystems; empty slots fall back as noted.
struct Neighbours {
  std::function<bool()> marker_keys;                      // the marker's drawing key is set (none: no)
  std::function<bool()> has_cloud_key;                    // a speech-service key is saved (none: no)
  std::function<Engine()> stored_engine;                  // none: on this computer
  std::function<Status(std::string_view)> choose_engine;  // none: an error sentence
  std::function<void(const std::string& route, const std::string& item)> open_main_at_route;
  std::function<void()> clear_pill_hover;
  // Each pass of the pointer watch: whether the pill shows, the pointer and the window's frame
  // (points, top-left origin).
  std::function<void(bool visible, double px, double py, double x, double y, double width, double height)>
      pointer_pass;
  // Told when the pill's menu opens and closes (the cancel key does nothing while it is open).
  std::function<void(bool open)> menu_open_changed;
};
void set_neighbours(Neighbours n);

// Callable from any thread. A show with the overlay style none does nothing at all.
void show_recording_overlay(std::string_view state);
void hide_recording_overlay();
// Re-places the window at its current size (a main-thread job).
void update_overlay_position();
// After the pill moved between the bottom or top edge and the right side (a main-thread job).
void relayout_pill();
// Where a window of this size goes now; used by start-up for the new window.
std::optional<Point> placement_for(Size size);

uint64_t show_generation();
bool pill_menu_open();

// The two small files, each read once per run into its slot.
std::optional<Anchor> load_overlay_anchor();
void save_overlay_anchor(std::optional<Anchor> anchor);
PillSide load_pill_side();
void save_pill_side(PillSide side);
bool right_bar_in_use();
void reset_overlay_position();
bool overlay_position_is_custom();
// Saves the place the pill was dragged to since overlay_drag_started, if it moved.
void capture_dragged_anchor();

// Forgets the cached files and the drag (tests).
void reset_for_tests();

// True when this machine runs on a battery (a power supply of type "Battery" in sysfs).
bool is_laptop_in(const std::filesystem::path& power_supply_dir);

// Follows the settings that move the pill and starts the pointer reports; once, after the
// window exists.
void install_overlay();

void register_overlay_commands(commands::CommandRegistry& r);

}  // namespace pravik::overlay
