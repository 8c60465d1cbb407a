// The quick captures (see quick.h): the grab of the screen, or of an area or window picked on the
// frozen screen, the copy of the picture or of the words read in it, the annotation editor it may
// open, the text-reader warm-up and the capture commands. One capture runs at a time; its
// environment is set by start-up and replaced by tests.
#include "app/capture/quick.h"

#include <future>
#include <mutex>
#include <thread>

#include "app/capture/editor.h"
#include "app/capture/png.h"
#include "app/capture/story.h"
#include "app/capture/story_link.h"
#include "app/capture/warmup_png.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"

namespace pravik::capture {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::quick">;
constexpr auto kOcrTarget = log::app_target<"brindlewave::capture::quick::ocr">;

// Never destroyed: a capture thread may still run while the process exits.
std::mutex& g_env_mutex = *new std::mutex;
CaptureEnvironment& g_env = *new CaptureEnvironment;

CaptureEnvironment env() {
  std::lock_guard l(g_env_mutex);
  return g_env;
}

// Clears the in-progress flag when the capture ends, however it ends.
struct InProgress {
  ~InProgress() { capture_in_progress() = false; }
};

Rgba to_rgba(platform::screen::Image img) {
  return Rgba{img.width, img.height, std::move(img.rgba)};
}

Rgba crop(const platform::screen::Image& img, const platform::screen::Rect& r) {
  Rgba out{r.width, r.height, std::vector<uint8_t>(static_cast<std::size_t>(r.width) * r.height * 4)};
  for (int y = 0; y < r.height; ++y)
    std::copy_n(img.rgba.data() + (static_cast<std::size_t>(r.y + y) * img.width + r.x) * 4,
                static_cast<std::size_t>(r.width) * 4,
                out.pixels.data() + static_cast<std::size_t>(y) * r.width * 4);
  return out;
}

void play(const CaptureEnvironment& e, std::string_view sound) {
  if (e.play_sound) e.play_sound(sound);
}

// The picture of the capture: the whole screen, or an area or window the user picks on the frozen
// screen. None when the user cancelled the pick.
Result<std::optional<Rgba>> grab_for(const CaptureEnvironment& e, CaptureKind kind) {
  if (!e.screen) return make_error("Screen capture is not available on this system");
  auto full = e.screen->grab(std::nullopt);
  if (!full) return full.error();
  if (kind == CaptureKind::fullscreen || kind == CaptureKind::annotatescreen)
    return std::optional<Rgba>(to_rgba(std::move(*full)));
  std::vector<platform::screen::WindowBox> windows;
  auto mode =
      kind == CaptureKind::window ? platform::screen::PickMode::window : platform::screen::PickMode::area;
  if (mode == platform::screen::PickMode::window) {
    auto listed = e.screen->windows();
    if (listed) windows = std::move(*listed);
    // A desktop that lists no windows (Wayland) still lets the user frame the window by hand.
    if (windows.empty()) {
      log::info(kTarget, "This desktop lists no windows; the window is picked as an area.");
      mode = platform::screen::PickMode::area;
    }
  }
  auto picked = std::make_shared<std::promise<platform::screen::PickResult>>();
  auto answer = picked->get_future();
  auto frozen = *full;
  if (!shell::post_to_main([mode, frozen = std::move(frozen), windows, picked]() mutable {
        platform::screen::start_pick(mode, std::move(frozen), std::move(windows),
                                     [picked](platform::screen::PickResult r) { picked->set_value(r); });
      }))
    return make_error("Main thread unavailable");
  const auto result = answer.get();
  if (!result.rect) return std::optional<Rgba>();
  const auto clipped = platform::screen::clip_rect(*result.rect, {0, 0, full->width, full->height});
  if (!clipped) return std::optional<Rgba>();
  return std::optional<Rgba>(crop(*full, *clipped));
}

Status copy_picture(const CaptureEnvironment& e, const Rgba& picture) {
  auto data = e.data_dir ? e.data_dir() : std::nullopt;
  if (!data) return make_error("The application data folder cannot be found");
  auto path = keep_copied_screenshot(*data);
  if (!path) return make_error("Could not create the folder of copied screenshots");
  // Marked as a screenshot, so that the Screenshots page lists it once the history has filed it.
  auto png = encode_png(picture);
  if (!png) return png.error();
  if (Status s = write_file_atomically(*path, mark_png_as_screenshot(*png), 0600); !s) return s;
  auto copied = shell::run_on_main<Status>([p = *path] { return copy_screenshots_to_clipboard({p}); },
                                           std::chrono::hours(1));
  if (!copied) return make_error("Main thread unavailable");
  if (!*copied) return *copied;
  log::info(kTarget, "Screenshot copied to the clipboard ({}x{})", picture.width, picture.height);
  if (e.practice && e.practice()) {
    if (e.practice_screenshot) e.practice_screenshot(*path);
  } else if (e.count) {
    e.count("screenshot_copied");
  }
  return {};
}

Status copy_words(const CaptureEnvironment& e, const Rgba& picture) {
  auto data = e.data_dir ? e.data_dir() : std::nullopt;
  if (!data) return make_error("The application data folder cannot be found");
  auto path = new_capture_path(*data);
  if (!path) return make_error("Could not create the capture folder");
  if (Status s = write_png_file(*path, picture); !s) return s;
  const auto started = std::chrono::steady_clock::now();
  std::string words = e.recognize_text ? e.recognize_text(*path) : std::string();
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  log::info(kOcrTarget, "Read {} characters in {} ms", words.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count());
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  if (words.empty()) return make_error("No text was found in the area");
  if (!e.write_text) return make_error("The clipboard is not available");
  auto written =
      shell::run_on_main<Status>([&e, words] { return e.write_text(words); }, std::chrono::hours(1));
  if (!written) return make_error("Main thread unavailable");
  if (!*written) return *written;
  if (e.practice && e.practice()) {
    if (e.practice_text) e.practice_text(words);
  } else {
    if (e.keep_text) e.keep_text(words);
    if (e.count) e.count("screenshot_text_copied");
  }
  return {};
}

// The picture goes to a new annotation editor, which owns the scratch file from then on.
Status open_editor_on(const CaptureEnvironment& e, const Rgba& picture, std::optional<StoryTarget> story) {
  auto data = e.data_dir ? e.data_dir() : std::nullopt;
  auto path = data ? new_capture_path(*data) : std::nullopt;
  if (!path) return make_error("Could not create the capture folder");
  if (Status s = write_png_file(*path, picture); !s) return s;
  auto opened = open_annotation_editor(*path, story);
  if (!opened) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return opened.error();
  }
  return {};
}

}  // namespace

