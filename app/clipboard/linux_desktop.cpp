// The clipboard manager's Linux desktop (see linux_desktop.h).
#include "app/clipboard/linux_desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <pthread.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
// Xlib's Status macro would rename the project's Status type.
#undef Status
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/clipboard/geometry.h"
#include "app/clipboard/payload.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/paste/linux_desktop.h"
#include "app/paste/paste.h"
#include "app/setup/setup.h"
#include "app/stats/stats.h"
#include "app/usage/usage.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"
#include "platform/front_app/front_app.h"
#include "platform/wayland/desktop.h"
#include "platform/x11/clipboard.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/opener/opener.h"
#include "shell/services/panels/panels.h"

namespace pravik::clipboard {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;
// A copy larger than this is not kept (it would stall the main thread while it is read).
constexpr std::size_t kMaxReadBytes = 64u << 20;
constexpr int kThumbWidth = 320;
constexpr int kThumbHeight = 200;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ------------------------------------------------------------------------------------------------
// Desktop entries and icons

GDesktopAppInfo* find_desktop_entry(const std::string& app_id) {
  if (app_id.empty()) return nullptr;
  for (const std::string& name : {app_id + ".desktop", lower(app_id) + ".desktop"})
    if (GDesktopAppInfo* info = g_desktop_app_info_new(name.c_str())) return info;
  GDesktopAppInfo* found = nullptr;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l && !found; l = l->next) {
    if (!G_IS_DESKTOP_APP_INFO(l->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(l->data);
    const char* wm = g_desktop_app_info_get_startup_wm_class(info);
    const char* id = g_app_info_get_id(G_APP_INFO(info));
    if ((wm && lower(wm) == lower(app_id)) || (id && lower(id) == lower(app_id) + ".desktop"))
      found = G_DESKTOP_APP_INFO(g_object_ref(info));
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

std::string desktop_entry_name(const std::string& app_id) {
  static std::mutex m;
  static std::map<std::string, std::string> cache;
  std::lock_guard l(m);
  if (auto it = cache.find(app_id); it != cache.end()) return it->second;
  std::string name = app_id;
  if (GDesktopAppInfo* info = find_desktop_entry(app_id)) {
    if (const char* n = g_app_info_get_name(G_APP_INFO(info))) name = n;
    g_object_unref(info);
  }
  cache[app_id] = name;
  return name;
}

// ------------------------------------------------------------------------------------------------
// The active window's application (EWMH)

std::optional<SourceApp> active_source_app() {
#ifdef GDK_WINDOWING_X11
  Display* x = shell::whole_desktop_xdisplay();
  if (!x) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  Atom active = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  std::optional<SourceApp> out;
  if (XGetWindowProperty(x, DefaultRootWindow(x), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) == Success &&
      data && n == 1) {
    Window w = *reinterpret_cast<Window*>(data);
    XClassHint hint{};
    if (w != None && XGetClassHint(x, w, &hint)) {
      std::string cls = hint.res_class ? hint.res_class : (hint.res_name ? hint.res_name : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!cls.empty()) out = SourceApp{cls, desktop_entry_name(cls)};
    }
  }
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
#else
  return std::nullopt;
#endif
}

// ------------------------------------------------------------------------------------------------
// Reading and writing the clipboard

GtkClipboard* gtk_cb() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

bool wanted_target(const std::string& t) {
  return t == "UTF8_STRING" || t == "text/plain;charset=utf-8" || t == "text/plain" || t == "STRING" ||
         t == "TEXT" || t == "text/uri-list" || t == "x-special/gnome-copied-files" ||
         t.rfind("image/", 0) == 0 || t == "x-kde-passwordManagerHint" ||
         t.rfind("org.nspasteboard.", 0) == 0 || t.rfind("application/x-nspasteboard-", 0) == 0;
}

// The targets the history looks at, with their data (markers without reading them: their presence
// is what counts, except the password-manager hint). `fetch` reads one target's data.
std::vector<Offered> pick_offered(
    const std::vector<std::string>& offered,
    const std::function<std::optional<std::string>(const std::string&)>& fetch) {
  std::vector<Offered> out;
  bool have_text = false, have_image = false;
  std::size_t total = 0;
  for (const auto& t : offered) {
    if (!wanted_target(t)) continue;
    Offered o{t, {}};
    const bool marker =
        t.rfind("org.nspasteboard.", 0) == 0 || t.rfind("application/x-nspasteboard-", 0) == 0;
    const bool text = !marker && t != "text/uri-list" && t != "x-special/gnome-copied-files" &&
                      t.rfind("image/", 0) != 0 && t != "x-kde-passwordManagerHint";
    const bool image = t.rfind("image/", 0) == 0;
    // One text target and one picture are enough.
    if ((text && have_text) || (image && have_image)) continue;
    if (!marker) {
      auto data = fetch(t);
      if (!data) continue;
      o.data = std::move(*data);
      total += o.data.size();
      if (total > kMaxReadBytes) {
        log::info(kTarget, "A copy of more than {} MiB is not kept in the clipboard history.",
                  kMaxReadBytes >> 20);
        return {};
      }
      if (o.data.empty()) continue;
      have_text |= text;
      have_image |= image;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The offer of the X clipboard, through GTK.
std::vector<Offered> read_offer() {
  GdkAtom* targets = nullptr;
  gint n = 0;
  if (!gtk_clipboard_wait_for_targets(gtk_cb(), &targets, &n)) return {};
  std::vector<std::string> names;
  for (gint i = 0; i < n; ++i) {
    gchar* name = gdk_atom_name(targets[i]);
    if (name) names.push_back(name);
    g_free(name);
  }
  g_free(targets);
  return pick_offered(names, [](const std::string& t) -> std::optional<std::string> {
    GtkSelectionData* d = gtk_clipboard_wait_for_contents(gtk_cb(), gdk_atom_intern(t.c_str(), FALSE));
    if (!d) return std::nullopt;
    std::string data;
    gint len = gtk_selection_data_get_length(d);
    if (len > 0) data.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(d)), std::size_t(len));
    gtk_selection_data_free(d);
    return data;
  });
}

// The offer of a Wayland selection, through data-control.
std::vector<Offered> read_wayland_offer(wayland::Desktop& desktop) {
  auto items = desktop.read_all(kMaxReadBytes + 1);
  if (!items) {
    log::warn(kTarget, "A copy could not be read: {}", items.message());
    return {};
  }
  std::vector<std::string> names;
  for (const auto& i : *items) names.push_back(i.mime);
  return pick_offered(names, [&](const std::string& t) -> std::optional<std::string> {
    for (const auto& i : *items)
      if (i.mime == t) return i.data;
    return std::nullopt;
  });
}

std::vector<x11::ClipItem> text_items(const std::string& text) {
  std::vector<x11::ClipItem> items;
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"})
    items.push_back({t, std::string(t) == "STRING" ? "STRING" : "UTF8_STRING", 8, text});
  return items;
}

std::vector<x11::ClipItem> file_items(const std::vector<std::string>& files, const std::string& text) {
  std::string uris, gnome = "copy";
  for (const auto& f : files) {
    uris += file_uri(f) + "\r\n";
    gnome += "\n" + file_uri(f);
  }
  std::vector<x11::ClipItem> items{{"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, gnome},
                                   {"text/uri-list", "text/uri-list", 8, uris}};
  for (auto& t : text_items(text)) items.push_back(std::move(t));
  return items;
}

Status offer_items(const std::vector<x11::ClipItem>& items) {
  x11::GtkClipboard cb;
  Status st = cb.offer(items);
  // Our own write: the watcher must not file it again.
  paste::last_own_change_count().store(x11::GtkClipboard::change_count());
  return st;
}

// Puts on the clipboard, in the order they were asked for, the clips that callers on several threads
// put: each takes a number as it starts, and one whose picture took longer to read than a later
// clip's leaves the clipboard to that later clip. The numbers are compared on the main thread.
std::atomic<std::uint64_t> g_clips_asked{0};
std::uint64_t g_clip_offered = 0;
// The number of the clip this thread last put, for the paste that follows it on the same thread.
thread_local std::uint64_t t_clip_asked = 0;

Status put_clip(const fs::path& clips_dir, const Clip& c, bool plain) {
  const std::uint64_t asked = ++g_clips_asked;
  t_clip_asked = asked;
  // The picture is read before the main thread is asked, so a caller on another thread (the copy
  // command runs on a worker) keeps that read off it; the reader refuses anything but a capped
  // regular file inside the clips folder.
  std::string png;
  if (c.kind == ClipKind::image && !plain) {
    if (!c.image_path) return make_error("There is nothing to paste for this clip");
    auto bytes = read_clip_picture(clips_dir, *c.image_path);
    if (!bytes) return bytes.error();
    png = std::move(*bytes);
  }
  auto job = [&]() -> Status {
    if (asked < g_clip_offered) {
      log::info(kTarget, "A clip asked for later is on the clipboard already; this one is not put over it.");
      return {};
    }
    g_clip_offered = asked;
    if (c.kind == ClipKind::image && !plain) return offer_items({{"image/png", "image/png", 8, png}});
    if ((c.kind == ClipKind::files || c.kind == ClipKind::video) && !plain) {
      if (c.kind == ClipKind::video && !c.file_paths.empty())
        return recording_paste_payload(c.file_paths.front());
      std::string names;
      for (const auto& f : c.file_paths) names += (names.empty() ? "" : "\n") + f;
      return offer_items(file_items(c.file_paths, names));
    }
    std::string text = c.text;
    if (plain && (c.kind == ClipKind::files || c.kind == ClipKind::video)) {
      text.clear();
      for (const auto& f : c.file_paths) text += (text.empty() ? "" : "\n") + f;
    }
    if (text.empty()) return make_error("There is nothing to paste for this clip");
    return offer_items(text_items(text));
  };
  if (shell::on_main_thread()) return job();
  auto r = shell::run_on_main<Status>(job);
  return r ? *r : Status(make_error("The clipboard did not answer in time"));
}

// ------------------------------------------------------------------------------------------------
// Pictures

Result<std::pair<std::string, std::string>> png_and_thumb(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
  if (!err) gdk_pixbuf_loader_close(loader, &err);
  if (err) {
    std::string m = err->message;
    g_error_free(err);
    g_object_unref(loader);
    return make_error("the picture could not be decoded: " + m);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pb) {
    g_object_unref(loader);
    return make_error("the picture could not be decoded");
  }
  auto save = [](GdkPixbuf* p) {
    gchar* buf = nullptr;
    gsize len = 0;
    std::string out;
    if (gdk_pixbuf_save_to_buffer(p, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, len);
    g_free(buf);
    return out;
  };
  const bool is_png = bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
  std::string png = is_png ? bytes : save(pb);
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const double scale = std::min({1.0, double(kThumbWidth) / w, double(kThumbHeight) / h});
  std::string thumb;
  if (GdkPixbuf* t = gdk_pixbuf_scale_simple(pb, std::max(1, int(w * scale)), std::max(1, int(h * scale)),
                                             GDK_INTERP_BILINEAR)) {
    thumb = save(t);
    g_object_unref(t);
  }
  g_object_unref(loader);
  if (png.empty()) return make_error("the picture could not be written as PNG");
  return std::pair{std::move(png), std::move(thumb)};
}

// ------------------------------------------------------------------------------------------------
// Filing: one worker, in copy order (its text reader stays loaded between pictures).

class FilingWorker {
 public:
  void push(std::shared_ptr<ClipboardService> s, Captured c, std::optional<SourceApp> source) {
    {
      std::lock_guard l(m_);
      q_.push_back({std::move(s), std::move(c), std::move(source)});
      // Tracked, so that a clean exit lets it file what is queued and end before static destruction.
      if (!started_ && try_start_tracked_thread("filing copies", [this] { run(); })) {
        started_ = true;
        on_process_ending([this] {
          {
            std::lock_guard ending(m_);
            ending_ = true;
          }
          cv_.notify_all();
        });
      }
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    std::shared_ptr<ClipboardService> service;
    Captured captured;
    std::optional<SourceApp> source;
  };
  void run() {
    pthread_setname_np(pthread_self(), "clipboard-file");
    for (;;) {
      Job job;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !q_.empty() || ending_; });
        if (q_.empty()) return;
        job = std::move(q_.front());
        q_.pop_front();
      }
      auto filed = job.service->file_capture(job.captured, job.source);
      if (!filed)
        log::warn(kTarget, "A copy could not be kept in the clipboard history: {}", filed.message());
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> q_;
  bool started_ = false;
  bool ending_ = false;
};

FilingWorker& filing_worker() {
  static auto* w = new FilingWorker();  // lives to the end of the process with its thread
  return *w;
}

struct WatchState {
  std::shared_ptr<ClipboardService> service;
  guint pending = 0;
};
WatchState& watch_state() {
  static WatchState s;
  return s;
}

void file_offer(const std::vector<Offered>& offer) {
  auto captured = capture_from_offer(offer);
  if (!captured) {
    if (is_concealed(offer)) log::debug(kTarget, "A copy marked secret or passing was not recorded.");
    return;
  }
  // A copy made while the set-up is in front is its practice, not something to keep.
  if (setup::is_frontmost_app()) return;
  filing_worker().push(watch_state().service, std::move(*captured), active_source_app());
}

gboolean read_after_change(gpointer) {
  auto& w = watch_state();
  w.pending = 0;
  if (!w.service || !w.service->recording()) return G_SOURCE_REMOVE;
  if (x11::GtkClipboard::owned_here()) return G_SOURCE_REMOVE;
  // Every change by another program counts; only those above our own latest write are filed.
  const std::int64_t count = x11::GtkClipboard::note_foreign_change();
  if (count <= paste::last_own_change_count().load()) return G_SOURCE_REMOVE;
  file_offer(read_offer());
  return G_SOURCE_REMOVE;
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer) {
  auto& w = watch_state();
  // The owner's program may still be setting up its targets; and a burst of changes reads once.
  if (w.pending) g_source_remove(w.pending);
  w.pending = g_timeout_add(60, read_after_change, nullptr);
}

// ------------------------------------------------------------------------------------------------
// The paste panel

struct PanelState {
  std::mutex m;
  std::optional<int32_t> behind_pid;  // the application that had the keyboard before the panel
  std::optional<int32_t> given_to;    // where the keyboard went back to when the panel last hid
  bool ready = false;
  bool had_focus = false;
};
PanelState& panel_state() {
  static PanelState s;
  return s;
}

std::unique_ptr<platform::front_app::FrontApp>& front_app() {
  static std::unique_ptr<platform::front_app::FrontApp> f = platform::front_app::open_x11();
  return f;
}

std::optional<int32_t> front_pid() {
  // Through Xwayland the X server's active window is at best one of its own clients', not the
  // Wayland window in front: the compositor gives the keyboard back by itself.
  if (shell::windows_on_xwayland()) return std::nullopt;
  auto& f = front_app();
  return f ? f->active_pid() : std::nullopt;
}

std::vector<Rect> monitor_frames() {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkRectangle a{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(d, i), &a);
    out.push_back({double(a.x), double(a.y), double(a.width), double(a.height)});
  }
  return out;
}

std::optional<std::pair<double, double>> pointer() {
#ifdef GDK_WINDOWING_X11
  Display* x = shell::whole_desktop_xdisplay();
  if (!x) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return std::pair{double(rx), double(ry)};
#else
  return std::nullopt;
#endif
}

gboolean on_panel_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  std::lock_guard l(panel_state().m);
  panel_state().had_focus = true;
  return FALSE;
}

gboolean on_panel_focus_out(GtkWidget* w, GdkEvent*, gpointer) {
  bool had;
  {
    std::lock_guard l(panel_state().m);
    had = panel_state().had_focus;
    panel_state().had_focus = false;
  }
  // A click elsewhere closes the panel; the user chose where the keyboard goes.
  if (had && gtk_widget_get_visible(w)) gtk_widget_hide(w);
  return FALSE;
}

bool composited() {
  GdkScreen* s = gdk_screen_get_default();
  return s && gdk_screen_is_composited(s);
}

bool build_panel_on_main() {
  shell::Shell* sh = shell::Shell::current();
  if (!sh) return false;
  if (sh->has_window(kPanelLabel)) return true;
  shell::WindowOptions o;
  o.label = kPanelLabel;
  o.page = kPanelPage;
  o.title = "Clipboard";
  o.width = 1088;
  o.height = 808;
  // Placed and sized by the code for each screen it opens on.
  o.resizable = true;
  o.decorated = false;
  o.always_on_top = true;
  o.transparent = composited();
  if (auto made = sh->create_window(o); !made) {
    log::error(kTarget, "The paste panel could not be made: {}", made.message());
    return false;
  }
  GtkWidget* w = sh->native_window(kPanelLabel);
  if (!w) return false;
  if (o.transparent)
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)))
      gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, o.transparent);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  gtk_window_stick(GTK_WINDOW(w));
  shell::panels::make_keyboard_on_click_surface(w);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_panel_focus_in), nullptr);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_panel_focus_out), nullptr);
  return true;
}

