// The annotation editor's windows and commands (see editor.h). The editor map has one lock, held
// only for a lookup or a one-field change, never across file, clipboard or window work. Window and
// clipboard work runs on the main thread; the commands post it there and wait.
#include "app/capture/editor.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/capture/descriptions.h"
#include "app/capture/large.h"
#include "app/capture/png.h"
#include "app/capture/story.h"
#include "app/capture/story_link.h"
#include "app/paste/paste.h"
#include "base/atomic_file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/dialogs/dialogs.h"

namespace pravik::capture {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = log::app_target<"brindlewave::capture::quick::editor">;
constexpr auto kCaptureTarget = log::app_target<"brindlewave::capture">;

// Never destroyed: a closing editor's worker may still run while the process exits.
std::mutex& g_map_mutex = *new std::mutex;
std::map<std::string, EditorEntry>& g_editors = *new std::map<std::string, EditorEntry>;
std::mutex& g_hooks_mutex = *new std::mutex;
EditorHooks& g_hooks = *new EditorHooks;
std::atomic<uint64_t> g_next_editor{1};

EditorHooks hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}

void play(const EditorHooks& h, std::string_view sound) {
  if (h.play_sound) h.play_sound(sound);
}

// The picture's scale and story target, as Copy and Save need them (1.0 and none without an entry).
std::pair<double, std::optional<StoryTarget>> entry_scale_and_story(const std::string& label) {
  std::lock_guard l(g_map_mutex);
  auto it = g_editors.find(label);
  if (it == g_editors.end()) return {1.0, std::nullopt};
  return {it->second.scale, it->second.story};
}

Result<std::string> decoded_with_scale(const std::string& label, std::string_view b64, double* scale_out,
                                       std::optional<StoryTarget>* story_out) {
  auto [scale, story] = entry_scale_and_story(label);
  if (scale_out) *scale_out = scale;
  if (story_out) *story_out = story;
  auto bytes = decode_base64(b64);
  if (!bytes) return bytes.error();
  // A page that sent no whole PNG keeps its bytes as they are: the density is a nicety.
  auto scaled = png_pixel_scale(*bytes, scale);
  return scaled ? *scaled : *bytes;
}

std::string suggested_name() {
  return screenshot_file_name(std::time(nullptr));
}

std::optional<fs::path> default_save_folder(const EditorHooks& h) {
  if (h.screenshots_dir) return h.screenshots_dir();
  return screenshots_folder();
}

Status put_bytes_on_clipboard(const std::string& png) {
  const auto env = paste::paste_environment();
  if (!env.clipboard) return make_error("The clipboard refused the image");
  paste::ClipboardSnapshot items;
  items.items.push_back({"image/png", "image/png", 8, png});
  if (Status s = env.clipboard->restore(items); !s) return make_error("The clipboard refused the image");
  return {};
}

// The window's first size: the picture at its size in points with room for the tool bar, within
// most of the screen.
std::pair<int, int> window_size_for(const fs::path& png, double scale) {
  int w = 900, h = 640;
  if (auto size = png_file_size(png)) {
    w = static_cast<int>(size->first / scale) + 40;
    h = static_cast<int>(size->second / scale) + 110;
  }
  int max_w = 1600, max_h = 1000;
  if (GdkDisplay* d = gdk_display_get_default()) {
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m) {
      GdkRectangle a{};
      gdk_monitor_get_workarea(m, &a);
      max_w = std::max(480, a.width * 9 / 10);
      max_h = std::max(360, a.height * 9 / 10);
    }
  }
  return {std::clamp(w, 560, max_w), std::clamp(h, 420, max_h)};
}

Status make_editor_window(const EditorHooks& h, const std::string& label, int width, int height) {
  if (h.make_window) return h.make_window(label, width, height);
  auto made = shell::run_on_main<Status>([label, width, height]() -> Status {
    shell::Shell* s = shell::Shell::current();
    if (!s) return make_error("There is no window system in this run");
    shell::WindowOptions o;
    o.label = label;
    o.page = kEditorPage;
    o.title = "Screenshot";
    o.width = width;
    o.height = height;
    o.visible = false;
    return s->create_window(o);
  });
  if (!made) return make_error("Main thread unavailable");
  return *made;
}

