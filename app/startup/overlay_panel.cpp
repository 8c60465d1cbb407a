// The recording overlay panel (see overlay_panel.h). On X11 the panel is an override-redirect window:
// the window manager neither focuses nor decorates it, and it stays above and on every workspace.
#include "app/startup/overlay_panel.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <mutex>

#include "base/log.h"
#include "shell/services/panels/panels.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTarget = log::app_target<"overlay">;

std::mutex g_mutex;
OverlayPositionFn g_position;

std::optional<std::pair<int, int>> default_position(int width, int height) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  constexpr int kBottomMargin = 48;
  return std::pair{area.x + (area.width - width) / 2, area.y + area.height - height - kBottomMargin};
}

}  // namespace

void set_overlay_position_for_size(OverlayPositionFn fn) {
  std::lock_guard l(g_mutex);
  g_position = std::move(fn);
}

std::optional<std::pair<int, int>> overlay_position_for_size(int width, int height) {
  OverlayPositionFn fn;
  {
    std::lock_guard l(g_mutex);
    fn = g_position;
  }
  return fn ? fn(width, height) : default_position(width, height);
}

void create_recording_overlay(shell::Shell& shell) {
  const auto position = overlay_position_for_size(kOverlayWidth, kOverlayHeight);
  if (!position) return;
  shell::WindowOptions o =
      shell::panels::panel_options(kOverlayLabel, "/src/overlay/index.html", kOverlayWidth, kOverlayHeight);
  o.title = "Recording";
  // (X11's headers define Status as a macro; the result keeps its own type through auto.)
  if (auto created = shell.create_window(o); !created) {
    log::error(kTarget, "Failed to create recording overlay panel: {}", created.message());
    return;
  }
  GtkWidget* w = shell.native_window(kOverlayLabel);
  if (!w) {
    log::error(kTarget, "Failed to create recording overlay panel: its native window is missing");
    return;
  }
  // A visual with alpha, so that the page's transparent background shows what lies below.
  if (GdkScreen* screen = gtk_widget_get_screen(w)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
  }
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_stick(GTK_WINDOW(w));
  gtk_window_move(GTK_WINDOW(w), position->first, position->second);
  gtk_widget_realize(w);
  if (GdkWindow* gw = gtk_widget_get_window(w)) {
#ifdef GDK_WINDOWING_X11
    // Popup behaviour on X11: no focus, no frame, above everything, on every workspace.
    if (GDK_IS_X11_WINDOW(gw)) gdk_window_set_override_redirect(gw, TRUE);
#endif
  }
  gtk_widget_hide(w);
  log::debug(kTarget, "The recording overlay panel is ready, hidden, at {}, {}", position->first,
             position->second);
}

void set_overlay_click_through(shell::Shell& shell, bool through) {
  GtkWidget* w = shell.native_window(kOverlayLabel);
  GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
  if (!gw) return;
  if (through) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

}  // namespace pravik::startup
