// The large screenshot view (see large.h). The shown shot has its own lock, held only to replace or
// copy it; every window and monitor operation runs on the main thread, and the commands wait for
// it at most 5 seconds. Only the picture's first 24 bytes are read here: the page loads the rest.
#include "app/capture/large.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/capture/png.h"
#include "app/capture/story.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/panels/panels.h"

namespace pravik::capture {
namespace {

constexpr auto kLargeTarget = log::app_target<"brindlewave::capture::large">;

std::mutex& g_shot_mutex = *new std::mutex;
std::optional<LargeShot>& g_shot = *new std::optional<LargeShot>;
std::mutex& g_hooks_mutex = *new std::mutex;
LargeViewHooks& g_hooks = *new LargeViewHooks;
// Whether the page has said it is loaded, and a show that waits for it.
std::atomic<bool> g_page_ready{false};
std::atomic<bool> g_show_waiting{false};
std::atomic<uint64_t> g_close_generation{0};

LargeViewHooks hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}

long round_away(double v) {
  return std::lround(v);  // halves away from zero
}

void emit(const LargeViewHooks& h, const commands::PageEvent& event, std::string_view window) {
  if (h.emit) h.emit(event, window);
}

nlohmann::json shot_json(const LargeShot& s) {
  return commands::event_payload(s);
}

// Main thread: the window, made hidden as a floating panel that takes clicks but never the focus.
GtkWindow* large_window(bool make) {
  shell::Shell* s = shell::Shell::current();
  if (!s) return nullptr;
  if (!s->has_window(kLargeLabel)) {
    if (!make) return nullptr;
    shell::WindowOptions o = shell::panels::panel_options(kLargeLabel, kLargePage, 456, 336);
    o.title = "Large screenshot";
    if (Status st = s->create_window(o); !st) {
      log::error(kLargeTarget, "Could not make the '{}' window: {}", kLargeLabel, st.message());
      return nullptr;
    }
    if (Status st = shell::panels::make_panel(*s, kLargeLabel); !st) {
      log::error(kLargeTarget, "Could not make the '{}' window: {}", kLargeLabel, st.message());
      (void)s->close(kLargeLabel);
      return nullptr;
    }
  }
  GtkWidget* w = s->native_window(kLargeLabel);
  return w ? GTK_WINDOW(w) : nullptr;
}

void order_front() {
  shell::Shell* s = shell::Shell::current();
  if (!s) return;
  (void)s->show(kLargeLabel);
  if (GtkWidget* w = s->native_window(kLargeLabel))
    if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_raise(gw);
}

// Main thread: size and place the window for the shot, then show it once the page is loaded.
// False when the window could not be made.
bool show_large_view(std::optional<std::pair<uint32_t, uint32_t>> pixels, const LargeShot& shot) {
  GtkWindow* w = large_window(true);
  if (!w) return false;
  // The screen that holds the pill's centre, else the first.
  GdkDisplay* d = gdk_display_get_default();
  if (!d || gdk_display_get_n_monitors(d) == 0) return false;
  double cx = 0, cy = 0;
  if (shell::Shell* s = shell::Shell::current())
    if (GtkWidget* pill = s->native_window("recording_overlay")) {
      int x = 0, y = 0, pw = 0, ph = 0;
      shell::panels::window_position(pill, x, y);
      gtk_window_get_size(GTK_WINDOW(pill), &pw, &ph);
      cx = x + pw / 2.0;
      cy = y + ph / 2.0;
    }
  GdkMonitor* chosen = gdk_display_get_monitor(d, 0);
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    if (g.x <= cx && cx < g.x + g.width && g.y <= cy && cy < g.y + g.height) {
      chosen = m;
      break;
    }
  }
  GdkRectangle a{};
  gdk_monitor_get_workarea(chosen, &a);
  const double scale = std::max(1, gdk_monitor_get_scale_factor(chosen));
  const WindowFrame f =
      large_view_frame(pixels, scale, {double(a.x), double(a.y), double(a.width), double(a.height)});
  gtk_widget_set_size_request(GTK_WIDGET(w), f.width, f.height);
  gtk_window_resize(w, f.width, f.height);
  shell::panels::move_window(GTK_WIDGET(w), f.x, f.y);
  emit(hooks(), commands::page_event<commands::ev::StoryLargeShow>(shot), kLargeLabel);
  if (g_page_ready.load())
    order_front();
  else
    g_show_waiting.store(true);
  return true;
}

void hide_large_window() {
  g_show_waiting.store(false);
  if (shell::Shell* s = shell::Shell::current(); s && s->has_window(kLargeLabel)) (void)s->hide(kLargeLabel);
}

}  // namespace

