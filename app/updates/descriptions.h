// The update records as the command table describes them for the generated page bindings.
#pragma once

#include "app/commands/registry.h"

namespace pravik::updates {

void describe_update_types(commands::TypeTable& types);

}  // namespace pravik::updates
