// The main window's operations, its commands and the window-event callback.
#include "app/startup/main_window.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "app/capture/editor.h"
#include "app/cloud/start.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/settings/settings.h"
#include "app/setup/setup.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "app/startup/close_notice.h"
#include "app/startup/dock.h"
#include "app/startup/menu_events.h"
#include "app/startup/setup_hook.h"
#include "app/studio/window.h"
#include "app/transcript/model_check.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text_file.h"
#include "shell/core/main_thread.h"
#include "shell/services/tray/tray.h"

namespace pravik::startup {
namespace {
constexpr std::string_view kTarget = log::kAppTarget;

// The build names source files relative to the project (-fmacro-prefix-map). A compiler cache that
// rewrites paths hands the compiler names relative to the build folder ("../app/..."), and it may
// serve objects built before the map applied, so those leading steps are dropped here as well.
std::string_view project_relative(std::string_view file) {
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}

std::string where_text(const std::source_location& w) {
  return std::string(project_relative(w.file_name())) + ":" + std::to_string(w.line()) + ":" +
         std::to_string(w.column());
}
}  // namespace

namespace {

std::optional<std::filesystem::path> saved_window_file() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "main-window.json";
}

// The last place and size the user gave the main window outside the set-up, written half a second
// after the window stops moving, so that a relaunch (or a quit from the tray) finds it.
SavedWindow g_window_now;
guint g_window_save = 0;

gboolean save_window_soon(gpointer) {
  g_window_save = 0;
  if (auto file = saved_window_file())
    if (Status st = write_file_atomically(*file, saved_window_text(g_window_now)); !st)
      log::warn(kTarget, "Could not keep the main window's place: {}", st.message());
  return G_SOURCE_REMOVE;
}

void note_window_geometry(GtkWindow* w) {
  if (setup::setup_layout().load()) return;  // the set-up's compact layout is not the user's choice
  const bool maximized = gtk_window_is_maximized(w);
  if (!maximized) {
    gtk_window_get_position(w, &g_window_now.x, &g_window_now.y);
    gtk_window_get_size(w, &g_window_now.width, &g_window_now.height);
  }
  if (g_window_now.width <= 0 || g_window_now.height <= 0) return;
  g_window_now.maximized = maximized;
  if (g_window_save == 0) g_window_save = g_timeout_add(500, save_window_soon, nullptr);
}

gboolean on_main_configure(GtkWidget* w, GdkEvent*, gpointer) {
  if (gtk_widget_get_visible(w)) note_window_geometry(GTK_WINDOW(w));
  return FALSE;
}

gboolean on_main_state(GtkWidget* w, GdkEventWindowState*, gpointer) {
  if (gtk_widget_get_visible(w)) note_window_geometry(GTK_WINDOW(w));
  return FALSE;
}

// A hidden window is mapped again where the window manager likes, which may leave it partly off
// the screen; it goes back to where it was, kept inside the work area of the monitor under its
// middle (or the primary one) with its title bar counted.
void place_before_show(GtkWindow* w) {
  if (gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_is_maximized(w)) return;
  SavedWindow now;
  if (!setup::setup_layout().load() && g_window_now.width > 0 && g_window_now.height > 0) {
    now = g_window_now;
  } else {
    gtk_window_get_position(w, &now.x, &now.y);
    gtk_window_get_size(w, &now.width, &now.height);
  }
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return;
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, now.x + now.width / 2, now.y + now.height / 2);
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m) return;
  GdkRectangle a{};
  gdk_monitor_get_workarea(m, &a);
  int title = 0;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    title = std::max(0, frame.height - gdk_window_get_height(gw));
  }
  const SavedWindow fit = fit_in_work_area(now, ScreenBounds{a.x, a.y, a.width, a.height}, title);
  if (fit.width != now.width || fit.height != now.height) gtk_window_resize(w, fit.width, fit.height);
  gtk_window_move(w, fit.x, fit.y);
  if (fit != now)
    log::info(kTarget, "Main window kept inside the work area: {} by {} at {}, {} (was {} by {} at {}, {})",
              fit.width, fit.height, fit.x, fit.y, now.width, now.height, now.x, now.y);
}

}  // namespace

