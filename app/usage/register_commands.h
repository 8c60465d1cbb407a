// Binds the usage switch's page commands (usage_counts_on, set_usage_counts) to the installed store.
#pragma once

#include "app/commands/registry.h"

namespace pravik::usage {

void register_usage_commands(commands::CommandRegistry& registry);

}  // namespace pravik::usage
