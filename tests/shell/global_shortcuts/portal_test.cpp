// The shell's global shortcuts through the desktop portal (a fake one on a private bus): a bound
// shortcut's Activated and Deactivated signals are its press and its release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/services/global_shortcuts/global_shortcuts.h"

namespace pravik::shell::global_shortcuts {
namespace {

TEST(PortalShortcuts, ABoundShortcutIsPressedAndReleased) {
  ASSERT_TRUE(availability().ok()) << availability().message();
  auto a = parse_accelerator("ctrl+alt+space");
  ASSERT_TRUE(a.ok());
  std::atomic<int> presses{0}, releases{0};
  auto pressed_at = std::chrono::steady_clock::now();
  std::atomic<long> held{0};
  ASSERT_TRUE(register_shortcut(*a, [&](const Accelerator& fired, ShortcutState s) {
                EXPECT_EQ(fired, *a);
                if (s == ShortcutState::Pressed) {
                  pressed_at = std::chrono::steady_clock::now();
                  ++presses;
                } else {
                  held = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - pressed_at)
                             .count();
                  ++releases;
                }
              }).ok());
  EXPECT_TRUE(is_registered(*a));
  for (int i = 0; i < 200 && releases == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(presses.load(), 1);
  EXPECT_EQ(releases.load(), 1);
  // The fake portal holds the shortcut 300 ms; on a busy machine the press may be delivered late, so
  // only a clear part of the hold is asked for (a release taken from the press would read about 0).
  EXPECT_GE(held.load(), 100);
  ASSERT_TRUE(unregister_shortcut(*a).ok());
  EXPECT_FALSE(is_registered(*a));
  EXPECT_FALSE(unregister_shortcut(*a).ok());
}

}  // namespace
}  // namespace pravik::shell::global_shortcuts

namespace pravik::shell::global_shortcuts {
namespace {

TEST(AcceleratorText, ParsesTheServiceWordsAndReadsBackItsOwnForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+alt+space", "Ctrl+Alt+space"}, {"Control+Option+Del", "Ctrl+Alt+del"},
      {"super_left+K", "Super+k"},          {"cmd+shift+F12", "Shift+Super+F12"},
      {"alt+backspace", "Alt+backspace"},   {"ctrl+Print", "Ctrl+printscreen"},
  };
  for (const auto& [text, shown] : cases) {
    auto a = parse_accelerator(text);
    ASSERT_TRUE(a.ok()) << text << ": " << a.message();
    EXPECT_EQ(format_accelerator(*a), shown) << text;
    EXPECT_EQ(*parse_accelerator(format_accelerator(*a)), *a) << text;
  }
  for (const char* bad : {"", "ctrl+shift", "ctrl+a+b", "ctrl++a", "ctrl+nosuchkey"})
    EXPECT_FALSE(parse_accelerator(bad).ok()) << bad;
}

}  // namespace
}  // namespace pravik::shell::global_shortcuts
