// The pill window at run time (see overlay.h). Every window operation runs on the main thread; the
// file slots and the drag start have their own locks, held only to copy a value in or out.
#include "app/overlay/overlay.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/settings/commands.h"
#include "app/settings/hooks.h"
#include "app/settings/settings.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text_file.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/panels/panels.h"

namespace pravik::overlay {
namespace {

constexpr std::string_view kTarget = log::app_target<"overlay">;
constexpr std::string_view kPositionTarget = log::app_target<"brindlewave::overlay_position">;
constexpr std::string_view kSideTarget = log::app_target<"brindlewave::pill_side">;
constexpr std::string_view kMenuTarget = log::app_target<"brindlewave::pill_menu">;
// Names other runs and the settings page rely on.
constexpr const char* kAnchorFile = "brindlewave-overlay.json";
constexpr const char* kPillSideFile = "brindlewave-pill.json";

std::atomic<uint64_t> g_show_generation{0};
std::atomic<uint64_t> g_vertical_drag_generation{0};
std::atomic<bool> g_menu_open{false};

std::mutex g_neighbours_mutex;
Neighbours g_neighbours;

Neighbours neighbours() {
  std::lock_guard l(g_neighbours_mutex);
  return g_neighbours;
}

void set_menu_open(bool open) {
  g_menu_open.store(open);
  if (auto n = neighbours(); n.menu_open_changed) n.menu_open_changed(open);
}

// Anchor slot: not read yet (nullopt outer), or read (inner optional).
std::mutex g_anchor_mutex;
std::optional<std::optional<Anchor>> g_anchor;
std::mutex g_side_mutex;
std::optional<PillSide> g_side;
std::mutex g_drag_mutex;
std::optional<Point> g_drag_start;

std::optional<std::filesystem::path> data_file(const char* name) {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

settings::AppSettings current_settings() {
  return settings::load_settings();
}

shell::Shell* shell_now() {
  return shell::Shell::current();
}

GtkWindow* pill_window() {
  shell::Shell* s = shell_now();
  GtkWidget* w = s ? s->native_window(kOverlayLabel) : nullptr;
  return w ? GTK_WINDOW(w) : nullptr;
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    GdkRectangle g{}, a{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &a);
    // GDK gives both in logical points already.
    out.push_back({{double(g.x), double(g.y), double(g.width), double(g.height)},
                   {double(a.x), double(a.y), double(a.width), double(a.height)},
                   gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

std::optional<Point> pointer_position(GdkModifierType* mask = nullptr) {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
  if (!pointer || !root) return std::nullopt;
  int x = 0, y = 0;
  GdkModifierType m{};
  gdk_window_get_device_position(root, pointer, &x, &y, &m);
  if (mask) *mask = m;
  return Point{double(x), double(y)};
}

// The window's frame in points, or nothing.
std::optional<Rect> overlay_rect() {
  GtkWindow* w = pill_window();
  if (!w) return std::nullopt;
  int x = 0, y = 0, width = 0, height = 0;
  shell::panels::window_position(GTK_WIDGET(w), x, y);
  gtk_window_get_size(w, &width, &height);
  if (width <= 0 || height <= 0) return std::nullopt;
  return Rect{double(x), double(y), double(width), double(height)};
}

void set_window_size(GtkWindow* w, Size size) {
  const int width = int(round_half_away(size.width)), height = int(round_half_away(size.height));
  gtk_widget_set_size_request(GTK_WIDGET(w), width, height);
  gtk_window_resize(w, width, height);
}

void move_window(GtkWindow* w, Point p) {
  shell::panels::move_window(GTK_WIDGET(w), int(round_half_away(p.x)), int(round_half_away(p.y)));
}

bool minimal_style(const settings::AppSettings& s) {
  return s.overlay_style == settings::OverlayStyle::minimal;
}

bool marker_keys() {
  auto n = neighbours();
  return n.marker_keys && n.marker_keys();
}

std::optional<Point> compute_position(Size size) {
  capture_dragged_anchor();
  const auto s = current_settings();
  const PillSide side = load_pill_side();
  PlacementInput in;
  in.size = size;
  in.right_bar = side.right && minimal_style(s);
  in.share = side.share;
  in.anchor = load_overlay_anchor();
  in.position = s.overlay_position;
  in.monitors = monitors();
  in.pointer = pointer_position();
  return compute_overlay_position(in);
}

void place_and_show_overlay(const std::string& state) {
  using Clock = std::chrono::steady_clock;
  const auto s = current_settings();
  const bool bar = load_pill_side().right && minimal_style(s);
  const Size size = pill_size_for_state(state, bar, marker_keys());
  capture_dragged_anchor();
  GtkWindow* w = pill_window();
  shell::Shell* sh = shell_now();
  if (!w || !sh) return;
  g_show_generation.fetch_add(1);
  const auto t0 = Clock::now();
  set_window_size(w, size);
  const auto t1 = Clock::now();
  const auto pos = compute_position(size);
  const auto t2 = Clock::now();
  if (pos) move_window(w, *pos);
  const auto t3 = Clock::now();
  if (state != "recording" && state != "streaming")
    (void)shell::panels::set_click_through(*sh, kOverlayLabel, false);
  (void)sh->show(kOverlayLabel);
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gw);
  const auto t4 = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  log::debug(kTarget,
             "Overlay '{}' shown: set_size {:.2f} ms, pos_calc {:.2f} ms, set_pos {:.2f} ms, show {:.2f} ms",
             state, ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3));
  (void)commands::emit<commands::ev::ShowOverlay>(state);
}

void hide_window_if_current(uint64_t kept) {
  if (g_show_generation.load() != kept) {
    log::debug(kTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
    return;
  }
  if (shell::Shell* sh = shell_now()) (void)sh->hide(kOverlayLabel);
}

void apply_pill_width(double target) {
  GtkWindow* w = pill_window();
  auto rect = overlay_rect();
  if (!w || !rect) return;
  if (auto n = neighbours(); n.clear_pill_hover) n.clear_pill_hover();
  if (std::abs(rect->width - target) <= 1) return;
  // The right edge and the vertical centre stay: the bar grows to the left.
  const double right = rect->x + rect->width;
  set_window_size(w, {target, rect->height});
  move_window(w, {right - target, rect->y});
}

// ---- the vertical drag of the right-side bar

struct VerticalDrag {
  uint64_t generation = 0;
  double x = 0, y = 0, height = 0;
  Rect area;
  double start_pointer_y = 0;
  double centre = 0;
};

gboolean follow_vertical_drag(gpointer data) {
  auto* d = static_cast<VerticalDrag*>(data);
  if (g_vertical_drag_generation.load() != d->generation) {
    delete d;
    return G_SOURCE_REMOVE;
  }
  GdkModifierType mask{};
  auto p = pointer_position(&mask);
  const bool down = (mask & GDK_BUTTON1_MASK) != 0;
  if (p) {
    const double ny = bar_drag_y(p->y, d->start_pointer_y, d->y, d->height, d->area);
    if (GtkWindow* w = pill_window()) move_window(w, {d->x, ny});
    d->centre = ny + d->height / 2;
  }
  if (down) return G_SOURCE_CONTINUE;
  PillSide side = load_pill_side();
  side.share = bar_share(d->centre, d->area);
  save_pill_side(side);
  delete d;
  return G_SOURCE_REMOVE;
}

void overlay_drag_vertical() {
  auto rect = overlay_rect();
  auto p = pointer_position();
  if (!rect || !p) return;
  const auto mons = monitors();
  const Point middle{rect->x + 43, rect->y + rect->height / 2};
  const Rect* area = nullptr;
  for (const auto& m : mons) {
    if (m.work_area.contains(middle)) {
      area = &m.work_area;
      break;
    }
  }
  if (!area && !mons.empty()) area = &mons.front().work_area;
  if (!area) return;
  auto* d = new VerticalDrag;
  d->generation = g_vertical_drag_generation.fetch_add(1) + 1;
  d->x = rect->x;
  d->y = rect->y;
  d->height = rect->height;
  d->area = *area;
  d->start_pointer_y = p->y;
  d->centre = rect->y + rect->height / 2;
  g_timeout_add(8, follow_vertical_drag, d);
}

// ---- pointer reports: the page lets the mouse through except over its visible parts

struct PointerFeed {
  double x = -2, y = -2, width = 0, height = 0;
  int inside = -1;
};
PointerFeed g_feed;

gboolean feed_pointer(gpointer) {
  shell::Shell* sh = shell_now();
  GtkWindow* w = pill_window();
  if (!sh || !w) return G_SOURCE_CONTINUE;
  const auto pass = neighbours().pointer_pass;
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) {
    // The next showing reports the pointer afresh, even if it has not moved since.
    g_feed = PointerFeed{};
    if (pass) pass(false, 0, 0, 0, 0, 0, 0);
    return G_SOURCE_CONTINUE;
  }
  auto rect = overlay_rect();
  auto p = pointer_position();
  if (!rect || !p) {
    if (pass) pass(false, 0, 0, 0, 0, 0, 0);
    return G_SOURCE_CONTINUE;
  }
  if (pass) pass(true, p->x, p->y, rect->x, rect->y, rect->width, rect->height);
  const bool inside = rect->contains(*p);
  const double x = inside ? p->x - rect->x : -1, y = inside ? p->y - rect->y : -1;
  if (x != g_feed.x || y != g_feed.y || rect->width != g_feed.width || rect->height != g_feed.height) {
    g_feed = {x, y, rect->width, rect->height, g_feed.inside};
    (void)commands::emit_to<commands::ev::StoryPointerMoved>(
        kOverlayLabel, commands::StoryPointer{x, y, rect->width, rect->height});
  }
  if (int(inside) != g_feed.inside) {
    g_feed.inside = int(inside);
    (void)commands::emit_to<commands::ev::OverlayHover>(kOverlayLabel, commands::PointerInside{inside});
  }
  return G_SOURCE_CONTINUE;
}

// ---- the pill menu

void handle_pill_choice(const PillChoice& choice);

PillMenuState pill_menu_state() {
  const auto s = current_settings();
  const auto side = load_pill_side();
  const auto n = neighbours();
  PillMenuState st;
  st.custom_place = overlay_position_is_custom();
  st.key_saved = n.has_cloud_key && n.has_cloud_key();
  st.right_flag = side.right;
  st.minimal_style = minimal_style(s);
  st.engine = n.stored_engine ? n.stored_engine() : Engine::mac;
  st.place = shown_place(side.right, st.minimal_style, s.overlay_position == settings::OverlayPosition::top);
  return st;
}

void on_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pill-id"));
  if (!id) return;
  if (auto c = parse_pill_menu_id(id)) handle_pill_choice(*c);
}

void fill_menu(GtkMenuShell* menu, const std::vector<MenuEntry>& entries) {
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::label:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_widget_set_sensitive(item, FALSE);
        break;
      case MenuEntry::Kind::submenu: {
        item = gtk_menu_item_new_with_label(e.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(sub), e.entries);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case MenuEntry::Kind::choice:
        if (e.checked) {
          item = gtk_check_menu_item_new_with_label(e.text.c_str());
          gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked);
        } else {
          item = gtk_menu_item_new_with_label(e.text.c_str());
        }
        gtk_widget_set_sensitive(item, e.enabled);
        g_object_set_data_full(G_OBJECT(item), "pill-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item), nullptr);
        break;
    }
    gtk_menu_shell_append(menu, item);
  }
}

Status run_step(const PillStep& step) {
  using K = PillStep::Kind;
  const auto n = neighbours();
  switch (step.kind) {
    case K::reset_position:
      reset_overlay_position();
      return {};
    case K::choose:
      if (!n.choose_engine) return make_error("Cloud speech is not part of this build");
      return n.choose_engine(engine_word(step.engine));
    case K::right_side: {
      PillSide side = load_pill_side();
      side.right = step.flag;
      save_pill_side(side);
      update_overlay_position();
      return {};
    }
    case K::position: {
      Status s = settings::set_overlay_position(step.text);
      update_overlay_position();
      return s;
    }
    case K::style: {
      Status s = settings::set_overlay_style(step.text);
      update_overlay_position();
      return s;
    }
    case K::hide_pill:
      hide_recording_overlay();
      return {};
    case K::relayout:
      (void)shell::post_to_main(relayout_pill);
      return {};
    case K::open_settings:
      if (n.open_main_at_route) n.open_main_at_route("settings", "dictation");
      return {};
  }
  return {};
}

void handle_pill_choice(const PillChoice& choice) {
  const auto steps = steps_for_choice(choice, pill_menu_state());
  if (steps.empty()) return;
  log::info(kMenuTarget, "The pill's menu: {}", pill_choice_debug(choice));
  for (const auto& step : steps) {
    if (Status s = run_step(step); !s) {
      log::warn(kMenuTarget, "The pill's menu: {} failed: {}", pill_step_debug(step), s.message());
      break;
    }
  }
  (void)commands::emit<commands::ev::SettingsChanged>(commands::SettingsChanged{"pill", {}, {}});
}

// The command's wait for the menu to close; answered once, whichever comes first.
struct MenuWait {
  std::promise<Status> promise;
  std::atomic<bool> answered{false};
  void answer(Status s) {
    if (!answered.exchange(true)) promise.set_value(std::move(s));
  }
};

void on_menu_closed(GtkMenuShell* menu, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<MenuWait>*>(data);
  set_menu_open(false);
  (*wait)->answer(Status{});
  // An item's activate runs right after the deactivate: the menu goes once the loop is idle.
  g_idle_add(
      +[](gpointer widget) {
        gtk_widget_destroy(GTK_WIDGET(widget));
        return G_SOURCE_REMOVE;
      },
      menu);
}

Status pill_menu() {
  auto wait = std::make_shared<MenuWait>();
  auto done = wait->promise.get_future();
  const bool posted = shell::post_to_main([wait] {
    capture_dragged_anchor();
    GtkWindow* w = pill_window();
    if (!w) return wait->answer(make_error("the pill has no window"));
    GtkWidget* menu = gtk_menu_new();
    fill_menu(GTK_MENU_SHELL(menu), pill_menu_entries(pill_menu_state()));
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w), nullptr);
    set_menu_open(true);
    g_signal_connect_data(
        menu, "deactivate", G_CALLBACK(on_menu_closed), new std::shared_ptr<MenuWait>(wait),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<MenuWait>*>(data); },
        GConnectFlags(0));
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    if (!gtk_widget_get_visible(menu)) {
      set_menu_open(false);
      wait->answer(make_error("The menu could not be shown: the pointer is held by another program"));
      gtk_widget_destroy(menu);
    }
  });
  if (!posted) return make_error("The main thread did not answer");
  return done.get();
}

}  // namespace

