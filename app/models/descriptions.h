// The typed descriptions of ModelInfo, ModelSource and EngineType for the command registry.
#pragma once

#include "app/commands/registry.h"

namespace pravik::models {

void describe_model_types(commands::TypeTable& types);

}  // namespace pravik::models
