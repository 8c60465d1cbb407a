// The keyboard backend on the own key library: one manager thread owns the HotkeyManager, maps
// bindings to hotkeys, turns every hotkey press and release into handle_shortcut_event, and serves
// register and unregister requests sent through its command channel, each with its own reply.
// Requests made on the manager thread itself (an action of a pressed key that moves a binding) are
// served at once instead of being queued, so the keyboard can never wait for itself. Registering a
// binding that is registered already first removes its earlier keys.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/settings/app_settings.h"
#include "base/result.h"
#include "keys/listener.h"

namespace pravik::shortcuts {

struct VakroKeysState;

// Starts the backend and registers the bindings (not "cancel"; "transcribe_with_post_process"
// only while post-processing is on). A second start leaves the first in charge.
Status init_vakro_keys_shortcuts();
std::shared_ptr<VakroKeysState> vakro_keys_state();

Status register_vakro_keys_shortcut(VakroKeysState& state, const settings::ShortcutBinding& binding);
Status unregister_vakro_keys_shortcut(VakroKeysState& state, const std::string& binding_id);
// "VakroKeysState not initialized" while the backend has not started.
Status register_vakro_keys_binding(const settings::ShortcutBinding& binding);
Status unregister_vakro_keys_binding(const settings::ShortcutBinding& binding);
// Whether the binding's keys are registered with the running backend now.
bool vakro_keys_listens_for(const std::string& binding_id);

// Key capture for the settings page: while it runs every shortcut is suspended and every key event
// goes as "vakro-keys-event" to the window that asked for it, and only to it. The capture ends when
// that window loses the focus, or with stop.
Status start_vakro_keys_recording(const std::string& binding_id, const std::string& window_label);
Status stop_vakro_keys_recording();
// Called by the window events: a capture whose window lost the focus stops.
void on_window_unfocused(const std::string& label);
bool key_capture_running();

// For tests and the headless stand-ins: where new listeners read from (default: automatic).
void set_listener_options(keys::ListenerOptions options);
keys::ListenerOptions listener_options();
// For tests: stop and forget the backend.
void reset_vakro_keys_for_tests();

}  // namespace pravik::shortcuts