void give_keyboard_back() {
  std::optional<int32_t> pid;
  {
    std::lock_guard l(panel_state().m);
    pid = std::exchange(panel_state().behind_pid, std::nullopt);
    panel_state().given_to = pid;
  }
  if (pid && front_app()) (void)front_app()->activate(*pid);
}

void hide_on_main() {
  shell::Shell* sh = shell::Shell::current();
  if (!sh || !sh->has_window(kPanelLabel)) return;
  {
    std::lock_guard l(panel_state().m);
    panel_state().had_focus = false;
  }
  (void)sh->hide(kPanelLabel);
  give_keyboard_back();
}

void show_on_main() {
  shell::Shell* sh = shell::Shell::current();
  if (!sh || !build_panel_on_main()) return;
  GtkWidget* w = sh->native_window(kPanelLabel);
  if (!w) return;
  if (gtk_widget_get_visible(w)) {
    hide_on_main();
    return;
  }
  const auto here = front_pid();
  const bool app_in_front = here && *here == int32_t(::getpid());
  {
    std::lock_guard l(panel_state().m);
    panel_state().behind_pid = app_in_front ? std::nullopt : here;
  }
  auto p = pointer();
  auto screen = p ? screen_under_pointer(monitor_frames(), p->first, p->second) : std::nullopt;
  if (!p && !monitor_frames().empty()) screen = monitor_frames().front();
  if (screen) {
    Rect f = panel_frame(*screen);
    if (!composited()) f = Rect{f.x + 64, f.y + 40, f.width - 128, f.height - 128};
    gtk_window_resize(GTK_WINDOW(w), int(f.width), int(f.height));
    shell::panels::move_window(w, int(f.x), int(f.y));
  }
  // Without a compositor the margins around the card cannot be see-through: the window is the
  // card alone and the page drops its margins.
  sh->evaluate(kPanelLabel,
               composited() ? "delete document.documentElement.dataset.solid"
                            : "document.documentElement.dataset.solid = '1'",
               [](Result<std::string>) {});
  gtk_widget_show(w);
  // A layer-shell panel gets the keyboard from the compositor, which alone may give it.
  if (!shell::panels::layer_shell_in_use()) {
    gtk_window_present_with_time(GTK_WINDOW(w), GDK_CURRENT_TIME);
    (void)sh->focus(kPanelLabel);
  }
  if (!app_in_front) usage::count_usage({usage::UsageCount::Kind::clipboard_opened});
}

