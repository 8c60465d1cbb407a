// The recording windows on the desktop: every one is a shell page window made into a floating
// panel (the shell's panel hints), shown only once its page said it is loaded. The levels of the
// panels become their stacking order: the choosers above everything, the bar above the outline,
// countdown and ink.
#include "app/recording/windows.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#endif

#include <algorithm>
#include <map>
#include <mutex>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/recording/bubble.h"
#include "base/log.h"
#include "shell/core/main_thread.h"
#include "shell/services/panels/panels.h"

namespace pravik::recording {

namespace {

constexpr std::string_view kWindows = log::app_target<"brindlewave::capture::video::windows::mac">;
constexpr const char* kPage = "/src/brindlewave/capture/video/index.html";

std::mutex g_ready_mutex;
std::vector<std::string> g_ready;
std::mutex g_pending_mutex;
std::vector<std::pair<std::string, bool>> g_pending;
std::mutex g_bar_area_mutex;
std::optional<Rect> g_bar_area;

// Levels of the panels made so far (main thread only).
std::map<std::string, int>& levels() {
  static std::map<std::string, int> m;
  return m;
}

shell::Shell* current_shell() {
  return shell::Shell::current();
}

GdkWindow* gdk_of(shell::Shell& sh, const std::string& label) {
  GtkWidget* w = sh.native_window(label);
  return w ? gtk_widget_get_window(w) : nullptr;
}

// Raises the visible panels lowest level first, so a higher level ends up above a lower one.
void restack(shell::Shell& sh) {
  std::vector<std::pair<int, std::string>> order;
  for (const auto& [label, level] : levels()) order.push_back({level, label});
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (const auto& [level, label] : order) {
    GdkWindow* gw = gdk_of(sh, label);
    if (gw && gdk_window_is_visible(gw)) gdk_window_raise(gw);
  }
  // The dictation's pill stays above the marker's ink, so that its pen can put the marker down.
  if (GdkWindow* ink = gdk_of(sh, "story_ink"); ink && gdk_window_is_visible(ink))
    if (GdkWindow* pill = gdk_of(sh, "recording_overlay"); pill && gdk_window_is_visible(pill))
      gdk_window_raise(pill);
  // The camera bubble floats above the recording's panels, so the ink never covers it.
  raise_camera_bubble();
}

#ifdef GDK_WINDOWING_X11
// The panels are override-redirect, so the window manager neither keeps them above nor knows of
// them: when it raises or maps one of its frames (a window brought forward or newly shown, ours or
// another program's), that frame lands above the panels. Every such change raises the visible
// panels again, once per burst, on the next idle turn. The panels' own restacking is
// override-redirect too and is passed over, so the two never chase each other.
bool g_restack_queued = false;

gboolean restack_when_idle(gpointer) {
  g_restack_queued = false;
  if (shell::Shell* sh = current_shell()) restack(*sh);
  return G_SOURCE_REMOVE;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(xevent);
  const bool frame_changed = (e->type == ConfigureNotify && !e->xconfigure.override_redirect) ||
                             (e->type == MapNotify && !e->xmap.override_redirect);
  if (frame_changed && !g_restack_queued) {
    g_restack_queued = true;
    g_idle_add(restack_when_idle, nullptr);
  }
  return GDK_FILTER_CONTINUE;
}

void watch_stacking() {
  static bool watching = false;
  if (watching) return;
  GdkWindow* root = gdk_get_default_root_window();
  if (!root || !GDK_IS_X11_WINDOW(root)) return;
  watching = true;
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, on_root_event, nullptr);
}
#else
void watch_stacking() {}
#endif

#ifdef GDK_WINDOWING_X11
constexpr const char* kHiddenBefore = "pravik-hidden-before";

// The web view of a window that was hidden and is shown again drops the first key it is sent, so
// the first Escape in a chooser opened a second time did nothing. Once the server has given such
// a window the keyboard, a Shift pressed and let go, which no page acts on, is sent first.
gboolean prime_keyboard(gpointer p) {
  auto* w = static_cast<GtkWidget*>(p);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw || !gtk_widget_get_mapped(w)) return G_SOURCE_REMOVE;
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(GDK_WINDOW_XDISPLAY(gw), &focused, &revert);
  if (focused != GDK_WINDOW_XID(gw)) return G_SOURCE_REMOVE;
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Shift_L, &keys, &n) &&
      n > 0)
    keycode = guint16(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* key = gdk_event_new(type);
    key->key.window = GDK_WINDOW(g_object_ref(gw));
    key->key.send_event = TRUE;
    key->key.time = GDK_CURRENT_TIME;
    key->key.keyval = GDK_KEY_Shift_L;
    key->key.hardware_keycode = keycode;
    key->key.is_modifier = TRUE;
    if (keyboard) gdk_event_set_device(key, keyboard);
    gtk_main_do_event(key);
    gdk_event_free(key);
  }
  return G_SOURCE_REMOVE;
}
#endif

