// The X11 source on a virtual display: XTest presses reach the listener as raw events with their
// sides, and a suppressed hotkey is grabbed so a focused window never receives it.
#include <gtest/gtest.h>

#include <algorithm>

#include "keys/manager.h"
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace pravik::keys {
namespace {

using namespace mods;

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "these tests run on a virtual display (xvfb)";
  }
  void TearDown() override { XCloseDisplay(dpy_); }
  void press(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XSync(dpy_, False);
  }
  Display* dpy_ = nullptr;
};

std::vector<KeyEvent> drain(KeyboardListener& l) {
  std::vector<KeyEvent> out;
  KeyEvent e;
  while (l.recv_timeout(e, std::chrono::milliseconds(300)) == KeyboardListener::Recv::item) out.push_back(e);
  return out;
}

TEST_F(X11, RawEventsCarryTheSidesOfModifiers) {
  auto l = KeyboardListener::create(nullptr, {InputSource::x11, nullptr});
  ASSERT_TRUE(l.ok()) << l.message();
  press(XK_Shift_L, true);
  press(XK_Shift_R, true);
  press(XK_Shift_L, false);
  press(XK_a, true);
  press(XK_a, false);
  press(XK_Shift_R, false);
  auto got = drain(**l);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (KeyEvent{kShiftLeft, std::nullopt, true, kShiftLeft}));
  EXPECT_EQ(got[1], (KeyEvent{kShift, std::nullopt, true, kShiftRight}));
  EXPECT_EQ(got[2], (KeyEvent{kShiftRight, std::nullopt, false, kShiftLeft}));
  EXPECT_EQ(got[3], (KeyEvent{kShiftRight, Key::A, true, std::nullopt}));
  EXPECT_EQ(got[5], (KeyEvent{0, std::nullopt, false, kShiftRight}));
}

TEST_F(X11, ASuppressedHotkeyNeverReachesTheFocusedWindow) {
  Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(dpy_, w, KeyPressMask | KeyReleaseMask);
  XMapRaised(dpy_, w);
  XSync(dpy_, False);
  XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  XSync(dpy_, False);

  auto m = HotkeyManager::create({InputSource::x11, nullptr});
  ASSERT_TRUE(m.ok()) << m.message();
  ASSERT_TRUE((*m)->register_hotkey(*parse_hotkey("ctrl+alt+space")).ok());
  press(XK_Control_L, true);
  press(XK_Alt_L, true);
  press(XK_space, true);
  press(XK_space, false);
  press(XK_Alt_L, false);
  press(XK_Control_L, false);
  press(XK_b, true);
  press(XK_b, false);

  HotkeyEvent e;
  ASSERT_EQ((*m)->recv_timeout(e, std::chrono::seconds(2)), HotkeyManager::Recv::item);
  EXPECT_EQ(e.state, HotkeyState::Pressed);
  ASSERT_EQ((*m)->recv_timeout(e, std::chrono::seconds(2)), HotkeyManager::Recv::item);
  EXPECT_EQ(e.state, HotkeyState::Released);

  // The window saw the modifiers and B, never Space.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<KeySym> seen;
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == KeyPress) seen.push_back(XLookupKeysym(&ev.xkey, 0));
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), XK_b), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), XK_space), seen.end());
}

}  // namespace
}  // namespace pravik::keys
