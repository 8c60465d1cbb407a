// The zoom camera and the drawn pointer; see motion.h.
#include "render/motion.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace pravik::render {
namespace {

constexpr double kPointerLead = 0.14893617021276595;
constexpr double kPointerNearLead = 0.07547169811320754;

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

SpringResult spring_step(double position, double velocity, double target, double dt, double k, double c,
                         double m) {
  m = std::max(m, 0.001);
  double zeta = c / (2 * std::sqrt(m * k));
  double omega = std::sqrt(k / m);
  double d = position - target, v = velocity, nd, nv;
  if (zeta < 0.99) {
    double wd = omega * std::sqrt(1 - zeta * zeta);
    double b = (d * zeta * omega + v) / wd;
    double e = std::exp(-zeta * omega * dt);
    double cs = std::cos(wd * dt), sn = std::sin(wd * dt);
    nd = e * (d * cs + b * sn);
    nv = e * (cs * (wd * b - omega * zeta * d) - sn * (d * wd + omega * zeta * b));
  } else if (zeta > 1.01) {
    double root = std::sqrt(zeta * zeta - 1);
    double r1 = -omega * (zeta - root), r2 = -omega * (zeta + root);
    double cc = (v - r2 * d) / (r1 - r2);
    nd = cc * std::exp(r1 * dt) + (d - cc) * std::exp(r2 * dt);
    nv = r1 * cc * std::exp(r1 * dt) + r2 * (d - cc) * std::exp(r2 * dt);
  } else {
    double u = d + (d * omega + v) * dt;
    nd = std::exp(-omega * dt) * u;
    nv = std::exp(-omega * dt) * (d * omega + v - omega * u);
  }
  if (std::abs(nd) < 1e-5 && std::abs(nv) < 1e-4) return {target, 0, true};
  return {target + nd, nv, false};
}

ZoomAim aim_zoom(const ZoomSegment& seg, const std::vector<Row>& samples, bool follow, double video_w,
                 double video_h) {
  ZoomAim aim;
  aim.level = std::max(seg.level, 1.0);
  ZoomAim::Box fixed{seg.start, clamp01(seg.x / video_w), clamp01(seg.y / video_h)};
  if (std::isnan(fixed.x)) fixed.x = 0.5;
  if (std::isnan(fixed.y)) fixed.y = 0.5;
  bool follows = seg.follow ? *seg.follow : follow;
  if (!follows) {
    aim.boxes.push_back(fixed);
    return aim;
  }
  bool open = false;
  double box_start = 0, min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  auto close = [&] { aim.boxes.push_back({box_start, (min_x + max_x) / 2, (min_y + max_y) / 2}); };
  for (const auto& s : samples) {
    if (s.size() < 3 || s[0] < seg.start || s[0] > seg.end) continue;
    double fx = s[1] / video_w, fy = s[2] / video_h;
    if (std::isnan(fx) || std::isnan(fy)) continue;
    fx = clamp01(fx);
    fy = clamp01(fy);
    if (!open) {
      open = true;
      box_start = s[0];
      min_x = max_x = fx;
      min_y = max_y = fy;
      continue;
    }
    double nx0 = std::min(min_x, fx), nx1 = std::max(max_x, fx), ny0 = std::min(min_y, fy),
           ny1 = std::max(max_y, fy);
    if (nx1 - nx0 <= 0.5 / aim.level && ny1 - ny0 <= 0.7 / aim.level) {
      min_x = nx0, max_x = nx1, min_y = ny0, max_y = ny1;
    } else {
      close();
      box_start = s[0];
      min_x = max_x = fx;
      min_y = max_y = fy;
    }
  }
  if (open) {
    close();
    return aim;
  }
  const Row* chosen = nullptr;
  for (const auto& s : samples)
    if (s.size() >= 3 && s[0] < seg.start && (!chosen || s[0] >= (*chosen)[0])) chosen = &s;
  if (!chosen)
    for (const auto& s : samples)
      if (s.size() >= 3 && s[0] > seg.end && (!chosen || s[0] < (*chosen)[0])) chosen = &s;
  if (chosen) {
    double fx = (*chosen)[1] / video_w, fy = (*chosen)[2] / video_h;
    aim.boxes.push_back(
        {seg.start, std::isnan(fx) ? fixed.x : clamp01(fx), std::isnan(fy) ? fixed.y : clamp01(fy)});
  } else {
    aim.boxes.push_back(fixed);
  }
  return aim;
}

std::pair<double, double> aim_at(const std::vector<ZoomAim::Box>& boxes, double t, double level) {
  if (boxes.empty() || level <= 1.0001) return {0.5, 0.5};
  const ZoomAim::Box* p = &boxes.front();
  for (const auto& b : boxes)
    if (b.start <= t) p = &b;
  auto fix = [&](double v) { return clamp01((v - 0.5 / level) / (1 - 1 / level)); };
  return {fix(p->x), fix(p->y)};
}

CameraTrack make_camera_track(const std::vector<ZoomSegment>& segments, const std::vector<Row>& samples,
                              bool follow, double video_w, double video_h, double duration) {
  std::vector<ZoomAim> aims;
  for (const auto& s : segments) aims.push_back(aim_zoom(s, samples, follow, video_w, video_h));
  double d = std::isfinite(duration) ? std::max(duration, 0.0) : 0.0;
  auto n = std::max<std::size_t>(std::size_t(std::ceil(d / kCameraStep)) + 2, 2);
  CameraTrack track;
  track.amount.reserve(n);
  track.x.reserve(n);
  track.y.reserve(n);
  double level = 1, x = 0.5, y = 0.5, vl = 0, vx = 0, vy = 0, tx = 0.5, ty = 0.5;
  for (std::size_t i = 0; i < n; ++i) {
    double t = double(i) * kCameraStep;
    track.amount.push_back(level);
    track.x.push_back(x);
    track.y.push_back(y);
    double target_level = 1;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (segments[s].start < t && t <= segments[s].end) {
        target_level = std::max(segments[s].level, 1.0);
        std::tie(tx, ty) = aim_at(aims[s].boxes, t, aims[s].level);
        break;
      }
    }
    if (level <= 1.0005) {
      x = tx, y = ty, vx = 0, vy = 0;
    } else {
      auto sx = spring_step(x, vx, tx, kCameraStep, 200, 40, 2.25);
      auto sy = spring_step(y, vy, ty, kCameraStep, 200, 40, 2.25);
      x = clamp01(sx.position), vx = sx.velocity;
      y = clamp01(sy.position), vy = sy.velocity;
    }
    auto sl = spring_step(level, vl, target_level, kCameraStep, 200, 40, 2.25);
    level = sl.settled ? target_level : sl.position;
    vl = sl.velocity;
    if (level < 1) level = 1, vl = 0;
  }
  return track;
}

