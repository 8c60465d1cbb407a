// The feedback page records as the command table describes them for the generated page bindings.
#pragma once

#include "app/commands/registry.h"

namespace pravik::feedback {

void describe_feedback_types(commands::TypeTable& types);

}  // namespace pravik::feedback
