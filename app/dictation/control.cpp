// The control signal table and the second launch's dictation rules.
#include "app/dictation/control.h"

#include <signal.h>

#include <algorithm>

namespace pravik::dictation {

const std::vector<ControlSignal>& control_signals() {
  static const std::vector<ControlSignal> table = [] {
    std::vector<ControlSignal> t{{SIGUSR1, "transcribe_with_post_process", "SIGUSR1"},
                                 {SIGUSR2, "transcribe", "SIGUSR2"}};
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return t;
  }();
  return table;
}

std::optional<SecondLaunchAction> second_launch_action(const std::vector<std::string>& argv) {
  auto has = [&](const char* option) { return std::find(argv.begin(), argv.end(), option) != argv.end(); };
  if (has("--toggle-transcription")) return SecondLaunchAction::toggle_transcription;
  if (has("--toggle-post-process")) return SecondLaunchAction::toggle_post_process;
  if (has("--cancel")) return SecondLaunchAction::cancel;
  return std::nullopt;
}

}  // namespace pravik::dictation
