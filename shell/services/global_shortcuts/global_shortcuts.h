// The shell's global-shortcut service: system-wide keys that call back on every press and release.
// On X11 the keys are grabbed with the X server on the root window (with the Caps Lock and Num Lock
// variants, and detectable auto-repeat, so a held key is one press and one release). On Wayland the
// desktop portal's GlobalShortcuts interface would carry them; where neither is offered, every
// registration is refused with a sentence saying why and what to do, and the program runs on.
// The page commands "plugin:global-shortcut|..." answer from the same registrations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::global_shortcuts {

inline constexpr const char* kUnavailable =
    "Global shortcuts through the desktop shell are not available on this system; use the built-in key "
    "library";

// A parsed shortcut: modifier bits and an X keysym. Equal only when both are equal.
struct Accelerator {
  static constexpr std::uint32_t kShift = 1, kCtrl = 2, kAlt = 4, kSuper = 8;
  std::uint32_t modifiers = 0;
  std::uint32_t keysym = 0;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

enum class ShortcutState { Pressed, Released };
using ShortcutCallback = std::function<void(const Accelerator& fired, ShortcutState state)>;

// The service's own text form: words joined by "+"; modifiers ctrl/control, alt/option/opt,
// shift, super/cmd/command/meta/win/windows (a "_left"/"_right" side is accepted and means either
// side, as the X server cannot tell them apart), and one key: a letter, digit, F1..F24, a named key
// (space, enter/return, escape/esc, tab, backspace/delete, del/forwarddelete, insert, home, end,
// pageup, pagedown, arrows, punctuation names) or any X keysym name.
Result<Accelerator> parse_accelerator(std::string_view text);
std::string format_accelerator(const Accelerator& a);  // "Ctrl+Alt+space"

// How this desktop's own settings give a command a key (GNOME and KDE by name), as the end of a
// sentence: "open Settings › Keyboard › ... the keys you want".
std::string desktop_shortcut_advice();

// Whether registrations can work here; the error says why not and what to do.
Status availability();
bool is_registered(const Accelerator& a);
// Callbacks run on the service's event thread, one at a time.
Status register_shortcut(const Accelerator& a, ShortcutCallback callback);
Status unregister_shortcut(const Accelerator& a);
void unregister_all();

// "plugin:global-shortcut|register", "|unregister", "|unregister_all", "|is_registered".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::global_shortcuts
