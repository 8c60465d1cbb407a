// The editor window and the preview bridge. Window work is posted to the main thread; callers on
// command threads never wait for it. The page is a transparent web view laid over the preview's
// drawing area in one GtkOverlay, so the video shows where the page leaves its background clear.
#include "app/studio/window.h"

#include <gtk/gtk.h>

#include <cmath>
#include <memory>

#include "app/commands/events.h"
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

void make_window(bool to_front) {
  shell::Shell* sh = shell::Shell::current();
  if (!sh) return;
  std::optional<std::pair<double, double>> screen;
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  if (display) {
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
      }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      gdk_monitor_get_geometry(monitor, &area);
      screen = std::make_pair(double(area.width), double(area.height));
    }
  }
  WindowSize size = studio_window_size(screen);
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
  if (screen)
    gtk_window_move(GTK_WINDOW(w), int(std::lround(area.x + (area.width - size.width) / 2.0)),
                    int(std::lround(area.y + (area.height - size.height) / 2.0)));
  (void)sh->show(kStudioLabel);
  if (to_front) (void)sh->focus(kStudioLabel);
}

}  // namespace

WindowSize studio_window_size(std::optional<std::pair<double, double>> screen_points) {
  if (!screen_points) return {};
  return {int(std::min(screen_points->first - 32, 1220.0)), int(std::min(screen_points->second - 32, 800.0))};
}

bool studio_window_exists() {
  shell::Shell* sh = shell::Shell::current();
  return sh && sh->has_window(kStudioLabel);
}

Status open_studio_window(const std::string& recording, const std::optional<std::string>& events,
                          bool to_front) {
  std::error_code ec;
  if (!fs::exists(recording, ec) || ec) return make_error("That recording is gone");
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
    (void)commands::emit_to(kStudioLabel, "video-studio-open", nullptr);
    shell::post_to_main([to_front] {
      if (auto* sh = shell::Shell::current()) {
        (void)sh->show(kStudioLabel);
        if (to_front) (void)sh->focus(kStudioLabel);
      }
    });
    return {};
  }
  if (!shell::post_to_main([to_front] { make_window(to_front); }))
    return make_error("The editor window could not be made");
  return {};
}

void close_studio_window() {
  const std::uint64_t generation = editor_generation().load();
  shell::post_to_main([generation] {
    shell::Shell* sh = shell::Shell::current();
    if (!sh || !sh->has_window(kStudioLabel)) return;
    if (editor_generation().load() != generation) {
      log::info(kTarget, "Recording editor: opened again while closing, kept");
      return;
    }
    log::info(kTarget, "Recording editor: closed");
    bw_preview_close();
    (void)sh->close(kStudioLabel);
  });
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
  if (j.is_discarded()) return;
  (void)commands::emit_to(kStudioLabel, "video-studio-preview", j);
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
