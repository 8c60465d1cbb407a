// The pick window: a borderless window over the whole screen showing the frozen grab, dimmed; a drag
// lights the rectangle up, in window mode the window under the pointer is lit. Escape cancels. The
// keyboard and pointer are grabbed so that nothing else sees the clicks. On Wayland, where a program
// may neither place a window nor grab the seat, it is a full-screen window of its own, which the
// compositor gives the keyboard and pointer while it is in front.
#include <cairo.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/screen/screen.h"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names its status type Status, as a macro; the project's own Status is meant elsewhere.
#undef Status
#endif

namespace pravik::platform::screen {
namespace {

std::atomic<bool> g_shown{false};

struct Pick {
  PickMode mode = PickMode::area;
  Image frozen;
  std::vector<WindowBox> windows;
  std::function<void(PickResult)> done;
  GtkWidget* window = nullptr;
  cairo_surface_t* picture = nullptr;
  bool dragging = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::optional<WindowBox> hover;
  bool finished = false;
};

cairo_surface_t* surface_of(const Image& img) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    const uint8_t* src = img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4;
    for (int x = 0; x < img.width; ++x)
      row[x] = (uint32_t{src[x * 4]} << 16) | (uint32_t{src[x * 4 + 1]} << 8) | src[x * 4 + 2];
  }
  cairo_surface_mark_dirty(s);
  return s;
}

Rect drag_rect(const Pick& p) {
  const double x = std::min(p.x0, p.x1), y = std::min(p.y0, p.y1);
  return Rect{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
              static_cast<int>(std::lround(std::fabs(p.x1 - p.x0))),
              static_cast<int>(std::lround(std::fabs(p.y1 - p.y0)))};
}

