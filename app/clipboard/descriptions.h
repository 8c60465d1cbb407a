// The typed descriptions of the clipboard history's page records, for the command registry and the
// page-bindings generator.
#pragma once

#include "app/commands/registry.h"

namespace pravik::clipboard {

void describe_clipboard_types(commands::TypeTable& types);

}  // namespace pravik::clipboard