std::optional<CaptureKind> capture_kind_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, CaptureKind> names[] = {
      {"screenshot", CaptureKind::screenshot}, {"fullscreen", CaptureKind::fullscreen},
      {"window", CaptureKind::window},         {"text", CaptureKind::text},
      {"annotate", CaptureKind::annotate},     {"annotatescreen", CaptureKind::annotatescreen}};
  for (const auto& [n, k] : names)
    if (n == name) return k;
  return std::nullopt;
}

std::optional<CaptureKind> capture_kind_from_number(uint32_t n) {
  if (n > 5) return std::nullopt;
  return static_cast<CaptureKind>(n);
}

void set_capture_environment(CaptureEnvironment e) {
  std::lock_guard l(g_env_mutex);
  g_env = std::move(e);
}

std::atomic<bool>& capture_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

Status quick_capture(CaptureKind kind, std::optional<StoryTarget> story) {
  const auto e = env();
  auto picture = grab_for(e, kind);
  if (!picture) {
    play(e, "error");
    return picture.error();
  }
  if (!*picture) {
    log::info(kTarget, "The capture was cancelled");
    return {};
  }
  Status s;
  if (kind == CaptureKind::annotate || kind == CaptureKind::annotatescreen) {
    s = open_editor_on(e, **picture, story);
    if (!s) play(e, "error");
    return s;
  }
  if (story) {
    auto data = e.data_dir ? e.data_dir() : std::nullopt;
    auto path = data ? new_capture_path(*data) : std::nullopt;
    if (!path) return make_error("Could not create the capture folder");
    if (s = write_png_file(*path, **picture); s) {
      auto shot = add_story_shot(*data, story->session_id, story->at_ms, *path);
      if (!shot) return make_error("The dictation ended before the screenshot joined it");
      const auto folder = session_story_dir(*data, story->session_id);
      if (e.emit)
        e.emit(
            commands::page_event<commands::ev::StoryShotAdded>(shot_added(folder, story->session_id, *shot)),
            "recording_overlay");
      if (e.count && !(e.practice && e.practice())) e.count("screenshot_into_dictation");
      log::info(kTarget, "Screenshot {} joined the dictation at {} ms", shot->n, story->at_ms);
    }
  } else if (kind == CaptureKind::text) {
    s = copy_words(e, **picture);
  } else {
    s = copy_picture(e, **picture);
  }
  play(e, s ? (story ? "screenshot" : "copied") : "error");
  return s;
}