bool wayland_display() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_WAYLAND_DISPLAY(d);
#else
  return false;
#endif
}

// The wait for the application behind the panel to have the keyboard back runs as a continuation of
// the main loop: a timer looks every 10 ms, and nothing runs the loop inside a call, so no other
// event (a second paste, a click) is served in the middle of one. One paste waits at a time; a later
// one, or a later clip put on the clipboard, takes the place of one still waiting, and only the last
// asked for is pasted.
enum class FrontWait { ready, late, replaced };

constexpr auto kFrontLimit = std::chrono::milliseconds(1200);
// The application takes the focus a moment after the server moved it.
constexpr auto kFrontSettle = std::chrono::milliseconds(150);

struct PendingPaste {
  std::uint64_t asked = 0;  // the number of the clip it pastes
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> settle_until;
  bool only_own_focus = false;  // Wayland, or no window manager to ask: only our focus is known
  std::optional<int32_t> want;  // where the keyboard was given back to
  bool asked_again = false;
  std::function<void(FrontWait)> done;
};

// Both on the main thread only.
std::optional<PendingPaste> g_pending_paste;
guint g_pending_timer = 0;

bool keyboard_is_back(const PendingPaste& p) {
  if (p.only_own_focus) {
    // On Wayland no program learns which window is in front: the keyboard is back with the user's
    // window once no window of this program holds it.
    shell::Shell* sh = shell::Shell::current();
    return !sh || !shell::panels::has_focus(*sh, kPanelLabel);
  }
  const auto f = front_pid();
  // The window manager names the active window before it moves the keyboard: keys sent in between
  // would reach the panel's window, so the keyboard itself must have moved too.
  const auto keyboard = front_app() ? front_app()->focused_pid() : std::nullopt;
  const int32_t me = int32_t(::getpid());
  return f && (p.want ? *f == *p.want : *f != me) && (!keyboard || *keyboard == *f);
}

