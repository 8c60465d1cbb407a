// The description of `CardInfo` for the page bindings.
#pragma once

#include "app/commands/registry.h"

namespace pravik::card {

void describe_card_types(commands::TypeTable& types);

}  // namespace pravik::card
