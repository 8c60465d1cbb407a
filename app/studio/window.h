// The editor window "video_studio": opened on a recording (or brought forward, or switched to another
// recording), placed on the pointer's screen, its transparent page laid over the native preview in a
// GtkOverlay, and closed. The preview bridge hands preview calls to the main thread and forwards the
// preview's messages to the page as "video-studio-preview".
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace pravik::studio {

struct WindowSize {
  int width = 1220, height = 800;
};
// The inner size for a screen of that many points: the default, shrunk to leave 16 points a side.
WindowSize studio_window_size(std::optional<std::pair<double, double>> screen_points);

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
