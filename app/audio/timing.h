// Durations as the audio logs print them: the largest of s, ms, µs, ns that keeps the whole part
// above zero, with its fraction and no trailing zeros ("12.5ms", "30s").
#pragma once

#include <chrono>
#include <string>

namespace pravik::audio {

std::string format_duration(std::chrono::nanoseconds d);

inline std::string format_duration_since(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  return format_duration(d.count() < 0 ? std::chrono::nanoseconds(0)
                                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace pravik::audio
