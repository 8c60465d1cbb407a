// The listener's rules on recorded events: modifier tracking by side, what is reported and what is
// swallowed, and the decoding of evdev events.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "keys/listener.h"

namespace pravik::keys {
namespace {

using namespace mods;
using K = PhysicalEvent::Kind;

PhysicalEvent mod(Modifiers bit, bool down) {
  return {K::modifier, bit, Key::A, down, false};
}
PhysicalEvent key(Key k, bool down, bool repeat = false) {
  return {K::key, 0, k, down, repeat};
}

TEST(InputTracker, TracksModifierSidesApart) {
  InputTracker t;
  EXPECT_EQ(t.apply(mod(kShiftLeft, true)).event, (KeyEvent{2, std::nullopt, true, kShiftLeft}));
  EXPECT_EQ(t.apply(mod(kShiftRight, true)).event, (KeyEvent{66, std::nullopt, true, kShiftRight}));
  EXPECT_EQ(t.apply(mod(kShiftLeft, false)).event, (KeyEvent{64, std::nullopt, false, kShiftLeft}));
  EXPECT_EQ(t.apply(mod(kFn, true)).event, (KeyEvent{64 | kFn, std::nullopt, true, kFn}));
  // A held modifier's repeats report nothing.
  EXPECT_FALSE(t.apply({K::modifier, kFn, Key::A, true, true}).event);
}

TEST(InputTracker, ClicksCountOnlyWithAModifierOrAsOtherButtons) {
  InputTracker t;
  EXPECT_FALSE(t.apply({K::button, 0, Key::MouseLeft, true}).event);
  EXPECT_TRUE(t.apply({K::button, 0, Key::MouseMiddle, true}).event);
  t.apply(mod(kSuperLeft, true));
  auto e = t.apply({K::button, 0, Key::MouseLeft, true});
  ASSERT_TRUE(e.event);
  EXPECT_EQ(e.event->modifiers, kSuperLeft);
  EXPECT_FALSE(e.suppress) << "mouse events are never swallowed";
}

TEST(InputTracker, CapsLockReportsTheLockTurningOnAndOff) {
  InputTracker t;
  t.seed(0, false);
  EXPECT_EQ(t.apply({K::caps_lock, 0, Key::CapsLock, true}).event,
            (KeyEvent{0, Key::CapsLock, true, std::nullopt}));
  EXPECT_FALSE(t.apply({K::caps_lock, 0, Key::CapsLock, false}).event);
  EXPECT_EQ(t.apply({K::caps_lock, 0, Key::CapsLock, true}).event,
            (KeyEvent{0, Key::CapsLock, false, std::nullopt}));
}

TEST(InputTracker, SwallowsTheEventsOfSuppressedHotkeys) {
  auto set = std::make_shared<SuppressionSet>();
  set->add(Hotkey{kSuper, Key::Space});
  set->add(Hotkey{kFn, std::nullopt});
  InputTracker t(set);
  t.apply(mod(kSuperLeft, true));
  EXPECT_TRUE(t.apply(key(Key::Space, true)).suppress);
  EXPECT_TRUE(t.apply(key(Key::Space, true, true)).suppress);
  EXPECT_TRUE(t.apply(key(Key::Space, false)).suppress) << "key-up while Super is still held";
  t.apply(key(Key::Space, true));
  t.apply(mod(kSuperLeft, false));
  EXPECT_FALSE(t.apply(key(Key::Space, false)).suppress) << "Super went up first";
  EXPECT_TRUE(t.apply(mod(kFn, true)).suppress);
  EXPECT_FALSE(t.apply(mod(kFn, false)).suppress) << "a modifier release is never swallowed";
  EXPECT_FALSE(t.apply(key(Key::A, true)).suppress);
}

TEST(EvdevDecoding, MapsRecordedEventsToPhysicalEvents) {
  struct Case {
    unsigned type, code;
    int value;
    std::optional<K> kind;
    Modifiers bit;
    Key k;
    bool down, repeat;
  };
  const Case cases[] = {
      {EV_KEY, KEY_LEFTSHIFT, 1, K::modifier, kShiftLeft, Key::A, true, false},
      {EV_KEY, KEY_RIGHTALT, 0, K::modifier, kAltRight, Key::A, false, false},
      {EV_KEY, KEY_RIGHTMETA, 1, K::modifier, kSuperRight, Key::A, true, false},
      {EV_KEY, KEY_FN, 1, K::modifier, kFn, Key::A, true, false},
      {EV_KEY, KEY_A, 1, K::key, 0, Key::A, true, false},
      {EV_KEY, KEY_SPACE, 2, K::key, 0, Key::Space, true, true},
      {EV_KEY, KEY_BACKSPACE, 0, K::key, 0, Key::Delete, false, false},
      {EV_KEY, KEY_DELETE, 1, K::key, 0, Key::ForwardDelete, true, false},
      {EV_KEY, KEY_KPENTER, 1, K::key, 0, Key::KeypadEnter, true, false},
      {EV_KEY, KEY_F24, 1, K::key, 0, Key::F24, true, false},
      {EV_KEY, KEY_CAPSLOCK, 1, K::caps_lock, 0, Key::CapsLock, true, false},
      {EV_KEY, BTN_LEFT, 1, K::button, 0, Key::MouseLeft, true, false},
      {EV_KEY, BTN_EXTRA, 0, K::button, 0, Key::MouseX2, false, false},
      {EV_SYN, SYN_REPORT, 0, std::nullopt},
      {EV_REL, REL_WHEEL, 1, std::nullopt},
      {EV_KEY, KEY_BRIGHTNESSUP, 1, std::nullopt},
      {EV_KEY, KEY_A, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = decode_evdev(c.type, c.code, c.value);
    ASSERT_EQ(p.has_value(), c.kind.has_value()) << c.type << "/" << c.code;
    if (!p) continue;
    EXPECT_EQ(p->kind, *c.kind) << c.code;
    if (p->kind == K::modifier)
      EXPECT_EQ(p->modifier, c.bit) << c.code;
    else
      EXPECT_EQ(p->key, c.k) << c.code;
    EXPECT_EQ(p->down, c.down) << c.code;
    EXPECT_EQ(p->repeat, c.repeat) << c.code;
  }
}

TEST(EvdevDecoding, AHeldChordThroughTheTracker) {
  // Left Ctrl, Alt, Space with two repeats, then the releases, as a keyboard reports them.
  const std::tuple<unsigned, int> recorded[] = {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_SPACE, 1},
                                                {KEY_SPACE, 2},    {KEY_SPACE, 2},   {KEY_SPACE, 0},
                                                {KEY_LEFTALT, 0},  {KEY_LEFTCTRL, 0}};
  InputTracker t;
  std::vector<KeyEvent> out;
  for (auto [code, value] : recorded)
    if (auto p = decode_evdev(EV_KEY, code, value))
      if (auto o = t.apply(*p); o.event) out.push_back(*o.event);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[2], (KeyEvent{kCtrlLeft | kAltLeft, Key::Space, true, std::nullopt}));
  EXPECT_EQ(out[5], (KeyEvent{kCtrlLeft | kAltLeft, Key::Space, false, std::nullopt}));
  EXPECT_EQ(out[7], (KeyEvent{0, std::nullopt, false, kCtrlLeft}));
}

}  // namespace
}  // namespace pravik::keys
