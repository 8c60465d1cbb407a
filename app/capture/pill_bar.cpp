// The pill's bars, label side and hover zone (see pill_bar.h). The bar state and the zone each have
// their own lock, held only for a read or a write; window sizes are read and set on the main thread
// only, and the state's lock is never held while the frame is set.
#include "app/capture/pill_bar.h"

#include <gtk/gtk.h>

#include <cmath>
#include <mutex>

#include "app/capture/large.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/overlay/overlay.h"
#include "app/settings/settings.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/panels/panels.h"

namespace pravik::capture {
namespace {

struct BarState {
  BarKind kind = BarKind::forgotten;
  bool below = false;
  uint32_t rows = 0;
  double base_width = 0, base_height = 0;
  double width = 0, height = 0;
  // The previews or list bar this one replaced, while the window may still be at its size.
  std::optional<BarSize> from;
};

std::mutex& g_bar_mutex = *new std::mutex;
BarState& g_bar = *new BarState;
std::mutex& g_zone_mutex = *new std::mutex;
std::optional<HoverZone>& g_zone = *new std::optional<HoverZone>;
// The watch's last report of the zone; reset when a dictation ends.
std::atomic<bool> g_last_in_zone{false};

// The bars that hold the story: while one shows, the whole pill is its zone.
bool story_bar(BarKind kind) {
  return kind == BarKind::previews || kind == BarKind::list;
}

double round_away(double v) {
  return std::round(v);  // std::round takes halves away from zero
}

GtkWindow* pill_window() {
  shell::Shell* s = shell::Shell::current();
  GtkWidget* w = s ? s->native_window(overlay::kOverlayLabel) : nullptr;
  return w ? GTK_WINDOW(w) : nullptr;
}

std::optional<PillFrame> pill_frame(GtkWindow* w) {
  int x = 0, y = 0, width = 0, height = 0;
  shell::panels::window_position(GTK_WIDGET(w), x, y);
  gtk_window_get_size(w, &width, &height);
  if (width <= 0 || height <= 0) return std::nullopt;
  return PillFrame{double(x), double(y), double(width), double(height)};
}

bool right_docked() {
  return overlay::right_bar_in_use();
}

void set_pill_window_frame(PillAnchor anchor, PillSize size) {
  GtkWindow* w = pill_window();
  if (!w) return;
  auto before = pill_frame(w);
  if (!before) return;
  const PillFrame f = anchored_frame(anchor, *before, size);
  const int width = int(round_away(f.width)), height = int(round_away(f.height));
  gtk_widget_set_size_request(GTK_WIDGET(w), width, height);
  gtk_window_resize(w, width, height);
  shell::panels::move_window(GTK_WIDGET(w), int(round_away(f.x)), int(round_away(f.y)));
}

void apply_pill_bar(const BarRequest& r) {
  GtkWindow* w = pill_window();
  if (!w) return;
  auto now = pill_frame(w);
  if (!now) return;
  const double cw = now->width, ch = now->height;
  PillSize target;
  PillAnchor anchor;
  {
    std::lock_guard l(g_bar_mutex);
    if (r.kind == BarKind::none && g_bar.kind == BarKind::label) return;  // going back keeps a label
    PillSize base{cw, ch};
    if (g_bar.kind != BarKind::forgotten) {
      if (std::abs(cw - g_bar.width) <= 1 && std::abs(ch - g_bar.height) <= 1) {
        base = {g_bar.base_width, g_bar.base_height};
      } else if (r.kind == BarKind::none) {
        g_bar.kind = BarKind::forgotten;  // someone else resized the pill: leave it
        return;
      }
    }
    if (r.kind == BarKind::label)
      anchor = r.below ? PillAnchor::top : PillAnchor::bottom;
    else if (r.kind == BarKind::none && g_bar.kind == BarKind::label)
      anchor = g_bar.below ? PillAnchor::top : PillAnchor::bottom;
    else if (right_docked())
      anchor = PillAnchor::right;
    else
      anchor = settings::load_settings().overlay_position == settings::OverlayPosition::bottom
                   ? PillAnchor::bottom
                   : PillAnchor::top;
    target = pill_bar_size(r, right_docked(), base);
    if (story_bar(r.kind) && story_bar(g_bar.kind))
      g_bar.from = BarSize{g_bar.kind, g_bar.width, g_bar.height};
    else
      g_bar.from.reset();
    g_bar.kind = r.kind == BarKind::none ? BarKind::forgotten : r.kind;
    g_bar.below = r.below;
    g_bar.rows = r.rows;
    g_bar.base_width = base.width;
    g_bar.base_height = base.height;
    g_bar.width = target.width;
    g_bar.height = target.height;
  }
  if (std::abs(cw - target.width) > 1 || std::abs(ch - target.height) > 1)
    set_pill_window_frame(anchor, target);
}

double list_height(uint32_t rows) {
  return rows == 0 ? 52 : std::min<uint32_t>(rows, 5) * 44.0 + 8;
}

// The page's word for a side; any other word is refused by the decoder.
struct LabelSideArg {
  static constexpr const char* kTypeName = "LabelSide";
  LabelSide side = LabelSide::above;
};
[[maybe_unused]] void from_json(const nlohmann::json& j, LabelSideArg& a) {
  const auto word = j.get<std::string>();
  if (word == "above")
    a.side = LabelSide::above;
  else if (word == "below")
    a.side = LabelSide::below;
  else
    throw std::invalid_argument("unknown variant `" + word + "`, expected `above` or `below`");
}

}  // namespace

PillSize pill_bar_size(const BarRequest& r, bool right, PillSize base) {
  const double o = base.width, u = base.height;
  switch (r.kind) {
    case BarKind::none:
    case BarKind::forgotten:
      return base;
    case BarKind::previews:
      return right ? PillSize{std::max(o, 216.0), std::max(u, 360.0)} : PillSize{std::max(o, 496.0), u + 112};
    case BarKind::card:
      return right ? base : PillSize{std::max(o, 460.0), u + 186};
    case BarKind::list: {
      const double l = list_height(r.rows);
      return right ? PillSize{std::max(o, 354.0), std::max(u, l + 64)}
                   : PillSize{std::max(o, 314.0), u + l + 36};
    }
    case BarKind::label:
      return {o, std::max(u, r.below ? 112.0 : 104.0)};
  }
  return base;
}

PillFrame anchored_frame(PillAnchor anchor, const PillFrame& b, PillSize s) {
  switch (anchor) {
    case PillAnchor::bottom:
      return {b.x + round_away((b.width - s.width) / 2), b.y + b.height - s.height, s.width, s.height};
    case PillAnchor::top:
      return {b.x + round_away((b.width - s.width) / 2), b.y, s.width, s.height};
    case PillAnchor::right:
      return {b.x + b.width - s.width, b.y + round_away((b.height - s.height) / 2), s.width, s.height};
  }
  return b;
}

std::string label_side_word(LabelSide side) {
  return side == LabelSide::above ? "above" : "below";
}

std::optional<LabelSide> decide_label_side(const LabelSideInput& in) {
  if (!in.pill_exists) return std::nullopt;
  if (in.shown) {
    if (in.shown->kind == BarKind::label) return in.shown->below ? LabelSide::below : LabelSide::above;
    return std::nullopt;
  }
  if (in.right_docked) return std::nullopt;  // a docked minimal pill has no label bar
  const bool top = in.position == settings::OverlayPosition::top;
  const LabelSide usual = top ? LabelSide::below : LabelSide::above;
  if (!in.window_y || !in.window_height) return std::nullopt;
  const double y = *in.window_y, h = *in.window_height;
  const double body_top = top ? y + 24 : y + h - 62;
  const double body_bottom = top ? y + 62 : y + h - 24;
  if (!in.screen_bottom || !in.visible_top) return usual;
  const bool room_below = body_bottom + 50 <= *in.screen_bottom;
  const bool room_above = body_top - 42 >= *in.visible_top;
  if (std::abs(h - 86) <= 1) {
    if (top && room_above && !room_below) return LabelSide::above;
    if (!top && room_below && !room_above) return LabelSide::below;
  }
  return usual;
}

std::optional<BarRequest> pill_bar_state() {
  GtkWindow* w = pill_window();
  if (!w) return std::nullopt;
  auto now = pill_frame(w);
  if (!now) return std::nullopt;
  std::lock_guard l(g_bar_mutex);
  if (g_bar.kind == BarKind::forgotten) return std::nullopt;
  if (std::abs(now->width - g_bar.width) <= 1 && std::abs(now->height - g_bar.height) <= 1)
    return BarRequest{g_bar.kind, g_bar.below, g_bar.rows};
  g_bar.kind = BarKind::forgotten;
  return std::nullopt;
}

void resize_pill_for_bar(BarRequest request) {
  (void)shell::run_on_main<bool>(
      [request] {
        apply_pill_bar(request);
        return true;
      },
      std::chrono::seconds(1));
}

bool show_pill_label(int side) {
  if (!pill_window()) return false;
  const auto shown = pill_bar_state();
  if (side == 2) {
    if (shown && shown->kind == BarKind::label) {
      // Back to the size without the label, beside the label's own edge.
      PillSize base;
      {
        std::lock_guard l(g_bar_mutex);
        base = {g_bar.base_width, g_bar.base_height};
        g_bar.kind = BarKind::forgotten;
      }
      set_pill_window_frame(shown->below ? PillAnchor::top : PillAnchor::bottom, base);
    }
    return false;
  }
  const bool below = side == 1;
  if (!shown) {
    if (right_docked()) return false;
    apply_pill_bar({BarKind::label, below, 0});
    return true;
  }
  return shown->kind == BarKind::label && shown->below == below;
}

void set_story_hover_zone(HoverZone zone) {
  std::lock_guard l(g_zone_mutex);
  g_zone = zone;
}

void clear_story_hover_zone() {
  std::lock_guard l(g_zone_mutex);
  g_zone.reset();
}

std::optional<HoverZone> story_hover_zone() {
  std::lock_guard l(g_zone_mutex);
  return g_zone;
}

bool pointer_in_story_zone(double px, double py, double wx, double wy, bool in_window,
                           std::optional<BarKind> shown, const std::optional<HoverZone>& zone) {
  if (shown && story_bar(*shown)) return in_window;
  if (!zone) return false;
  return wx + zone->x <= px && px < wx + zone->x + zone->width && wy + zone->y <= py &&
         py < wy + zone->y + zone->height;
}

std::optional<BarKind> bar_at_size(const BarSize& asked, const std::optional<BarSize>& from, double ww,
                                   double wh) {
  const auto at = [&](const BarSize& b) {
    return std::abs(ww - b.width) <= 1 && std::abs(wh - b.height) <= 1;
  };
  if (asked.kind == BarKind::forgotten) return std::nullopt;
  if (at(asked)) return asked.kind;
  // Between the previews and the list the window is resized and moved a moment after it is asked:
  // read as no bar, the pointer over the old bar would seem to have left the story's stack.
  if (from && at(*from)) return from->kind;
  return std::nullopt;
}

void story_pointer_pass(bool visible, double px, double py, double wx, double wy, double ww, double wh) {
  bool in_zone = false;
  if (visible) {
    const bool in_window = px >= wx && py >= wy && px < wx + ww && py < wy + wh;
    std::optional<BarKind> shown;
    {
      std::lock_guard l(g_bar_mutex);
      shown = bar_at_size({g_bar.kind, g_bar.width, g_bar.height}, g_bar.from, ww, wh);
    }
    in_zone = pointer_in_story_zone(px, py, wx, wy, in_window, shown, story_hover_zone());
  }
  if (g_last_in_zone.exchange(in_zone) != in_zone)
    (void)commands::emit_to<commands::ev::StoryHover>(overlay::kOverlayLabel,
                                                      commands::PointerInside{in_zone});
}

void stop_story_hover() {
  clear_story_hover_zone();
  if (g_last_in_zone.exchange(false))
    (void)commands::emit_to<commands::ev::StoryHover>(overlay::kOverlayLabel, commands::PointerInside{false});
}

void register_pill_bar_commands(commands::CommandRegistry& r) {
  r.bind("story_hover_zone", [](double x, double y, double width, double height) {
    set_story_hover_zone({x, y, width, height});
  });
  r.bind("story_previews_open", [](bool open) {
    if (large_view_open().load()) return;
    resize_pill_for_bar({open ? BarKind::previews : BarKind::none, false, 0});
  });
  r.bind("story_list_open", [](uint32_t rows) {
    if (large_view_open().load()) return;
    resize_pill_for_bar({rows > 0 ? BarKind::list : BarKind::none, false, rows});
  });
  r.bind("pill_label_side", []() -> commands::Json {
    auto side = shell::run_on_main<std::optional<LabelSide>>(
        [] {
          LabelSideInput in;
          GtkWindow* w = pill_window();
          in.pill_exists = w != nullptr;
          if (!w) return decide_label_side(in);
          in.shown = pill_bar_state();
          in.right_docked = right_docked();
          in.position = settings::load_settings().overlay_position;
          if (auto f = pill_frame(w)) {
            in.window_y = f->y;
            in.window_height = f->height;
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
            GdkDisplay* d = gdk_display_get_default();
            GdkMonitor* m = d && gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
            if (m) {
              GdkRectangle g{}, a{};
              gdk_monitor_get_geometry(m, &g);
              gdk_monitor_get_workarea(m, &a);
              in.screen_bottom = double(g.y + g.height);
              in.visible_top = double(a.y);
            }
          }
          return decide_label_side(in);
        },
        std::chrono::seconds(1));
    if (!side || !*side) return nullptr;
    return label_side_word(**side);
  });
  r.bind("pill_label", [](std::optional<LabelSideArg> side) -> bool {
    const int s = !side ? 2 : side->side == LabelSide::below ? 1 : 0;
    return shell::run_on_main<bool>([s] { return show_pill_label(s); }, std::chrono::seconds(1))
        .value_or(false);
  });
}

}  // namespace pravik::capture