void finish_pending_paste(FrontWait outcome) {
  auto done = std::move(g_pending_paste->done);
  g_pending_paste.reset();
  done(outcome);
}

gboolean on_front_wait_tick(gpointer) {
  if (!g_pending_paste) {
    g_pending_timer = 0;
    return G_SOURCE_REMOVE;
  }
  PendingPaste& p = *g_pending_paste;
  const auto now = std::chrono::steady_clock::now();
  std::optional<FrontWait> outcome;
  if (p.asked < g_clip_offered) {
    outcome = FrontWait::replaced;
  } else if (p.settle_until) {
    if (now >= *p.settle_until) outcome = FrontWait::ready;
  } else if (keyboard_is_back(p)) {
    if (p.only_own_focus)
      outcome = FrontWait::ready;
    else
      p.settle_until = now + kFrontSettle;
  } else if (now - p.start >= kFrontLimit) {
    if (p.only_own_focus)
      log::info(kTarget, "The paste panel still held the keyboard after it hid; pasting anyway.");
    else
      log::info(kTarget,
                "The application behind the panel did not take the keyboard back in time; pasting anyway.");
    outcome = FrontWait::late;
  } else if (p.want && !p.asked_again && now - p.start > kFrontLimit / 2) {
    // Asked once more half-way: a window manager may have let the first request go.
    p.asked_again = true;
    if (front_app()) (void)front_app()->activate(*p.want);
  }
  if (!outcome) return G_SOURCE_CONTINUE;
  g_pending_timer = 0;
  finish_pending_paste(*outcome);
  return G_SOURCE_REMOVE;
}

