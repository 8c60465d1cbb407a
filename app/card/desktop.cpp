// The card's desktop steps on GTK and X11. Everything that touches GTK runs on the main thread: the
// card's commands post there and wait (see card.cpp).
#include "app/card/desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status
#endif

#include <cmath>

#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/paste/paste.h"
#include "app/recording/recorder_program.h"
#include "app/recording/save_dir_picker.h"
#include "app/recording/session.h"
#include "app/recording/video_settings.h"
#include "app/recording/windows.h"
#include "app/studio/window.h"
#include "app/usage/usage.h"
#include "base/log.h"
#include "platform/x11/clipboard.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/dialogs/dialogs.h"
#include "shell/services/opener/opener.h"

namespace pravik::card {

namespace {

constexpr std::string_view kDrag = log::app_target<"brindlewave::capture::video::drag::mac">;

shell::Shell* sh() {
  return shell::Shell::current();
}

GtkWidget* card_window() {
  shell::Shell* s = sh();
  return s ? s->native_window(kCardLabel) : nullptr;
}

std::optional<std::pair<int, int>> pointer() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!p) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(p, nullptr, &x, &y);
  return std::pair{x, y};
}

// The work area of the monitor under the pointer, for a card shown before any chooser listing.
std::optional<recording::Rect> pointer_workarea() {
  GdkDisplay* d = gdk_display_get_default();
  auto p = pointer();
  if (!d || !p) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, p->first, p->second);
  if (!m) return std::nullopt;
  GdkRectangle wa{};
  gdk_monitor_get_workarea(m, &wa);
  return recording::Rect{double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
}

void place_card(std::optional<std::uint32_t> fallback) {
  shell::Shell* s = sh();
  if (!s) return;
  if (!recording::make_floating_panel(*s, kCardLabel, recording::PanelKind::key, 25)) return;
  std::optional<std::uint32_t> chosen;
  const auto p = pointer();
  if (auto listing = recording::chooser_listing_copy(); listing && *listing && p) {
    for (const auto& d : (*listing)->displays)
      if (d.x <= p->first && p->first < d.x + d.width && d.y <= p->second && p->second < d.y + d.height) {
        chosen = d.id;
        break;
      }
  }
  if (!chosen) chosen = fallback;
  std::optional<recording::Rect> area;
  if (chosen) area = recording::screen_visible_frame(*chosen);
  if (!area && !chosen) area = pointer_workarea();
  if (area)
    recording::set_window_frame(
        *s, kCardLabel,
        {area->x + area->width - kCardWidth, area->y + area->height - kCardHeight, kCardWidth, kCardHeight});
  (void)commands::emit_to<commands::ev::VideoCardOpen>(kCardLabel);
  recording::ensure_panel(*s, kCardLabel, true);
}

void hide_card() {
  if (shell::Shell* s = sh(); s && s->has_window(kCardLabel)) recording::order_out_window(*s, kCardLabel);
}

// The card stays in front but gives the keyboard up: shown again without taking focus.
void step_card_back() {
  GtkWidget* w = card_window();
  if (!w || !gtk_window_is_active(GTK_WINDOW(w))) return;
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_widget_hide(w);
  gtk_widget_show(w);
  gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), TRUE);
}

#ifdef GDK_WINDOWING_X11
std::optional<AppClass> class_of(Display* x, Window w) {
  XClassHint hint{};
  if (w == None || !XGetClassHint(x, w, &hint)) return std::nullopt;
  AppClass c{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return c;
}

std::optional<long> window_pid(Display* x, Window w) {
  Atom pid_atom = XInternAtom(x, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(x, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data && n == 1 && format == 32)
    out = long(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

// The client window under a window manager's frame: the first one down the tree with a WM_CLASS.
Window client_below(Display* x, Window w, int depth = 0) {
  if (class_of(x, w)) return w;
  if (depth > 4) return None;
  Window root = None, parent = None, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, w, &root, &parent, &kids, &n)) return None;
  Window found = None;
  for (unsigned i = n; i-- > 0 && found == None;) found = client_below(x, kids[i], depth + 1);
  if (kids) XFree(kids);
  return found;
}
#endif

std::optional<AppClass> front_app() {
#ifdef GDK_WINDOWING_X11
  Display* x = shell::whole_desktop_xdisplay();
  if (!x) return std::nullopt;
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  std::optional<AppClass> out;
  Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, DefaultRootWindow(x), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) == Success &&
      data && n == 1)
    out = class_of(x, *reinterpret_cast<Window*>(data));
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(gd);
  return out;
#else
  return std::nullopt;
#endif
}

