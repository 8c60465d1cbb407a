// A word of a recording's transcript with its times: its text, its start in whole milliseconds and
// its end when the engine gave one. Relative to a chunk while the transcript is made, to the
// recording in the words file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pravik::transcript {

struct TimedWord {
  std::string text;
  std::uint64_t start = 0;  // ms
  std::optional<std::uint64_t> end;
  bool operator==(const TimedWord&) const = default;
};

}  // namespace pravik::transcript
