// The dictation marker; see marker.h. marker_step always runs after the state's lock is let go;
// the shot runs on a thread of its own, waits (at most 300 ms) for the ink page to hide the sheet,
// shoots the screen into a private temporary file and hands it to the story, which moves it into
// the session's folder.
#include "app/capture/marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/capture/story.h"
#include "app/commands/event_records.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::capture {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMarkerTarget = log::app_target<"brindlewave::capture::marker">;

std::mutex g_mutex;
MarkerState g_state;

std::mutex g_hooks_mutex;
MarkerHooks g_hooks;
MarkerHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

std::mutex g_hidden_mutex;
std::condition_variable g_hidden_cv;
std::uint64_t g_hidden_sheet = 0;

std::uint64_t clock_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

const char* phase_text(MarkerPhase p) {
  switch (p) {
    case MarkerPhase::drawing:
      return "drawing";
    case MarkerPhase::shooting:
      return "shooting";
    case MarkerPhase::fading:
      return "fading";
    default:
      return "off";
  }
}

void clear_presses(MarkerState& s) {
  s.key_pressed[0] = s.key_pressed[1] = s.key_pressed[2] = false;
}

void send_state() {
  auto h = hooks();
  if (h.window) h.window(marker_state().phase);
  if (h.emit) h.emit(current_ink_mode());
}

// A new file of our own for the shot, in a private folder: never a fixed name in a shared place.
std::optional<fs::path> new_shot_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
  std::string pattern = (base / "pravik-marker-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  fs::path file = fs::path(pattern) / "shot.png";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return file;
}

void shoot(std::uint64_t sheet, std::uint64_t moment_ms, std::uint64_t generation) {
  {
    std::unique_lock lock(g_hidden_mutex);
    g_hidden_cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return g_hidden_sheet >= sheet; });
  }
  auto h = hooks();
  auto session = story_session_open();
  auto data = h.data_dir ? h.data_dir() : std::nullopt;
  auto file = new_shot_file();
  bool added = false;
  if (session && data && file && h.shoot && h.shoot(*file)) {
    auto n = add_story_shot(*data, *session, moment_ms, *file, true);
    added = n.has_value();
    if (n)
      log::info(kMarkerTarget, "The marker's drawing joined the dictation as shot {} at {} ms", n->n,
                moment_ms);
  }
  if (file) {
    std::error_code ec;
    fs::remove_all(file->parent_path(), ec);
  }
  if (!added) log::warn(kMarkerTarget, "The marker's drawing could not be added to the story.");
  {
    std::lock_guard lock(g_mutex);
    if (g_state.generation != generation || g_state.phase != MarkerPhase::shooting) return;
    g_state.phase = MarkerPhase::fading;
    ++g_state.generation;
    generation = g_state.generation;
  }
  send_state();
  std::this_thread::sleep_for(kMarkerFade);
  {
    std::lock_guard lock(g_mutex);
    if (g_state.generation != generation || g_state.phase != MarkerPhase::fading) return;
    g_state.phase = MarkerPhase::pointer;
    g_state.strokes = 0;
    g_state.first_stroke_ms.reset();
    ++g_state.generation;
  }
  send_state();
}

}  // namespace

