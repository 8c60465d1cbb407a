// The editor's signal seam (see signals.h): by default counts go to the usage counter and sounds to
// the recording's event sounds; tests set their own.
#include "app/studio/signals.h"

#include <mutex>

namespace pravik::studio {

namespace {
std::mutex g_lock;
StudioSignals& signals() {
  static StudioSignals s;
  return s;
}
}  // namespace

void set_studio_signals(StudioSignals s) {
  std::lock_guard g(g_lock);
  signals() = std::move(s);
}

void count_studio_usage(usage::UsageCount::Kind kind) {
  std::function<void(usage::UsageCount::Kind)> count;
  {
    std::lock_guard g(g_lock);
    count = signals().count;
  }
  if (count)
    count(kind);
  else
    usage::count_usage({kind});
}

void play_studio_sound(recording::EventSound sound) {
  std::function<void(recording::EventSound)> play;
  {
    std::lock_guard g(g_lock);
    play = signals().sound;
  }
  if (play)
    play(sound);
  else
    recording::play_event_sound(sound);
}

}  // namespace pravik::studio