void finish(Pick* p, PickResult result) {
  if (p->finished) return;
  p->finished = true;
  GdkDisplay* display = gtk_widget_get_display(p->window);
  gdk_seat_ungrab(gdk_display_get_default_seat(display));
  auto done = std::move(p->done);
  gtk_widget_destroy(p->window);  // frees the pick through the destroy handler
  gdk_display_flush(display);
  g_shown = false;
  if (done) done(std::move(result));
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* p = static_cast<Pick*>(data);
  cairo_set_source_surface(cr, p->picture, 0, 0);
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  cairo_paint(cr);
  std::optional<Rect> lit;
  if (p->mode == PickMode::area && p->dragging) lit = drag_rect(*p);
  if (p->mode == PickMode::window && p->hover) lit = p->hover->frame;
  if (lit) {
    cairo_save(cr);
    cairo_rectangle(cr, lit->x, lit->y, lit->width, lit->height);
    cairo_clip(cr);
    cairo_set_source_surface(cr, p->picture, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_set_source_rgba(cr, 0.25, 0.55, 1.0, 1.0);
    cairo_set_line_width(cr, 2);
    cairo_rectangle(cr, lit->x + 1, lit->y + 1, std::max(0, lit->width - 2), std::max(0, lit->height - 2));
    cairo_stroke(cr);
  }
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* p = static_cast<Pick*>(data);
  if (e->button != 1) return TRUE;
  if (p->mode == PickMode::window) {
    auto w = window_at(p->windows, static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    PickResult r;
    if (w) {
      r.rect = w->frame;
      r.window = w->id;
    } else {
      r.rect = Rect{0, 0, p->frozen.width, p->frozen.height};
    }
    finish(p, r);
    return TRUE;
  }
  p->dragging = true;
  p->x0 = p->x1 = e->x_root;
  p->y0 = p->y1 = e->y_root;
  gtk_widget_queue_draw(p->window);
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* p = static_cast<Pick*>(data);
  if (p->mode == PickMode::window) {
    auto w = window_at(p->windows, static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    if ((w ? w->id : 0) != (p->hover ? p->hover->id : 0)) {
      p->hover = w;
      gtk_widget_queue_draw(p->window);
    }
    return TRUE;
  }
  if (!p->dragging) return TRUE;
  p->x1 = e->x_root;
  p->y1 = e->y_root;
  gtk_widget_queue_draw(p->window);
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* p = static_cast<Pick*>(data);
  if (e->button != 1 || !p->dragging) return TRUE;
  p->x1 = e->x_root;
  p->y1 = e->y_root;
  p->dragging = false;
  const Rect r = drag_rect(*p);
  // A click without a drag picks nothing: the user may still drag.
  if (r.width < 3 || r.height < 3) {
    gtk_widget_queue_draw(p->window);
    return TRUE;
  }
  finish(p, PickResult{r, std::nullopt});
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  if (e->keyval == GDK_KEY_Escape) finish(static_cast<Pick*>(data), PickResult{});
  return TRUE;
}

void on_mapped(GtkWidget* w, gpointer data) {
  auto* p = static_cast<Pick*>(data);
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkCursor* cursor = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
  // The grab may fail for a moment while another program holds it; a few tries cover that.
  for (int i = 0; i < 20; ++i) {
    if (gdk_seat_grab(gdk_display_get_default_seat(display), gw, GDK_SEAT_CAPABILITY_ALL, TRUE, cursor,
                      nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS)
      break;
    g_usleep(10000);
  }
  g_object_unref(cursor);
  (void)p;
}

// Through Xwayland a grab holds only the X server's keyboard: the compositor gives the keys to an X
// window that takes the X focus itself, and back to the window before once it is gone.
gboolean on_shown(GtkWidget* w, GdkEvent*, gpointer) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(w);
  if (gw && GDK_IS_X11_WINDOW(gw) && wayland_session()) {
    GdkDisplay* display = gdk_window_get_display(gw);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
#else
  (void)w;
#endif
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* p = static_cast<Pick*>(data);
  // Closed from outside (the session ended): the waiting capture hears a cancel.
  if (!p->finished && p->done) {
    p->finished = true;
    g_shown = false;
    auto done = std::move(p->done);
    done(PickResult{});
  }
  cairo_surface_destroy(p->picture);
  delete p;
}

}  // namespace

bool pick_window_shown() {
  return g_shown;
}

void start_pick(PickMode mode, Image frozen, std::vector<WindowBox> windows,
                std::function<void(PickResult)> done) {
  auto* p = new Pick;
  p->mode = mode;
  p->frozen = std::move(frozen);
  p->windows = std::move(windows);
  p->done = std::move(done);
  p->picture = surface_of(p->frozen);
  bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
  wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
  p->window = gtk_window_new(wayland ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(p->window), "Pravik capture");
  if (wayland) {
    gtk_window_set_decorated(GTK_WINDOW(p->window), FALSE);
    gtk_window_fullscreen(GTK_WINDOW(p->window));
  } else {
    gtk_window_move(GTK_WINDOW(p->window), 0, 0);
  }
  gtk_window_set_default_size(GTK_WINDOW(p->window), p->frozen.width, p->frozen.height);
  gtk_widget_set_app_paintable(p->window, TRUE);
  gtk_widget_add_events(p->window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_KEY_PRESS_MASK);
  g_signal_connect(p->window, "draw", G_CALLBACK(on_draw), p);
  g_signal_connect(p->window, "button-press-event", G_CALLBACK(on_press), p);
  g_signal_connect(p->window, "button-release-event", G_CALLBACK(on_release), p);
  g_signal_connect(p->window, "motion-notify-event", G_CALLBACK(on_motion), p);
  g_signal_connect(p->window, "key-press-event", G_CALLBACK(on_key), p);
  g_signal_connect(p->window, "map", G_CALLBACK(on_mapped), p);
  g_signal_connect(p->window, "map-event", G_CALLBACK(on_shown), p);
  g_signal_connect(p->window, "destroy", G_CALLBACK(on_destroy), p);
  g_shown = true;
  gtk_widget_show_all(p->window);
}

}  // namespace pravik::platform::screen
