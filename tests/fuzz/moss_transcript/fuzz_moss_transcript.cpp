// A moss answer is model output: any bytes. The reader must take them without reading out of
// bounds or overflowing, and its turns must come out with known, ordered times.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "moss_transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  int64_t duration = 0;
  if (size >= sizeof duration) {
    std::memcpy(&duration, data, sizeof duration);
    data += sizeof duration;
    size -= sizeof duration;
  }
  if (duration < 0) duration = -(duration + 1);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<transcribe::SegmentResult> segments;
  std::vector<transcribe::SpeakerSegmentResult> speakers;
  std::string full;
  if (transcribe::moss::parse_transcript(text, duration, segments, speakers, full)) {
    for (const auto& s : speakers) {
      if (s.t0_ms < 0 || s.t1_ms < s.t0_ms || s.speaker < 1) __builtin_trap();
    }
    if (segments.size() < speakers.size() || full.size() > text.size()) __builtin_trap();
  }
  transcribe_session session(nullptr);
  transcribe_run_params params{};
  params.timestamps = size % 2;
  params.diarize = size % 3;
  transcribe::moss::set_run_result(session, &params, text, duration);
  return 0;
}