void start_front_wait(std::uint64_t asked, std::function<void(FrontWait)> done) {
  if (g_pending_paste) {
    log::info(kTarget,
              "A later paste takes the place of one still waiting for the application behind the panel.");
    finish_pending_paste(FrontWait::replaced);
  }
  PendingPaste p;
  p.asked = asked;
  p.start = std::chrono::steady_clock::now();
  // An X server next to the compositor (Xwayland) knows only its own windows, ours among them.
  p.only_own_focus = !front_app() || wayland_display() || shell::windows_on_xwayland();
  {
    std::lock_guard l(panel_state().m);
    p.want = std::exchange(panel_state().given_to, std::nullopt);
  }
  if (p.only_own_focus) p.want.reset();
  p.done = std::move(done);
  g_pending_paste = std::move(p);
  if (!g_pending_timer) g_pending_timer = g_timeout_add(10, on_front_wait_tick, nullptr);
}

Result<bool> paste_front() {
  const std::uint64_t asked = t_clip_asked;
  if (shell::on_main_thread()) {
    // Nothing may wait on the main thread: the keys go when the keyboard is back.
    start_front_wait(asked, [](FrontWait w) {
      if (w == FrontWait::replaced) return;
      if (Status st = paste::send_paste_keys(); !st)
        log::warn(kTarget, "The clip could not be pasted: {}", st.message());
    });
    return true;
  }
  auto outcome = std::make_shared<std::promise<FrontWait>>();
  auto answer = outcome->get_future();
  if (!shell::post_to_main(
          [asked, outcome] { start_front_wait(asked, [outcome](FrontWait w) { outcome->set_value(w); }); }))
    return make_error("The clipboard did not answer in time");
  // The continuation answers within its own limit; a main loop that has stopped does not.
  if (answer.wait_for(kFrontLimit + std::chrono::seconds(5)) != std::future_status::ready)
    return make_error("The clipboard did not answer in time");
  if (answer.get() == FrontWait::replaced) {
    log::info(kTarget, "A clip asked for later is pasted instead of this one.");
    return false;
  }
  if (Status st = paste::send_paste_keys(); !st) return st.error();
  return true;
}

