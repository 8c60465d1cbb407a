// Writes the pages' TypeScript bindings from the native command registry: the named records and
// enumerations as declarations, one wrapper per command in table order, and the typed events. The
// page bridge (pages/src/bridge) supplies the invoke and subscribe helpers the wrappers call.
#pragma once

#include <string>

#include "app/commands/events.h"
#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::bindings {

// The TypeScript type of a description: numbers of every width are `number`, `()` is `null`.
std::string typescript_type(const commands::TypeDesc& type);

// The exported declaration of one named type, with its doc comment; a type its owner has not
// described yet is `unknown`.
std::string typescript_declaration(const commands::NamedType& type);

// The whole generated module. Fails when two named types share a name or a signature names a type
// the table does not hold, since either would give a module that does not compile.
Result<std::string> typescript_bindings(const commands::CommandRegistry& registry,
                                        const commands::EventTable& events);

}  // namespace pravik::bindings
