// The collector's signal (see collector_signal.h).
#include "app/startup/collector_signal.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "app/dictation/control.h"

namespace pravik::startup {
namespace {

// Signals the program handles itself, besides the control signals.
constexpr int kOwnSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE};

bool used_here(int n) {
  for (const auto& s : dictation::control_signals())
    if (s.number == n) return true;
  return std::find(std::begin(kOwnSignals), std::end(kOwnSignals), n) != std::end(kOwnSignals);
}

std::string signal_text(int n) {
  const char* name = ::sigabbrev_np(n);
  return name ? "SIG" + std::string(name) + " (" + std::to_string(n) + ")" : std::to_string(n);
}

}  // namespace

CollectorSignal choose_collector_signal(const char* inherited) {
  CollectorSignal out;
  if (inherited == nullptr) return out;
  const std::string text = inherited;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  const bool number = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  std::string why;
  if (!number) {
    why = "is not a signal number";
  } else if (used_here(n)) {
    why = "names " + signal_text(n) + ", a signal Pravik uses itself";
  } else if (n < SIGRTMIN || n > SIGRTMAX) {
    why = "names " + signal_text(n) + ", which is not a real-time signal free for the collector";
  } else {
    out.signal = n;
    return out;
  }
  out.refused = "The inherited JSC_SIGNAL_FOR_GC=" + text + " " + why + "; the web engine's collector uses " +
                std::to_string(kCollectorSignal) + " instead.";
  return out;
}

}  // namespace pravik::startup
