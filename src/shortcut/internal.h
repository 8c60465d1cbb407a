// Shared between the files of the settings-change commands; not part of the module's interface.
#pragma once

#include "shortcut/mod.h"

namespace pravik::shortcut::detail {

KeyboardBackendOps backend_ops();
void reconcile_secure_input_fallback();

}  // namespace pravik::shortcut::detail