bool take_story_screenshot(CaptureKind kind) {
  const auto e = env();
  if (!e.dictation_recording || !e.dictation_recording()) return false;
  auto session = story_session_open();
  if (!session) return false;
  if (capture_in_progress().exchange(true)) return true;
  const StoryTarget target{*session, recorded_sample_count().load() / 16};
  if (!try_detach_thread("the story screenshot", [kind, target] {
        InProgress guard;
        if (Status s = quick_capture(kind, target); !s)
          log::error(kTarget, "The story screenshot failed: {}", s.message());
      }))
    capture_in_progress().store(false);
  return true;
}

void start_capture_action(CaptureKind kind, std::chrono::nanoseconds wait) {
  if (kind == CaptureKind::screenshot && take_story_screenshot(kind)) return;
  if (capture_in_progress().exchange(true)) {
    log::info(kTarget, "A capture is running already; the key is ignored");
    return;
  }
  // The annotate kinds taken while a dictation records carry its story: Copy adds the picture there.
  std::optional<StoryTarget> story;
  if (kind == CaptureKind::annotate || kind == CaptureKind::annotatescreen) {
    const auto e = env();
    auto session = story_session_open();
    if (session && e.dictation_recording && e.dictation_recording())
      story = StoryTarget{*session, recorded_sample_count().load() / 16};
  }
  if (!try_detach_thread("the capture", [kind, wait, story] {
        InProgress guard;
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        if (Status s = quick_capture(kind, story); !s)
          log::error(kTarget, "The capture failed: {}", s.message());
      })) {
    capture_in_progress().store(false);
    if (const auto e = env(); e.play_sound) e.play_sound("error");
  }
}

bool capture_screen_rect(const platform::screen::Rect& rect, const std::filesystem::path& path) {
  const auto e = env();
  if (!e.screen) return false;
  auto img = e.screen->grab(rect);
  if (!img) return false;
  return write_png_file(path, to_rgba(std::move(*img))).ok();
}

void start_text_reader_warmup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Tracked, so that a quit during the warm-up waits for it: the text reader's own statics must
    // not be destroyed under a read.
    (void)try_start_tracked_thread("the text reader's warm-up", [] {
      if (!sleep_unless_ending(std::chrono::seconds(2))) return;
      const auto e = env();
      auto data = e.data_dir ? e.data_dir() : std::nullopt;
      auto path = data ? new_capture_path(*data) : std::nullopt;
      if (!path || !e.recognize_text) {
        log::warn(kOcrTarget, "Could not warm the text reader: there is no reader or no scratch folder");
        return;
      }
      const auto started = std::chrono::steady_clock::now();
      const std::string_view bytes(reinterpret_cast<const char*>(kWarmupPng), sizeof kWarmupPng);
      if (Status s = write_file_atomically(*path, bytes); !s) {
        log::warn(kOcrTarget, "Could not warm the text reader: {}", s.message());
        return;
      }
      const std::string words = e.recognize_text(*path);
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count();
      if (process_is_ending()) return;  // the read gave up for the quit
      if (words.empty())
        log::warn(kOcrTarget, "Could not warm the text reader: it read nothing in the test picture");
      else
        log::debug(kOcrTarget, "Text reader warmed in {} ms", ms);
    });
  });
}

bool start_video_chooser() {
  const auto e = env();
  if (!e.open_video_chooser) return false;
  if (e.hide_main_window && !(e.setup_running && e.setup_running())) e.hide_main_window();
  return try_detach_thread("the recording's chooser", [open = e.open_video_chooser] { open(); });
}

void register_capture_commands(commands::CommandRegistry& r) {
  r.bind("capture_start", [](const std::string& kind) -> Status {
    if (kind == "video") {
      if (!env().open_video_chooser) return make_error("Screen recording is not available in this build");
      if (!start_video_chooser())
        return make_error("The recording chooser could not open: the system refused a thread for it");
      return {};
    }
    auto k = capture_kind_from_name(kind);
    if (!k) return make_error("Unknown capture: " + kind);
    start_capture_action(*k);
    return {};
  });
  r.bind("story_take_screenshot", [] { (void)take_story_screenshot(CaptureKind::screenshot); });
}

}  // namespace pravik::capture
