// Binds the settings, binding, provider and rescue commands to the page command registry, and routes
// the settings events to the registry's event sink.
#pragma once

namespace pravik::commands {
class CommandRegistry;
}

namespace pravik::shortcut {

void register_settings_commands(commands::CommandRegistry& registry);

}  // namespace pravik::shortcut
