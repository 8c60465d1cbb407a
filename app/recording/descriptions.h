// The typed descriptions of the recording session's page records (targets, the chooser's data, the
// bar state), for the command registry and the page-bindings generator.
#pragma once

#include "app/commands/registry.h"

namespace pravik::recording {

void describe_recording_session_types(commands::TypeTable& types);

}  // namespace pravik::recording
