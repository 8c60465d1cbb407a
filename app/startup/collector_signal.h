// The signal the web engine's collector suspends threads with (JSC_SIGNAL_FOR_GC). It must be one
// that nothing else in the process sends or handles: on SIGUSR1, the program's own control signal,
// the collector waits for ever and the windows freeze. An inherited choice stands only when it names
// a real-time signal (the ones the system leaves to programs) that this program does not use.
#pragma once

#include <string>

namespace pravik::startup {

// The one used when nothing is inherited or the inherited one is refused.
inline constexpr int kCollectorSignal = 40;

struct CollectorSignal {
  int signal = kCollectorSignal;
  // Set when an inherited value was refused: the sentence for the log.
  std::string refused;
};

// `inherited` is the variable's value, or null when it is not set.
CollectorSignal choose_collector_signal(const char* inherited);

}  // namespace pravik::startup