void set_neighbours(Neighbours n) {
  std::lock_guard l(g_neighbours_mutex);
  g_neighbours = std::move(n);
}

uint64_t show_generation() {
  return g_show_generation.load();
}
bool pill_menu_open() {
  return g_menu_open.load();
}

void show_recording_overlay(std::string_view state) {
  if (current_settings().overlay_style == settings::OverlayStyle::none) return;
  (void)shell::post_to_main([s = std::string(state)] { place_and_show_overlay(s); });
}

void hide_recording_overlay() {
  (void)shell::post_to_main([] {
    capture_dragged_anchor();
    if (!pill_window()) return;
    const uint64_t kept = g_show_generation.load();
    (void)commands::emit<commands::ev::HideOverlay>();
    // Without a thread the pill hides at once, without waiting for the page's fade.
    if (!try_detach_thread("hiding the pill", [kept] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          (void)shell::post_to_main([kept] { hide_window_if_current(kept); });
        }))
      (void)shell::post_to_main([kept] { hide_window_if_current(kept); });
  });
}

void update_overlay_position() {
  (void)shell::post_to_main([] {
    GtkWindow* w = pill_window();
    if (!w) return;
    auto rect = overlay_rect();
    const Size size = rect ? Size{rect->width, rect->height} : kPillSize;
    if (auto p = compute_position(size)) move_window(w, *p);
  });
}

