// The camera bubble's windows on GTK: a shaped panel for the picture and a second panel for the
// control bar, both made with the shell's panel hints (above everything, no focus, every
// workspace). X11 window and input shapes cut the picture to its shape, so the corners take no
// clicks and show what lies below even without a compositor. The camera is read by CameraFeed on a
// thread of its own; only its newest picture crosses to the main thread.
#include "app/recording/bubble.h"

#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "app/recording/camera_feed.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"
#include "shell/core/main_thread.h"
#include "shell/services/panels/panels.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status
#endif

namespace pravik::recording {
namespace {

constexpr double kBarWidth = 226, kBarHeight = 38;
constexpr double kGlyphWidths[3] = {14, 14, 12};
constexpr Rect kSliderBox{110, 4, 112, 30};
constexpr guint kBarHideDelayMs = 350;

double g_min_width = kBubbleMinWidth, g_max_width = kBubbleMaxWidth;
std::array<std::string, 5> g_labels = {"Shape", "Circle", "Square", "Portrait", "Size"};
BubbleChoice g_callback = nullptr;

// The feed of the shown bubble, for the recorder's share from other threads.
std::mutex g_feed_mutex;
std::weak_ptr<CameraFeed> g_shown_feed;

Rect button_box(int i) {
  return {4.0 + 32 * i, 4, 30, 30};
}
bool inside(const Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Where a redraw request from the camera thread meets the main thread.
struct Redraw {
  std::atomic<bool> pending{false};
};

struct CameraBubble {
  GtkWidget* panel = nullptr;
  GtkWidget* face = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* bar_view = nullptr;
  std::shared_ptr<CameraFeed> feed;
  std::shared_ptr<Redraw> redraw = std::make_shared<Redraw>();
  std::optional<std::string> device;
  bool asked = false;
  double width = 200;
  int shape = 0;
  Rect frame{0, 0, 200, 200};
  std::array<std::string, 5> labels;
  double slider_value = 0.5;
  int slider_shape = 0;
  bool sliding = false, controls = true, over_face = false, over_bar = false, bar_shown = false;
  guint hiding = 0;
  std::optional<Point> bar_offset;
  std::optional<std::pair<double, double>> bar_for;
  int pointing = -1;  // the shape button under the pointer
  int pressed = -1;   // 0..2 a shape button, 3 the slider
  bool dragging = false;
  double drag_root_x = 0, drag_root_y = 0, drag_x = 0, drag_y = 0;
  std::optional<CameraPicture> picture;
  std::uint64_t pictures_drawn = 0;

  ~CameraBubble() {
    if (hiding) g_source_remove(hiding);
    if (bar) gtk_widget_destroy(bar);
    if (panel) gtk_widget_destroy(panel);
  }
};

std::shared_ptr<CameraBubble> g_bubble;

Rect visible_frame(const CameraBubble& b) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_monitor_at_point(d, int(b.frame.x + b.frame.width / 2),
                                                       int(b.frame.y + b.frame.height / 2))
                    : nullptr;
  if (!m && d) m = gdk_display_get_primary_monitor(d);
  if (!m) return b.frame;
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// The rows of a rounded rectangle as a region of whole pixels, for the window shapes.
cairo_region_t* rounded_region(int w, int h, double r) {
  cairo_region_t* region = cairo_region_create();
  r = std::min(r, std::min(w, h) / 2.0);
  for (int y = 0; y < h; ++y) {
    double cy = y + 0.5, inset = 0;
    double dy = cy < r ? r - cy : cy > h - r ? cy - (h - r) : 0;
    if (dy > 0) inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
    int x0 = int(std::floor(inset + 0.5)), x1 = w - x0;
    if (x1 > x0) {
      cairo_rectangle_int_t row{x0, y, x1 - x0, 1};
      cairo_region_union_rectangle(region, &row);
    }
  }
  return region;
}

void rounded_path(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min(r, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The glyph of a shape: its outline at width g, centred in the box.
void shape_glyph(cairo_t* cr, int shape, double g, const Rect& box) {
  double h = shape == 2 ? g * 4 / 3 : g;
  rounded_path(cr, box.x + (box.width - g) / 2, box.y + (box.height - h) / 2, g, h,
               shape == 0 ? g * 0.5 : g * 0.2);
}

void shape_windows(CameraBubble& b) {
  cairo_region_t* region =
      rounded_region(int(b.frame.width), int(b.frame.height), corner_radius(b.frame.width, b.shape));
  gtk_widget_shape_combine_region(b.panel, region);
  gtk_widget_input_shape_combine_region(b.panel, region);
  cairo_region_destroy(region);
}

void move_bar_to_offset(CameraBubble& b) {
  if (!b.bar_offset) return;
  shell::panels::move_window(b.bar, int(b.frame.x + b.bar_offset->x), int(b.frame.y + b.bar_offset->y));
}

void place_bar(CameraBubble& b) {
  if (b.sliding) return;
  Point o = offset_for_bar(b.frame, kBarWidth, kBarHeight, visible_frame(b));
  std::pair<double, double> size{b.frame.width, b.frame.height};
  bool unchanged = b.bar_offset && *b.bar_offset == o && b.bar_for && *b.bar_for == size;
  b.bar_offset = o;
  b.bar_for = size;
  if (!unchanged) move_bar_to_offset(b);
}

void apply_shape(CameraBubble& b) {
  shape_windows(b);
  gtk_widget_queue_draw(b.face);
  double value = slider_value_for(b.width, g_min_width, g_max_width);
  if (value != b.slider_value || b.slider_shape != b.shape) {
    b.slider_value = value;
    b.slider_shape = b.shape;
  }
  gtk_widget_queue_draw(b.bar_view);
  place_bar(b);
}

void set_frame(CameraBubble& b, const Rect& f) {
  b.frame = {std::round(f.x), std::round(f.y), std::round(f.width), std::round(f.height)};
  gtk_widget_set_size_request(b.face, int(b.frame.width), int(b.frame.height));
  gtk_window_resize(GTK_WINDOW(b.panel), int(b.frame.width), int(b.frame.height));
  shell::panels::move_window(b.panel, int(b.frame.x), int(b.frame.y));
  int scale = gtk_widget_get_scale_factor(b.panel);
  if (b.feed) b.feed->want_size(int(b.frame.width) * scale, int(b.frame.height) * scale);
}

void resize_keeping_corner(CameraBubble& b, double w, double h) {
  set_frame(b, resize_keeping_corner(b.frame, visible_frame(b), w, h));
}

void show_bar(CameraBubble& b) {
  if (b.bar_shown) return;
  b.bar_shown = true;
  b.bar_offset.reset();  // placed afresh each time it comes up
  place_bar(b);
  gtk_widget_show_all(b.bar);
  if (GdkWindow* w = gtk_widget_get_window(b.bar)) gdk_window_raise(w);
}

void drop_bar(CameraBubble& b) {
  if (b.bar_shown) return;  // the pointer came back
  gtk_widget_hide(b.bar);
}

gboolean hide_bar_later(gpointer data) {
  auto weak = static_cast<std::weak_ptr<CameraBubble>*>(data);
  if (auto b = weak->lock()) {
    b->hiding = 0;
    if (b->bar_shown) {
      b->bar_shown = false;
      drop_bar(*b);
    }
  }
  return G_SOURCE_REMOVE;
}

void update_bar(const std::shared_ptr<CameraBubble>& b) {
  if (b->hiding) {
    g_source_remove(b->hiding);
    b->hiding = 0;
  }
  if (b->controls && (b->over_face || b->over_bar || b->sliding)) {
    show_bar(*b);
  } else if (b->bar_shown) {
    // Crossing the gap from the bubble to the bar leaves both for a moment: wait before hiding.
    b->hiding = g_timeout_add_full(G_PRIORITY_DEFAULT, kBarHideDelayMs, hide_bar_later,
                                   new std::weak_ptr<CameraBubble>(b),
                                   [](gpointer p) { delete static_cast<std::weak_ptr<CameraBubble>*>(p); });
  }
}

void report_choice(const CameraBubble& b) {
  if (g_callback) g_callback(b.width, std::int32_t(b.shape));
}

void press_shape(const std::shared_ptr<CameraBubble>& b, int i) {
  b->shape = i;
  resize_keeping_corner(*b, b->width, bubble_height(b->width, i));
  apply_shape(*b);
  report_choice(*b);
}

void slider_moved(const std::shared_ptr<CameraBubble>& b, double value, bool done) {
  b->slider_value = value;
  b->sliding = !done;
  b->width = width_for_slider(value, g_min_width, g_max_width);
  resize_keeping_corner(*b, b->width, bubble_height(b->width, b->shape));
  apply_shape(*b);
  if (done) {
    report_choice(*b);
    update_bar(b);
  }
}

// --- drawing ------------------------------------------------------------------------------------

gboolean draw_face(GtkWidget* w, cairo_t* cr, gpointer) {
  auto b = g_bubble;
  if (!b || b->face != w) return FALSE;
  double fw = gtk_widget_get_allocated_width(w), fh = gtk_widget_get_allocated_height(w);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  double r = corner_radius(fw, b->shape);
  rounded_path(cr, 0, 0, fw, fh, r);
  cairo_save(cr);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);
  if (b->picture && b->picture->width > 0) {
    const CameraPicture& p = *b->picture;
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(p.pixels.data()),
                                                             CAIRO_FORMAT_RGB24, p.width, p.height, p.stride);
    // Mirrored, as the user expects to see themselves; scaled to cover while a resize catches up.
    double k = std::max(fw / p.width, fh / p.height);
    cairo_translate(cr, fw, 0);
    cairo_scale(cr, -1, 1);
    cairo_translate(cr, (fw - p.width * k) / 2, (fh - p.height * k) / 2);
    cairo_scale(cr, k, k);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(s);
    ++b->pictures_drawn;
  }
  cairo_restore(cr);
  rounded_path(cr, 0.75, 0.75, fw - 1.5, fh - 1.5, std::max(0.0, r - 0.75));
  cairo_set_line_width(cr, 1.5);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_stroke(cr);
  return TRUE;
}

gboolean draw_bar(GtkWidget* w, cairo_t* cr, gpointer) {
  auto b = g_bubble;
  if (!b || b->bar_view != w) return FALSE;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // Opaque enough to read on any picture; no compositor is needed to see it right.
  rounded_path(cr, 0, 0, kBarWidth, kBarHeight, 11);
  cairo_set_source_rgb(cr, 0.13, 0.13, 0.13);
  cairo_fill(cr);
  rounded_path(cr, 0.5, 0.5, kBarWidth - 1, kBarHeight - 1, 10.5);
  cairo_set_line_width(cr, 1);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.14);
  cairo_stroke(cr);
  for (int i = 0; i < 3; ++i) {
    Rect box = button_box(i);
    bool chosen = i == b->shape;
    if (chosen || b->pointing == i) {
      rounded_path(cr, box.x + 1, box.y + 1, box.width - 2, box.height - 2, 7);
      cairo_set_source_rgba(cr, 1, 1, 1, chosen ? 0.22 : 0.10);
      cairo_fill(cr);
    }
    shape_glyph(cr, i, kGlyphWidths[i], box);
    cairo_set_source_rgba(cr, 1, 1, 1, chosen ? 1.0 : 0.62);
    cairo_fill(cr);
  }
  cairo_rectangle(cr, 104, 11, 1, 16);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.2);
  cairo_fill(cr);
  const Rect& s = kSliderBox;
  double m = s.y + s.height / 2, W = s.width;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.62);
  shape_glyph(cr, b->slider_shape, 7, {s.x + 4, m - 10, 12, 20});
  cairo_fill(cr);
  shape_glyph(cr, b->slider_shape, 13, {s.x + W - 19, m - 10, 16, 20});
  cairo_fill(cr);
  rounded_path(cr, s.x + 22, m - 1.5, W - 46, 3, 1.5);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
  cairo_fill(cr);
  double k = b->slider_value * (W - 46) + 22;
  if (k > 22) {
    rounded_path(cr, s.x + 22, m - 1.5, k - 22, 3, 1.5);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_fill(cr);
  }
  cairo_arc(cr, s.x + k, m, 7, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  return TRUE;
}

// --- pointer ------------------------------------------------------------------------------------

gboolean face_crossing(GtkWidget*, GdkEventCrossing* e, gpointer) {
  auto b = g_bubble;
  if (!b || e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  b->over_face = e->type == GDK_ENTER_NOTIFY;
  update_bar(b);
  return FALSE;
}

gboolean face_press(GtkWidget*, GdkEventButton* e, gpointer) {
  auto b = g_bubble;
  if (!b || e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  b->dragging = true;
  b->drag_root_x = e->x_root;
  b->drag_root_y = e->y_root;
  b->drag_x = b->frame.x;
  b->drag_y = b->frame.y;
  return TRUE;
}

void bubble_moved(CameraBubble& b) {
  // The bar follows as a child window would, flipping or shifting near the screen's edges.
  if (!b.bar_shown || b.sliding || !b.bar_for || *b.bar_for != std::pair{b.frame.width, b.frame.height})
    return;
  Point o = offset_for_bar(b.frame, kBarWidth, kBarHeight, visible_frame(b));
  b.bar_offset = o;
  move_bar_to_offset(b);
}

gboolean face_motion(GtkWidget*, GdkEventMotion* e, gpointer) {
  auto b = g_bubble;
  if (!b || !b->dragging) return FALSE;
  b->frame.x = std::round(b->drag_x + e->x_root - b->drag_root_x);
  b->frame.y = std::round(b->drag_y + e->y_root - b->drag_root_y);
  shell::panels::move_window(b->panel, int(b->frame.x), int(b->frame.y));
  bubble_moved(*b);
  return TRUE;
}

gboolean face_release(GtkWidget*, GdkEventButton* e, gpointer) {
  auto b = g_bubble;
  if (!b || e->button != 1) return FALSE;
  b->dragging = false;
  return TRUE;
}

int button_at(double x, double y) {
  for (int i = 0; i < 3; ++i)
    if (inside(button_box(i), x, y)) return i;
  return -1;
}

gboolean bar_crossing(GtkWidget*, GdkEventCrossing* e, gpointer) {
  auto b = g_bubble;
  if (!b || e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  b->over_bar = e->type == GDK_ENTER_NOTIFY;
  int pointing = b->over_bar ? button_at(e->x, e->y) : -1;
  if (pointing != b->pointing) {
    b->pointing = pointing;
    gtk_widget_queue_draw(b->bar_view);
  }
  update_bar(b);
  return FALSE;
}

gboolean bar_press(GtkWidget*, GdkEventButton* e, gpointer) {
  auto b = g_bubble;
  if (!b || e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  b->pressed = inside(kSliderBox, e->x, e->y) ? 3 : button_at(e->x, e->y);
  return TRUE;
}

gboolean bar_motion(GtkWidget*, GdkEventMotion* e, gpointer) {
  auto b = g_bubble;
  if (!b) return FALSE;
  int pointing = button_at(e->x, e->y);
  if (pointing != b->pointing) {
    b->pointing = pointing;
    gtk_widget_queue_draw(b->bar_view);
  }
  if (b->pressed == 3 && (e->state & GDK_BUTTON1_MASK))
    slider_moved(b, slider_value_at(e->x - kSliderBox.x, kSliderBox.width), false);
  return TRUE;
}

gboolean bar_release(GtkWidget*, GdkEventButton* e, gpointer) {
  auto b = g_bubble;
  if (!b || e->button != 1) return FALSE;
  int pressed = b->pressed;
  b->pressed = -1;
  if (pressed == 3)
    slider_moved(b, slider_value_at(e->x - kSliderBox.x, kSliderBox.width), true);
  else if (pressed >= 0 && button_at(e->x, e->y) == pressed)
    press_shape(b, pressed);
  return TRUE;
}

// --- making, camera -----------------------------------------------------------------------------

GtkWidget* make_panel(int w, int h) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  if (auto made = shell::panels::make_panel_window(win); !made)
    log::warn(log::app_target<"brindlewave::capture::video">, "The camera bubble's window: {}",
              made.message());
  return win;
}

GtkWidget* drawing_area(GtkWidget* win, GCallback draw) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(area, "draw", draw, nullptr);
  gtk_container_add(GTK_CONTAINER(win), area);
  return area;
}

std::shared_ptr<CameraBubble> make_bubble() {
  auto b = std::make_shared<CameraBubble>();
  b->labels = g_labels;
  b->panel = make_panel(200, 200);
  b->face = drawing_area(b->panel, G_CALLBACK(draw_face));
  g_signal_connect(b->face, "enter-notify-event", G_CALLBACK(face_crossing), nullptr);
  g_signal_connect(b->face, "leave-notify-event", G_CALLBACK(face_crossing), nullptr);
  g_signal_connect(b->face, "button-press-event", G_CALLBACK(face_press), nullptr);
  g_signal_connect(b->face, "motion-notify-event", G_CALLBACK(face_motion), nullptr);
  g_signal_connect(b->face, "button-release-event", G_CALLBACK(face_release), nullptr);
  b->bar = make_panel(int(kBarWidth), int(kBarHeight));
  b->bar_view = drawing_area(b->bar, G_CALLBACK(draw_bar));
  gtk_widget_set_size_request(b->bar_view, int(kBarWidth), int(kBarHeight));
  gtk_widget_set_tooltip_text(b->bar_view, (b->labels[0] + ": " + b->labels[1] + ", " + b->labels[2] + ", " +
                                            b->labels[3] + " · " + b->labels[4])
                                               .c_str());
  g_signal_connect(b->bar_view, "enter-notify-event", G_CALLBACK(bar_crossing), nullptr);
  g_signal_connect(b->bar_view, "leave-notify-event", G_CALLBACK(bar_crossing), nullptr);
  g_signal_connect(b->bar_view, "button-press-event", G_CALLBACK(bar_press), nullptr);
  g_signal_connect(b->bar_view, "motion-notify-event", G_CALLBACK(bar_motion), nullptr);
  g_signal_connect(b->bar_view, "button-release-event", G_CALLBACK(bar_release), nullptr);
  gtk_widget_realize(b->bar_view);
  cairo_region_t* region = rounded_region(int(kBarWidth), int(kBarHeight), 11);
  gtk_widget_shape_combine_region(b->bar, region);
  cairo_region_destroy(region);
  return b;
}

// Stops a feed off the main thread, which never waits for the camera.
void let_feed_go(std::shared_ptr<CameraFeed> feed) {
  if (!feed) return;
  {
    std::lock_guard lock(g_feed_mutex);
    if (g_shown_feed.lock() == feed) g_shown_feed.reset();
  }
  auto stop = [feed = std::move(feed)] { feed->stop(); };
  if (!try_detach_thread("stopping the camera", stop)) stop();
}

void start_camera(const std::shared_ptr<CameraBubble>& b) {
  let_feed_go(std::move(b->feed));
  auto feed = std::make_shared<CameraFeed>();
  int scale = gtk_widget_get_scale_factor(b->panel);
  feed->want_size(int(b->frame.width) * scale, int(b->frame.height) * scale);
  std::weak_ptr<CameraBubble> weak = b;
  std::weak_ptr<CameraFeed> weak_feed = feed;
  auto redraw = b->redraw;
  feed->start(b->device, [weak, weak_feed, redraw] {
    // One redraw waits at a time; a burst of pictures costs one main-loop turn.
    if (redraw->pending.exchange(true)) return;
    shell::post_to_main([weak, weak_feed, redraw] {
      redraw->pending = false;
      auto bubble = weak.lock();
      auto f = weak_feed.lock();
      if (!bubble || !f || bubble->feed != f) return;
      if (auto p = f->newest(bubble->picture ? bubble->picture->serial : 0)) {
        bubble->picture = std::move(p);
        gtk_widget_queue_draw(bubble->face);
      }
    });
  });
  {
    std::lock_guard lock(g_feed_mutex);
    g_shown_feed = feed;
  }
  b->feed = std::move(feed);
}

std::uint32_t window_number(GtkWidget* w) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return 0;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(gw)) return std::uint32_t(gdk_x11_window_get_xid(gw));
#endif
  return 1;  // elsewhere the recorder cannot name windows: any number that says "shown"
}

}  // namespace

