// The one clock of a recording: its session, bar and ink all count in it.
#pragma once

#include <cstdint>

namespace pravik::recording {

// Milliseconds since the process first read this clock (monotonic).
std::uint64_t clock_ms();

}  // namespace pravik::recording