void show_editor_window(const EditorHooks& h, const std::string& label) {
  if (h.show_window) return h.show_window(label);
  (void)shell::post_to_main([label] {
    shell::Shell* s = shell::Shell::current();
    if (!s || !s->has_window(label)) return;
    (void)s->show(label);
    (void)s->focus(label);
  });
}

void close_editor_window(const EditorHooks& h, const std::string& label) {
  if (h.close_window) return h.close_window(label);
  (void)shell::post_to_main([label] {
    if (shell::Shell* s = shell::Shell::current(); s && s->has_window(label)) (void)s->close(label);
  });
}

// Closes the window and forgets the entry; the picture it was opened on goes with it.
void close_now(const std::string& label) {
  std::optional<EditorEntry> entry;
  {
    std::lock_guard l(g_map_mutex);
    auto it = g_editors.find(label);
    if (it != g_editors.end()) {
      entry = std::move(it->second);
      g_editors.erase(it);
    }
  }
  close_editor_window(hooks(), label);
  if (entry) {
    std::error_code ec;
    fs::remove(entry->path, ec);
  }
}

// After a copy the page says where the picture went for a moment before its window goes.
constexpr auto kCloseAfterCopy = std::chrono::milliseconds(1200);

void close_annotation_editor(const std::string& label, std::chrono::milliseconds after = {}) {
  // Another window may call the editor's commands too (the main window may call any): only an
  // editor's own window is closed when its picture is done with.
  if (label.rfind(kEditorLabelPrefix, 0) != 0) return;
  (void)try_detach_thread("closing the editor", [label, after] {
    std::this_thread::sleep_for(after);
    close_now(label);
  });
}

}  // namespace

void set_editor_hooks(EditorHooks h) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(h);
}

std::optional<fs::path> screenshots_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); dir && *dir)
    return fs::path(dir) / "Screenshots";
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / "Pictures" / "Screenshots";
}

std::string screenshot_file_name(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Screenshot From %Y-%m-%d %H-%M-%S.png", &tm);
  return buf;
}

fs::path first_free_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return path;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (uint64_t n = 2;; ++n) {
    fs::path candidate = path.parent_path() / (stem + "-" + std::to_string(n) + ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

Result<fs::path> write_new_file(const fs::path& path, std::string_view bytes) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path target = first_free_path(path);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another writer took the name in between
      return make_error(std::string(std::strerror(errno)));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        std::error_code ec;
        fs::remove(target, ec);
        return make_error(why);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      const std::string why = std::strerror(errno);
      std::error_code ec;
      fs::remove(target, ec);
      return make_error(why);
    }
    return target;
  }
  return make_error("No free file name was found");
}

Result<std::string> open_annotation_editor(const fs::path& png, std::optional<StoryTarget> story,
                                           double scale) {
  if (!png_file_size(png)) return make_error("The screenshot is not a readable PNG");
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  const auto h = hooks();
  const std::string label = kEditorLabelPrefix + std::to_string(g_next_editor.fetch_add(1));
  {
    std::lock_guard l(g_map_mutex);
    g_editors[label] = EditorEntry{story, png, std::chrono::steady_clock::now(), scale, false, false};
  }
  const auto [w, hgt] = window_size_for(png, scale);
  if (Status s = make_editor_window(h, label, w, hgt); !s) {
    std::lock_guard l(g_map_mutex);
    g_editors.erase(label);
    return make_error("The annotation editor could not be opened: " + s.message());
  }
  if (h.emit) h.emit(commands::page_event<commands::ev::EditorCapture>(), label);
  log::info(kTarget, "{}: opened on {}{}", label, png.filename().string(), story ? " for the dictation" : "");
  return label;
}

std::optional<EditorEntry> editor_entry(const std::string& label) {
  std::lock_guard l(g_map_mutex);
  auto it = g_editors.find(label);
  if (it == g_editors.end()) return std::nullopt;
  return it->second;
}

bool editor_close_requested(const std::string& label) {
  bool unkept = false;
  {
    std::lock_guard l(g_map_mutex);
    auto it = g_editors.find(label);
    unkept = it != g_editors.end() && it->second.unkept;
  }
  if (unkept) {
    const auto h = hooks();
    if (h.emit) h.emit(commands::page_event<commands::ev::EditorCloseAsked>(), label);
    return true;
  }
  close_annotation_editor(label);
  return false;
}

