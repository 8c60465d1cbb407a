// Binds the audio page commands into the command registry. The manager is handed over once at
// start-up; until then the commands answer that the microphone is not ready.
#pragma once

#include <memory>

#include "app/audio/manager.h"
#include "app/commands/registry.h"

namespace pravik::audio {

void set_audio_manager(std::shared_ptr<pravik::audio::AudioRecordingManager> manager);
void register_audio_commands(commands::CommandRegistry& registry);

}  // namespace pravik::audio
