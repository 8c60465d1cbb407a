// Speaker turns from the diarizer's per-frame probabilities: what a sortformer run and a parakeet
// multi-talker run report beside (or instead of) their text.
#include <cmath>
#include <cstddef>
#include <limits>

#include "diarizer.h"

namespace transcribe::diarizer {

void probs_to_speaker_segments(std::vector<SpeakerSegmentResult>& out, const float* probs, int32_t T,
                               int32_t S, double ms, float threshold) {
  if (S < 1 || T < 0 || (T > 0 && probs == nullptr)) return;
  for (int32_t s = 0; s < S; ++s) {
    int32_t begin = -1;
    for (int32_t i = 0; i <= T; ++i) {
      const bool active =
          i < T &&
          probs[static_cast<size_t>(i) * static_cast<size_t>(S) + static_cast<size_t>(s)] > threshold;
      if (active && begin < 0) begin = i;
      if (!active && begin >= 0) {
        SpeakerSegmentResult r;
        r.t0_ms = static_cast<int64_t>(std::llround(static_cast<double>(begin) * ms));
        r.t1_ms = static_cast<int64_t>(std::llround(static_cast<double>(i) * ms));
        r.speaker = s + 1;
        r.confidence = std::numeric_limits<float>::quiet_NaN();
        out.push_back(r);
        begin = -1;
      }
    }
  }
}

}  // namespace transcribe::diarizer