// Hands the keyboard to a shown panel. The window manager leaves these panels alone, so on X11 the
// keyboard is handed over directly, which the server refuses until the window is on screen.
void give_keyboard(GtkWidget* w) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(gw)) {
    gdk_x11_display_error_trap_push(gdk_window_get_display(gw));
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gw));
    if (g_object_get_data(G_OBJECT(w), kHiddenBefore))
      g_timeout_add_full(G_PRIORITY_DEFAULT, 150, prime_keyboard, g_object_ref(w), g_object_unref);
    return;
  }
#endif
  gtk_window_present(GTK_WINDOW(w));
}

constexpr const char* kOnScreen = "pravik-on-screen";

// Notes whether the server has put the window on screen: the toolkit counts a window as mapped as
// soon as it is asked to show it, before the server has, and the keyboard cannot be handed to a
// window that is not on screen yet.
void watch_on_screen(GtkWidget* w) {
  g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     g_object_set_data(G_OBJECT(widget), kOnScreen, GINT_TO_POINTER(1));
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(w, "unmap-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     g_object_set_data(G_OBJECT(widget), kOnScreen, nullptr);
#ifdef GDK_WINDOWING_X11
                     g_object_set_data(G_OBJECT(widget), kHiddenBefore, GINT_TO_POINTER(1));
#endif
                     return FALSE;
                   }),
                   nullptr);
}

void order_front_window(shell::Shell& sh, const std::string& label, bool focus) {
  GtkWidget* w = sh.native_window(label);
  if (!w) return;
  // A window shown a moment ago without the keyboard (a chooser shown again on every screen before
  // the one under the pointer is given the keyboard) is not on screen yet either.
  const bool on_screen = gtk_widget_get_mapped(w) && g_object_get_data(G_OBJECT(w), kOnScreen) != nullptr;
  gtk_widget_show(w);
  restack(sh);
  if (!focus) return;
  if (on_screen) return give_keyboard(w);
  // Shown again: the keyboard follows once the server has put it on screen and the toolkit has
  // taken in the mapping (handed over at the map itself, the web view does not hear the keys).
  g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                          reinterpret_cast<gpointer>(&give_keyboard));
                     g_timeout_add_full(
                         G_PRIORITY_DEFAULT, 100,
                         +[](gpointer p) -> gboolean {
                           auto* held = static_cast<GtkWidget*>(p);
                           if (gtk_widget_get_mapped(held)) give_keyboard(held);
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(widget), g_object_unref);
                     return FALSE;
                   }),
                   reinterpret_cast<gpointer>(&give_keyboard));
}

template <class T>
std::optional<T> on_main(std::function<T()> job) {
  return shell::run_on_main<T>(std::move(job), std::chrono::seconds(5));
}

std::optional<Rect> monitor_workarea_for(const Rect& screen) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    if (g.x == int(screen.x) && g.y == int(screen.y) && g.width == int(screen.width) &&
        g.height == int(screen.height)) {
      gdk_monitor_get_workarea(m, &wa);
      return Rect{double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> pointer_position() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!p) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(p, nullptr, &x, &y);
  return std::pair{double(x), double(y)};
}

