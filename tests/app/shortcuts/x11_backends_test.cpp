// Both keyboard backends on a virtual display, driven by XTest as a user's keyboard: a held key
// reaches the coordinator as a press and, as long after as it was held, a release, with the
// activation settings of the moment; a key another program holds is reported; the cancel key is
// released after a dictation; whether the dictation key is heard follows its grab.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/settings/test_support.h"
#include "app/shortcuts/cancel.h"
#include "app/shortcuts/dispatch.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/shell_backend.h"
#include "app/shortcuts/start.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "fakes.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"
// After gtest and the project's headers: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace pravik::shortcuts {
namespace {

int g_x_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

class X11Backends : public pravik::testing::DataFolderTest,
                    public ::testing::WithParamInterface<settings::KeyboardImplementation> {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The virtual display is an X11 session, whatever desktop the tests were started from.
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "these tests run on a virtual display (xvfb)";
    ShortcutHooks h;
    coordinator_.install(h);
    h.is_recording = [] { return true; };
    set_shortcut_hooks(h);
    reset_shortcuts_initialized_for_tests();
    ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                  s.keyboard_implementation = GetParam();
                  return Status{};
                }).ok());
    ASSERT_TRUE(initialize_shortcuts().ok());
    ASSERT_EQ(settings::load_settings().keyboard_implementation, GetParam()) << "no fallback on X11";
  }
  void TearDown() override {
    reset_vakro_keys_for_tests();
    shell::global_shortcuts::unregister_all();
    set_shortcut_hooks({});
    clear_binding_actions();
    reset_shortcuts_initialized_for_tests();
    if (dpy_) XCloseDisplay(dpy_);
    DataFolderTest::TearDown();
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XSync(dpy_, False);
  }
  // Gives the moment just before the keys go up.
  std::chrono::steady_clock::time_point hold_chord(std::chrono::milliseconds held) {
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_space, true);
    std::this_thread::sleep_for(held);
    const auto up = std::chrono::steady_clock::now();
    key(XK_space, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    return up;
  }
  Display* dpy_ = nullptr;
  testing::RecordingCoordinator coordinator_;
};

TEST_P(X11Backends, AHeldKeyIsOnePressAndOneReleaseWithTheActivationOfTheMoment) {
  using A = settings::ShortcutActivation;
  std::size_t seen = 0;
  for (auto [activation, held] :
       {std::pair{A::push_to_talk, 400}, std::pair{A::hold_or_toggle, 120}, std::pair{A::toggle, 250}}) {
    ASSERT_TRUE(settings::update_settings([&](settings::AppSettings& s) {
                  s.shortcut_activation = activation;
                  s.hold_threshold_ms = 300;
                  return Status{};
                }).ok());
    const auto up = hold_chord(std::chrono::milliseconds(held));
    auto got = coordinator_.wait_for(seen + 2, std::chrono::seconds(30));
    ASSERT_EQ(got.size(), seen + 2) << "activation " << static_cast<int>(activation);
    const auto& press = got[seen];
    const auto& release = got[seen + 1];
    EXPECT_EQ(press.binding_id, "transcribe");
    EXPECT_TRUE(press.pressed);
    EXPECT_FALSE(release.pressed);
    EXPECT_EQ(press.activation, activation);
    EXPECT_EQ(press.hold_threshold, std::chrono::milliseconds(300));
    // However late a busy machine delivers them, the release follows the key going up.
    EXPECT_GE(release.at, up) << "the release comes when the key goes up";
    seen += 2;
  }
}

