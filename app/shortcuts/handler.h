// The shortcut handler: every press and release of a dictation binding, from either keyboard
// backend, ends here. The two transcribe bindings go to the coordinator as Input messages with the
// activation settings; every other binding runs its action; a practice press of the set-up flow is
// also told to the set-up page. Beside it, the small registry the subsystem shares.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::shortcuts {

inline constexpr const char* kTranscribeId = "transcribe";
inline constexpr const char* kPostProcessId = "transcribe_with_post_process";
inline constexpr const char* kCancelId = "cancel";

void handle_shortcut_event(const std::string& binding_id, const std::string& shortcut_text, bool pressed);

std::map<std::string, settings::ShortcutBinding> get_bindings();

// True when no text is a modifier-only shortcut that includes Alt.
bool option_hold_is_free(const std::vector<std::string>& shortcut_texts);
// True when some text is made of modifier keys only.
bool has_modifier_only_shortcut(const std::vector<std::string>& shortcut_texts);

}  // namespace pravik::shortcuts
