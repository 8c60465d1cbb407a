// The hotkey model's text forms and modifier matching, as tables of cases.
#include "keys/hotkey.h"

#include <gtest/gtest.h>

namespace pravik::keys {
namespace {

using namespace mods;

TEST(HotkeyText, ParsesTolerantlyAndPrintsInBothForms) {
  struct Case {
    const char* text;
    Modifiers mods;
    std::optional<Key> key;
    const char* shown;
    const char* lower;
  };
  const Case cases[] = {
      {" Ctrl + Shift + A ", kCtrl | kShift, Key::A, "Ctrl+Shift+A", "ctrl+shift+a"},
      {"a+ctrl+shift", kCtrl | kShift, Key::A, "Ctrl+Shift+A", "ctrl+shift+a"},
      {"CMD+SPACE", kSuper, Key::Space, "Super+Space", "super+space"},
      {"command+space", kSuper, Key::Space, "Super+Space", "super+space"},
      {"win+space", kSuper, Key::Space, "Super+Space", "super+space"},
      {"option+space", kAlt, Key::Space, "Alt+Space", "alt+space"},
      {"lcmd+space", kSuperLeft, Key::Space, "SuperLeft+Space", "super_left+space"},
      {"ctrl", kCtrl, std::nullopt, "Ctrl", "ctrl"},
      {"fn+fn", kFn, std::nullopt, "Fn", "fn"},
      {"ropt", kAltRight, std::nullopt, "AltRight", "alt_right"},
      {"ctrl+lshift+keypadenter", kCtrl | kShiftLeft, Key::KeypadEnter, "Ctrl+ShiftLeft+KeypadEnter",
       "ctrl+shift_left+keypadenter"},
      {"ctrl++a", kCtrl, Key::A, "Ctrl+A", "ctrl+a"},
      {"+ctrl+a+", kCtrl, Key::A, "Ctrl+A", "ctrl+a"},
      {"f5", 0, Key::F5, "F5", "f5"},
      {"del", 0, Key::ForwardDelete, "ForwardDelete", "forwarddelete"},
      {"backspace", 0, Key::Delete, "Delete", "delete"},
      {"globe", 0, Key::Dictation, "Dictation", "dictation"},
      {"back", 0, Key::MouseX1, "MouseX1", "mousex1"},
      {"forward", 0, Key::MouseX2, "MouseX2", "mousex2"},
      {"\xE8\x8B\xB1\xE6\x95\xB0", 0, Key::Eisu, "Eisu", "eisu"},
      {"\xC2\xA7", 0, Key::Section, "\xC2\xA7", "\xC2\xA7"},
      {"\xC2\xA5", 0, Key::Yen, "\xC2\xA5", "\xC2\xA5"},
      {"\xE3\x80\x80"
       "alt+x\xC2\xA0",
       kAlt, Key::X, "Alt+X", "alt+x"},
  };
  for (const auto& c : cases) {
    auto h = parse_hotkey(c.text);
    ASSERT_TRUE(h.ok()) << c.text << ": " << h.message();
    EXPECT_EQ(h->modifiers, c.mods) << c.text;
    EXPECT_EQ(h->key, c.key) << c.text;
    EXPECT_EQ(display(*h), c.shown) << c.text;
    EXPECT_EQ(to_shortcut_string(*h), c.lower) << c.text;
    // Both printed forms read back to the same hotkey.
    EXPECT_EQ(*parse_hotkey(display(*h)), *h) << c.text;
    EXPECT_EQ(*parse_hotkey(to_shortcut_string(*h)), *h) << c.text;
  }
}

TEST(HotkeyText, RefusesWithTheFirstProblemFound) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"   ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {" + + ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+foo", "Invalid hotkey format: Multiple keys specified: already have a key, found 'foo'"},
      {"foo+a", "Unknown key: foo"},
      {"Ctrl+Foo", "Unknown key: Foo"},
      {"keypad+", "Unknown key: keypad"},
      {"ctrl-left", "Unknown key: ctrl-left"},
      {"lsuper+a", "Unknown key: lsuper"},
      {"(none)", "Unknown key: (none)"},
  };
  for (const auto& [text, message] : cases) {
    auto h = parse_hotkey(text);
    ASSERT_FALSE(h.ok()) << text;
    EXPECT_EQ(h.message(), message) << text;
  }
  EXPECT_FALSE(make_hotkey(0, std::nullopt).ok());
  EXPECT_EQ(display(Hotkey{}), "(none)");
  EXPECT_EQ(to_shortcut_string(Hotkey{}), "");
}

TEST(HotkeyText, EveryKeyAndModifierNameReadsBack) {
  for (int i = 0; i < kKeyCount; ++i) {
    const Key k = static_cast<Key>(i);
    auto h = parse_hotkey(key_name(k));
    ASSERT_TRUE(h.ok()) << key_name(k);
    EXPECT_EQ(h->key, k);
    EXPECT_EQ(h->modifiers, 0u);
  }
  for (Modifiers m = 1; m < 512; ++m) {
    Hotkey h{m, Key::K};
    EXPECT_EQ(*parse_hotkey(display(h)), h) << display(h);
    EXPECT_EQ(*parse_hotkey(to_shortcut_string(h)), h) << to_shortcut_string(h);
  }
}

TEST(HotkeyMatching, SidesAndGroups) {
  struct Case {
    Modifiers registered, current;
    bool result;
  };
  const Case cases[] = {
      {kSuper, kSuperLeft, true},
      {kSuper, kSuperRight, true},
      {kSuper, kSuper, true},
      {kSuper, 0, false},
      {kSuperLeft, kSuperLeft, true},
      {kSuperLeft, kSuper, true},
      {kSuperLeft, kSuperRight, false},
      {kSuper, kSuper | kShiftLeft, false},
      {kFn, 0, false},
      {0, kFn, false},
      {0, 0, true},
      {kCtrl | kShift, kCtrlRight | kShiftLeft, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.registered, c.current), c.result) << c.registered << " vs " << c.current;
}

TEST(HotkeyErrors, PrintTheirFixedMessages) {
  using Kind = VakroKeysError::Kind;
  EXPECT_EQ((VakroKeysError{Kind::HotkeyNotFound, {}, HotkeyId{7}}).message(),
            "Hotkey with id HotkeyId(7) not found");
  EXPECT_EQ((VakroKeysError{Kind::MutexPoisoned, {}, {}}).message(), "Internal error: Mutex poisoned");
  EXPECT_EQ((VakroKeysError{Kind::EventTapCreationFailed, "x", {}}).message(),
            "Failed to create event tap: x");
}

}  // namespace
}  // namespace pravik::keys