void hide_labels(shell::Shell& sh, const std::vector<std::string>& labels) {
  for (const auto& l : labels) order_out_window(sh, l);
}

}  // namespace

// --- Panels and show-when-ready ---------------------------------------------------------------------

bool make_floating_panel(shell::Shell& sh, const std::string& label, PanelKind kind, int level) {
  if (sh.has_window(label)) return true;
  shell::WindowOptions o = shell::panels::panel_options(label, kPage, 340, 100);
  o.title = "Recording";
  if (auto made = sh.create_window(o); !made) {
    log::error(kWindows, "Could not make the '{}' window: {}", label, made.message());
    return false;
  }
  if (auto panel = shell::panels::make_panel(sh, label); !panel) {
    // Never left half made.
    log::error(kWindows, "Could not make the '{}' window: {}", label, panel.message());
    (void)sh.close(label);
    return false;
  }
  if (GtkWidget* w = sh.native_window(label)) watch_on_screen(w);
  if (kind == PanelKind::key) {
    if (GtkWidget* w = sh.native_window(label)) gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
  }
  if (kind == PanelKind::click_through) (void)shell::panels::set_click_through(sh, label, true);
  levels()[label] = level;
  watch_stacking();
  return true;
}

void ensure_panel(shell::Shell& sh, const std::string& label, bool focus) {
  bool ready;
  {
    std::lock_guard l(g_ready_mutex);
    ready = std::find(g_ready.begin(), g_ready.end(), label) != g_ready.end();
  }
  if (ready) return order_front_window(sh, label, focus);
  std::lock_guard l(g_pending_mutex);
  for (auto& [pending, f] : g_pending)
    if (pending == label) {
      f = f || focus;
      return;
    }
  g_pending.push_back({label, focus});
}

