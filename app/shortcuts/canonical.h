// The canonical text of a shortcut, through which every comparison of two shortcut texts goes, and
// the table of the eleven capture shortcuts with their default keys, the map of the user's choices
// and the reader of the keys now in force. Changing the choices is capture_shortcuts.h's.
//
// Canonical text: lower-case parts joined by "+", the modifiers first in the order control, alt,
// shift, super (each may carry "_left"/"_right"), then the other keys as given. The macOS names
// "option" and "command" (and cmd, meta, win, windows, opt) become "alt" and "super".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::shortcuts {

std::string normalize_shortcut(std::string_view text);

struct CaptureShortcutDefault {
  const char* id;
  const char* keys;
};
// In table order, the order of every list of capture shortcuts.
const std::vector<CaptureShortcutDefault>& capture_shortcut_table();

std::optional<std::string> default_capture_shortcut(std::string_view id);
// The stored choice (maybe empty: switched off), else the default; empty for an id outside the table.
std::string current_capture_shortcut(std::string_view id);

// The map of choices (id -> canonical keys, "" for off); replaced at start-up, changed by
// set_capture_shortcut.
std::map<std::string, std::string> capture_choices();
void set_capture_choices(std::map<std::string, std::string> choices);
void set_capture_choice(const std::string& id, std::optional<std::string> keys);  // nothing: default

}  // namespace pravik::shortcuts