void raise_camera_bubble() {
  auto b = g_bubble;
  if (!b) return;
  GdkWindow* w = gtk_widget_get_window(b->panel);
  if (!w || !gdk_window_is_visible(w)) return;
  gdk_window_raise(w);
  if (b->bar_shown)
    if (GdkWindow* bar = gtk_widget_get_window(b->bar)) gdk_window_raise(bar);
}

std::optional<std::string> share_bubble_camera() {
  std::shared_ptr<CameraFeed> feed;
  {
    std::lock_guard lock(g_feed_mutex);
    feed = g_shown_feed.lock();
  }
  if (!feed) return std::nullopt;
  return feed->share();
}

BubbleView bubble_view() {
  BubbleView v;
  v.labels = g_labels;
  auto b = g_bubble;
  if (!b) return v;
  v.shown = true;
  v.frame = b->frame;
  v.shape = b->shape;
  v.width = b->width;
  v.bar_shown = b->bar_shown && gtk_widget_get_visible(b->bar);
  if (b->bar_offset)
    v.bar_frame = {b->frame.x + b->bar_offset->x, b->frame.y + b->bar_offset->y, kBarWidth, kBarHeight};
  v.slider_value = b->slider_value;
  v.controls = b->controls;
  v.labels = b->labels;
  v.pictures_drawn = b->pictures_drawn;
  v.camera_failed = b->feed && b->feed->failed();
  return v;
}

}  // namespace pravik::recording

