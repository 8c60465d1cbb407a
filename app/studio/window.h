// The editor window "video_studio": opened on a recording (or brought forward, or switched to another
// recording), placed on the pointer's screen, its transparent page laid over the native preview in a
// GtkOverlay, and closed. The preview bridge hands preview calls to the main thread and forwards the
// preview's messages to the page as "video-studio-preview".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik::studio {

struct WindowSize {
  int width = 1220, height = 800;
};
// The inner size for a screen of that many points: the default, shrunk to leave 16 points a side.
WindowSize studio_window_size(std::optional<std::pair<double, double>> screen_points);

// A screen as the window system reports it: its place and size in physical pixels, and how many
// physical pixels make one point.
struct ScreenPixels {
  int x = 0, y = 0, width = 0, height = 0;
  int scale = 1;
};
struct StudioPlacement {
  WindowSize size;                              // points
  std::optional<std::pair<int, int>> position;  // physical pixels; none: the system places it
};
// The screen whose points hold the pointer (the toolkit's points), else the primary one, else none.
std::optional<ScreenPixels> choose_screen(const std::optional<std::pair<double, double>>& pointer,
                                          const std::vector<ScreenPixels>& screens,
                                          std::optional<std::size_t> primary);
// The size in the screen's points, centred on the whole screen in physical pixels. The centre is
// worked out from that size even where the minimum size makes the window larger.
StudioPlacement place_studio_window(const std::optional<ScreenPixels>& screen);

// What the editor asks of the front-application tracking; start-up fills it. Unset: the editor
// never hands the front back and closes straight away.
struct FrontAppLink {
  // The process id of the application in front, when it is another one (1 or more, not us).
  std::function<std::optional<std::int32_t>()> other_front_app;
  // Activates `pid` when set, waits a little for it to take the front, then posts `then` to the
  // main thread. Returns at once.
  std::function<void(std::optional<std::int32_t> pid, std::function<void()> then)> give_front_back_then;
};
void set_front_app_link(FrontAppLink link);

// The application that was in front when the editor was last asked to come forward.
struct FrontAppMemory {
  std::mutex lock;
  bool other_app_in_front = false;
  std::int32_t pid = 0;
};
FrontAppMemory& front_app_memory();
struct FrontApp {
  bool other = false;
  std::int32_t pid = 0;
};
// Asks the link which application is in front; (no, 0) without a link or answer.
FrontApp ask_front_app();
void remember_front_app(FrontApp front);
// Takes what the memory holds, leaving it unset; answers the pid to give the front back to, only
// when another application was in front and the editor still has the focus.
std::optional<std::int32_t> take_front_to_give_back(bool editor_focused);

// The close once the front is handed back (main thread): destroys the window and its preview
// unless the editor was opened again since `generation` was read. Answers whether it closed.
bool finish_studio_close(std::uint64_t generation);
// The close with what the desktop said of the window: starts the hand-back, which then finishes
// the close. Does nothing when there is no editor window.
void close_studio_window_with(bool exists, bool focused);

Status open_studio_window(const std::string& recording, const std::optional<std::string>& events,
                          bool to_front);
void close_studio_window();
// Runs on the main thread: whether the editor window exists.
bool studio_window_exists();

// The recordings library's way in: opens the editor on any recording of the library.
Status open_recording_editor(const std::string& path);
// The events file a recording has beside it, when there is one.
std::optional<std::string> events_file_for(const std::string& recording);

// The preview bridge: the callback given to the preview, and the posted calls.
void forward_preview_message(const char* message);
void post_preview_plan(std::string plan);
void post_preview_rect(double x, double y, double width, double height, double radius);
void post_preview_play();
void post_preview_pause();
void post_preview_seek(double seconds);

}  // namespace pravik::studio