void relayout_pill() {
  GtkWindow* w = pill_window();
  if (!w || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
  auto rect = overlay_rect();
  if (!rect) return;
  Size size{rect->width, rect->height};
  if (right_bar_in_use())
    size = kRightBarSize;
  else if (std::abs(rect->height - kRightBarSize.height) <= 0.5)
    size = pill_size_for_state("recording", false, marker_keys());
  set_window_size(w, size);
  if (auto p = compute_position(size)) move_window(w, *p);
  (void)commands::emit_to<commands::ev::PillPlaced>(kOverlayLabel);
}

std::optional<Point> placement_for(Size size) {
  return compute_position(size);
}

std::optional<Anchor> load_overlay_anchor() {
  {
    std::lock_guard l(g_anchor_mutex);
    if (g_anchor) return *g_anchor;
  }
  std::optional<Anchor> read;
  if (auto path = data_file(kAnchorFile)) {
    if (auto text = read_text_file(*path)) read = parse_anchor(*text);
  }
  std::lock_guard l(g_anchor_mutex);
  if (!g_anchor) g_anchor = read;
  return *g_anchor;
}

void save_overlay_anchor(std::optional<Anchor> anchor) {
  {
    std::lock_guard l(g_anchor_mutex);
    g_anchor = anchor;
  }
  auto path = data_file(kAnchorFile);
  if (!path) return;
  if (anchor) {
    if (Status s = write_file_atomically(*path, anchor_text(*anchor), 0600); !s)
      log::warn(kPositionTarget, "Failed to save overlay position: {}", s.message());
  } else {
    std::error_code ec;
    if (std::filesystem::exists(*path, ec) && !std::filesystem::remove(*path, ec) && ec)
      log::warn(kPositionTarget, "Failed to save overlay position: {}", ec.message());
  }
}

PillSide load_pill_side() {
  {
    std::lock_guard l(g_side_mutex);
    if (g_side) return *g_side;
  }
  PillSide read;
  if (auto path = data_file(kPillSideFile)) {
    if (auto text = read_text_file(*path)) read = parse_pill_side(*text).value_or(PillSide{});
  }
  std::lock_guard l(g_side_mutex);
  if (!g_side) g_side = read;
  return *g_side;
}

void save_pill_side(PillSide side) {
  {
    std::lock_guard l(g_side_mutex);
    g_side = side;
  }
  auto path = data_file(kPillSideFile);
  if (!path) return;
  if (Status s = write_file_atomically(*path, pill_side_text(side), 0600); !s)
    log::warn(kSideTarget, "Failed to save where the recording bar goes: {}", s.message());
}

bool right_bar_in_use() {
  return load_pill_side().right && minimal_style(current_settings());
}

void capture_dragged_anchor() {
  std::optional<Point> start;
  {
    std::lock_guard l(g_drag_mutex);
    start.swap(g_drag_start);
  }
  if (!start) return;
  auto rect = overlay_rect();
  if (!rect) return;
  if (auto a = dragged_anchor(*start, *rect, current_settings().overlay_position)) save_overlay_anchor(*a);
}

void reset_overlay_position() {
  {
    std::lock_guard l(g_drag_mutex);
    g_drag_start.reset();
  }
  save_overlay_anchor(std::nullopt);
  PillSide side = load_pill_side();
  side.share.reset();
  save_pill_side(side);
  update_overlay_position();
}

bool overlay_position_is_custom() {
  if (right_bar_in_use()) return load_pill_side().share.has_value();
  return load_overlay_anchor().has_value();
}

void reset_for_tests() {
  {
    std::lock_guard l(g_anchor_mutex);
    g_anchor.reset();
  }
  {
    std::lock_guard l(g_side_mutex);
    g_side.reset();
  }
  std::lock_guard l(g_drag_mutex);
  g_drag_start.reset();
}

bool is_laptop_in(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto type = read_text_file(e.path() / "type");
    if (type && trim_ascii_space(*type) == "Battery") return true;
  }
  return false;
}