// The application whose window is under the pointer, this program's own windows passed over.
std::optional<AppClass> app_under_pointer() {
#ifdef GDK_WINDOWING_X11
  Display* x = shell::whole_desktop_xdisplay();
  auto p = pointer();
  if (!x || !p) return std::nullopt;
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  std::optional<AppClass> out;
  Window root = DefaultRootWindow(x), parent = None, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(x, root, &root, &parent, &kids, &n)) {
    for (unsigned i = n; i-- > 0;) {  // top of the stack first
      XWindowAttributes a{};
      if (!XGetWindowAttributes(x, kids[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly)
        continue;
      if (!(a.x <= p->first && p->first < a.x + a.width && a.y <= p->second && p->second < a.y + a.height))
        continue;
      Window client = client_below(x, kids[i]);
      if (client == None) continue;
      if (auto pid = window_pid(x, client); pid && *pid == long(::getpid())) continue;
      out = class_of(x, client);
      break;
    }
    if (kids) XFree(kids);
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
  return out;
#else
  return std::nullopt;
#endif
}

Status put_on_clipboard(const std::filesystem::path& file, const std::string& text) {
  if (!x11::GtkClipboard::available()) return make_error("The clipboard refused the recording");
  std::vector<x11::ClipItem> items;
  for (auto& t : recording_clip_targets(file, text)) {
    const bool is_text = t.target == "UTF8_STRING" || t.target == "STRING" || t.target == "TEXT" ||
                         t.target.rfind("text/plain", 0) == 0;
    items.push_back(
        {t.target, is_text ? (t.target == "STRING" ? "STRING" : "UTF8_STRING") : t.target, 8, t.data});
  }
  x11::GtkClipboard cb;
  if (Status st = cb.offer(items); !st) return make_error("The clipboard refused the recording");
  return {};
}

// --- Drag out -----------------------------------------------------------------------------------------

struct DragSource {
  DragRequest request;
  gulong get_handler = 0, begin_handler = 0, end_handler = 0;
};
DragSource* g_drag = nullptr;  // main thread: the latest drag source, kept until the next drag

enum { kUriList = 1, kCopiedFiles = 2, kText = 3 };

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint info, guint, gpointer data) {
  auto* src = static_cast<DragSource*>(data);
  const auto app = app_under_pointer();
  const std::filesystem::path file =
      src->request.guide && is_terminal(app) ? *src->request.guide : src->request.recording;
  log::info(kDrag, "Recording dropped on {}: {}",
            app ? (app->klass.empty() ? app->name : app->klass) : "an unknown app", file.string());
  const std::string uri = file_uri(file);
  std::string out;
  if (info == kUriList)
    out = uri + "\r\n";
  else if (info == kCopiedFiles)
    out = "copy\n" + uri;
  else
    out = file.string();
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                         reinterpret_cast<const guchar*>(out.data()), gint(out.size()));
}

void on_drag_begin(GtkWidget*, GdkDragContext* ctx, gpointer data) {
  auto* src = static_cast<DragSource*>(data);
  GdkPixbuf* pb = nullptr;
  if (src->request.picture) pb = gdk_pixbuf_new_from_file(src->request.picture->c_str(), nullptr);
  if (pb) {
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const double scale = 160.0 / std::max(1, std::max(w, h));
    GdkPixbuf* small = gdk_pixbuf_scale_simple(pb, std::max(1, int(std::lround(w * scale))),
                                               std::max(1, int(std::lround(h * scale))), GDK_INTERP_BILINEAR);
    g_object_unref(pb);
    if (small) {
      gtk_drag_set_icon_pixbuf(ctx, small, gdk_pixbuf_get_width(small) / 2, gdk_pixbuf_get_height(small) / 2);
      g_object_unref(small);
      return;
    }
  }
  gtk_drag_set_icon_name(ctx, "video-x-generic", 0, 0);
}