std::string open_url_checked_scheme(const std::string& url) {
  for (const char* s : {"http://", "https://", "mailto:", "ftp://"})
    if (url.rfind(s, 0) == 0) return url;
  return {};
}

// ------------------------------------------------------------------------------------------------
// The sweep thread: every six hours.

void start_sweep_thread(std::shared_ptr<ClipboardService> service) {
  // Tracked, so that a clean exit ends it before anything it uses is destroyed.
  (void)try_start_tracked_thread("the clipboard sweep", [service] {
    pthread_setname_np(pthread_self(), "clipboard-sweep");
    while (sleep_unless_ending(std::chrono::hours(6))) {
      if (auto gone = service->sweep_once(); !gone)
        log::warn(kTarget, "The clipboard sweep failed: {}", gone.message());
    }
  });
}

}  // namespace

// ------------------------------------------------------------------------------------------------

ClipboardDesktop linux_clipboard_desktop(const fs::path& data_dir) {
  ClipboardDesktop d;
  d.put_on_clipboard = [clips = data_dir / kClipsFolder](const Clip& c, bool plain) {
    return put_clip(clips, c, plain);
  };
  d.paste_into_front = paste_front;
  d.open_path = [](const fs::path& p) { return shell::opener::open_path(p); };
  d.open_url = [](const std::string& url) -> Status {
    const std::string ok = open_url_checked_scheme(url);
    if (ok.empty()) return make_error("There is nothing to open for this clip");
    return shell::opener::spawn_detached("/usr/bin/xdg-open", {ok});
  };
  d.app_icon_png = [](const std::string& id, const fs::path& out) {
    if (shell::on_main_thread()) return app_icon_png(id, out);
    return shell::run_on_main<bool>([&] { return app_icon_png(id, out); }).value_or(false);
  };
  d.recognize_text = recognize_copied_text;
  d.png_and_thumbnail = png_and_thumb;
  d.hide_panel = [] {
    if (shell::on_main_thread())
      hide_on_main();
    else
      (void)shell::run_on_main<bool>([] {
        hide_on_main();
        return true;
      });
  };
  d.panel_ready = [] {
    std::lock_guard l(panel_state().m);
    panel_state().ready = true;
  };
  d.show_in_main = [](const std::string& route, const std::optional<std::string>& item) {
    shell::Shell* sh = shell::Shell::current();
    if (!sh) return;
    (void)sh->show("main");
    (void)sh->focus("main");
    (void)commands::emit_to<commands::ev::ShellGo>("main", commands::ShellGo{route, item});
  };
  d.clip_added = [] { (void)commands::emit<commands::ev::ClipAdded>(); };
  d.now = unix_now;
  d.clip_pasted = [data_dir] {
    if (auto st = stats::record_capture_count(data_dir, true, unix_now()); !st)
      log::warn(kTarget, "The pasted clip was not counted: {}", st.message());
  };
  return d;
}

