// The page commands of the speech engine's manager: the idle-unload setting, the load status and
// the manual unload.
#pragma once

#include "commands/registry/registry.h"

namespace pravik::commands::transcription {

void register_transcription_commands(CommandRegistry& registry);

}  // namespace pravik::commands::transcription
