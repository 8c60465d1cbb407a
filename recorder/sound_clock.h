// When the pieces read from a sound source were heard. A source's samples follow one another
// without gaps, so within a run of delivery each piece is placed right after the one before it,
// by count. Only where a run starts (the first piece, or a piece that comes late after the source
// sent nothing, as the monitor of an idle output does) is its moment taken from the clock: the
// earliest moment the pieces could have been heard given when they arrived. The sound server's
// latency figure is not used: at such a start it can be off by half a second, and pieces placed
// by it leave holes of silence in the first words.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace recorder {

class SoundClock {
 public:
  // A piece whose moment is known: `frames` samples, the first heard at `heard` (steady seconds).
  struct Placed {
    int frames = 0;
    double heard = 0;
  };

  // `rate` samples a second. A piece that arrives `gap` seconds or more after the end of what came
  // before starts a new run.
  explicit SoundClock(int rate, double gap = 0.25) : rate_(rate), gap_(gap) {}

  // A piece of `frames` samples handed over at `now` by a read that waited `waited` seconds for it.
  // Answers the pieces whose moments are now known, oldest first: this one at once within a run; at
  // the start of a run none until a read waits for its piece again (the source delivers as it hears,
  // so the moment is known), or until a second of pieces is held.
  std::vector<Placed> add(int frames, double now, double waited);

  // The pieces still held, placed as well as they can be (when the source stops).
  std::vector<Placed> flush();

  // The moment just after the last sample placed, if any was.
  std::optional<double> end() const { return end_; }
  int held() const { return int(held_.size()); }

 private:
  std::vector<Placed> settle();
  int rate_;
  double gap_;
  std::optional<double> end_;
  std::vector<int> held_;
  std::int64_t held_frames_ = 0;
  double start_ = 0;  // the held run's first sample was heard no later than this
};

}  // namespace recorder
