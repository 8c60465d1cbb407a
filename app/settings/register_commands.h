// Binds the settings, binding, provider and rescue commands to the page command registry, and routes
// the settings events to the registry's event sink.
#pragma once

namespace pravik::commands {
class CommandRegistry;
class TypeTable;
}  // namespace pravik::commands

namespace pravik::settings {

// Also describes the settings types (describe_settings_types) in the registry's type table.
void register_settings_commands(commands::CommandRegistry& registry);

// The typed descriptions of AppSettings, its records and enumerations, and the answers of the
// settings commands.
void describe_settings_types(commands::TypeTable& types);

}  // namespace pravik::settings