void set_marker_hooks(MarkerHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

MarkerState marker_state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

commands::StoryInkMode current_ink_mode() {
  MarkerState s = marker_state();
  std::size_t shots = 0;
  with_story_session([&](StorySession& session) { shots = session.shots.size(); });
  return commands::StoryInkMode{phase_text(s.phase), s.sheet, shots};
}

nlohmann::ordered_json current_ink_state() {
  return commands::event_payload<commands::StoryInkMode, nlohmann::ordered_json>(current_ink_mode());
}

void marker_dictation_started() {
  {
    std::lock_guard lock(g_mutex);
    g_state.phase = MarkerPhase::pointer;
    g_state.strokes = 0;
    g_state.stroke_down = false;
    g_state.first_stroke_ms.reset();
    clear_presses(g_state);
    ++g_state.generation;
  }
  if (auto h = hooks(); h.keys_active) h.keys_active(true);
  marker_step(MarkerReason::changed, 0);
}

void marker_dictation_ended() {
  {
    std::lock_guard lock(g_mutex);
    g_state.phase = MarkerPhase::off;
    g_state.stroke_down = false;
    clear_presses(g_state);
    ++g_state.generation;
  }
  if (auto h = hooks(); h.keys_active) h.keys_active(false);
  marker_step(MarkerReason::changed, 0);
}

void take_marker() {
  bool drawing = false;
  {
    std::lock_guard lock(g_mutex);
    if (g_state.phase == MarkerPhase::pointer) {
      g_state.phase = MarkerPhase::drawing;
      g_state.strokes = 0;
      g_state.first_stroke_ms.reset();
      ++g_state.sheet;
      ++g_state.generation;
    } else {
      drawing = g_state.phase == MarkerPhase::drawing;
    }
  }
  // Taken up already: the key again puts it down, as the pill's pointer does.
  if (drawing) {
    switch_marker_tool("pointer");
    return;
  }
  marker_step(MarkerReason::changed, 0);
}

void switch_marker_tool(const std::string& tool) {
  if (tool == "marker") {
    take_marker();
    return;
  }
  MarkerReason reason = MarkerReason::changed;
  std::uint64_t value = 0;
  {
    std::lock_guard lock(g_mutex);
    MarkerState& s = g_state;
    if (s.phase == MarkerPhase::shooting || s.phase == MarkerPhase::fading) {
      clear_presses(s);
    } else if (s.phase == MarkerPhase::drawing && s.strokes == 0) {
      s.first_stroke_ms.reset();
      s.phase = MarkerPhase::pointer;
      clear_presses(s);
      s.stroke_down = false;
      ++s.generation;
      reason = MarkerReason::put_down_empty;
    } else if (s.phase == MarkerPhase::drawing) {
      s.phase = MarkerPhase::shooting;
      value = s.first_stroke_ms.value_or(0);
      clear_presses(s);
      s.stroke_down = false;
      ++s.generation;
      reason = MarkerReason::put_down_drawn;
    }
  }
  marker_step(reason, value);
}

void marker_stroke(bool down) {
  MarkerReason reason = MarkerReason::changed;
  std::uint64_t value = 0;
  auto h = hooks();
  std::uint64_t position = h.position_ms ? h.position_ms() : 0;
  {
    std::lock_guard lock(g_mutex);
    MarkerState& s = g_state;
    if (down && s.phase == MarkerPhase::drawing) {
      s.stroke_down = true;
      ++s.strokes;
      if (!s.first_stroke_ms) s.first_stroke_ms = position;
      ++s.generation;
    } else if (!down && s.phase == MarkerPhase::drawing && s.stroke_down) {
      s.last_stroke_end_ms = clock_ms();
      s.stroke_down = false;
      ++s.generation;
      reason = MarkerReason::stroke_ended;
      value = s.generation;
    }
    if (reason == MarkerReason::stroke_ended)
      log::debug(kMarkerTarget, "Marker stroke {} ended on sheet {}", s.strokes, s.sheet);
  }
  marker_step(reason, value);
}

void marker_sheet_hidden(std::uint64_t sheet) {
  {
    std::lock_guard lock(g_hidden_mutex);
    if (sheet > g_hidden_sheet) g_hidden_sheet = sheet;
  }
  g_hidden_cv.notify_all();
}

void marker_step(MarkerReason reason, std::uint64_t value) {
  if (reason == MarkerReason::put_down_drawn) {
    MarkerState s = marker_state();
    (void)try_detach_thread("the marker's picture", [s, value] { shoot(s.sheet, value, s.generation); });
  }
  send_state();
}

void register_marker_commands(commands::CommandRegistry& r) {
  r.bind("story_ink_state", [] { return commands::Json(current_ink_state()); });
  r.bind("story_ink_stroke", [](bool down) { marker_stroke(down); });
  r.bind("story_ink_hidden", [](std::uint32_t sheet) { marker_sheet_hidden(sheet); });
  r.bind_raw("story_marker_tool", [](const commands::Json* payload, commands::CommandContext&) {
    const commands::Json* tool =
        payload && payload->is_object() && payload->contains("tool") ? &(*payload)["tool"] : nullptr;
    if (!tool || !tool->is_string() || (*tool != "pointer" && *tool != "marker"))
      return commands::Outcome::failure(
          "invalid args `tool` for command `story_marker_tool`: unknown variant");
    std::string chosen = *tool;
    if (!try_detach_thread("the marker's tool", [chosen] { switch_marker_tool(chosen); }))
      return commands::Outcome::failure("The tool could not be changed: the system refused a thread for it");
    return commands::Outcome::success(nullptr);
  });
}

}  // namespace pravik::capture
