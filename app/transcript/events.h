// The part of a recording's events file ("<recording>.events.json", written by the recorder) that the
// transcript reads: the picture's size, the length, the pointer rows, the clicks, the keys and the
// user's marks. Keys are matched exactly, unknown keys are skipped whatever they hold, and a repeated
// key, a wrong type or text after the object fails the whole read.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::transcript {

using EventRow = std::array<double, 3>;  // t (seconds), x, y (video pixels)

struct MarkTime {
  double t0 = 0;  // seconds
  bool operator==(const MarkTime&) const = default;
};

struct EventsFile {
  double width = 0, height = 0, duration = 0;
  std::vector<EventRow> cursor, clicks;
  std::vector<nlohmann::json> keys;
  std::vector<MarkTime> marks;
  bool operator==(const EventsFile&) const = default;
};

Result<EventsFile> read_events_file(std::string_view bytes);

// Whole milliseconds from seconds: negatives are 0, halves round away from zero.
std::uint64_t ms_from_seconds(double seconds);

// Every click's moment, then every mark's, in whole milliseconds, sorted ascending.
std::vector<std::uint64_t> transcript_moments(const EventsFile& events);

}  // namespace pravik::transcript