WindowFrame large_view_frame(std::optional<std::pair<uint32_t, uint32_t>> pixels, double scale,
                             const PointRect& v) {
  if (!(scale > 0)) scale = 1;
  double pw = 0, ph = 0;
  if (pixels) {
    pw = pixels->first / scale;
    ph = pixels->second / scale;
  }
  const double max_w = std::min(0.72 * v.width, v.width - 96);
  const double max_h = std::min(0.76 * v.height, v.height - 96);
  const double low_w = std::min(max_w, 360.0);
  const double low_h = std::min(max_h, 240.0);
  double cw = max_w - 16, ch = max_h - 16;
  if (pw > 0 && ph > 0) {
    const double k = std::min({(max_w - 16) / pw, (max_h - 16) / ph, 1.0});
    cw = pw * k;
    ch = ph * k;
  }
  const double inner_w = std::clamp(cw + 16, low_w, std::max(low_w, max_w));
  const double inner_h = std::clamp(ch + 16, low_h, std::max(low_h, max_h));
  WindowFrame f;
  f.width = static_cast<int>(round_away(inner_w + 96));
  f.height = static_cast<int>(round_away(inner_h + 96));
  f.x = static_cast<int>(round_away(v.x + (v.width - f.width) / 2));
  f.y = static_cast<int>(round_away(v.y + (v.height - f.height) / 2));
  return f;
}

std::atomic<bool>& large_view_open() {
  static std::atomic<bool> open{false};
  return open;
}

std::optional<LargeShot> shown_large_shot() {
  std::lock_guard l(g_shot_mutex);
  return g_shot;
}

void set_large_view_hooks(LargeViewHooks h) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(h);
}

void make_large_view_window() {
  if (!large_window(true))
    log::warn(kLargeTarget, "The large screenshot's window could not be made up front");
}

bool story_show_large(std::optional<uint32_t> n) {
  if (!n) {
    close_large_view();
    return false;
  }
  const auto h = hooks();
  if (!h.dictation_recording || !h.dictation_recording()) return false;
  auto data = h.data_dir ? h.data_dir() : std::nullopt;
  std::optional<std::filesystem::path> picture;
  (void)with_story_session([&](StorySession& s) {
    const bool has =
        std::any_of(s.shots.begin(), s.shots.end(), [&](const StoryShot& x) { return x.n == *n; });
    if (has && data) picture = session_story_dir(*data, s.id) / shot_file_name(*n);
  });
  if (!picture) return false;
  ++g_close_generation;  // a close still counting down no longer hides the window
  if (!large_view_open().exchange(true) && h.claim_escape)
    (void)try_detach_thread("the Escape key", h.claim_escape);
  if (h.close_pill_bar) h.close_pill_bar();
  const auto pixels = png_file_size(*picture);
  const LargeShot shot{*n, *picture};
  {
    std::lock_guard l(g_shot_mutex);
    g_shot = shot;
  }
  // A window that could not be made shows nothing: the answer says so.
  auto shown = shell::run_on_main<bool>([pixels, shot] { return show_large_view(pixels, shot); });
  if (!shown) return true;  // the main thread is late; the show still happens when it runs
  if (!*shown) {
    // Nothing shows: the view must not keep Escape.
    close_large_view();
    return false;
  }
  return true;
}

std::optional<LargeShot> story_large_ready() {
  (void)shell::run_on_main<bool>([] {
    g_page_ready.store(true);
    if (g_show_waiting.exchange(false)) order_front();
    return true;
  });
  return shown_large_shot();
}

void close_large_view() {
  if (!large_view_open().exchange(false)) return;
  const auto h = hooks();
  const auto closed = commands::page_event<commands::ev::StoryLargeClosed>();
  emit(h, closed, "recording_overlay");
  emit(h, closed, kLargeLabel);
  if (h.release_escape) (void)try_detach_thread("the Escape key", h.release_escape);
  const uint64_t generation = ++g_close_generation;
  // The page fades out first; a show in the meantime keeps the window.
  (void)try_detach_thread("closing the large view", [generation] {
    std::this_thread::sleep_for(std::chrono::milliseconds(170));
    if (g_close_generation.load() != generation) return;
    {
      std::lock_guard l(g_shot_mutex);
      g_shot.reset();
    }
    (void)shell::run_on_main<bool>([generation] {
      if (g_close_generation.load() == generation) hide_large_window();
      return true;
    });
  });
}

void register_large_view_commands(commands::CommandRegistry& r) {
  r.bind("story_show_large", [](std::optional<uint32_t> n) { return story_show_large(n); });
  r.bind("story_large_ready", [](commands::CallingWindow) -> commands::Json {
    auto shot = story_large_ready();
    if (!shot) return nullptr;
    return shot_json(*shot);
  });
}

}  // namespace pravik::capture
