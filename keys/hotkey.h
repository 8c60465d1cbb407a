// The values the key library works with: the modifier bit set, the key enumeration, a shortcut
// (`Hotkey`) and its id, the library's one error type, and the three text forms of a shortcut (the
// tolerant parser, the display form and the lower-case form handed to pages). The listener and the
// hotkey manager match with `matches`; the application parses and prints shortcuts with these.
//
// Modifier names follow the Linux desktop: the Option group prints as "Alt", the Command group as
// "Super". The parser still takes the other spellings ("option", "command", "cmd", "win", ...), so
// stored shortcut texts of either naming keep working.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace pravik::keys {

// Bit values are part of the interface: callers test them directly.
using Modifiers = std::uint32_t;
namespace mods {
inline constexpr Modifiers kSuperLeft = 1;  // the Command group
inline constexpr Modifiers kShiftLeft = 2;
inline constexpr Modifiers kCtrlLeft = 4;
inline constexpr Modifiers kAltLeft = 8;  // the Option group
inline constexpr Modifiers kFn = 16;
inline constexpr Modifiers kSuperRight = 32;
inline constexpr Modifiers kShiftRight = 64;
inline constexpr Modifiers kCtrlRight = 128;
inline constexpr Modifiers kAltRight = 256;
inline constexpr Modifiers kSuper = kSuperLeft | kSuperRight;  // 33
inline constexpr Modifiers kShift = kShiftLeft | kShiftRight;  // 66
inline constexpr Modifiers kCtrl = kCtrlLeft | kCtrlRight;     // 132
inline constexpr Modifiers kAlt = kAltLeft | kAltRight;        // 264
}  // namespace mods

// 126 keys in declaration order.
enum class Key : std::uint8_t {
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  PlayPause,
  Stop,
  PrevTrack,
  NextTrack,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,
  Space,
  Return,
  Tab,
  Escape,
  Delete,
  ForwardDelete,
  Insert,
  Pause,
  Home,
  End,
  PageUp,
  PageDown,
  Left,
  Right,
  Up,
  Down,
  Minus,
  Equal,
  LeftBracket,
  RightBracket,
  Backslash,
  Semicolon,
  Quote,
  Comma,
  Period,
  Slash,
  Grave,
  Section,
  Yen,
  JisUnderscore,
  Eisu,
  Kana,
  Keypad0,
  Keypad1,
  Keypad2,
  Keypad3,
  Keypad4,
  Keypad5,
  Keypad6,
  Keypad7,
  Keypad8,
  Keypad9,
  KeypadDecimal,
  KeypadMultiply,
  KeypadPlus,
  KeypadClear,
  KeypadDivide,
  KeypadEnter,
  KeypadMinus,
  KeypadEquals,
  KeypadComma,
  CapsLock,
  ScrollLock,
  NumLock,
  PrintScreen,
  ContextMenu,
  Dictation,
  MouseLeft,
  MouseRight,
  MouseMiddle,
  MouseX1,
  MouseX2,
};
inline constexpr int kKeyCount = static_cast<int>(Key::MouseX2) + 1;

// The printed form of a key ("A", "F5", "Space", "-", ...).
std::string_view key_name(Key key);
// True for the mouse-button keys.
bool is_mouse_key(Key key);

struct Hotkey {
  Modifiers modifiers = 0;
  std::optional<Key> key;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

struct HotkeyHash {
  std::size_t operator()(const Hotkey& h) const {
    return std::hash<std::uint32_t>()(h.modifiers * 257u + (h.key ? static_cast<unsigned>(*h.key) + 1u : 0u));
  }
};

struct HotkeyId {
  std::uint32_t value = 0;
  friend auto operator<=>(const HotkeyId&, const HotkeyId&) = default;
};
std::string to_string(HotkeyId id);  // "HotkeyId(7)"

struct VakroKeysError {
  enum class Kind {
    AccessibilityNotGranted,
    EventTapCreationFailed,
    HotkeyNotFound,
    AlreadyRegistered,
    EmptyHotkey,
    InvalidFormat,
    UnknownKey,
    MutexPoisoned,
  };
  Kind kind = Kind::EmptyHotkey;
  std::string text;  // the payload of the variants that carry one
  HotkeyId id;       // HotkeyNotFound
  std::string message() const;
};

inline std::string error_message(const VakroKeysError& error) {
  return error.message();
}

// A value or a VakroKeysError.
template <class T>
using KeysResult = Result<T, VakroKeysError>;

// Fails with EmptyHotkey when there is neither a modifier nor a key.
KeysResult<Hotkey> make_hotkey(Modifiers modifiers, std::optional<Key> key);

KeysResult<Hotkey> parse_hotkey(std::string_view text);

std::string modifiers_display(Modifiers m);       // "Ctrl+Alt+ShiftLeft+Super+Fn"
std::string display(const Hotkey& h);             // "Ctrl+Shift+A", "(none)" for the empty hotkey
std::string debug_string(const Hotkey& h);        // "Hotkey { modifiers: 132, key: Some(A) }"
std::string to_shortcut_string(const Hotkey& h);  // "ctrl+shift_left+keypadenter"

// Does a registered modifier set match the modifiers held now?
bool matches(Modifiers registered, Modifiers current);

}  // namespace pravik::keys