ZoomState zoom_state_at(const CameraTrack& track, double t) {
  std::size_t n = track.amount.size();
  if (n == 0 || !std::isfinite(t)) return {};
  double u = std::max(t, 0.0) / kCameraStep;
  std::size_t i = std::min(std::size_t(std::floor(u)), n - 1), j = std::min(i + 1, n - 1);
  double f = clamp01(u - double(i));
  auto mix = [&](const std::vector<double>& v) { return v[i] + f * (v[j] - v[i]); };
  return {mix(track.amount), mix(track.x), mix(track.y)};
}

std::vector<Row> thin_path(const std::vector<Row>& samples, double video_w, double video_h) {
  if (samples.size() < 3) return samples;
  auto dist = [&](const Row& a, const Row& b) {
    return std::hypot((b[1] - a[1]) / video_w, (b[2] - a[2]) / video_h);
  };
  std::vector<Row> kept{samples.front()};
  for (std::size_t i = 1; i + 1 < samples.size(); ++i) {
    const Row &r = kept.back(), &q = samples[i], &s = samples[i + 1];
    double dot = ((q[1] - r[1]) / video_w) * ((s[1] - q[1]) / video_w) +
                 ((q[2] - r[2]) / video_h) * ((s[2] - q[2]) / video_h);
    bool jitter = dist(r, q) < 0.015 && dist(q, s) < 0.015 && dot < 0 && s[0] - r[0] <= 0.1;
    if (!jitter) kept.push_back(q);
  }
  kept.push_back(samples.back());
  return kept;
}

