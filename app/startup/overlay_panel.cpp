// The recording overlay panel (see overlay_panel.h). The shell's panel hints keep it from taking
// the focus, above other windows and on every workspace.
#include "app/startup/overlay_panel.h"

#include <gtk/gtk.h>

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
  // Without a position the window stays where the toolkit puts it.
  const auto position = overlay_position_for_size(kOverlayWidth, kOverlayHeight);
  shell::WindowOptions o =
      shell::panels::panel_options(kOverlayLabel, "/src/overlay/index.html", kOverlayWidth, kOverlayHeight);
  o.title = "Recording";
  if (auto created = shell.create_window(o); !created) {
    log::error(kTarget, "Failed to create recording overlay panel: {}", created.message());
    return;
  }
  if (auto made = shell::panels::make_panel(shell, kOverlayLabel); !made) {
    log::error(kTarget, "Failed to create recording overlay panel: {}", made.message());
    return;
  }
  GtkWidget* w = shell.native_window(kOverlayLabel);
  if (w && position) shell::panels::move_window(w, position->first, position->second);
  log::debug(kTarget, "The recording overlay panel is ready, hidden, at {}, {}",
             position ? position->first : 0, position ? position->second : 0);
}

void set_overlay_click_through(shell::Shell& shell, bool through) {
  (void)shell::panels::set_click_through(shell, kOverlayLabel, through);
}

}  // namespace pravik::startup
