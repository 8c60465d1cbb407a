// The camera bubble's geometry; see bubble_layout.h.
#include "app/recording/bubble_layout.h"

#include <algorithm>
#include <cmath>

namespace pravik::recording {

double round_half_away(double v) {
  return std::round(v);  // std::round already rounds halves away from zero
}

int clamp_shape(int shape) {
  return std::clamp(shape, 0, 2);
}

int shape_index(const std::string& name) {
  if (name == "rounded") return 1;
  if (name == "portrait") return 2;
  return 0;
}

double bubble_height(double width, int shape) {
  return clamp_shape(shape) == 2 ? round_half_away(width * 1.3333333333333333) : width;
}

double corner_radius(double width, int shape) {
  return clamp_shape(shape) == 0 ? width * 0.5 : width * 0.2;
}

double clamp_bubble_width(double width, double min, double max) {
  if (!std::isfinite(width)) width = 200;
  return std::min(std::max(width, min), max);
}

std::pair<double, double> camera_bubble_size(std::optional<double> camera_width,
                                             const std::string& camera_size,
                                             const std::string& camera_shape) {
  double w = camera_width             ? *camera_width
             : camera_size == "small" ? 140.0
             : camera_size == "large" ? 280.0
                                      : 200.0;
  w = clamp_bubble_width(w);
  return {round_half_away(w), bubble_height(round_half_away(w), shape_index(camera_shape))};
}

Rect resize_keeping_corner(const Rect& f, const Rect& v, double w, double h) {
  double x = f.x + f.width / 2 > v.x + v.width / 2 ? f.x + f.width - w : f.x;
  double y = f.y + f.height / 2 > v.y + v.height / 2 ? f.y + f.height - h : f.y;
  x = std::max(std::min(x, v.x + v.width - w), v.x);
  y = std::max(std::min(y, v.y + v.height - h), v.y);
  return {x, y, w, h};
}

Point offset_for_bar(const Rect& p, double bw, double bh, const Rect& v) {
  double dx = std::floor((p.width - bw) * 0.5);
  if (p.x + dx < v.x + 4)
    dx = std::max(p.width - bw, 0.0);
  else if (p.x + dx + bw > v.x + v.width - 4)
    dx = std::min(p.width - bw, 0.0);
  // Below the bubble unless that runs past the screen's bottom margin.
  double dy = p.y + p.height + bh + 8 > v.y + v.height - 4 ? -(bh + 8) : p.height + 8;
  return {dx, dy};
}

double slider_value_at(double x, double slider_width) {
  double track = slider_width - 46;
  if (track <= 0) return 0;
  return std::clamp((x - 22) / track, 0.0, 1.0);
}

double width_for_slider(double value, double min, double max) {
  return round_half_away(min + (max - min) * value);
}

double slider_value_for(double width, double min, double max) {
  return max > min ? (width - min) / (max - min) : 0;
}

std::optional<std::array<std::string, 5>> split_bubble_labels(const std::string& text) {
  std::array<std::string, 5> out;
  std::size_t line = 0, start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (line == out.size()) return std::nullopt;
    out[line++] = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (line != out.size()) return std::nullopt;
  return out;
}

std::optional<Point> choose_bubble_place(const std::optional<Rect>& shown,
                                         const std::optional<Rect>& previous,
                                         const std::optional<std::pair<double, double>>& saved_spot,
                                         const Rect& t, double bw, double bh) {
  std::optional<std::pair<double, double>> fractions;
  if (shown) {
    double cx = shown->x + shown->width / 2, cy = shown->y + shown->height / 2;
    if (t.x <= cx && cx < t.x + t.width && t.y <= cy && cy < t.y + t.height) return std::nullopt;
    if (previous && previous->width > 0 && previous->height > 0)
      fractions = {std::clamp((cx - previous->x) / previous->width, 0.0, 1.0),
                   std::clamp((cy - previous->y) / previous->height, 0.0, 1.0)};
    else
      fractions = saved_spot;
  } else {
    fractions = saved_spot;
  }
  if (fractions && std::isfinite(fractions->first) && std::isfinite(fractions->second)) {
    double x = t.x + t.width * fractions->first - bw / 2;
    double y = t.y + t.height * fractions->second - bh / 2;
    x = std::max(std::min(x, t.x + t.width - bw), t.x);
    y = std::max(std::min(y, t.y + t.height - bh), t.y);
    return Point{x, y};
  }
  double x = std::max(std::min(t.x + 24, t.x + t.width - bw), t.x);
  double y = std::max(t.y + t.height - bh - 24, t.y);
  return Point{x, y};
}

std::optional<std::pair<double, double>> spot_in_area(const Rect& f, const Rect& a) {
  if (!(a.width > 0 && a.height > 0)) return std::nullopt;
  return std::pair{std::clamp((f.x + f.width / 2 - a.x) / a.width, 0.0, 1.0),
                   std::clamp((f.y + f.height / 2 - a.y) / a.height, 0.0, 1.0)};
}

}  // namespace pravik::recording