void install_overlay() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* field : {"overlay_position", "overlay_style"})
      settings::on_setting_changed(field, [](const settings::AppSettings&) { update_overlay_position(); });
    (void)shell::post_to_main([] { g_timeout_add(30, feed_pointer, nullptr); });
  });
}

void register_overlay_commands(commands::CommandRegistry& r) {
  r.bind("overlay_drag_started", [] {
    auto rect =
        shell::run_on_main<std::optional<Rect>>([] { return overlay_rect(); }, std::chrono::seconds(1));
    std::lock_guard l(g_drag_mutex);
    if (rect && *rect)
      g_drag_start = Point{(*rect)->x, (*rect)->y};
    else
      g_drag_start.reset();
  });
  r.bind("reset_overlay_position", [] { reset_overlay_position(); });
  r.bind("overlay_position_is_custom", [] { return overlay_position_is_custom(); });
  r.bind("overlay_drag_vertical", [] { (void)shell::post_to_main(overlay_drag_vertical); });
  r.bind("pill_wide", [](bool wide) {
    if (!right_bar_in_use()) return;
    (void)shell::run_on_main<bool>(
        [wide] {
          apply_pill_width(wide ? kRightBarWideWidth : kRightBarSize.width);
          return true;
        },
        std::chrono::seconds(1));
  });
  r.bind("pill_on_right", [] { return right_bar_in_use(); });
  r.bind("get_pill_right_side", [] { return load_pill_side().right; });
  r.bind("set_pill_right_side", [](bool right) {
    PillSide side = load_pill_side();
    side.right = right;
    save_pill_side(side);
    update_overlay_position();
  });
  r.bind("pill_menu", []() -> Status { return pill_menu(); });
  r.bind("is_laptop", []() -> Result<bool> { return is_laptop_in("/sys/class/power_supply"); });
}

}  // namespace pravik::overlay