Status create_main_window(shell::Shell& s, bool setup_pending) {
  // The main display's bounds in logical points (GTK already divides by the scale factor).
  std::optional<ScreenBounds> screen;
  if (GdkDisplay* d = gdk_display_get_default()) {
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(m, &area);
      if (area.width > 0 && area.height > 0) screen = ScreenBounds{area.x, area.y, area.width, area.height};
    }
  }
  MainWindowGeometry g = main_window_geometry(setup_pending, screen);
  std::optional<SavedWindow> saved;
  if (auto file = saved_window_file(); file && !setup_pending)
    if (auto text = read_text_file(*file)) saved = parse_saved_window(*text);
  g = restored_geometry(g, saved, screen);
  if (saved) g_window_now = *saved;
  if (screen && g.x && g.y)
    log::info(log::app_target<"brindlewave::onboarding">,
              "Main window: {} by {} at {}, {} (set-up: {}; screen {} by {})", g.width, g.height, *g.x, *g.y,
              setup_pending, screen->width, screen->height);
  shell::WindowOptions o;
  o.label = kMainLabel;
  o.page = "/index.html";
  o.title = "Pravik";
  o.width = g.width;
  o.height = g.height;
  if (Status st = s.create_window(o); !st) return st;
  if (GtkWidget* w = s.native_window(kMainLabel)) {
    GdkGeometry hints{};
    hints.min_width = g.min_width;
    hints.min_height = g.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (g.x && g.y) gtk_window_move(GTK_WINDOW(w), *g.x, *g.y);
    if (saved && saved->maximized) gtk_window_maximize(GTK_WINDOW(w));
    g_signal_connect(w, "configure-event", G_CALLBACK(on_main_configure), nullptr);
    g_signal_connect(w, "window-state-event", G_CALLBACK(on_main_state), nullptr);
  }
  return {};
}

void show_main_window(std::source_location where) {
  log::info(kTarget, "Main window shown, asked at {}", where_text(where));
  auto job = [] {
    shell::Shell* s = shell::Shell::current();
    if (!s || !s->has_window(kMainLabel)) {
      std::string labels;
      if (s) {
        for (const auto& l : s->window_labels()) labels += (labels.empty() ? "" : ", ") + l;
      }
      log::error(kTarget, "Main window not found. Webview labels: [{}]", labels);
      return;
    }
    if (GtkWidget* w = s->native_window(kMainLabel)) place_before_show(GTK_WINDOW(w));
    if (Status r = s->unminimize(kMainLabel); !r)
      log::error(kTarget, "Failed to unminimize webview window: {}", r.message());
    if (Status r = s->show(kMainLabel); !r)
      log::error(kTarget, "Failed to show webview window: {}", r.message());
    if (Status r = s->focus(kMainLabel); !r)
      log::error(kTarget, "Failed to focus webview window: {}", r.message());
    // There is no Dock here: the activation policy has nothing to change.
  };
  if (!shell::post_to_main(job))
    log::error(kTarget, "Could not reach the main thread to show the main window.");
}

void open_main_at_route(std::string route, std::optional<std::string> item) {
  commands::ShellGo payload{std::move(route), std::move(item)};
  (void)shell::post_to_main([payload] {
    if (shell::Shell* s = shell::Shell::current(); s && s->has_window(kMainLabel)) {
      if (GtkWidget* w = s->native_window(kMainLabel)) place_before_show(GTK_WINDOW(w));
      (void)s->unminimize(kMainLabel);
      (void)s->show(kMainLabel);
      (void)s->focus(kMainLabel);
    }
    (void)commands::emit_to<commands::ev::ShellGo>(kMainLabel, payload);
  });
}