std::optional<EditorImage> editor_image(const std::string& label) {
  auto entry = editor_entry(label);
  if (!entry) {
    log::debug(kTarget, "{}: page loaded, waiting for its screenshot", label);
    return std::nullopt;
  }
  return EditorImage{entry->path.string(), entry->scale, entry->story.has_value()};
}

void editor_ready(const std::string& label) {
  std::chrono::steady_clock::time_point opened;
  {
    std::lock_guard l(g_map_mutex);
    auto it = g_editors.find(label);
    if (it == g_editors.end() || it->second.shown) return;
    it->second.shown = true;
    opened = it->second.opened_at;
  }
  show_editor_window(hooks(), label);
  log::info(kTarget, "Annotation editor shown {} ms after the drag",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened)
                .count());
}

bool add_png_to_story(uint64_t session_id, uint64_t at_ms, const std::string& png) {
  const auto h = hooks();
  if (story_session_open() != session_id) return false;
  auto data = h.data_dir ? h.data_dir() : std::nullopt;
  if (!data) return false;
  const fs::path folder = session_story_dir(*data, session_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  const fs::path file = folder / ("annotated-" + std::to_string(at_ms) + ".png");
  if (Status st = write_file_atomically(file, png, 0600); !st) {
    log::error(kCaptureTarget, "Could not save the annotated screenshot: {}", st.message());
    return false;
  }
  auto shot = add_story_shot(*data, session_id, at_ms, file);
  if (!shot) return false;
  if (h.emit)
    h.emit(commands::page_event<commands::ev::StoryShotAdded>(shot_added(folder, session_id, *shot)),
           "recording_overlay");
  log::info(kCaptureTarget, "The annotated screenshot joined the dictation as shot {} at {} ms", shot->n,
            at_ms);
  return true;
}

void notify_onboarding_annotation(const std::string& path) {
  const auto h = hooks();
  if (!h.setup_window_open || !h.setup_window_open()) return;
  if (h.emit) h.emit(commands::page_event<commands::ev::OnboardingAnnotation>(path), "main");
}

Status editor_copy(const std::string& label, std::string_view png_base64) {
  const auto h = hooks();
  std::optional<StoryTarget> story;
  auto scaled = decoded_with_scale(label, png_base64, nullptr, &story);
  if (!scaled) return scaled.error();
  const std::string png = mark_png_as_screenshot(*scaled);
  if (story && add_png_to_story(story->session_id, story->at_ms, png)) {
    close_annotation_editor(label, kCloseAfterCopy);
    return {};
  }
  // An editor opened outside a dictation, or for one that has ended, gives its picture to the
  // dictation that records now.
  if (h.dictation_recording && h.dictation_recording()) {
    if (auto open = story_session_open();
        open && add_png_to_story(*open, recorded_sample_count().load() / 16, png)) {
      close_annotation_editor(label, kCloseAfterCopy);
      return {};
    }
  }
  std::optional<fs::path> kept;
  if (auto data = h.data_dir ? h.data_dir() : std::nullopt) {
    if (auto file = keep_copied_screenshot(*data)) {
      // Without room for the file the picture still goes to the clipboard, as bytes.
      if (Status st = write_file_atomically(*file, png, 0600); st)
        kept = *file;
      else
        log::warn(kTarget, "The annotated screenshot is copied without a file: {}", st.message());
    }
  }
  auto put_file =
      h.put_png_file ? h.put_png_file : [](const fs::path& p) { return copy_screenshots_to_clipboard({p}); };
  auto put_bytes = h.put_png_bytes ? h.put_png_bytes : put_bytes_on_clipboard;
  auto answer = shell::run_on_main<Status>([&] { return kept ? put_file(*kept) : put_bytes(png); },
                                           std::chrono::hours(24));
  if (!answer) return make_error("The clipboard job ended without an answer");
  if (!*answer) {
    log::error(kTarget, "Could not copy the annotated screenshot: {}", answer->message());
    play(h, "error");
    return *answer;
  }
  if (kept) notify_onboarding_annotation(kept->string());
  play(h, "copied");
  close_annotation_editor(label, kCloseAfterCopy);
  return {};
}

Result<bool> editor_save(const std::string& label, std::string_view png_base64) {
  const auto h = hooks();
  auto png = decoded_with_scale(label, png_base64, nullptr, nullptr);
  if (!png) return png.error();
  const std::string name = suggested_name();
  auto dialog =
      h.save_dialog ? h.save_dialog : [](const std::string& suggested) -> Result<std::optional<fs::path>> {
    auto chosen = shell::run_on_main<Result<std::optional<fs::path>>>(
        [suggested] {
          return shell::dialogs::save_file("Save the screenshot", fs::path(suggested),
                                           {{"PNG image", {"png"}}});
        },
        std::chrono::hours(24));
    if (!chosen) return make_error("The save dialog ended without an answer");
    return *chosen;
  };
  auto chosen = dialog(name);
  if (!chosen) return chosen.error();
  if (!*chosen) return false;
  const fs::path path = **chosen;
  // Replaced whole or not at all: a file the user chose to replace stays as it was when the disk is full.
  if (Status st = write_file_atomically(path, *png); !st) {
    const std::string why = "could not write the file: " + st.message();
    log::error(kTarget, "Could not save the screenshot to {}: {}", path.string(), why);
    play(h, "error");
    return make_error(why);
  }
  play(h, "copied");
  return true;
}

Result<std::string> editor_save_default(const std::string& label, std::string_view png_base64) {
  const auto h = hooks();
  auto png = decoded_with_scale(label, png_base64, nullptr, nullptr);
  if (!png) return png.error();
  auto folder = default_save_folder(h);
  if (!folder) return make_error("The home folder is not known");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  const fs::path wanted = *folder / suggested_name();
  auto written = write_new_file(wanted, *png);
  if (!written) {
    log::error(kTarget, "Could not save the screenshot to {}: {}", wanted.string(), written.message());
    play(h, "error");
    return written.error();
  }
  play(h, "copied");
  return written->string();
}

void editor_close(const std::string& label) {
  close_annotation_editor(label);
}

void editor_unkept(const std::string& label, bool unkept) {
  std::lock_guard l(g_map_mutex);
  auto it = g_editors.find(label);
  if (it != g_editors.end()) it->second.unkept = unkept;
}

Result<fs::path> capture_page_file(std::string_view rest) {
  const std::optional<std::string> decoded = decode_hex(rest, 8192);
  if (!decoded) return make_error("No such picture");
  const std::string& path = *decoded;
  bool known = false;
  {
    std::lock_guard l(g_map_mutex);
    for (const auto& [label, e] : g_editors) known = known || e.path.string() == path;
  }
  if (auto shot = shown_large_shot(); shot && shot->image.string() == path) known = true;
  if (!known) known = story_shows_picture(path);
  if (!known) return make_error("No such picture");
  return fs::path(path);
}

void reset_editors_for_tests() {
  std::lock_guard l(g_map_mutex);
  g_editors.clear();
}

void register_editor_commands(commands::CommandRegistry& r) {
  describe_capture_types(r.types());
  using commands::CallingWindow;
  r.bind("editor_image", [](CallingWindow w) -> commands::Json {
    auto image = editor_image(w.label);
    if (!image) return nullptr;
    nlohmann::ordered_json o;
    o["path"] = image->path;
    o["scale"] = image->scale;
    o["story"] = image->story;
    return commands::page_json(o);
  });
  r.bind("editor_ready", [](CallingWindow w) { editor_ready(w.label); });
  r.bind("editor_copy", [](CallingWindow w, const std::string& b64) { return editor_copy(w.label, b64); });
  r.bind("editor_save", [](CallingWindow w, const std::string& b64) { return editor_save(w.label, b64); });
  r.bind("editor_save_default",
         [](CallingWindow w, const std::string& b64) { return editor_save_default(w.label, b64); });
  r.bind("editor_close", [](CallingWindow w) { editor_close(w.label); });
  r.bind("editor_unkept", [](CallingWindow w, bool unkept) { editor_unkept(w.label, unkept); });
  r.bind("play_copy_sound", [](bool ok) {
    const auto h = hooks();
    play(h, ok ? "copied" : "error");
  });
}

}  // namespace pravik::capture
