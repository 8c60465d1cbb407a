// The two time lines of an edited recording: recording time (seconds of the input file, before any
// cut) and output time (seconds of the edited result). The kept pieces and their speeds map one to
// the other; the same pieces decide which stretches carry sound and where that sound fades.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "render/plan.h"

namespace pravik::render {

struct Timeline {
  struct Piece {
    double start = 0, end = 0, speed = 1, offset = 0;
    bool operator==(const Piece&) const = default;
  };
  std::vector<Piece> pieces;
  double duration = 0;
  bool operator==(const Timeline&) const = default;
};

struct SoundRun {
  double start = 0, end = 0;
  bool fades_in = false, fades_out = false;
  bool operator==(const SoundRun&) const = default;
};

struct VolumeRamp {
  double start = 0, end = 0, from = 0, to = 0;
  bool operator==(const VolumeRamp&) const = default;
};

using TimeRange = std::pair<double, double>;

// Pieces played with sound: slower or faster than this is silent.
inline bool piece_has_sound(const Timeline::Piece& p) {
  return p.speed >= 1 && p.speed <= 2;
}

Timeline make_timeline(const std::optional<std::vector<ClipPlan>>& clips, double duration,
                       double picture_starts);
double output_time(const Timeline& timeline, double t, double fallback);
double recording_time(const Timeline& timeline, double x);
std::vector<TimeRange> output_ranges(const Timeline& timeline, double from, double to);
std::vector<TimeRange> shown_ranges(const Timeline& timeline, double from, double to);
std::vector<SoundRun> make_sound_runs(const std::vector<Timeline::Piece>& pieces, double duration,
                                      double picture_starts);
std::vector<VolumeRamp> make_volume_ramps(const std::vector<SoundRun>& runs, double level, double fade);

// The output time of an event: inside a kept piece, or the output's end when it lies within 1e-9 s
// of the last piece's end; none otherwise (in a cut, before the first piece or after the last).
std::optional<double> event_time(const Timeline& timeline, double t);

}  // namespace pravik::render
