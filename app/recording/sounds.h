// The start sound's output and the short event sounds, for the recording session.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/recording/session.h"

namespace pravik::recording {

// The chosen output (a sink's description or name; none or "default": the default sink) as the
// sound server describes it; nothing found when there is no server.
OutputFacts pulse_output_facts(const std::optional<std::string>& selected);

// Sets the session's sound hooks; `resource_dir` answers the shipped resources' folder.
void fill_sound_hooks(SessionHooks& h, std::function<std::optional<std::filesystem::path>()> resource_dir);

}  // namespace pravik::recording