using namespace pravik::recording;

extern "C" {

void bw_bubble_setup(double min_width, double max_width, const char* labels, BubbleChoice callback) {
  if (min_width > 0 && min_width < max_width) {
    g_min_width = min_width;
    g_max_width = max_width;
  }
  if (labels) {
    if (auto split = split_bubble_labels(pravik::encode_utf8(pravik::decode_utf8(labels)))) g_labels = *split;
  }
  g_callback = callback;
}

std::uint32_t bw_bubble_show(const char* device, bool at, double x, double y, double width,
                             std::int32_t shape) {
  if (!g_bubble) {
    if (!at) return 0;
    g_bubble = make_bubble();
  }
  auto b = g_bubble;
  b->width = clamp_bubble_width(width, g_min_width, g_max_width);
  b->shape = clamp_shape(shape);
  double h = bubble_height(b->width, b->shape);
  if (at)
    set_frame(*b, {x, y, b->width, h});
  else
    resize_keeping_corner(*b, b->width, h);
  apply_shape(*b);
  gtk_widget_show_all(b->panel);
  if (GdkWindow* w = gtk_widget_get_window(b->panel)) gdk_window_raise(w);
  if (b->bar_shown)
    if (GdkWindow* w = gtk_widget_get_window(b->bar)) gdk_window_raise(w);
  std::optional<std::string> wanted;
  if (device) wanted = pravik::encode_utf8(pravik::decode_utf8(device));
  if (!b->asked || wanted != b->device) {
    b->asked = true;
    b->device = wanted;
    start_camera(b);
  }
  return window_number(b->panel);
}

void bw_bubble_controls(bool on) {
  auto b = g_bubble;
  if (!b) return;
  if (!on) {
    b->controls = false;
    if (b->bar_shown) {
      b->bar_shown = false;
      drop_bar(*b);
    }
    return;
  }
  b->controls = true;
  update_bar(b);
}

bool bw_bubble_frame(double* out) {
  auto b = g_bubble;
  if (!b || !out) return false;
  out[0] = b->frame.x;
  out[1] = b->frame.y;
  out[2] = b->frame.width;
  out[3] = b->frame.height;
  return true;
}

void bw_bubble_hide() {
  auto b = std::move(g_bubble);
  if (!b) return;
  b->bar_shown = false;
  drop_bar(*b);
  gtk_widget_hide(b->panel);
  let_feed_go(std::move(b->feed));
}
}
