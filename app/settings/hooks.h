// How the settings commands reach the subsystems that act on a setting (audio, tray, overlay,
// autostart, shortcuts, the transcription manager) and the pages, without linking them: each of
// those registers a callback here when it starts. A command stores its setting first, then runs the
// callbacks of that field; with none registered the setting is simply stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/page_events.h"
#include "app/settings/app_settings.h"
#include "app/settings/json_form.h"

namespace pravik::settings {

// Called after a command has stored `field`, with the record as written.
using ChangeHook = std::function<void(const AppSettings& settings)>;

// Registers a hook for one field name (as the record names it); gives an id for remove_change_hook.
int on_setting_changed(std::string field, ChangeHook hook);
void remove_change_hook(int id);
// Runs the hooks of a field, in registration order. A hook that throws is logged and skipped.
void notify_setting_changed(std::string_view field, const AppSettings& settings);

// Delivers a named event to every page; installed by the page bridge.
using EventEmitter = std::function<void(const commands::PageEvent& event)>;
void set_event_emitter(EventEmitter emitter);
void emit_event(const commands::PageEvent& event);

// Removes every hook and the emitter; for tests.
void clear_hooks();

}  // namespace pravik::settings