void start_clipboard_watcher(std::shared_ptr<ClipboardService> service) {
  watch_state().service = std::move(service);
  static bool connected = false;
  if (connected) return;
  if (!gdk_display_get_default()) {
    // A run without a display has no clipboard to watch; the history and its commands still serve.
    log::info(kTarget, "There is no display, so copies are not watched this run.");
    return;
  }
  connected = true;
  // On Wayland GTK hears of copies only while one of our windows has the focus; data-control hears
  // them all, read off the compositor's thread.
  if (auto desktop = paste::wayland_clipboard()) {
    std::weak_ptr<wayland::Desktop> weak = desktop;
    desktop->watch_selection([weak] {
      (void)shell::post_to_main([weak] {
        auto& w = watch_state();
        auto d = weak.lock();
        if (!d || !w.service || !w.service->recording()) return;
        (void)try_detach_thread("reading a copy", [d] {
          auto offer = read_wayland_offer(*d);
          (void)shell::post_to_main([offer = std::move(offer)] { file_offer(offer); });
        });
      });
    });
    log::info(kTarget, "Copies are heard through the compositor's data-control.");
    return;
  }
  g_signal_connect(gtk_cb(), "owner-change", G_CALLBACK(on_owner_change), nullptr);
}

void file_own_picture(const fs::path& png) {
  auto& w = watch_state();
  if (!w.service || !w.service->recording()) return;
  // Neither watcher files this program's own copies (data-control tells only of other programs'
  // selections), so the screenshot is filed here on every desktop.
  // A screenshot of the program's own; anything but a capped regular file there is not filed.
  auto read = read_placed_file(png, kMaxClipPictureBytes, Links::follow);
  if (!read || read->empty()) return;
  std::string bytes = std::move(*read);
  // The picture alone: with its file's address it would be filed as a copied file.
  file_offer({{"image/png", std::move(bytes)}});
}

