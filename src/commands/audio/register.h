// Binds the audio page commands into the command registry. The manager is handed over once at
// start-up; until then the commands answer that the microphone is not ready.
#pragma once

#include <memory>

#include "commands/registry/registry.h"
#include "managers/audio/manager.h"

namespace pravik::commands::audio {

void set_audio_manager(std::shared_ptr<pravik::audio::AudioRecordingManager> manager);
void register_audio_commands(CommandRegistry& registry);

}  // namespace pravik::commands::audio
