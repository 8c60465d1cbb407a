// The typed descriptions of the editor's page records (its data, the edit and its parts, versions,
// wallpapers, the export's options and events), for the registry and the page-bindings generator.
#pragma once

#include "app/commands/registry.h"

namespace pravik::studio {

void describe_studio_types(commands::TypeTable& types);

}  // namespace pravik::studio
