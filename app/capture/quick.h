// Quick captures: the capture keys and `capture_start` grab the screen, an area or a window and put
// the picture on the clipboard, or read the words in an area and copy those. While a dictation
// records, the screenshot key's picture joins the dictation's story instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/page_events.h"
#include "app/commands/registry.h"
#include "base/result.h"
#include "platform/screen/screen.h"

namespace pravik::capture {

enum class CaptureKind : uint32_t {
  screenshot = 0,
  fullscreen = 1,
  window = 2,
  text = 3,
  annotate = 4,
  annotatescreen = 5
};
std::optional<CaptureKind> capture_kind_from_name(std::string_view name);
std::optional<CaptureKind> capture_kind_from_number(uint32_t n);

// A picture meant for a dictation's story: its session and the moment it was taken.
struct StoryTarget {
  uint64_t session_id = 0;
  uint64_t at_ms = 0;
};

// What captures use around them; start-up fills it.
struct CaptureEnvironment {
  std::shared_ptr<platform::screen::Screen> screen;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<bool()> dictation_recording;
  // The words in a picture file (empty when none).
  std::function<std::string(const std::filesystem::path& png)> recognize_text;
  std::function<Status(const std::string& text)> write_text;
  // Words read off the screen and put on the clipboard join the clipboard history (off the main
  // thread): the history does not hear this program's own copies.
  std::function<void(const std::string& text)> keep_text;
  // Whether the set-up is in front: captures are then practice.
  std::function<bool()> practice;
  std::function<void(const std::filesystem::path& png)> practice_screenshot;
  std::function<void(const std::string& text)> practice_text;
  // "copied" / "error" / "screenshot".
  std::function<void(std::string_view sound)> play_sound;
  // Usage counts: copied picture, copied words, screenshot into a dictation.
  std::function<void(std::string_view what)> count;
  commands::EventHook emit;
  // The screen-recording chooser, opened by `capture_start` "video" and the tray; the main window is
  // put out of the way first unless the set-up flow is showing in it.
  std::function<void()> open_video_chooser;
  std::function<bool()> setup_running;
  std::function<void()> hide_main_window;
};
void set_capture_environment(CaptureEnvironment env);

// Set while a capture runs; a second one does not start meanwhile.
std::atomic<bool>& capture_in_progress();

// Runs a whole capture on the calling thread (a worker: the pick window is posted to the main
// thread and waited for); returns when it is done. Cancelling the pick is not an error.
Status quick_capture(CaptureKind kind, std::optional<StoryTarget> story = std::nullopt);
// The capture keys: a story screenshot while a dictation records, else a quick capture on a thread
// of its own after `wait`.
void start_capture_action(CaptureKind kind, std::chrono::nanoseconds wait = {});
// A screenshot into the recording dictation's story; false (and nothing done) when none records.
bool take_story_screenshot(CaptureKind kind = CaptureKind::screenshot);
// Opens the recording chooser on a thread of its own, the main window hidden first (not while the
// set-up flow shows in it); false when this program has no recording.
bool start_video_chooser();
// Writes the pixels of a rectangle of the screen to a PNG file; whether it was written.
bool capture_screen_rect(const platform::screen::Rect& rect, const std::filesystem::path& path);

// Once per process, two seconds on: one read of a small built-in picture on a thread of its own, so
// that the first text capture does not pay for loading the reader; the time is logged.
void start_text_reader_warmup();

void register_capture_commands(commands::CommandRegistry& registry);

}  // namespace pravik::capture
