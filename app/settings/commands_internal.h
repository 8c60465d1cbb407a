// Shared between the files of the settings-change commands; not part of the module's interface.
#pragma once

#include "app/settings/commands.h"

namespace pravik::settings::detail {

KeyboardBackendOps backend_ops();
void reconcile_secure_input_fallback();

}  // namespace pravik::settings::detail