void mark_window_ready(shell::Shell& sh, const std::string& label) {
  {
    std::lock_guard l(g_ready_mutex);
    if (std::find(g_ready.begin(), g_ready.end(), label) == g_ready.end()) g_ready.push_back(label);
  }
  std::optional<bool> show;
  {
    std::lock_guard l(g_pending_mutex);
    for (auto it = g_pending.begin(); it != g_pending.end();) {
      if (it->first == label) {
        if (!show) show = it->second;
        it = g_pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (show) order_front_window(sh, label, *show);
}

void order_out_window(shell::Shell& sh, const std::string& label) {
  {
    std::lock_guard l(g_pending_mutex);
    std::erase_if(g_pending, [&](auto& p) { return p.first == label; });
  }
  if (GtkWidget* w = sh.native_window(label)) gtk_widget_hide(w);
}

std::optional<std::uint32_t> window_number(shell::Shell& sh, const std::string& label) {
  GdkWindow* gw = gdk_of(sh, label);
  if (!gw) {
    GtkWidget* w = sh.native_window(label);
    if (w) gtk_widget_realize(w);
    gw = gdk_of(sh, label);
  }
#ifdef GDK_WINDOWING_X11
  if (gw && GDK_IS_X11_WINDOW(gw)) return static_cast<std::uint32_t>(GDK_WINDOW_XID(gw));
#endif
  return std::nullopt;
}

std::optional<Rect> window_frame(shell::Shell& sh, const std::string& label) {
  GtkWidget* w = sh.native_window(label);
  if (!w) return std::nullopt;
  int x = 0, y = 0, width = 0, height = 0;
  shell::panels::window_position(w, x, y);
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  if (GdkWindow* gw = gtk_widget_get_window(w);
      gw && gdk_window_is_visible(gw) && !shell::panels::layer_shell_in_use())
    gdk_window_get_root_origin(gw, &x, &y);
  return Rect{double(x), double(y), double(width), double(height)};
}

void set_window_frame(shell::Shell& sh, const std::string& label, const Rect& r) {
  GtkWidget* w = sh.native_window(label);
  if (!w) return;
  const int x = int(std::lround(r.x)), y = int(std::lround(r.y));
  const int width = std::max(1, int(std::lround(r.width))), height = std::max(1, int(std::lround(r.height)));
  gtk_widget_set_size_request(w, width, height);
  gtk_window_resize(GTK_WINDOW(w), width, height);
  shell::panels::move_window(w, x, y);
  if (GdkWindow* gw = gtk_widget_get_window(w); gw && !shell::panels::layer_shell_in_use())
    gdk_window_move_resize(gw, x, y, width, height);
}

std::optional<Rect> screen_visible_frame(std::uint32_t display) {
  auto listing = chooser_listing_copy();
  if (!listing || !*listing) return std::nullopt;
  for (const auto& d : (*listing)->displays)
    if (d.id == display) return monitor_workarea_for(Rect{d.x, d.y, d.width, d.height});
  return std::nullopt;
}

std::optional<Rect> bar_area() {
  std::lock_guard l(g_bar_area_mutex);
  return g_bar_area;
}

// --- The steps the session asks for -----------------------------------------------------------------

namespace {

void make_recording_windows(shell::Shell& sh) {
  make_floating_panel(sh, "video_bar", PanelKind::click, 26);
  make_floating_panel(sh, "video_outline", PanelKind::click_through, 25);
  make_floating_panel(sh, "video_countdown", PanelKind::click_through, 25);
  make_floating_panel(sh, "video_ink", PanelKind::click_through, 25);
}

void open_chooser_windows(shell::Shell& sh, const std::vector<Display>& displays) {
  const auto pointer = pointer_position();
  std::vector<ChooserFact> facts;
  for (const auto& d : displays) {
    ChooserFact f;
    f.display = d.id;
    f.pointer_here = pointer && d.x <= pointer->first && pointer->first < d.x + d.width &&
                     d.y <= pointer->second && pointer->second < d.y + d.height;
    if (auto wa = monitor_workarea_for(Rect{d.x, d.y, d.width, d.height})) {
      const double foot = (d.y + d.height) - (wa->y + wa->height);
      f.foot = std::isfinite(foot) ? std::clamp(foot, 0.0, d.height / 2) : 0;
    }
    facts.push_back(f);
  }
  set_chooser_facts(facts);
  std::optional<std::string> focus;
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    const std::string label = "video_chooser_" + std::to_string(d.id);
    wanted.push_back(label);
    if (!make_floating_panel(sh, label, PanelKind::key, 1000)) continue;
    set_window_frame(sh, label, Rect{d.x, d.y, d.width, d.height});
    if (facts[i].pointer_here) focus = label;
    (void)commands::emit_to<commands::ev::VideoChooserOpen>(label);
    ensure_panel(sh, label, false);
  }
  if (focus) ensure_panel(sh, *focus, true);
  make_recording_windows(sh);
  for (const auto& label : sh.window_labels()) {
    if (label.size() > 13 && label.rfind("video_chooser_", 0) == 0 &&
        std::find(wanted.begin(), wanted.end(), label) == wanted.end())
      order_out_window(sh, label);
  }
}

void hide_choosers(shell::Shell& sh) {
  for (const auto& label : sh.window_labels())
    if (label.size() > 13 && label.rfind("video_chooser_", 0) == 0) order_out_window(sh, label);
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> prepare(shell::Shell& sh,
                                                                          std::uint32_t bubble, bool filmed) {
  std::vector<std::uint32_t> excluded, quiet;
  make_floating_panel(sh, "video_ink", PanelKind::click_through, 25);
  const std::pair<const char*, PanelKind> kept_out[] = {{"video_bar", PanelKind::click},
                                                        {"video_outline", PanelKind::click_through},
                                                        {"video_countdown", PanelKind::click_through}};
  for (const auto& [label, kind] : kept_out) {
    if (!make_floating_panel(sh, label, kind, kind == PanelKind::click ? 26 : 25)) continue;
    if (auto n = window_number(sh, label)) excluded.push_back(*n);
  }
  if (bubble != 0 && !filmed) excluded.push_back(bubble);
  if (sh.has_window("video_bar"))
    if (auto n = window_number(sh, "video_bar")) quiet.push_back(*n);
  return {excluded, quiet};
}

void place_countdown(shell::Shell& sh, const TargetPlace& place) {
  if (!sh.has_window("video_countdown")) return;
  if (place.found) {
    const Rect bounds = screen_visible_frame(place.display).value_or(place.rect());
    set_window_frame(sh, "video_countdown", countdown_frame(place.rect(), bounds));
  }
  ensure_panel(sh, "video_countdown", false);
}

void place_windows(shell::Shell& sh, const PlaceWindowsInput& in) {
  if (!sh.has_window("video_bar")) return;
  TargetPlace t;
  std::optional<Rect> visible;
  if (in.target) {
    t = *in.target;
    visible = screen_visible_frame(t.display);
  } else if (auto screen = screen_under_pointer()) {
    // The desktop chose what is cast and told no place: the bar stands as for a whole-screen
    // recording of the pointer's monitor, not wherever the desktop drops a new window.
    t.found = true;
    t.x = screen->x, t.y = screen->y, t.width = screen->width, t.height = screen->height;
    visible = monitor_workarea_for(*screen);
  } else {
    return ensure_panel(sh, "video_bar", false);
  }
  const Rect bounds = visible.value_or(t.rect());
  const auto [x, y] = bar_body_position(t.rect(), bounds, visible, in.bar_position, in.is_area);
  if (in.not_whole_screen && in.outline_screen && sh.has_window("video_outline")) {
    const Rect& s = *in.outline_screen;
    set_window_frame(sh, "video_outline", s);
    (void)commands::emit_to<commands::ev::VideoOutline>(
        "video_outline", commands::ScreenBox{t.x - s.x, t.y - s.y, t.width, t.height});
    ensure_panel(sh, "video_outline", false);
  }
  if (in.target && in.bar.ink.can && sh.has_window("video_ink")) {
    set_window_frame(sh, "video_ink", t.rect());
    ensure_panel(sh, "video_ink", false);
  }
  const double h = bar_panel_height(in.bar);
  remember_bar_height(bar_panel_height(in.bar));
  const double top = std::max(y + kBarBody - (h + kBarBody), bounds.y);
  set_window_frame(sh, "video_bar", Rect{x, top, kBarWidth, h + kBarBody});
  {
    std::lock_guard l(g_bar_area_mutex);
    g_bar_area = Rect{x, top + kBarStrip, kBarWidth, h + kBarBody - kBarStrip};
  }
  (void)commands::emit_to<commands::ev::VideoBarState>("video_bar", in.bar);
  ensure_panel(sh, "video_bar", false);
}

void apply_bar_height(shell::Shell& sh, bool found, std::uint32_t display, std::uint32_t height) {
  auto f = window_frame(sh, "video_bar");
  if (!f) return;
  const double new_height = height + kBarBody;
  double top = f->y + f->height - new_height;
  if (found)
    if (auto v = screen_visible_frame(display)) top = std::max(top, v->y);
  set_window_frame(sh, "video_bar", Rect{f->x, top, kBarWidth, new_height});
  std::lock_guard l(g_bar_area_mutex);
  g_bar_area = Rect{f->x, top + kBarStrip, kBarWidth, new_height - kBarStrip};
}

void hide_recording(shell::Shell& sh) {
  hide_labels(sh, {"video_bar", "video_outline", "video_ink", "video_countdown"});
  std::lock_guard l(g_bar_area_mutex);
  g_bar_area.reset();
}

// Runs a window step on the main thread and waits at most 5 seconds.
void main_step(std::function<void(shell::Shell&)> step) {
  (void)on_main<bool>([step = std::move(step)] {
    if (shell::Shell* sh = current_shell()) step(*sh);
    return true;
  });
}

}  // namespace

void fill_window_hooks(SessionHooks& h) {
  h.prepare_windows = [](std::uint32_t bubble, bool filmed) {
    auto r = on_main<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>([bubble, filmed] {
      shell::Shell* sh = current_shell();
      return sh ? prepare(*sh, bubble, filmed)
                : std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>{};
    });
    return r.value_or(std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>{});
  };
  h.place_countdown = [](const TargetPlace& p) {
    main_step([p](shell::Shell& sh) { place_countdown(sh, p); });
  };
  h.hide_countdown = [] { main_step([](shell::Shell& sh) { order_out_window(sh, "video_countdown"); }); };
  h.place_recording_windows = [](const PlaceWindowsInput& in) {
    main_step([in](shell::Shell& sh) { place_windows(sh, in); });
  };
  h.resize_bar = [](bool found, std::uint32_t display, std::uint32_t height) {
    main_step([=](shell::Shell& sh) { apply_bar_height(sh, found, display, height); });
  };
  h.hide_recording_windows = [] { main_step([](shell::Shell& sh) { hide_recording(sh); }); };

  h.open_chooser_windows = [](const std::vector<Display>& displays) {
    main_step([displays](shell::Shell& sh) { open_chooser_windows(sh, displays); });
  };
  h.hide_chooser_windows = [] { main_step([](shell::Shell& sh) { hide_choosers(sh); }); };
  h.visible_frame = [](std::uint32_t display) {
    return on_main<std::optional<Rect>>([display] { return screen_visible_frame(display); })
        .value_or(std::nullopt);
  };
}

Status window_ready_step(const std::string& label) {
  auto done = on_main<bool>([label] {
    if (shell::Shell* sh = current_shell()) mark_window_ready(*sh, label);
    return true;
  });
  if (!done) return make_error("Main thread unavailable");
  return {};
}

Status start_bar_drag() {
  auto done = on_main<bool>([] {
    shell::Shell* sh = current_shell();
    GtkWidget* w = sh ? sh->native_window("video_bar") : nullptr;
    if (!w) return true;
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!p) return true;
    int x = 0, y = 0;
    gdk_device_get_position(p, nullptr, &x, &y);
    if (GdkWindow* gw = gtk_widget_get_window(w))
      gdk_window_begin_move_drag_for_device(gw, p, 1, x, y, GDK_CURRENT_TIME);
    return true;
  });
  if (!done) return make_error("Main thread unavailable");
  return {};
}

std::optional<bool> mouse_button_down() {
  return on_main<bool>([] {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!p) return false;
    GdkModifierType mask{};
    GdkWindow* root = gdk_get_default_root_window();
    gdk_device_get_state(p, root, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  });
}

std::optional<Rect> visible_bar_frame() {
  return on_main<std::optional<Rect>>([]() -> std::optional<Rect> {
           shell::Shell* sh = current_shell();
           if (!sh) return std::nullopt;
           auto visible = sh->is_visible("video_bar");
           if (!visible || !*visible) return std::nullopt;
           return window_frame(*sh, "video_bar");
         })
      .value_or(std::nullopt);
}

bool screen_composited() {
  return on_main<bool>([] {
           GdkScreen* screen = gdk_screen_get_default();
           return screen && gdk_screen_is_composited(screen);
         })
      .value_or(false);
}

void set_window_pen(shell::Shell& sh, const std::string& label, bool drawing) {
  if (!sh.has_window(label)) return;
  (void)shell::panels::set_click_through(sh, label, !drawing);
  if (GdkWindow* gw = gdk_of(sh, label)) {
    GdkCursor* pen = drawing ? gdk_cursor_new_from_name(gdk_window_get_display(gw), "crosshair") : nullptr;
    gdk_window_set_cursor(gw, pen);
    if (pen) g_object_unref(pen);
  }
}

std::optional<Rect> screen_under_pointer() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || gdk_display_get_n_monitors(d) == 0) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor(d, 0);
  if (auto p = pointer_position())
    if (GdkMonitor* at = gdk_display_get_monitor_at_point(d, int(p->first), int(p->second))) m = at;
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  return Rect{double(g.x), double(g.y), double(g.width), double(g.height)};
}

Status set_ink_window_drawing(bool drawing) {
  auto done = on_main<bool>([drawing] {
    if (shell::Shell* sh = current_shell()) set_window_pen(*sh, "video_ink", drawing);
    return true;
  });
  if (!done) return make_error("Main thread unavailable");
  return {};
}

void set_bar_area(std::optional<Rect> r) {
  std::lock_guard l(g_bar_area_mutex);
  g_bar_area = r;
}

}  // namespace pravik::recording
