// The annotation editor's native side: one window per edited screenshot ("annotation_editor_<n>"),
// the map from window label to what it edits, and the page commands through which the editor page
// gets its picture and hands back the marked-up PNG to copy (into the recording dictation's story,
// or onto the clipboard), to save through a dialog, or to save on the Desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/capture/png.h"
#include "app/capture/quick.h"
#include "app/commands/page_events.h"
#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::capture {

inline constexpr const char* kEditorPage = "/src/brindlewave/capture/editor/index.html";
inline constexpr const char* kEditorLabelPrefix = "annotation_editor_";

struct EditorEntry {
  std::optional<StoryTarget> story;
  std::filesystem::path path;
  std::chrono::steady_clock::time_point opened_at;
  double scale = 1.0;  // screen pixels per point of the screen the shot came from
  bool shown = false;
  bool unkept = false;  // the page holds marks that no copy or save has kept
};

// What the editor page is given: its picture, the scale and whether Copy goes into a dictation.
struct EditorImage {
  std::string path;
  double scale = 1.0;
  bool story = false;
};

// What the editor asks of its neighbours; start-up fills it. Empty window slots use the shell of the
// process when there is one; the others fall back as noted.
struct EditorHooks {
  std::function<bool()> dictation_recording;                              // none: no dictation
  std::function<std::optional<std::filesystem::path>()> data_dir;         // none: no data folder
  std::function<std::optional<std::filesystem::path>()> screenshots_dir;  // none: screenshots_folder()
  std::function<bool()> setup_window_open;                                // none: closed
  commands::EventHook emit;
  // The save dialog with a suggested file name: the chosen path, or none when dismissed.
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& suggested)> save_dialog;
  // The clipboard: PNG bytes alone, or one kept picture file.
  std::function<Status(const std::string& png)> put_png_bytes;
  std::function<Status(const std::filesystem::path& png)> put_png_file;
  std::function<void(std::string_view sound)> play_sound;
  // Windows: make one hidden for the page, show it in front, close it.
  std::function<Status(const std::string& label, int width, int height)> make_window;
  std::function<void(const std::string& label)> show_window;
  std::function<void(const std::string& label)> close_window;
};
void set_editor_hooks(EditorHooks hooks);

// Opens an editor window on a PNG file (which the editor then owns: it is deleted when the window
// closes); gives the window's label. Fails with "The screenshot is not a readable PNG".
Result<std::string> open_annotation_editor(const std::filesystem::path& png, std::optional<StoryTarget> story,
                                           double scale = 1.0);
std::optional<EditorEntry> editor_entry(const std::string& label);
// The window manager's close button: true when the page was asked instead (it holds unkept marks).
bool editor_close_requested(const std::string& label);

// The page commands, by the calling window's label.
std::optional<EditorImage> editor_image(const std::string& label);
void editor_ready(const std::string& label);
Status editor_copy(const std::string& label, std::string_view png_base64);
Result<bool> editor_save(const std::string& label, std::string_view png_base64);
Result<std::string> editor_save_default(const std::string& label, std::string_view png_base64);
void editor_close(const std::string& label);
void editor_unkept(const std::string& label, bool unkept);

// Handing the finished picture on: into a dictation's story as "annotated-<ms>.png" (true when it
// joined), and, during the set-up, to its page.
bool add_png_to_story(uint64_t session_id, uint64_t at_ms, const std::string& png);
void notify_onboarding_annotation(const std::string& path);

// Where a screenshot is saved without asking, as the desktop keeps its own: "Screenshots" in the
// user's Pictures folder (XDG_PICTURES_DIR, else ~/Pictures); none without a home folder.
std::optional<std::filesystem::path> screenshots_folder();
// A screenshot's file name from the moment it was taken, in local time:
// "Screenshot From 2027-01-03 04-44-51.png".
std::string screenshot_file_name(std::time_t when);

// The path itself when nothing is there, else "<stem>-2<.ext>", "-3", ... (the first free one).
std::filesystem::path first_free_path(const std::filesystem::path& path);
// Writes a new file at the first free name from `path` (never replacing a file, also when another
// writer takes a name at the same moment); gives the path written.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The pictures the capture pages show, served under "/capture-files/" followed by the picture's
// path in hexadecimal: only a picture an editor window or the large view shows now is answered.
// Answers the picture's path: the shell streams it off the main thread, which asks for it.
Result<std::filesystem::path> capture_page_file(std::string_view rest);

void register_editor_commands(commands::CommandRegistry& registry);

// Forgets every editor (tests).
void reset_editors_for_tests();

}  // namespace pravik::capture