bool main_window_focused() {
  auto focused = shell::run_on_main<bool>(
      [] {
        shell::Shell* s = shell::Shell::current();
        GtkWidget* w = s ? s->native_window(kMainLabel) : nullptr;
        return w && gtk_window_is_active(GTK_WINDOW(w));
      },
      std::chrono::seconds(1));
  return focused.value_or(false);
}

bool practice_page_shown() {
  if (!setup::setup_open().load()) return false;
  auto shown = shell::run_on_main<bool>(
      [] {
        shell::Shell* s = shell::Shell::current();
        GtkWidget* w = s ? s->native_window(kMainLabel) : nullptr;
        if (!w || !gtk_widget_get_visible(w)) return false;
        GdkWindow* g = gtk_widget_get_window(w);
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) == 0;
      },
      std::chrono::seconds(1));
  return shown.value_or(false);
}

bool main_window_is_light() {
  shell::Shell* s = shell::Shell::current();
  if (!s) return false;
  auto r = shell::run_on_main<std::optional<bool>>([s]() -> std::optional<bool> {
    auto dark = s->is_dark(kMainLabel);
    if (!dark) return std::nullopt;
    return !*dark;
  });
  return r && *r && **r;
}

std::optional<std::filesystem::path> show_after_update_marker() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / ".pravik-show-after-update";
}

void apply_theme(settings::Theme theme) {
  if (!shell::Shell::current()) return;
  const shell::ThemeChoice choice = theme == settings::Theme::dark    ? shell::ThemeChoice::dark
                                    : theme == settings::Theme::light ? shell::ThemeChoice::light
                                                                      : shell::ThemeChoice::system;
  const bool posted = shell::post_to_main([choice] {
    shell::Shell* s = shell::Shell::current();
    if (!s || !s->has_window(kMainLabel)) return;
    if (Status st = s->set_theme(kMainLabel, choice); !st)
      log::error(log::app_target<"shortcut">, "Failed to apply window theme: {}", st.message());
  });
  if (!posted)
    log::error(log::app_target<"shortcut">, "Failed to apply window theme: the main loop does not run");
}

bool on_window_event(const std::string& label, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::close_requested: {
      // Editors decide for themselves when they close: one holding unkept marks asks its page.
      if (label.rfind("annotation_editor_", 0) == 0) {
        (void)capture::editor_close_requested(label);
        return true;
      }
      if (label == "video_studio") {
        studio::close_studio_window();
        return true;
      }
      if (shell::Shell* s = shell::Shell::current()) (void)s->hide(label);
      refresh_dock_icon();
      if (label == kMainLabel) {
        const bool tray_shown = !no_tray_flag() && settings::load_settings().show_tray_icon &&
                                shell::tray::status_notifier_watcher_present();
        tell_window_keeps_running(tray_shown, [] {
          if (const auto& quit = menu_actions().quit) quit();
        });
      }
      return true;
    }
    case shell::WindowEventKind::focused:
      if (label == kMainLabel) {
        log::info(kTarget, "The main window came to the front");
        cloud::main_window_focused();
        transcript::main_window_gained_focus();  // is the selected model still on disk?
      }
      return false;
    case shell::WindowEventKind::theme_changed:
      log::info(kTarget, "Theme changed to: {}", event.dark ? "Dark" : "Light");
      return false;
    case shell::WindowEventKind::unfocused:
      shortcuts::on_window_unfocused(label);  // a key capture ends with its window's focus
      return false;
  }
  return false;
}

void register_main_window_commands(commands::CommandRegistry& r) {
  r.bind("show_main_window_command", []() -> Status {
    show_main_window();
    return {};
  });
  r.bind("open_home_from_pill", [] { open_main_at_route("home", std::nullopt); });
}

}  // namespace pravik::startup
