// The page commands of the speech engine's manager: the idle-unload setting, the load status and
// the manual unload.
#pragma once

#include "app/commands/registry.h"

namespace pravik::transcription {

void register_transcription_commands(commands::CommandRegistry& registry);

}  // namespace pravik::transcription
