// The export's sound: the recording's own sound (the microphone) and the separately recorded
// computer sound, cut along the kept pieces, sped up with pitch kept (atempo) where a piece plays
// at 1x to 2x, silent elsewhere, at the plan's levels with short fades at the cuts, mixed to mono.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "render/plan.h"
#include "render/scene.h"

namespace pravik::render {

inline constexpr int kMixRate = 48000;
inline constexpr double kFadeSeconds = 0.03;

struct SoundTrack {
  std::vector<float> samples;  // mono, kMixRate per second, the output's length
};

// Gain of a level in decibels: 10^(dB/20) held to at most 1; -30 dB or less, or not finite, is 0.
double level_gain(std::optional<double> decibels);

// The gains of the microphone and of the computer sound under a plan's sound levels.
std::pair<double, double> plan_gains(const RenderPlan& plan);

// The gain at output time t of one track with those ramps, starting at `gain`.
double gain_at(const std::vector<VolumeRamp>& ramps, double gain, double t);

// Decodes a file's first audio track as mono float at kMixRate; none when it has no sound.
std::optional<std::vector<float>> decode_sound(const std::string& path, double* starts_at);

// Speeds sound up by `speed` keeping its pitch; the result is length / speed long.
std::vector<float> change_tempo(const std::vector<float>& samples, double speed);

// The mixed sound of the export, or none when neither source has sound.
std::optional<SoundTrack> mix_sound(const RenderPlan& plan, const Scene& scene);

}  // namespace pravik::render
