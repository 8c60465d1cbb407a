// The typed description of the transcription commands' record (whether a model is loaded) for the
// command registry and the page bindings.
#pragma once

#include "app/commands/registry.h"

namespace pravik::transcription {

void describe_transcription_types(commands::TypeTable& types);

}  // namespace pravik::transcription
