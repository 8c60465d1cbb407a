// Time mapping, shown ranges, sound runs and volume ramps; see timeline.h.
#include "render/timeline.h"

#include <algorithm>
#include <cmath>

namespace pravik::render {

Timeline make_timeline(const std::optional<std::vector<ClipPlan>>& clips, double duration,
                       double picture_starts) {
  double d = std::max(duration, 0.0);
  double p = std::max(picture_starts, 0.0);
  if (!std::isfinite(d)) d = 0;
  if (!std::isfinite(p)) p = 0;
  if (p > d) p = d;
  std::vector<ClipPlan> usable;
  if (clips)
    for (const auto& c : *clips)
      if (std::isfinite(c.start) && std::isfinite(c.end)) usable.push_back(c);
  std::stable_sort(usable.begin(), usable.end(),
                   [](const ClipPlan& a, const ClipPlan& b) { return a.start < b.start; });

  Timeline timeline;
  double cursor = p;
  for (const auto& c : usable) {
    double s = std::max(c.start, cursor), e = std::min(c.end, d);
    if (e - s < 0.001) continue;
    double speed = 1;
    if (c.speed && std::isfinite(*c.speed)) speed = std::clamp(*c.speed, 0.25, 8.0);
    timeline.pieces.push_back({s, e, speed, 0});
    cursor = e;
  }
  if (timeline.pieces.empty()) timeline.pieces.push_back({p, d, 1, 0});
  double offset = 0;
  for (auto& piece : timeline.pieces) {
    piece.offset = offset;
    offset += (piece.end - piece.start) / piece.speed;
  }
  timeline.duration = offset;
  return timeline;
}

double output_time(const Timeline& timeline, double t, double fallback) {
  for (const auto& p : timeline.pieces)
    if (p.start <= t && t < p.end) return p.offset + (t - p.start) / p.speed;
  if (!timeline.pieces.empty() && std::abs(t - timeline.pieces.back().end) <= 1e-9) return fallback;
  for (const auto& p : timeline.pieces)
    if (p.start >= t) return p.offset;
  return fallback;
}

std::optional<double> event_time(const Timeline& timeline, double t) {
  for (const auto& p : timeline.pieces)
    if (p.start <= t && t < p.end) return p.offset + (t - p.start) / p.speed;
  if (!timeline.pieces.empty() && std::abs(t - timeline.pieces.back().end) <= 1e-9) return timeline.duration;
  return std::nullopt;
}

double recording_time(const Timeline& timeline, double x) {
  for (const auto& p : timeline.pieces)
    if (x < p.offset + (p.end - p.start) / p.speed) return p.start + p.speed * std::max(x - p.offset, 0.0);
  return timeline.pieces.empty() ? 0.0 : timeline.pieces.back().end;
}

std::vector<TimeRange> output_ranges(const Timeline& timeline, double from, double to) {
  std::vector<TimeRange> ranges;
  for (const auto& p : timeline.pieces) {
    double lo = std::max(from, p.start), hi = std::min(to, p.end);
    if (lo < hi)
      ranges.emplace_back(p.offset + (lo - p.start) / p.speed, p.offset + (hi - p.start) / p.speed);
  }
  return ranges;
}

std::vector<TimeRange> shown_ranges(const Timeline& timeline, double from, double to) {
  std::vector<TimeRange> joined;
  for (const auto& r : output_ranges(timeline, from, to)) {
    if (!joined.empty() && r.first < joined.back().second + 0.001)
      joined.back().second = r.second;
    else
      joined.push_back(r);
  }
  return joined;
}

std::vector<SoundRun> make_sound_runs(const std::vector<Timeline::Piece>& pieces, double duration,
                                      double picture_starts) {
  struct Run {
    double out_start, out_end, rec_start, rec_end;
  };
  std::vector<Run> runs;
  for (const auto& p : pieces) {
    if (!piece_has_sound(p)) continue;
    double out_end = p.offset + (p.end - p.start) / p.speed;
    if (!runs.empty() && std::abs(runs.back().rec_end - p.start) <= 1e-6 &&
        std::abs(runs.back().out_end - p.offset) <= 1e-6) {
      runs.back().out_end = out_end;
      runs.back().rec_end = p.end;
    } else {
      runs.push_back({p.offset, out_end, p.start, p.end});
    }
  }
  std::vector<SoundRun> result;
  for (const auto& r : runs)
    result.push_back(
        {r.out_start, r.out_end, r.rec_start > picture_starts + 1e-6, r.rec_end < duration - 1e-6});
  return result;
}

std::vector<VolumeRamp> make_volume_ramps(const std::vector<SoundRun>& runs, double level, double fade) {
  std::vector<VolumeRamp> ramps;
  for (const auto& run : runs) {
    if (!(run.start < run.end)) continue;
    double f = std::min((run.end - run.start) / 2, fade);
    if (run.fades_in)
      ramps.push_back({run.start, run.start + f, 0, level});
    else if (!ramps.empty())
      ramps.push_back({run.start, run.start, level, level});
    if (run.fades_out) ramps.push_back({run.end - f, run.end, level, 0});
  }
  return ramps;
}

}  // namespace pravik::render
