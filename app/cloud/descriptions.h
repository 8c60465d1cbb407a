// The cloud's page records and enums as the command registry describes them to the pages.
#pragma once

#include "app/commands/registry.h"

namespace pravik::cloud {
void describe_cloud_types(commands::TypeTable& types);
}
