// The typed descriptions of the audio commands' records (a listed device, the custom-sound check,
// the microphone permission) for the command registry and the page bindings.
#pragma once

#include "app/commands/registry.h"

namespace pravik::audio {

void describe_audio_types(commands::TypeTable& types);

}  // namespace pravik::audio