void start_clipboard_history(const fs::path& data_dir) {
  auto service = std::make_shared<ClipboardService>(data_dir, linux_clipboard_desktop(data_dir));
  if (Status st = service->store().prepare(); !st) {
    log::error(kTarget, "The clipboard history is off this run: {}", st.message());
    return;
  }
  if (auto gone = service->sweep_once(); !gone)
    log::warn(kTarget, "The clipboard sweep failed: {}", gone.message());
  install_clipboard_service(service);
  // The panel's page loads now, so that the first press of its key shows it at once.
  auto watch = [service] {
    start_clipboard_watcher(service);
    (void)build_panel_on_main();
  };
  if (shell::on_main_thread())
    watch();
  else
    (void)shell::post_to_main(watch);
  start_sweep_thread(service);
  log::info(kTarget, "The clipboard history is {}.", service->settings().enabled ? "recording" : "off");
}

bool build_paste_panel() {
  if (shell::on_main_thread()) return build_panel_on_main();
  return shell::run_on_main<bool>(build_panel_on_main).value_or(false);
}

void toggle_paste_panel() {
  if (shell::on_main_thread()) {
    show_on_main();
    return;
  }
  (void)shell::run_on_main<bool>([] {
    show_on_main();
    return true;
  });
}

void hide_paste_panel() {
  if (shell::on_main_thread()) {
    hide_on_main();
    return;
  }
  (void)shell::run_on_main<bool>([] {
    hide_on_main();
    return true;
  });
}

bool paste_panel_visible() {
  auto job = [] {
    shell::Shell* sh = shell::Shell::current();
    if (!sh || !sh->has_window(kPanelLabel)) return false;
    auto v = sh->is_visible(kPanelLabel);
    return v && *v;
  };
  if (shell::on_main_thread()) return job();
  return shell::run_on_main<bool>(job).value_or(false);
}

void paste_clip_slot(unsigned n) {
  auto s = clipboard_service();
  if (!s || n < 1 || n > 9) return;
  if (Status st = s->paste_slot(n); !st)
    log::warn(kTarget, "Clip {} could not be pasted: {}", n, st.message());
}

Status recording_paste_payload(const fs::path& recording) {
  std::error_code ec;
  auto status = fs::status(recording, ec);
  if (ec || !fs::exists(status)) return make_error("That recording is no longer there");
  if (Status st = offer_items(file_items({recording.string()}, recording_agent_text(recording))); !st)
    return make_error("The clipboard refused the recording");
  return {};
}

bool app_icon_png(const std::string& app_id, const fs::path& out) {
  GDesktopAppInfo* info = find_desktop_entry(app_id);
  if (!info) return false;
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
  bool written = false;
  if (icon) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    GtkIconInfo* ii = theme ? gtk_icon_theme_lookup_by_gicon(theme, icon, 64,
                                                             GtkIconLookupFlags(GTK_ICON_LOOKUP_FORCE_SIZE))
                            : nullptr;
    GdkPixbuf* pb = ii ? gtk_icon_info_load_icon(ii, nullptr) : nullptr;
    if (pb) {
      const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
      GdkPixbuf* small = pb;
      if (w > 64 || h > 64) {
        const double s = 64.0 / std::max(w, h);
        small = gdk_pixbuf_scale_simple(pb, std::max(1, int(w * s)), std::max(1, int(h * s)),
                                        GDK_INTERP_BILINEAR);
      }
      written = small && gdk_pixbuf_save(small, out.c_str(), "png", nullptr, nullptr);
      if (small && small != pb) g_object_unref(small);
      g_object_unref(pb);
    }
    if (ii) g_object_unref(ii);
  }
  g_object_unref(info);
  return written;
}

}  // namespace pravik::clipboard
