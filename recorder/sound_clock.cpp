// The moments of a sound source's pieces (see sound_clock.h).
#include "recorder/sound_clock.h"

#include <algorithm>

namespace recorder {

std::vector<SoundClock::Placed> SoundClock::add(int frames, double now, double waited) {
  const double length = double(frames) / rate_;
  if (held_.empty()) {
    if (end_ && now - length - *end_ < gap_) {
      Placed p{frames, *end_};
      *end_ += length;
      return {p};
    }
    // A read that waited long may be a reader that was held up while the source went on; only a
    // later read tells the two apart.
    held_ = {frames};
    held_frames_ = frames;
    start_ = now - length;
    return {};
  }
  held_.push_back(frames);
  held_frames_ += frames;
  // Every piece bounds the start: its samples were all heard before it arrived. Pieces that were
  // waiting in a buffer arrive in a burst and the bound tightens until they are drained.
  start_ = std::min(start_, now - double(held_frames_) / rate_);
  if (waited >= length / 2 || held_frames_ >= rate_) return settle();
  return {};
}

std::vector<SoundClock::Placed> SoundClock::flush() {
  return held_.empty() ? std::vector<Placed>{} : settle();
}

std::vector<SoundClock::Placed> SoundClock::settle() {
  // Never before what is already placed: a run's samples then follow on, and none is lost.
  double at = end_ ? std::max(start_, *end_) : start_;
  std::vector<Placed> out;
  for (int frames : held_) {
    out.push_back({frames, at});
    at += double(frames) / rate_;
  }
  end_ = at;
  held_.clear();
  held_frames_ = 0;
  return out;
}

}  // namespace recorder
