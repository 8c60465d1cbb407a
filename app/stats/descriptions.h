// The typed description of DictationStats for the command registry.
#pragma once

#include "app/commands/registry.h"

namespace pravik::stats {

void describe_stats_types(commands::TypeTable& types);

}  // namespace pravik::stats
