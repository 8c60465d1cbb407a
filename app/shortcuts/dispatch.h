// Binding operations through whichever keyboard backend the settings name (read afresh at every
// operation), the bulk suspend and resume, and the installation of these operations into the
// settings commands (change_binding, reset_binding, the backend switch).
#pragma once

#include <string>

#include "app/settings/app_settings.h"
#include "base/result.h"

namespace pravik::shortcuts {

Status register_binding(const settings::ShortcutBinding& binding);
Status unregister_binding(const settings::ShortcutBinding& binding);
Status validate_for_active_backend(const std::string& keys);
Status validate_for_backend(settings::KeyboardImplementation impl, const std::string& keys);

// Unregisters the capture features' bindings and every binding but "cancel".
void suspend_all_shortcuts();
// Lets the capture features take their keys again and registers every binding but "cancel" (and
// the post-process binding only while post-processing is on).
void resume_all_shortcuts();

// Whether the dictation key ("transcribe") reaches Pravik through the backend in use now:
// "listening"; "refused" when the backend runs but holds no keys for it (none set, or refused);
// "unavailable" when no backend can listen on this desktop at all.
std::string dictation_key_reach();
// Whether the backend in use can listen for any keys on this desktop.
bool keys_heard_here();
// The same for any binding registered under binding_id with these keys.
std::string key_reach(const std::string& binding_id, const std::string& keys);

// Hands the settings commands their keyboard backend operations.
void install_keyboard_backend_ops();

}  // namespace pravik::shortcuts