Status start_drag(const DragRequest& r) {
  GtkWidget* w = card_window();
  if (!w) return make_error("No card");
  if (!shell::on_main_thread()) return make_error("Not on the main thread");
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
  if (!view) return make_error("No view");
  if (g_drag) {
    g_signal_handler_disconnect(view, g_drag->get_handler);
    g_signal_handler_disconnect(view, g_drag->begin_handler);
    delete g_drag;
  }
  g_drag = new DragSource{r};
  g_drag->get_handler = g_signal_connect(view, "drag-data-get", G_CALLBACK(on_drag_data_get), g_drag);
  g_drag->begin_handler = g_signal_connect(view, "drag-begin", G_CALLBACK(on_drag_begin), g_drag);
  GtkTargetEntry entries[] = {{const_cast<gchar*>("text/uri-list"), 0, kUriList},
                              {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kCopiedFiles},
                              {const_cast<gchar*>("UTF8_STRING"), 0, kText},
                              {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
                              {const_cast<gchar*>("text/plain"), 0, kText}};
  GtkTargetList* targets = gtk_target_list_new(entries, G_N_ELEMENTS(entries));
  int x = -1, y = -1;
  if (GdkWindow* gw = gtk_widget_get_window(view)) {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(gw, p, &x, &y, nullptr);
  }
  // Receivers copy the file; they never move it.
  GdkDragContext* ctx = gtk_drag_begin_with_coordinates(view, targets, GDK_ACTION_COPY, 1, nullptr, x, y);
  gtk_target_list_unref(targets);
  if (!ctx) return make_error("The drag refused the recording");
  return {};
}

}  // namespace

// --- Clipboard forms ----------------------------------------------------------------------------------

std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<ClipTarget> recording_clip_targets(const std::filesystem::path& file, const std::string& text) {
  const std::string uri = file_uri(file);
  std::vector<ClipTarget> out{{"x-special/gnome-copied-files", "copy\n" + uri},
                              {"text/uri-list", uri + "\r\n"}};
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"})
    out.push_back({t, text});
  return out;
}

// --- The desktop -----------------------------------------------------------------------------------------

CardDesktop linux_card_desktop() {
  CardDesktop d;
  d.place_card = place_card;
  d.hide_card = hide_card;
  d.step_card_back = step_card_back;
  d.front_app = front_app;
  d.put_on_clipboard = put_on_clipboard;
  d.change_count = [] { return x11::GtkClipboard::change_count(); };
  d.mark_own_change = [] { paste::last_own_change_count().store(x11::GtkClipboard::change_count()); };
  d.on_main = [](std::function<void()> job, std::chrono::milliseconds limit) {
    return shell::run_on_main<bool>(
               [job = std::move(job)] {
                 job();
                 return true;
               },
               limit)
        .has_value();
  };
  d.save_dialog = [](const std::string& suggested, const std::optional<std::filesystem::path>& folder) {
    return shell::dialogs::ask_save_path(
        {"Save recording", kCardLabel, {{"MPEG-4 video", {"mp4", "MP4"}}}, suggested, folder});
  };
  // The card takes the keyboard, so the dialog over it opens in front.
  d.come_to_front = [] {
    if (shell::Shell* s = sh(); s && s->has_window(kCardLabel)) recording::ensure_panel(*s, kCardLabel, true);
  };
  d.reveal = shell::opener::show_in_file_manager;
  d.start_drag = start_drag;
  d.sound = [](Sound s) {
    recording::play_event_sound(s == Sound::copied ? recording::EventSound::copied
                                                   : recording::EventSound::error);
  };
  d.count_recording = [](std::uint32_t seconds) {
    usage::UsageCount c;
    c.kind = usage::UsageCount::Kind::recording;
    c.seconds = seconds;
    usage::count_usage(c);
  };
  d.count_copy = [] {
    usage::UsageCount c;
    c.kind = usage::UsageCount::Kind::recording_copied;
    usage::count_usage(c);
  };
  d.frame_picture = [](const std::filesystem::path& video, const std::filesystem::path& folder) {
    return recording::recorder_frame_picture(video, folder);
  };
  d.open_editor = [](const std::string& rec, const std::optional<std::string>& events) {
    return studio::open_studio_window(rec, events, true);
  };
  d.fallback_display = []() -> std::optional<std::uint32_t> {
    auto listing = recording::chooser_listing_copy();
    if (listing && *listing && !(*listing)->displays.empty()) return (*listing)->displays.front().id;
    return std::nullopt;
  };
  d.data_dir = [] { return app_data_dir(); };
  d.save_dir = [] { return recording::recordings_save_dir(recording::video_settings_store().load()); };
  d.keep_days = [](bool instant) {
    const auto s = recording::video_settings_store().load();
    return instant ? s.instant_keep_days : s.studio_keep_days;
  };
  d.take_instant = [] { return recording::take_instant_flag(); };
  d.take_camera_in_picture = [] { return recording::take_camera_in_picture_flag(); };
  return d;
}

}  // namespace pravik::card