TEST_P(X11Backends, TheCancelKeyIsReleasedAfterADictation) {
  set_binding_action("cancel", {[](auto&, auto&) {}, {}});
  register_cancel_shortcut();
  unregister_cancel_shortcut();
  register_cancel_shortcut();
  wait_for_cancel_tasks();
  unregister_cancel_shortcut();
  wait_for_cancel_tasks();
  // Another program can now take Escape: nobody holds it. The backend lets go on its own
  // connection, which the server may serve after ours on a busy machine, so the grab is tried again
  // for a while before it counts as held.
  auto old = XSetErrorHandler(record_error);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    g_x_error = 0;
    XGrabKey(dpy_, XKeysymToKeycode(dpy_, XK_Escape), 0, DefaultRootWindow(dpy_), True, GrabModeAsync,
             GrabModeAsync);
    XSync(dpy_, False);
    if (g_x_error != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (g_x_error != 0 && std::chrono::steady_clock::now() < deadline);
  XSetErrorHandler(old);
  EXPECT_EQ(g_x_error, 0) << "Escape is still grabbed after the dictation";
  XUngrabKey(dpy_, XKeysymToKeycode(dpy_, XK_Escape), 0, DefaultRootWindow(dpy_));
  XSync(dpy_, False);
}

INSTANTIATE_TEST_SUITE_P(Both, X11Backends,
                         ::testing::Values(settings::KeyboardImplementation::vakro_keys,
                                           settings::KeyboardImplementation::shell_shortcuts),
                         [](const auto& p) { return std::string(settings::to_word(p.param)); });

class X11Shell : public pravik::testing::DataFolderTest {};

TEST_F(X11Shell, KeysAnotherProgramHoldsAreReportedNotLost) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode j = XKeysymToKeycode(other, XK_j);
  XGrabKey(other, j, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Status st = register_shell_shortcut({"transcribe", "", "", "", "ctrl+alt+j"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Couldn't register shortcut 'ctrl+alt+j': another program already uses these keys");
  EXPECT_TRUE(register_shell_shortcut({"transcribe", "", "", "", "ctrl+alt+h"}).ok());
  EXPECT_EQ(register_shell_shortcut({"other", "", "", "", "control+alt+H"}).message(),
            "Shortcut 'control+alt+H' is already in use");
  EXPECT_EQ(register_shell_shortcut({"other", "", "", "", "ctrl+shift"}).ok(), false);
  EXPECT_EQ(register_shell_shortcut({"other", "", "", "", "Fn+k"}).message(),
            "The Fn key is not supported by the desktop's global shortcuts");
  EXPECT_TRUE(unregister_shell_shortcut({"transcribe", "", "", "", "ctrl+alt+h"}).ok());
  shell::global_shortcuts::unregister_all();
  XCloseDisplay(other);
}

TEST_F(X11Shell, TheDictationKeyIsHeardOnlyWhileItsKeysAreGrabbed) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_u), ControlMask | Mod1Mask, DefaultRootWindow(other), True,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto use = [](const std::string& keys) {
    ASSERT_TRUE(settings::update_settings([&](settings::AppSettings& s) {
                  s.keyboard_implementation = settings::KeyboardImplementation::shell_shortcuts;
                  s.bindings["transcribe"].id = "transcribe";
                  s.bindings["transcribe"].current_binding = keys;
                  return Status{};
                }).ok());
  };
  use("ctrl+alt+u");
  EXPECT_FALSE(register_shell_shortcut(settings::load_settings().bindings.at("transcribe")).ok());
  EXPECT_EQ(dictation_key_reach(), "refused") << "another program holds these keys";
  use("ctrl+alt+y");
  ASSERT_TRUE(register_shell_shortcut(settings::load_settings().bindings.at("transcribe")).ok());
  EXPECT_EQ(dictation_key_reach(), "listening");
  ASSERT_TRUE(unregister_shell_shortcut(settings::load_settings().bindings.at("transcribe")).ok());
  EXPECT_EQ(dictation_key_reach(), "refused");
  shell::global_shortcuts::unregister_all();
  XCloseDisplay(other);
}

TEST_F(X11Shell, EachCaptureKeyIsHeardOnlyWhileItsOwnKeysAreGrabbed) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                s.keyboard_implementation = settings::KeyboardImplementation::shell_shortcuts;
                return Status{};
              }).ok());
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_t), ControlMask | Mod1Mask, DefaultRootWindow(other), True,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  ASSERT_TRUE(keys_heard_here());
  // One capture's keys are taken by another program, the other's are free: each is told apart.
  EXPECT_FALSE(register_shell_shortcut({"quick_screenshot", "", "", "", "ctrl+alt+t"}).ok());
  ASSERT_TRUE(register_shell_shortcut({"video_record", "", "", "", "ctrl+alt+r"}).ok());
  EXPECT_EQ(key_reach("quick_screenshot", "ctrl+alt+t"), "refused");
  EXPECT_EQ(key_reach("video_record", "ctrl+alt+r"), "listening");
  EXPECT_EQ(key_reach("quick_window", ""), "refused") << "no keys are no keys heard";
  ASSERT_TRUE(unregister_shell_shortcut({"video_record", "", "", "", "ctrl+alt+r"}).ok());
  EXPECT_EQ(key_reach("video_record", "ctrl+alt+r"), "refused");
  shell::global_shortcuts::unregister_all();
  XCloseDisplay(other);
}

TEST_F(X11Shell, ModifierOnlyShortcutsWorkOnTheKeyLibrary) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  ShortcutHooks h;
  testing::RecordingCoordinator coordinator;
  coordinator.install(h);
  set_shortcut_hooks(h);
  reset_shortcuts_initialized_for_tests();
  ASSERT_TRUE(initialize_shortcuts().ok());
  ASSERT_TRUE(register_vakro_keys_binding({"transcribe", "", "", "", "ctrl_right"}).ok());
  Display* dpy = XOpenDisplay(nullptr);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_R), True, CurrentTime);
  XSync(dpy, False);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_R), False, CurrentTime);
  XSync(dpy, False);
  auto got = coordinator.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].pressed);
  EXPECT_EQ(got[0].hotkey_string, "ctrl_right");
  EXPECT_FALSE(got[1].pressed);
  XCloseDisplay(dpy);
  reset_vakro_keys_for_tests();
  set_shortcut_hooks({});
  reset_shortcuts_initialized_for_tests();
}

}  // namespace
}  // namespace pravik::shortcuts
