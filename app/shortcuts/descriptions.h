// The typed descriptions of the shortcut subsystem's page records (the capture shortcut rows, the
// Secure Input status and the keyboard diagnostic's report), for the command registry and the
// page-bindings generator.
#pragma once

namespace pravik::commands {
class TypeTable;
}

namespace pravik::shortcuts {

void describe_shortcut_types(commands::TypeTable& types);

}  // namespace pravik::shortcuts
