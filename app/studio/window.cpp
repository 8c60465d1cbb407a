// The editor window and the preview bridge. Window work is posted to the main thread; callers on
// command threads never wait for it. The page is a transparent web view laid over the preview's
// drawing area in one GtkOverlay, so the video shows where the page leaves its background clear.
#include "app/studio/window.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "app/commands/page_events.h"
#include "app/preview/preview_host.h"
#include "app/recording/store.h"
#include "app/studio/side_files.h"
#include "app/studio/state.h"
#include "base/log.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"

namespace pravik::studio {

namespace {
constexpr auto kTarget = log::app_target<"brindlewave::capture::video::studio">;
constexpr auto kPreviewTarget = log::app_target<"brindlewave::capture::video::studio::preview">;
constexpr const char* kPage = "/src/brindlewave/capture/video/studio/index.html";

// Moves the page's web view into an overlay above the preview's area; answers the overlay.
GtkWidget* lay_page_over_preview(GtkWidget* window) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (!view) return nullptr;
  GtkWidget* overlay = gtk_overlay_new();
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(window), view);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), view, FALSE);
  g_object_unref(view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(overlay);
  gtk_widget_show(view);
  return overlay;
}

// The screen under the pointer, else the primary one, else none; in physical pixels.
std::optional<ScreenPixels> pointer_screen() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  std::vector<ScreenPixels> screens;
  std::optional<std::size_t> primary;
  GdkMonitor* main_monitor = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area{0, 0, 0, 0};
    gdk_monitor_get_geometry(monitor, &area);  // in the toolkit's points
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    if (monitor == main_monitor) primary = screens.size();
    screens.push_back({area.x * s, area.y * s, area.width * s, area.height * s, s});
  }
  std::optional<std::pair<double, double>> pointer;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* device = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(device, nullptr, &x, &y);
      pointer = std::make_pair(double(x), double(y));
    }
  }
  return choose_screen(pointer, screens, primary);
}

void make_window(bool to_front) {
  shell::Shell* sh = shell::Shell::current();
  if (!sh) return;
  const std::optional<ScreenPixels> screen = pointer_screen();
  const StudioPlacement place = place_studio_window(screen);
  const WindowSize size = place.size;
  shell::WindowOptions o;
  o.label = kStudioLabel;
  o.page = kPage;
  o.title = "Recording";
  o.width = size.width;
  o.height = size.height;
  o.visible = false;
  o.resizable = true;
  o.transparent = true;
  if (auto made = sh->create_window(o); !made) {
    log::error(kTarget, "The editor window could not be made: {}", made.message());
    return;
  }
  log::info(kTarget, "Recording editor: opened");
  GtkWidget* w = sh->native_window(kStudioLabel);
  if (!w) {
    log::warn(kPreviewTarget, "The editor's window has no native window; no preview");
    return;
  }
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, TRUE);
  GdkGeometry hints{};
  hints.min_width = 900;
  hints.min_height = 620;
  gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), to_front);
  if (GtkWidget* overlay = lay_page_over_preview(w)) {
    if (!bw_preview_open(overlay, forward_preview_message))
      log::warn(kPreviewTarget, "The editor's preview could not be opened; the editor works without it");
  }
  // The toolkit moves windows in its own points: the pixel place divided by the screen's scale.
  if (place.position)
    gtk_window_move(GTK_WINDOW(w), int(std::lround(double(place.position->first) / screen->scale)),
                    int(std::lround(double(place.position->second) / screen->scale)));
  (void)sh->show(kStudioLabel);
  if (to_front) (void)sh->focus(kStudioLabel);
}

}  // namespace

WindowSize studio_window_size(std::optional<std::pair<double, double>> screen_points) {
  if (!screen_points) return {};
  return {int(std::min(screen_points->first - 32, 1220.0)), int(std::min(screen_points->second - 32, 800.0))};
}

std::optional<ScreenPixels> choose_screen(const std::optional<std::pair<double, double>>& pointer,
                                          const std::vector<ScreenPixels>& screens,
                                          std::optional<std::size_t> primary) {
  if (pointer) {
    for (const auto& sc : screens) {
      const double s = std::max(1, sc.scale);
      if (pointer->first >= sc.x / s && pointer->first < (sc.x + sc.width) / s &&
          pointer->second >= sc.y / s && pointer->second < (sc.y + sc.height) / s)
        return sc;
    }
  }
  if (primary && *primary < screens.size()) return screens[*primary];
  return std::nullopt;
}

StudioPlacement place_studio_window(const std::optional<ScreenPixels>& screen) {
  if (!screen) return {};
  const int s = std::max(1, screen->scale);
  StudioPlacement p;
  p.size = studio_window_size(std::make_pair(double(screen->width) / s, double(screen->height) / s));
  p.position =
      std::make_pair(int(std::lround(screen->x + (screen->width - double(p.size.width) * s) / 2.0)),
                     int(std::lround(screen->y + (screen->height - double(p.size.height) * s) / 2.0)));
  return p;
}

namespace {
std::mutex g_link_lock;
FrontAppLink& front_link() {
  static FrontAppLink l;
  return l;
}
}  // namespace

void set_front_app_link(FrontAppLink link) {
  std::lock_guard g(g_link_lock);
  front_link() = std::move(link);
}

FrontAppMemory& front_app_memory() {
  static FrontAppMemory m;
  return m;
}

FrontApp ask_front_app() {
  std::function<std::optional<std::int32_t>()> ask;
  {
    std::lock_guard g(g_link_lock);
    ask = front_link().other_front_app;
  }
  const auto pid = ask ? ask() : std::nullopt;
  if (!pid || *pid < 1 || *pid == std::int32_t(::getpid())) return {};
  return {true, *pid};
}

