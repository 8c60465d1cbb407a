// The pill's placement rules and its two small files (see placement.h).
#include "app/overlay/placement.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace pravik::overlay {
namespace {

using Json = nlohmann::json;

// Parses one JSON object or array; an object with a key twice is unusable, so it gives nothing.
std::optional<Json> parse_unique(std::string_view text) {
  bool duplicate = false;
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Json::parse_event_t::key && depth == 1 && !seen.empty()) {
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

std::optional<settings::OverlayPosition> edge_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "bottom" || s == "none") return settings::OverlayPosition::bottom;
  if (s == "top") return settings::OverlayPosition::top;
  return std::nullopt;
}

const char* edge_word(settings::OverlayPosition p) {
  return p == settings::OverlayPosition::top ? "top" : "bottom";
}

double clamp_low_first(double v, double lo, double hi) {
  return std::min(std::max(v, lo), std::max(hi, lo));
}

}  // namespace

double round_half_away(double v) {
  return std::round(v);  // std::round rounds halves away from zero
}

Size pill_size_for_state(std::string_view state, bool right_bar, bool marker_keys) {
  if (right_bar) return kRightBarSize;
  if (state == "streaming") return kStreamingSize;
  if (state == "recording" && marker_keys) return kPillWithMarkerSize;
  return kPillSize;
}

std::optional<Anchor> parse_anchor(std::string_view text) {
  auto j = parse_unique(text);
  if (!j) return std::nullopt;
  Json cx, ey, edge;
  if (j->is_object()) {
    if (!j->contains("center_x") || !j->contains("edge_y") || !j->contains("edge")) return std::nullopt;
    cx = (*j)["center_x"];
    ey = (*j)["edge_y"];
    edge = (*j)["edge"];
  } else if (j->is_array() && j->size() == 3) {
    cx = (*j)[0];
    ey = (*j)[1];
    edge = (*j)[2];
  } else {
    return std::nullopt;
  }
  if (!cx.is_number() || !ey.is_number()) return std::nullopt;
  auto e = edge_of(edge);
  if (!e) return std::nullopt;
  return Anchor{cx.get<double>(), ey.get<double>(), *e};
}

std::string anchor_text(const Anchor& a) {
  nlohmann::ordered_json j;
  j["center_x"] = a.center_x;
  j["edge_y"] = a.edge_y;
  j["edge"] = edge_word(a.edge);
  return j.dump();
}

std::optional<PillSide> parse_pill_side(std::string_view text) {
  auto j = parse_unique(text);
  if (!j) return std::nullopt;
  Json right, share = nullptr;
  if (j->is_object()) {
    if (!j->contains("right")) return std::nullopt;
    right = (*j)["right"];
    if (j->contains("share")) share = (*j)["share"];
  } else if (j->is_array() && (j->size() == 1 || j->size() == 2)) {
    right = (*j)[0];
    if (j->size() == 2) share = (*j)[1];
  } else {
    return std::nullopt;
  }
  if (!right.is_boolean()) return std::nullopt;
  if (!share.is_null() && !share.is_number()) return std::nullopt;
  PillSide p;
  p.right = right.get<bool>();
  if (share.is_number()) p.share = share.get<double>();
  return p;
}

std::string pill_side_text(const PillSide& p) {
  nlohmann::ordered_json j;
  j["right"] = p.right;
  j["share"] = p.share ? nlohmann::ordered_json(*p.share) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

std::optional<Anchor> dragged_anchor(Point start, const Rect& w, settings::OverlayPosition position) {
  if (std::abs(w.x - start.x) < kDragThreshold && std::abs(w.y - start.y) < kDragThreshold)
    return std::nullopt;
  Anchor a;
  a.center_x = w.x + w.width / 2;
  a.edge = position;
  a.edge_y = position == settings::OverlayPosition::top ? w.y + kAnchorInset : w.y + w.height - kAnchorInset;
  return a;
}

std::optional<Point> compute_overlay_position(const PlacementInput& in) {
  const double w = in.size.width, h = in.size.height;
  const Monitor* primary = nullptr;
  for (const auto& m : in.monitors) {
    if (m.primary) {
      primary = &m;
      break;
    }
  }
  if (!primary && !in.monitors.empty()) primary = &in.monitors.front();

  if (in.right_bar && !in.monitors.empty()) {
    const Rect* area = nullptr;
    if (in.pointer) {
      for (const auto& m : in.monitors) {
        if (m.work_area.contains(*in.pointer)) {
          area = &m.work_area;
          break;
        }
      }
    }
    if (!area && primary) {
      const Point inside{primary->bounds.x + 1, primary->bounds.y + 1};
      for (const auto& m : in.monitors) {
        if (m.work_area.contains(inside)) {
          area = &m.work_area;
          break;
        }
      }
    }
    if (!area) area = &in.monitors.front().work_area;
    const double centre =
        clamp_low_first(area->y + area->height * in.share.value_or(0.5), area->y + kBarCentreMargin,
                        area->y + area->height - kBarCentreMargin);
    return Point{round_half_away(area->x + area->width + 12 - w), round_half_away(centre - h / 2)};
  }

  if (in.anchor && in.anchor->edge == in.position) {
    const Anchor& a = *in.anchor;
    const bool top = a.edge == settings::OverlayPosition::top;
    const Point probe{a.center_x, top ? a.edge_y + 1 : a.edge_y - 1};
    for (const auto& m : in.monitors) {
      const Rect& b = m.bounds;
      if (!b.contains(probe)) continue;
      const double x = clamp_low_first(a.center_x - w / 2, b.x, b.x + b.width - w);
      const double y0 = top ? a.edge_y - kAnchorInset : a.edge_y + kAnchorInset - h;
      const double y = clamp_low_first(y0, b.y - kAnchorInset, b.y + b.height + kAnchorInset - h);
      return Point{x, y};
    }
  }

  const Monitor* m = nullptr;
  if (in.pointer) {
    const Point p{std::floor(in.pointer->x), std::floor(in.pointer->y)};
    for (const auto& c : in.monitors) {
      const Rect b{std::floor(c.bounds.x), std::floor(c.bounds.y), std::floor(c.bounds.width),
                   std::floor(c.bounds.height)};
      if (b.contains(p)) {
        m = &c;
        break;
      }
    }
  }
  if (!m) m = primary;
  if (!m) return std::nullopt;
  const double x = m->bounds.x + (m->bounds.width - w) / 2;
  const double y = in.position == settings::OverlayPosition::top
                       ? m->bounds.y + 22
                       : m->work_area.y + m->work_area.height - h + 9;
  return Point{x, y};
}

double bar_drag_y(double pointer_y, double start_pointer_y, double start_y, double height, const Rect& area) {
  const double lowest = area.y + kBarCentreMargin;
  const double highest = std::max(area.y + area.height - kBarCentreMargin, lowest);
  const double centre = std::clamp(pointer_y + (start_y + height / 2) - start_pointer_y, lowest, highest);
  return round_half_away(centre - height / 2);
}

double bar_share(double centre, const Rect& area) {
  if (area.height <= 0) return 0.5;
  return std::clamp((centre - area.y) / area.height, 0.0, 1.0);
}

}  // namespace pravik::overlay
