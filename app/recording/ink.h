// Drawing on the screen while recording: the process-wide ink state, the watcher that turns the
// option key (Alt here) and the pen into drawing on or off, the shots of the marks with their small
// copies for the bar, and the ink page's commands, which pass each finished stroke to the recorder
// as a mark. The recording session starts the watcher for a take, ends the ink when the take ends
// and tells this file how to reach its recorder (set_ink_hooks).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.h"
#include "app/recording/bubble_layout.h"
#include "app/recording/clock.h"
#include "base/result.h"

namespace pravik::recording {

// The ink of the take that runs now, behind ink_mutex().
struct InkState {
  std::uint64_t take = 0;                           // 0 when no take has set up ink
  std::optional<Rect> area;                         // the drawing area, global points
  std::optional<std::pair<double, double>> origin;  // ink window points + origin = picture points
  bool can = false;                                 // drawing works in this take (area or screen)
  bool hold = false;                                // holding Alt draws
  bool marker = false;                              // Alt has been held on its own long enough
  bool pen = false;                                 // the bar's pen is on
  std::uint64_t pen_start_strokes = 0;
  std::uint64_t strokes = 0;  // strokes begun since the process started, never reset
  std::uint64_t last_stroke_ms = 0;
  std::uint64_t explain_until_ms = 0;
  std::uint32_t shots = 0;
  std::vector<std::filesystem::path> thumbs;  // at most three, oldest first
  std::uint32_t shot_sequence = 0;            // numbers every shot of the process, never reset
  bool drawing = false;                       // the ink window takes the mouse; the recorder knows
  bool page = false, unshot = false, replace = false, stroke_down = false, shot_pending = false;
};
std::mutex& ink_mutex();
InkState& ink_state();  // only with ink_mutex() held

// --- The option key's state machine --------------------------------------------------------------

// 0 up, 1 held alone since `since`, 2 spoiled (held with something else: waits for release),
// 3 marker (held alone for 150 ms or more).
enum class OptionState { up, alone, spoiled, marker };

struct OptionInput {
  bool option = false;            // Alt is held
  bool other_modifier = false;    // Shift, Control or Super with it
  bool other_key = false;         // any other key is held
  bool button = false;            // a mouse button is held
  bool key_went_down = false;     // a key was pressed since the last poll
  bool button_went_down = false;  // a mouse button was pressed since the last poll
};
struct OptionStep {
  OptionState state = OptionState::up;
  std::uint64_t since_ms = 0;
};
inline constexpr std::uint64_t kMarkerHoldMs = 150;
OptionStep next_option_state(const OptionStep& previous, const OptionInput& in, std::uint64_t now_ms);

// What one poll of the watcher decides under the ink lock (only while recording).
struct InkTick {
  bool pen_changed = false;
  bool shot_due = false;
  bool clear_page = false;
};
InkTick ink_tick(InkState& s, std::uint64_t now_ms);

// Whether drawing should be on: a press in progress keeps the current state; otherwise the marker
// or the pen, away from the control bar.
bool wanted_drawing(const InkState& s, bool recording, bool left_button, bool over_bar);

// --- Marks ---------------------------------------------------------------------------------------

struct InkMark {
  std::uint32_t id = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, drawn_ms = 0;
};
// From the page: an object with the six keys or an array of six values.
Result<InkMark> read_ink_mark(const nlohmann::json& j);
// The recorder's line after "mark ": the box moved by the origin, the drawing time in seconds.
std::string mark_line(const InkMark& m, std::pair<double, double> origin);
std::string gone_line(const std::vector<std::uint32_t>& ids, bool undone);

// A private folder for the shots of the marks: made once with mkdtemp under XDG_RUNTIME_DIR (or the
// temporary folder when there is none), mode 0700; each take has a folder inside it.
Result<std::filesystem::path> marks_folder();
// Creates a new file for writing, refusing one that exists or is a link.
Result<int> open_new_file(const std::filesystem::path& path);
// A copy of the picture whose longer side is at most 320 pixels, as PNG; false on any failure.
bool make_thumbnail(const std::filesystem::path& picture, const std::filesystem::path& out);

// --- The session's side --------------------------------------------------------------------------

struct InkHooks {
  std::function<bool(const std::string& line)> send_to_recorder;  // false: no recorder
  std::function<bool()> recording;                                // the phase is recording
  std::function<bool()> paused;                                   // the phase is paused
  std::function<std::uint64_t()> current_take;                    // the session's take, 0 when none
  std::function<std::optional<Rect>()> bar_rect;                  // the control bar's frame
  std::function<void()> bar_state_changed;                        // send the bar state
  std::function<Status(const Rect&, const std::filesystem::path&)> capture;  // the screen grab
  // The ink window takes the mouse with the pen pointer (true) or lets clicks through (false);
  // run on the main thread by the session, which owns the window.
  std::function<void(bool drawing)> ink_window;
};
void set_ink_hooks(InkHooks hooks);

// Set while the dictation marker holds Alt: Alt then never draws on a recording.
std::atomic<bool>& marker_option_claim();

// Sets up the ink for a take (called when the take starts) and starts the watcher when it can draw.
void begin_ink(std::uint64_t take, std::optional<Rect> area, std::pair<double, double> origin, bool hold);
// Ends all ink of the take: drawing off, state emptied, the page cleared.
void end_ink();
// A pause: the marker and the pen off, the page cleared; a shot under way still finishes.
void pause_ink();
// Switches drawing on or off: the recorder is told, the ink window takes or lets go of the mouse.
void set_ink_drawing(bool on);

// "video-ink-mode" for the ink page.
nlohmann::json ink_mode();
void emit_ink_mode();

void register_ink_commands(commands::CommandRegistry& r);

}  // namespace pravik::recording