void remember_front_app(FrontApp front) {
  auto& m = front_app_memory();
  std::lock_guard g(m.lock);
  m.other_app_in_front = front.other;
  m.pid = front.pid;
}

std::optional<std::int32_t> take_front_to_give_back(bool editor_focused) {
  auto& m = front_app_memory();
  std::lock_guard g(m.lock);
  const bool other = m.other_app_in_front;
  m.other_app_in_front = false;
  if (!other || !editor_focused) return std::nullopt;
  return m.pid;
}

bool studio_window_exists() {
  shell::Shell* sh = shell::Shell::current();
  return sh && sh->has_window(kStudioLabel);
}

Status open_studio_window(const std::string& recording, const std::optional<std::string>& events,
                          bool to_front) {
  std::error_code ec;
  if (!fs::exists(recording, ec) || ec) return make_error("That recording is gone");
  const FrontApp front = to_front ? ask_front_app() : FrontApp{};
  editor_generation().fetch_add(1);
  const bool exists = shell::run_on_main<bool>([] { return studio_window_exists(); }).value_or(false);
  std::optional<std::string> open_on, waiting;
  {
    auto& s = studio_state();
    std::lock_guard g(s.lock);
    open_on = s.recording.path;
  }
  {
    auto& p = pending_version();
    std::lock_guard g(p.lock);
    if (p.edit) waiting = p.path;
  }
  if (exists && open_on && same_path(*open_on, recording) && !(waiting && same_path(*waiting, recording))) {
    log::info(kTarget, "Recording editor: already open on that recording, brought forward");
    if (to_front) remember_front_app(front);
    shell::post_to_main([to_front] {
      if (auto* sh = shell::Shell::current()) {
        (void)sh->show(kStudioLabel);
        if (to_front) (void)sh->focus(kStudioLabel);
      }
    });
    return {};
  }
  load_editor_recording(recording, events);
  if (exists) {
    log::info(kTarget, "Recording editor: opened on another recording");
    (void)commands::emit_to<commands::ev::VideoStudioOpen>(kStudioLabel);
    if (to_front) remember_front_app(front);
    shell::post_to_main([to_front] {
      if (auto* sh = shell::Shell::current()) {
        (void)sh->show(kStudioLabel);
        if (to_front) (void)sh->focus(kStudioLabel);
      }
    });
    return {};
  }
  // Quietly: no application to give the front back to.
  remember_front_app(front);
  if (!shell::post_to_main([to_front] { make_window(to_front); }))
    return make_error("The editor window could not be made");
  return {};
}

bool finish_studio_close(std::uint64_t generation) {
  if (editor_generation().load() != generation) {
    log::info(kTarget, "Recording editor: opened again while closing, kept");
    return false;
  }
  shell::Shell* sh = shell::Shell::current();
  if (!sh || !sh->has_window(kStudioLabel)) return true;  // a second close got there first
  log::info(kTarget, "Recording editor: closed");
  bw_preview_close();
  (void)sh->close(kStudioLabel);
  return true;
}

void close_studio_window_with(bool exists, bool focused) {
  if (!exists) return;
  const std::optional<std::int32_t> pid = take_front_to_give_back(focused);
  const std::uint64_t generation = editor_generation().load();
  std::function<void(std::optional<std::int32_t>, std::function<void()>)> give_back;
  {
    std::lock_guard g(g_link_lock);
    give_back = front_link().give_front_back_then;
  }
  auto finish = [generation] { (void)finish_studio_close(generation); };
  if (give_back)
    give_back(pid, std::move(finish));
  else
    (void)shell::post_to_main(std::move(finish));
}

void close_studio_window() {
  // The window's facts come from the main thread; from the main thread itself this runs at once.
  const auto facts = shell::run_on_main<std::pair<bool, bool>>([] {
                       shell::Shell* sh = shell::Shell::current();
                       if (!sh || !sh->has_window(kStudioLabel)) return std::make_pair(false, false);
                       GtkWidget* w = sh->native_window(kStudioLabel);
                       return std::make_pair(true, w && gtk_window_is_active(GTK_WINDOW(w)));
                     }).value_or(std::make_pair(false, false));
  close_studio_window_with(facts.first, facts.second);
}

std::optional<std::string> events_file_for(const std::string& recording) {
  std::string p = recording + ".events.json";
  if (exists_quietly(p)) return p;
  return std::nullopt;
}

Status open_recording_editor(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return make_error("That recording is no longer there");
  if (Status s = open_studio_window(path, events_file_for(path), true); !s) return s;
  auto& st = studio_state();
  std::lock_guard g(st.lock);
  if (!st.recording.path || !same_path(*st.recording.path, path))
    return make_error("The editor could not be opened on that recording");
  return {};
}

void forward_preview_message(const char* message) {
  if (!message) return;
  nlohmann::json j = nlohmann::json::parse(message, nullptr, false);
  // The player's messages are objects; anything else is not one of its messages.
  if (!j.is_object()) return;
  (void)commands::emit_to<commands::ev::VideoStudioPreview>(kStudioLabel, j.get<commands::PlayerMessage>());
}

void post_preview_plan(std::string plan) {
  if (plan.find('\0') != std::string::npos) return;
  shell::post_to_main([plan = std::move(plan)] { bw_preview_set_plan(plan.c_str()); });
}
void post_preview_rect(double x, double y, double width, double height, double radius) {
  shell::post_to_main([=] { bw_preview_set_rect(x, y, width, height, radius); });
}
void post_preview_play() {
  shell::post_to_main([] { bw_preview_play(); });
}
void post_preview_pause() {
  shell::post_to_main([] { bw_preview_pause(); });
}
void post_preview_seek(double seconds) {
  shell::post_to_main([seconds] { bw_preview_seek(seconds); });
}

}  // namespace pravik::studio
