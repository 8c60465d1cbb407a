// The clipboard history's page commands.
#pragma once

#include "app/commands/registry.h"

namespace pravik::clipboard {

void register_clipboard_commands(commands::CommandRegistry& r);

}  // namespace pravik::clipboard
