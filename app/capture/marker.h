// The dictation's marker: while a dictation records the user takes up a marker, draws on a sheet
// in the transparent window "story_ink", and when the marker is put down the screen is shot with
// the drawing and the picture joins the dictation's story. This file holds the marker's state
// machine behind its own lock, the marker shot, and the ink page's and the pill's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands/event_records.h"
#include "app/commands/registry.h"

namespace pravik::capture {

enum class MarkerPhase { off, pointer, drawing, shooting, fading };

struct MarkerState {
  MarkerPhase phase = MarkerPhase::off;
  std::uint32_t strokes = 0;  // on the current sheet
  bool stroke_down = false;
  std::optional<std::uint64_t> first_stroke_ms;  // the dictation's position at the first stroke
  std::uint64_t last_stroke_end_ms = 0;
  std::uint64_t generation = 0;
  std::uint64_t sheet = 0;
  bool key_pressed[3] = {false, false, false};  // the marker key's press flags
};

// What a change asks marker_step to do.
enum class MarkerReason : int { changed = 0, put_down_empty = 2, put_down_drawn = 4, stroke_ended = 5 };

struct MarkerHooks {
  // Shoots the whole screen into a new PNG file; whether it was written.
  std::function<bool(const std::filesystem::path& png)> shoot;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // The dictation's position in milliseconds of recorded sound.
  std::function<std::uint64_t()> position_ms;
  std::function<void(const commands::StoryInkMode& state)>
      emit;  // "story-marker" to the pill and the ink page
  // The marker's keys are taken while a dictation records (true) and given back after it (false).
  std::function<void(bool on)> keys_active;
  // Places, shows or hides the ink window for the phase: over the screen and taking the mouse
  // while drawing, letting the mouse through while the shot is taken and fades, away otherwise.
  std::function<void(MarkerPhase phase)> window;
};
void set_marker_hooks(MarkerHooks hooks);

// A copy of the state (for tests and the pill).
MarkerState marker_state();
// The ink page's record: phase ("off", "drawing", "shooting", "fading"), sheet, shots.
nlohmann::ordered_json current_ink_state();
commands::StoryInkMode current_ink_mode();

// A dictation started (the marker is now down, in the pointer phase) or ended (off).
void marker_dictation_started();
void marker_dictation_ended();

// Takes the marker up from the pointer: a new sheet to draw on; in other phases as the key does.
void take_marker();
// The tool in hand: "marker" takes it up, "pointer" puts it down (shooting what was drawn).
void switch_marker_tool(const std::string& tool);
// A stroke began or ended on the ink page.
void marker_stroke(bool down);
// The ink page hid the ink of `sheet` (the shot waits for this, at most 300 ms).
void marker_sheet_hidden(std::uint64_t sheet);

// Carries out what a change asks (the shot for a put-down after drawing) and sends the state.
void marker_step(MarkerReason reason, std::uint64_t value);

// How long the shot's ink fades before the marker is back in the pointer phase.
inline constexpr std::chrono::milliseconds kMarkerFade{1200};

void register_marker_commands(commands::CommandRegistry& r);

}  // namespace pravik::capture
