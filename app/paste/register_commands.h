// Registration of the page commands of the text clean-up and the tidy: the Vocabulary page's
// replacements and mishearing suggestions, the model lists of the providers and the on-device check.
#pragma once

namespace pravik::commands {
class CommandRegistry;
class TypeTable;
}  // namespace pravik::commands

namespace pravik::paste {

void register_paste_commands(commands::CommandRegistry& r);
// The records these commands answer (Mishearing), for the registry and the bindings generator.
void describe_paste_types(commands::TypeTable& types);

}  // namespace pravik::paste
