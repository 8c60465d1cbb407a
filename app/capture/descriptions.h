// The typed descriptions of the capture pages' records (the editor's picture, the large view's
// shot, the side of a pill label, the marker's tool, a finished story's shots) for the command
// registry and the page bindings.
#pragma once

#include "app/commands/registry.h"

namespace pravik::capture {

void describe_capture_types(commands::TypeTable& types);

}  // namespace pravik::capture
