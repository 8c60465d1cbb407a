// placeholder
#include "commands/registry/registry.h"
namespace pravik::commands {
void command_type_collector(CommandRegistry&) {}
}
