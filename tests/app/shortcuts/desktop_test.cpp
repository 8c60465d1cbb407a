// The real start-up on a display: the application starts the key library with its other managers,
// and a held Ctrl+Alt+Space from the keyboard (XTest) reaches the coordinator's seam as one press
// and, when the key goes up, one release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/shortcuts/hooks.h"
#include "app/shortcuts/start.h"
#include "app/startup/core_services.h"
#include "app/startup/run.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"
// After the project's headers: Xlib defines Status and None as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using pravik::testing::in_child;

TEST(DesktopShortcuts, AHeldKeyOfTheRunningProgramReachesTheCoordinator) {
  pravik::testing::TempDir dir{"keys-desk"};
  const std::string home = dir.str();
  ::setenv("HOME", home.c_str(), 1);
  for (auto [var, sub] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                          std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_STATE_HOME", "/state"}})
    ::setenv(var, (home + sub).c_str(), 1);
  ::mkdir((home + "/run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");  // the virtual display is an X11 session
  ::unsetenv("XDG_SESSION_TYPE");

  const int status = in_child([] {
    static std::atomic<int> presses{0}, releases{0};
    static std::atomic<long> held_ms{0};
    static std::chrono::steady_clock::time_point pressed_at;
    pravik::startup::install_core_services();
    pravik::add_setup_step("press the dictation key", [](pravik::AppContext& app) -> pravik::Status {
      pravik::shortcuts::update_shortcut_hooks([](pravik::shortcuts::ShortcutHooks& h) {
        h.send_input = [](const std::string& id, const std::string&, bool pressed,
                          pravik::settings::ShortcutActivation, std::chrono::nanoseconds, bool) {
          if (id != "transcribe") return;
          if (pressed) {
            pressed_at = std::chrono::steady_clock::now();
            ++presses;
          } else {
            held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            pressed_at)
                          .count();
            ++releases;
          }
        };
      });
      std::thread([shell = app.shell] {
        int code = 2;
        if (Display* dpy = XOpenDisplay(nullptr)) {
          for (int i = 0; i < 200 && !pravik::shortcuts::shortcuts_initialized(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto key = [&](KeySym s, bool down) {
            XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, s), down, CurrentTime);
            XSync(dpy, False);
          };
          key(XK_Control_L, true);
          key(XK_Alt_L, true);
          key(XK_space, true);
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          key(XK_space, false);
          key(XK_Alt_L, false);
          key(XK_Control_L, false);
          for (int i = 0; i < 100 && releases == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          code = presses == 1 && releases == 1 && held_ms >= 350 && held_ms < 800 ? 0 : 3;
          XCloseDisplay(dpy);
        }
        pravik::shell::post_to_main([shell, code] { shell->quit(code); });
      }).detach();
      return {};
    });
    return pravik::run(pravik::CliArgs{});
  });
  EXPECT_EQ(status, 0) << "3: the key did not reach the coordinator as one press and one release";
}

}  // namespace