std::pair<double, double> path_position(const std::vector<Row>& path, double t) {
  if (path.empty()) return {0, 0};
  std::size_t found = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i][0] <= t) found = i;
  const Row& a = path[found];
  if (found + 1 < path.size() && t > a[0]) {
    const Row& b = path[found + 1];
    double f = clamp01((t - a[0]) / std::max(b[0] - a[0], 1e-9));
    return {a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])};
  }
  return {a[1], a[2]};
}

std::vector<std::pair<double, double>> make_presses(const std::vector<Row>& clicks,
                                                    const std::vector<Row>& releases) {
  std::vector<double> downs, ups;
  for (const auto& c : clicks)
    if (!c.empty()) downs.push_back(c[0]);
  for (const auto& r : releases)
    if (!r.empty()) ups.push_back(r[0]);
  std::sort(downs.begin(), downs.end());
  std::sort(ups.begin(), ups.end());
  std::vector<std::pair<double, double>> presses;
  for (double d : downs) {
    auto it = std::lower_bound(ups.begin(), ups.end(), d);
    presses.emplace_back(d, it == ups.end() ? d + 0.1 : *it);
  }
  return presses;
}

DrawnPointer make_drawn_pointer(const std::vector<Row>& samples, const std::vector<Row>& clicks,
                                const std::vector<Row>& releases, bool smooth, double video_w, double video_h,
                                double duration) {
  DrawnPointer pointer;
  pointer.presses = make_presses(clicks, releases);
  std::vector<Row> path;
  for (const auto& s : samples)
    if (s.size() >= 3) path.push_back(s);
  path = thin_path(path, video_w, video_h);
  if (path.empty()) return pointer;
  double d = std::isfinite(duration) ? std::max(duration, 0.0) : 0.0;
  auto n = std::max<std::size_t>(std::size_t(std::ceil(d * 60)) + 2, 2);
  pointer.xs.reserve(n);
  pointer.ys.reserve(n);
  if (!smooth) {
    for (std::size_t i = 0; i < n; ++i) {
      auto [x, y] = path_position(path, double(i) / 60);
      pointer.xs.push_back(x);
      pointer.ys.push_back(y);
    }
    return pointer;
  }
  std::vector<double> events;
  for (const auto& p : pointer.presses) events.push_back(p.first);
  for (const auto& r : releases)
    if (!r.empty()) events.push_back(r[0]);
  std::sort(events.begin(), events.end());
  auto [x, y] = path_position(path, 0);
  double vx = 0, vy = 0, lead = kPointerLead;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = double(i) / 60;
    pointer.xs.push_back(x);
    pointer.ys.push_back(y);
    while (k < events.size() && events[k] < t - 0.175) ++k;
    double stiffness = 470, damping = 70, mass = 3, target = 0;
    if (k == events.size()) {
      lead += (kPointerLead - lead) * 0.12;
      target = t + lead;
    } else {
      double e = events[k];
      double goal = kPointerLead;
      if (std::abs(e - t) <= 0.175) stiffness = 530, damping = 40, mass = 1, goal = kPointerNearLead;
      lead += (goal - lead) * 0.12;
      target = (t <= e && e - t <= 0.5) ? e : t + lead;
    }
    auto [px, py] = path_position(path, target);
    auto sx = spring_step(x, vx, px, 1.0 / 60, stiffness, damping, mass);
    auto sy = spring_step(y, vy, py, 1.0 / 60, stiffness, damping, mass);
    x = sx.position, vx = sx.velocity, y = sy.position, vy = sy.velocity;
  }
  return pointer;
}

}  // namespace pravik::render
