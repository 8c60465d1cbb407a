// The editor's usage counts and short event sounds go through one seam, so that the program plays
// and counts them for real and tests can hear what would have been played and counted.
#pragma once

#include <functional>

#include "app/recording/session.h"
#include "app/usage/usage.h"

namespace pravik::studio {

struct StudioSignals {
  std::function<void(usage::UsageCount::Kind)> count;
  std::function<void(recording::EventSound)> sound;
};
// Empty slots fall back to the program's usage counts and event-sound player.
void set_studio_signals(StudioSignals signals);

void count_studio_usage(usage::UsageCount::Kind kind);
void play_studio_sound(recording::EventSound sound);

}  // namespace pravik::studio
