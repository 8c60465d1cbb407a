// The ways other programs reach dictation without the keyboard: the control signals (SIGUSR1 for a
// dictation with the language-model tidy, SIGUSR2 for a plain one) and the options a second launch
// hands to the running copy.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pravik::dictation {

struct ControlSignal {
  int number;
  const char* binding_id;
  const char* source;
};
// SIGUSR1 -> "transcribe_with_post_process", SIGUSR2 -> "transcribe", in signal-number order.
const std::vector<ControlSignal>& control_signals();

// What a second launch's arguments ask of dictation: the first rule that matches an argument
// exactly, in the order toggle, post-process toggle, cancel; none when no rule matches.
enum class SecondLaunchAction { toggle_transcription, toggle_post_process, cancel };
std::optional<SecondLaunchAction> second_launch_action(const std::vector<std::string>& argv);

}  // namespace pravik::dictation
